// StartAgent in-process with shrunk waits: the checks before any change, the
// failure replies of both platforms, and the paths that reach adb's argv.
#include <gtest/gtest.h>

#include "adb/timings.h"
#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeAgent;
using ::brevanto::testing::FakeReply;
using fixture::android_listing;
using fixture::Argv;
using fixture::ios_listing;
using fixture::json;
using fixture::rules;
using namespace std::chrono_literals;

// A ready Android device whose agent is installed; `extra` rules come first.
json android_device(json extra = json::array()) {
  // The extra rules go first, ahead of the default rules for the same calls, so an extra
  // get-state, install or instrument rule is the one the tests see answered. The defaults cover a
  // booted device with the agent package listed, successful installs, instrumentation and port
  // forwarding.
  return rules({extra, android_listing({"emulator-5554"}),
                json::array({
                    {{"tool", "adb"}, {"args_contains", {"wait-for-device"}}},
                    {{"tool", "adb"}, {"args_contains", {"get-state"}}, {"stdout", "device\n"}},
                    {{"tool", "adb"}, {"args_regex", "getprop sys.boot_completed"}, {"stdout", "1\n"}},
                    {{"tool", "adb"}, {"args_regex", "cmd package list packages"}},
                    {{"tool", "adb"}, {"args_regex", "pm list packages"}, {"stdout", "package:dev.brevanto.agent\n"}},
                    {{"tool", "adb"}, {"args_contains", {"install", "-r"}}},
                    {{"tool", "adb"}, {"args_regex", "shell nohup am instrument"}},
                    {{"tool", "adb"}, {"args_contains", {"forward"}}},
                }),
                fixture::screenshot_rules()});
}

class StartAgent : public fixture::ServiceTest {
 protected:
  // Zero settle waits keep a start from sleeping, and the agent link's port points at this
  // fixture's fake agent.
  StartAgent() {
    service_->timings.instrumentation_settle = 0ms;
    service_->timings.launch.settle_after_kill = 0ms;
    service_->agent_connection->write()->local_port = agent_.port();
  }

  // Calls the handler with an empty call context.
  grpc::Status start(const StartAgentRequest& request, ActionResponse& reply) {
    return service_->start_agent({}, request, reply);
  }
  // Returns every adb argv in which any argument contains `word`, in call order, with each argv
  // listed once even if several arguments match.
  std::vector<Argv> adb_calls_with(const std::string& word) const {
    std::vector<Argv> found;
    for (const auto& argv : env_.argv_of("adb")) {
      for (const auto& arg : argv) {
        if (arg.find(word) != std::string::npos) {
          found.push_back(argv);
          break;
        }
      }
    }
    return found;
  }

  FakeAgent agent_;
};

// The package check comes first. A name with ';' and a space is rejected with INVALID_ARGUMENT as
// the gRPC status, not as a failed ActionResponse. Neither the tracing flag, any adb step, nor the
// connection is touched.
TEST_F(StartAgent, AnUnsafeTargetPackageIsRefusedBeforeAnythingChanges) {
  scenario(android_device());
  StartAgentRequest request;
  request.set_target_package("com.example; reboot");
  request.set_network_tracing_enabled(true);
  ActionResponse reply;
  auto status = start(request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "invalid package name: \"com.example; reboot\" \u2014 must contain only "
            "alphanumeric characters, dots, and underscores");
  EXPECT_FALSE(*service_->network_tracing_enabled.read());
  for (const char* step : {"wait-for-device", "pm list", "install", "nohup", "forward"}) {
    EXPECT_TRUE(adb_calls_with(step).empty()) << step;
  }
  EXPECT_FALSE(service_->agent_connection->read()->connected);
}

