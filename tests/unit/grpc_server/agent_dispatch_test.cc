// The timed agent dispatch against a fake agent: statuses, reply deadlines,
// agent errors passed through, and the timing line of each first attempt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "service_fixture.h"
#include "support/fake_agent.h"

namespace brevanto::grpc_server {
namespace {

using agent_comms::AgentCommand;
using ::brevanto::testing::FakeReply;
using fixture::json;
using namespace std::chrono_literals;

// The timing log is chosen once per process, so it is set before any test
// runs, in a private directory removed when the process ends.
struct TimingLog {
  TimingLog() {
    char pattern[] = "/tmp/brevanto-dispatch-timing-XXXXXX";
    if (::mkdtemp(pattern)) dir = pattern;
    path = (dir.empty() ? std::string("/nonexistent") : dir) + "/timing.log";
    ::setenv("BREVANTO_TIMING_LOG", path.c_str(), 1);
  }
  ~TimingLog() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  std::string path;
};
const TimingLog kTiming;
const std::string& kTimingLog = kTiming.path;

std::vector<std::string> command_timing_lines() {
  std::vector<std::string> lines;
  std::ifstream in(kTimingLog);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" kind=cmd ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

AgentCommand tap() { return AgentCommand::Tap{.selector = {{"text", "OK"}}, .timeout = {}}; }

class AgentDispatch : public fixture::AgentServiceTest {
 protected:
  AgentDispatch() {
    service_->timings.agent.reply_grace = 200ms;
    service_->timings.agent.default_command_timeout = 400ms;
  }
};

TEST_F(AgentDispatch, WithoutAnAgentLinkNothingIsSentOrTimed) {
  const size_t lines = command_timing_lines().size();
  for (auto outcome : {service_->send_agent_command(tap()), service_->send_agent_command_raw(tap(), 0)}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(outcome.error().error_message(), "Not connected to agent. Call StartAgent or connect first.");
  }
  EXPECT_EQ(agent_.connections_accepted(), 0);
  EXPECT_EQ(command_timing_lines().size(), lines);
}

TEST_F(AgentDispatch, TheReplyIsAwaitedForTheTimeoutPlusTheGrace) {
  connect();
  agent_.on("tap", FakeReply::silent());
  struct Case {
    std::string name;
    std::function<AgentOutcome()> send;
    std::string message;
  } cases[] = {
      {"default", [&] { return service_->send_agent_command(tap()); }, "Agent command timed out after 0.6s"},
      {"0 means the default", [&] { return service_->send_agent_command_with_timeout(tap(), 0); },
       "Agent command timed out after 0.6s"},
      {"given", [&] { return service_->send_agent_command_with_timeout(tap(), 150); },
       "Agent command timed out after 0.35s"},
      {"raw", [&] { return service_->send_agent_command_raw(tap(), 150); }, "Agent command timed out after 0.35s"},
  };
  for (const auto& c : cases) {
    auto outcome = c.send();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(outcome.error().error_message(), c.message) << c.name;
  }
}

TEST_F(AgentDispatch, AgentErrorsAreRepliesAndTransportFailuresAreInternal) {
  connect();
  agent_.once("tap", FakeReply::failure("Operation timed out waiting for element", "TIMEOUT"));
  auto error = service_->send_agent_command(tap());
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->success);
  EXPECT_EQ(error->message, "Operation timed out waiting for element");
  EXPECT_EQ(error->error_type, "TIMEOUT");

  agent_.once("tap", FakeReply::success({{"tapped", true}}));
  auto done = service_->send_agent_command_with_timeout(tap(), 1000);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success);
  EXPECT_EQ(done->result, (json{{"tapped", true}}));

  agent_.stop_listening();
  agent_.drop_connections();
  // The cached stream finds the agent gone, then a fresh connect is refused.
  auto dropped = service_->send_agent_command(tap());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(dropped.error().error_message(), "Agent connection dropped (empty response) and agent is unreachable");
  auto refused = service_->send_agent_command(tap());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error().error_message(), "Failed to connect to agent socket");
}

TEST_F(AgentDispatch, TheLinkLockIsNotHeldDuringTheExchange) {
  connect();
  agent_.once("waitForIdle", FakeReply::silent());  // held until the test lets go
  auto exchange = std::async(std::launch::async, [&] {
    return service_->send_agent_command_with_timeout(AgentCommand::WaitForIdle{}, 60'000);
  });
  ASSERT_TRUE(agent_.wait_for_requests(1, 5s));
  // StartAgent and SetDevice take the write lock; they get it while the reply is still held.
  auto writer = std::async(std::launch::async, [&] { (void)service_->agent_connection->write(); });
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
  // Dropping the held connection ends the exchange: the reconnect is answered.
  agent_.drop_connections(0ms);
  EXPECT_TRUE(exchange.get());
}

TEST_F(AgentDispatch, EachTimedDispatchWritesOneLineRawOnesNone) {
  connect();
  const size_t before = command_timing_lines().size();
  agent_.once("tap", FakeReply::failure("nope", "X"));
  (void)service_->send_agent_command(tap());
  (void)service_->send_agent_command_with_timeout(AgentCommand::GetUiHierarchy{}, 500);
  (void)service_->send_agent_command_raw(tap(), 500);
  agent_.stop_listening();
  agent_.drop_connections();
  (void)service_->send_agent_command(tap());

  auto lines = command_timing_lines();
  ASSERT_EQ(lines.size(), before + 3);
  const std::string prefix = "[TIMING] pid=" + std::to_string(getpid()) + " kind=cmd name=";
  struct Expected {
    std::string name;
    std::string ok;
  } expected[] = {{"tap", "true"}, {"getUiHierarchy", "true"}, {"tap", "false"}};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[before + i];
    EXPECT_TRUE(line.starts_with(prefix + expected[i].name + " dur_ms=")) << line;
    EXPECT_TRUE(line.ends_with(" ok=" + expected[i].ok)) << line;
  }
}

TEST(AgentCommandTiming, WholeMillisecondsTruncated) {
  EXPECT_EQ(agent_command_timing_message("tap", 1'999'999ns, true), "kind=cmd name=tap dur_ms=1 ok=true");
  EXPECT_EQ(agent_command_timing_message("findElement", 2500ms, false),
            "kind=cmd name=findElement dur_ms=2500 ok=false");
  EXPECT_EQ(agent_command_timing_message("swipe", 999us, true), "kind=cmd name=swipe dur_ms=0 ok=true");
}

class PhysicalIosDispatch : public AgentDispatch {};

// Without a stored iOS agent configuration there is nothing to restart with.
TEST_F(PhysicalIosDispatch, WithoutAConfigurationATimeoutIsReportedAsItIs) {
  scenario(fixture::ios_listing("", {"00008030-001A35E11E88802E"}));
  select("00008030-001A35E11E88802E");
  ASSERT_TRUE(service_->is_active_ios_physical());
  connect();
  agent_.on("tap", FakeReply::silent());
  const size_t tool_calls = env_.invocations().size();
  const size_t lines_before = agent_.requests().size();

  auto outcome = service_->send_agent_command_with_timeout(tap(), 100);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(outcome.error().error_message(), "Agent command timed out after 0.3s");
  EXPECT_EQ(env_.invocations().size(), tool_calls);
  // The agent's thread may note the line only after the daemon gave up on it.
  EXPECT_TRUE(agent_.wait_for_requests(lines_before + 1, std::chrono::seconds(10)));
  EXPECT_EQ(agent_.requests_for("tap").size(), 1u);
}

}  // namespace
}  // namespace brevanto::grpc_server
