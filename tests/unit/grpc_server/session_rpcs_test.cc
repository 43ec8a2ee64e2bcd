// SetDevice's effect on the agent session, and the handlers' time limits.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using fixture::android_listing;

// Each test starts from a live Android session: two listed devices with emulator-5554 active, a
// stored Android start fingerprint and iOS runner configuration, and the link marked connected to
// the fake agent.
class SetDevice : public fixture::AgentServiceTest {
 protected:
  SetDevice() : AgentServiceTest(device::Platform::Android) {
    scenario(android_listing({"emulator-5554", "R58M123"}));
    select("emulator-5554");
    // A running session on emulator-5554.
    *service_->started_agent_config.write() =
        agent_comms::StartedAgentConfig{.serial = "emulator-5554", .target_package = "com.example.app"};
    *service_->ios_agent_config.write() = agent_comms::IosAgentConfig{.xctestrun_path = "/r.xctestrun"};
    connect();
    // The link's device serial matches the active device, as it would after a real start.
    service_->agent_connection->write()->device_serial = "emulator-5554";
  }

  // Sends a fixed request id "req-9" and one network host. The gRPC status must be ok in every
  // case; success or failure is carried in the ActionResponse.
  ActionResponse set(const std::string& serial, bool tracing) {
    SetDeviceRequest request;
    request.set_request_id("req-9");
    request.set_serial(serial);
    request.set_network_tracing_enabled(tracing);
    request.add_network_hosts("example.com");
    ActionResponse reply;
    EXPECT_TRUE(service_->set_device({}, request, reply).ok());
    return reply;
  }
  bool connected() { return service_->agent_connection->read()->connected; }
};

// Moving to R58M123 clears both stored agent configurations, marks the link disconnected and
// stores the requested tracing flag. A later agent command then fails with FAILED_PRECONDITION
// without the fake agent ever accepting a connection.
TEST_F(SetDevice, AnotherDeviceEndsTheSessionAndRefusesAgentCommands) {
  ActionResponse reply = set("R58M123", true);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.request_id(), "req-9");
  EXPECT_EQ(service_->device_manager->read()->active_serial(), "R58M123");
  EXPECT_FALSE(*service_->started_agent_config.read());
  EXPECT_FALSE(*service_->ios_agent_config.read());
  EXPECT_TRUE(*service_->network_tracing_enabled.read());
  EXPECT_FALSE(connected());

  // The previous device's agent is out of reach until StartAgent connects anew.
  auto outcome = service_->send_agent_command(agent_comms::AgentCommand::GetUiHierarchy{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(outcome.error().error_message(), "Not connected to agent. Call StartAgent or connect first.");
  EXPECT_EQ(agent_.connections_accepted(), 0);
}

// The first command opens connection 1. Re-selecting the same serial keeps both configurations and
// the connection but empties the cached stream, so the second command connects again, giving 2
// accepted in all. The tracing flag still follows the request.
TEST_F(SetDevice, TheSameDeviceKeepsTheSessionButDropsTheStream) {
  ASSERT_TRUE(service_->send_agent_command(agent_comms::AgentCommand::GetUiHierarchy{}));
  EXPECT_TRUE(set("emulator-5554", false).success());
  EXPECT_TRUE(*service_->started_agent_config.read());
  EXPECT_TRUE(*service_->ios_agent_config.read());
  EXPECT_TRUE(connected());
  EXPECT_FALSE(*service_->network_tracing_enabled.read());
  EXPECT_FALSE(service_->agent_stream_cache->lock()->has_value());
  // The next command opens a fresh connection to the same agent.
  ASSERT_TRUE(service_->send_agent_command(agent_comms::AgentCommand::GetUiHierarchy{}));
  EXPECT_EQ(agent_.connections_accepted(), 2);
}

// Both an unknown serial and an empty one fail with DEVICE_NOT_FOUND and echo the request id. They
// leave the active device, the session and the tracing flag, set true beforehand, as they were,
// and no screen capture is attempted.
TEST_F(SetDevice, AnUnknownSerialChangesNothing) {
  *service_->network_tracing_enabled.write() = true;
  // Each iteration rechecks the same untouched state, so the second serial proves the first
  // changed nothing.
  for (std::string serial : {"emulator-9999", ""}) {
    ActionResponse reply = set(serial, false);
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.request_id(), "req-9");
    EXPECT_EQ(reply.error_code(), "DEVICE_NOT_FOUND");
    EXPECT_EQ(reply.error_message(),
              "Device " + serial + " not found. Run ListDevices first to refresh the device list.");
    EXPECT_EQ(reply.screenshot(), "");
    EXPECT_EQ(service_->device_manager->read()->active_serial(), "emulator-5554");
    EXPECT_TRUE(*service_->started_agent_config.read());
    EXPECT_TRUE(connected());
    EXPECT_TRUE(*service_->network_tracing_enabled.read());
  }
  EXPECT_EQ(calls_matching("adb", "screencap"), 0u);
}

// For each message, the last matching event's outermost span must be named after its handler and
// carry no fields.
TEST_F(SetDevice, HandlersRunInASpanNamedAfterThemWithoutFields) {
  ::brevanto::testing::LogCapture logs;
  set("R58M123", false);
  ListDevicesResponse listed;
  ASSERT_TRUE(service_->list_devices({}, ListDevicesRequest(), listed).ok());
  EXPECT_EQ(listed.devices_size(), 2);
  struct Case {
    std::string message;
    std::string span;
  } cases[] = {{"Device set as active", "set_device"}, {"Running adb command", "list_devices"}};
  for (const auto& c : cases) {
    auto events = logs.with_message(c.message);
    ASSERT_FALSE(events.empty()) << c.message;
    const auto& outermost = events.back().spans.front();
    EXPECT_EQ(outermost.name, c.span) << c.message;
    EXPECT_TRUE(outermost.fields.empty()) << c.message;
  }
}

// These defaults are the real waits; fixtures override several of them, so this pins the
// unmodified values.
TEST(HandlerTimings, DefaultsAreTheRealWaits) {
  Timings timings;
  EXPECT_EQ(timings.device_ready_timeout, std::chrono::seconds(45));
  EXPECT_EQ(timings.instrumentation_settle, std::chrono::seconds(2));
  EXPECT_EQ(timings.simulator_defaults_timeout, std::chrono::seconds(30));
  EXPECT_EQ(timings.cleanup_command_timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brevanto::grpc_server