// APK paths starting with '-' reach adb install prefixed with "./", so adb reads them as files;
// absolute paths, as in the next test, pass unchanged. The start is logged once inside a
// field-less start_agent span, with serial and platform as fields of the event itself.
TEST_F(StartAgent, ApkPathsThatLookLikeOptionsStayPaths) {
  scenario(android_device());
  StartAgentRequest request;
  request.set_target_package("com.example.app");
  request.set_agent_apk_path("-agent.apk");
  request.set_agent_test_apk_path("--test.apk");
  ActionResponse reply;
  ::brevanto::testing::LogCapture logs;
  ASSERT_TRUE(start(request, reply).ok());
  auto started = logs.with_message("Starting agent connection");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].span_names(), std::vector<std::string>{"start_agent"});
  EXPECT_TRUE(started[0].spans[0].fields.empty());
  EXPECT_EQ(started[0].field("serial"), "emulator-5554");
  EXPECT_EQ(started[0].field("platform"), "android");
  EXPECT_TRUE(reply.success()) << reply.error_message();
  EXPECT_EQ(adb_calls_with("install"), (std::vector<Argv>{{"-s", "emulator-5554", "install", "-r", "./-agent.apk"},
                                                          {"-s", "emulator-5554", "install", "-r", "./--test.apk"}}));
  EXPECT_TRUE(service_->agent_connection->read()->connected);
}

// Exactly one install fails, with exit 1. An agent APK failure stops before the test APK is tried,
// while a test APK failure comes after the agent install. Both reply AGENT_INSTALL_FAILED with the
// APK named before adb's error and no screenshot, start no instrumentation, and clear the stored
// start fingerprint.
TEST_F(StartAgent, AnApkThatFailsToInstallEndsTheStartWithoutAFingerprint) {
  const std::string failure = "adb command failed (exit exit status: 1): Failure [INSTALL_FAILED_INVALID_APK]\n";
  struct Case {
    std::string failing_apk;
    std::string message;
    std::vector<Argv> installs;  // the second is never tried after the first failed
  } cases[] = {
      {"/apks/agent.apk", "Failed to install agent APK: " + failure,
       {{"-s", "emulator-5554", "install", "-r", "/apks/agent.apk"}}},
      {"/apks/test.apk", "Failed to install agent test APK: " + failure,
       {{"-s", "emulator-5554", "install", "-r", "/apks/agent.apk"},
        {"-s", "emulator-5554", "install", "-r", "/apks/test.apk"}}},
  };
  // The adb argv log accumulates across iterations, so `before` marks where this case's calls
  // begin. The scenario, selection and fingerprint are re-set each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_apk);
    scenario(android_device(json::array({{{"tool", "adb"},
                                          {"args_contains", {"install", "-r", c.failing_apk}},
                                          {"exit", 1},
                                          {"stderr", "Failure [INSTALL_FAILED_INVALID_APK]\n"}}})));
    select("emulator-5554");
    *service_->started_agent_config.write() = agent_comms::StartedAgentConfig{.serial = "emulator-5554"};
    const size_t before = env_.argv_of("adb").size();
    StartAgentRequest request;
    request.set_agent_apk_path("/apks/agent.apk");
    request.set_agent_test_apk_path("/apks/test.apk");
    ActionResponse reply;
    ASSERT_TRUE(start(request, reply).ok());
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.error_code(), "AGENT_INSTALL_FAILED");
    EXPECT_EQ(reply.error_message(), c.message);
    EXPECT_EQ(reply.screenshot(), "");
    std::vector<Argv> installs;
    auto calls = env_.argv_of("adb");
    for (size_t i = before; i < calls.size(); ++i) {
      // With "-s serial" first, the subcommand sits at index 2.
      if (calls[i].size() > 2 && calls[i][2] == "install") installs.push_back(calls[i]);
    }
    EXPECT_EQ(installs, c.installs);
    EXPECT_TRUE(adb_calls_with("nohup").empty());
    EXPECT_FALSE(*service_->started_agent_config.read());
  }
}

// A stream is cached beforehand. The instrumentation launch exits 127, giving AGENT_START_FAILED
// with adb's error text, logged once at Error level with the same text. The cache is emptied, no
// port forward is made and the link stays disconnected.
TEST_F(StartAgent, AFailedInstrumentationStartIsReportedAfterTheStreamWasDropped) {
  scenario(android_device(json::array({{{"tool", "adb"},
                                        {"args_regex", "shell nohup am instrument"},
                                        {"exit", 127},
                                        {"stderr", "sh: nohup: inaccessible or not found\n"}}})));
  select("emulator-5554");
  *service_->agent_stream_cache->lock() = agent_comms::PersistentStream{.port = agent_.port()};
  ::brevanto::testing::LogCapture logs;
  ActionResponse reply;
  ASSERT_TRUE(start(StartAgentRequest(), reply).ok());
  const std::string error = "adb command failed (exit exit status: 127): sh: nohup: inaccessible or not found\n";
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "AGENT_START_FAILED");
  EXPECT_EQ(reply.error_message(), error);
  EXPECT_EQ(reply.screenshot(), "");
  auto logged = logs.with_message("Failed to start agent instrumentation");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(logged[0].field("error"), error);
  EXPECT_FALSE(service_->agent_stream_cache->lock()->has_value());
  EXPECT_TRUE(adb_calls_with("forward").empty());
  EXPECT_FALSE(service_->agent_connection->read()->connected);
}

// get-state always answers offline. With 50ms pauses between checks and a 300ms readiness
// deadline, the start replies DEVICE_NOT_READY, and package listing never runs.
TEST_F(StartAgent, ADeviceThatNeverGetsReadyIsReported) {
  adb::Timings shrunk;
  shrunk.ready_pause = 50ms;
  // The shrunk adb timings apply while `scoped` lives, over the fixture's generous ones.
  adb::ScopedTimings scoped(shrunk);
  service_->timings.device_ready_timeout = 300ms;
  scenario(android_device(json::array({{{"tool", "adb"}, {"args_contains", {"get-state"}}, {"stdout", "offline\n"}}})));
  ActionResponse reply;
  ASSERT_TRUE(start(StartAgentRequest(), reply).ok());
  EXPECT_EQ(reply.error_code(), "DEVICE_NOT_READY");
  // The last step's error depends on where the deadline fell.
  EXPECT_TRUE(reply.error_message().starts_with(
      "Android device was not ready before starting agent: Android device emulator-5554 was not ready after 300ms: "))
      << reply.error_message();
  EXPECT_EQ(reply.screenshot(), "");
  EXPECT_TRUE(adb_calls_with("pm list").empty());
}

class StartIosAgent : public StartAgent {
 protected:
  // An unused port, so nothing answers on the agent port.
  StartIosAgent() { service_->agent_connection->write()->local_port = FakeAgent::unused_port(); }
};

// Without an xctestrun path, the start fails AGENT_NOT_CONFIGURED before the tracing flag is
// stored and before any simulator defaults are written through spawn.
TEST_F(StartIosAgent, WithoutAnXctestrunNothingIsStored) {
  scenario(ios_listing("SIM-1"));
  StartAgentRequest request;
  request.set_network_tracing_enabled(true);
  ActionResponse reply;
  ASSERT_TRUE(start(request, reply).ok());
  EXPECT_EQ(reply.error_code(), "AGENT_NOT_CONFIGURED");
  EXPECT_EQ(reply.error_message(), "iOS agent not configured. Set iosXctestrun in your brevanto config.");
  EXPECT_FALSE(*service_->network_tracing_enabled.read());
  EXPECT_EQ(calls_matching("xcrun", "spawn"), 0u);
}

// A missing xctestrun file on a physical device fails the patch step, giving AGENT_START_FAILED
// with no screenshot and an error log. The previous iOS configuration stays equal to `old`, and
// the fingerprint is cleared.
TEST_F(StartIosAgent, AFailedLaunchKeepsTheOldConfigurationAndDropsTheFingerprint) {
  scenario(ios_listing("", {"00008030-001A35E11E88802E"}));
  select("00008030-001A35E11E88802E");
  const agent_comms::IosAgentConfig old{.xctestrun_path = "/old.xctestrun", .target_bundle_id = "com.example.old"};
  *service_->ios_agent_config.write() = old;
  *service_->started_agent_config.write() = agent_comms::StartedAgentConfig{.serial = "x"};
  ::brevanto::testing::LogCapture logs;
  StartAgentRequest request;
  request.set_target_package("com.example.my-app");
  request.set_ios_xctestrun_path(env_.dir().file("missing.xctestrun"));
  ActionResponse reply;
  ASSERT_TRUE(start(request, reply).ok());
  EXPECT_EQ(reply.error_code(), "AGENT_START_FAILED");
  EXPECT_EQ(reply.error_message(), "Failed to patch xctestrun file");
  EXPECT_EQ(reply.screenshot(), "");
  EXPECT_TRUE(
      logs.contains("ERROR brevanto_core::grpc_server: Failed to start iOS agent error=\"Failed to patch "
                    "xctestrun file\""));
  EXPECT_EQ(*service_->ios_agent_config.read(), old);
  EXPECT_FALSE(*service_->started_agent_config.read());
  // A physical device gets no simulator defaults.
  EXPECT_EQ(calls_matching("xcrun", "spawn"), 0u);
}

// A booted simulator whose runner already answers the launcher on the agent
// port, so the launch reuses it; simctl is the only screen capture there is.
class StartSimulatorAgent : public StartAgent {
 protected:
  // The fake agent answers ping with pong within 300ms. The scenario lists SIM-1, captures its
  // screen through simctl io, and accepts defaults writes.
  StartSimulatorAgent() {
    agent_.on("ping", FakeReply::success("pong"));
    service_->timings.agent.ping_reply_timeout = 300ms;
    scenario(rules({ios_listing("SIM-1"),
                    {{"tool", "xcrun"},
                     {"args_prefix", {"simctl", "io", "SIM-1"}},
                     {"write_arg_files_b64", {{"--type=png", fixture::kPngBase64}}}},
                    {{"tool", "xcrun"}, {"args_contains", {"defaults", "write"}}}}));
    select("SIM-1");
  }
  // An empty app path leaves the request field empty, which is stored as no app path.
  StartAgentRequest request(const std::string& app_path = "") const {
    StartAgentRequest r;
    r.set_target_package("com.example.my-app");
    r.set_ios_xctestrun_path("/runner/Agent.xctestrun");
    r.set_ios_app_path(app_path);
    return r;
  }
};

// An empty app path stores nullopt, while a non-empty one is stored verbatim, space included. The
// xctestrun path and bundle id come from the request. xcodebuild never runs because the runner
// already answers ping.
TEST_F(StartSimulatorAgent, TheRunnerConfigurationIsKeptForLaterRestarts) {
  struct Case {
    std::string app_path;
    std::optional<std::string> stored;
  } cases[] = {{"", std::nullopt}, {"/apps/My App.app", "/apps/My App.app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_path);
    // Otherwise the second iteration would begin with the first start's fingerprint stored.
    service_->started_agent_config.take();  // a full start every time
    ActionResponse reply;
    ASSERT_TRUE(start(request(c.app_path), reply).ok());
    EXPECT_TRUE(reply.success()) << reply.error_code() << ": " << reply.error_message();
    EXPECT_EQ(*service_->ios_agent_config.read(),
              (agent_comms::IosAgentConfig{.xctestrun_path = "/runner/Agent.xctestrun",
                                           .target_bundle_id = "com.example.my-app",
                                           .app_path = c.stored}));
  }
  EXPECT_TRUE(service_->agent_connection->read()->connected);
  EXPECT_TRUE(env_.argv_of("xcodebuild").empty());
}

// A silent ping fails the start with AGENT_CONNECTION_FAILED. The reply carries the simulator's
// screenshot, captured once through xcrun and never through adb, and the error is logged. The
// runner configuration is already the new one, while the fingerprint stays empty.
TEST_F(StartSimulatorAgent, AnAgentThatIgnoresItsPingFailsWithTheSimulatorsScreenshot) {
  agent_.on(FakeAgent::kPing, FakeReply::silent());
  ::brevanto::testing::LogCapture logs;
  ActionResponse reply;
  ASSERT_TRUE(start(request(), reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "AGENT_CONNECTION_FAILED");
  EXPECT_EQ(reply.error_message(),
            "Agent is not responding on device SIM-1: Agent did not respond to ping. Is the agent app running?");
  EXPECT_EQ(reply.screenshot(), fixture::kPng);
  EXPECT_EQ(calls_matching("xcrun", "screenshot"), 1u);
  EXPECT_EQ(calls_matching("adb", "screencap"), 0u);
  EXPECT_TRUE(logs.contains("ERROR brevanto_core::grpc_server: Failed to connect to agent error=\"Agent is not "
                            "responding on device SIM-1: Agent did not respond to ping. Is the agent app running?\""));
  // The runner was launched, so its configuration is the new one; the fingerprint stays empty.
  EXPECT_EQ(service_->ios_agent_config.read()->value().target_bundle_id, "com.example.my-app");
  EXPECT_FALSE(*service_->started_agent_config.read());
}

}  // namespace
}  // namespace brevanto::grpc_server
