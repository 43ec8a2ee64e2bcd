// The iOS agent restart, its session probe and the timeout recovery on
// physical devices, against fake xcrun, xcodebuild, PlistBuddy, iproxy and
// pkill and a fake agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/timing.h"
#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/full_backlog.h"
#include "support/log_capture.h"
#include "support/process_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::grpc_server {
namespace {

using agent_comms::AgentCommand;
using ::brevanto::testing::FakeAgent;
using ::brevanto::testing::FakeReply;
using fixture::Argv;
using fixture::json;
using fixture::rules;
using namespace std::chrono_literals;

using fixture::kSimulator;
using fixture::kPhysical;

class IosRecovery : public fixture::ServiceTest {
 protected:
  // The base fixture fakes only the named tools. The xctestrun file is written as a minimal empty
  // plist so the configured path names a real file. The agent link is pointed at the fake agent's
  // port before any command is sent.
  IosRecovery() : ServiceTest(std::nullopt, {"adb", "xcrun", "xcodebuild", "pkill", "PlistBuddy", "iproxy"}) {
    testing::write_file(xctestrun_, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    auto& t = service_->timings;
    t.relaunch_pause = 0ms;
    t.busy_retry_pause = 0ms;
    t.launch.settle_after_kill = 0ms;
    // Readiness is polled every 20 ms, under a 20 s deadline that leaves room for a slow host.
    t.launch.poll_interval = 20ms;
    t.launch.readiness_deadline = 20s;
    t.launch.cleanup_command_timeout = 10s;
    t.launch.stderr_drain_after_exit = 2s;
    // Together with the 400 ms default, an unanswered command fails after 400 + 200 = 600 ms,
    // which is where the "timed out after 0.6s" texts below come from.
    t.agent.reply_grace = 200ms;
    t.agent.default_command_timeout = 400ms;
    service_->agent_connection->write()->local_port = agent_.port();
    // Set with on(), so it answers every ping, unlike the once() replies the tests queue for a
    // single request.
    agent_.on("ping", FakeReply::success({{"status", "pong"}}));  // the launcher's readiness ping
  }
  // The fake iproxy holds for 60 s and the fake runner for 30 s in these scenarios, so any that
  // outlive a test are killed here rather than left running.
  ~IosRecovery() override {
    for (pid_t pid : env_.pids_of("xcodebuild")) ::kill(pid, SIGKILL);
    for (pid_t pid : env_.pids_of("iproxy")) ::kill(pid, SIGKILL);
  }

  // The device listings, the runner (xcodebuild answers `runner`), and a
  // healthy host otherwise; `first` rules come before all of them.
  void scenario_with(json runner, json first = json::array()) {
    // Callers pass only the runner's behaviour, such as {{"hold_ms", 30000}}, and the tool name is
    // filled in here.
    runner["tool"] = "xcodebuild";
    // pkill exits 1, its status when no process matched. iproxy holds for a minute, so a tunnel
    // started during a test stays alive until the destructor.
    scenario(rules({first, fixture::ios_listing(kSimulator, {kPhysical}),
                    json::array({
                        {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n\n"}},
                        runner,
                        {{"tool", "iproxy"}, {"hold_ms", 60000}},
                        {{"tool", "PlistBuddy"}},
                        {{"tool", "pkill"}, {"exit", 1}},
                        {{"tool", "xcrun"}, {"args_prefix", {"simctl", "terminate"}}},
                        {{"tool", "xcrun"}, {"args_prefix", {"simctl", "launch"}}},
                    })}));
  }
  // Without this config a restart fails with "iOS agent is not configured" and invokes no tool, as
  // the first test checks.
  void configure() {
    *service_->ios_agent_config.write() =
        agent_comms::IosAgentConfig{.xctestrun_path = xctestrun_, .target_bundle_id = "com.example.app"};
  }
  // simctl's terminate and launch of an app other than the runner.
  std::vector<Argv> simctl_app_calls() const {
    // Keeps argv of the form {"simctl", "terminate" or "launch", udid, bundle}. Those naming the
    // runner's own bundle are dropped, so only the app's relaunch is seen.
    std::vector<Argv> found;
    for (const auto& argv : env_.argv_of("xcrun")) {
      if (argv.size() == 4 && (argv[1] == "terminate" || argv[1] == "launch") &&
          argv[3] != "dev.brevanto.agent.xctrunner") {
        found.push_back(argv);
      }
    }
    return found;
  }
  // The agent answers as soon as the runner is spawned, before the fake
  // xcodebuild has written its call down.
  size_t runner_calls(size_t at_least) const {
    (void)env_.wait_for_call("xcodebuild", [](const auto&) { return true; }, at_least);
    // The wait's result is discarded: the caller compares the returned count itself, so a missing
    // call shows up as a wrong count.
    return env_.argv_of("xcodebuild").size();
  }
  // Runner starts answered from a script instead of xcodebuild.
  void script_runner(std::vector<std::string> failures) {
    // Replaces the real runner start. The Nth start fails with failures[N-1] while N is within the
    // list, and later starts succeed. For example, with {busy} the first start fails and the
    // second succeeds, leaving two entries in runner_starts_. The index comes from runner_starts_,
    // which this does not clear, so a test that scripts again must clear it first or the failures
    // line up with the wrong starts.
    service_->start_fresh_ios_runner = [this, failures](const std::string& udid, const std::string&,
                                                        const std::string&, uint16_t, bool,
                                                        const ios::agent_launch::Timings&)
        -> ios::agent_launch::LaunchResult {
      runner_starts_.push_back(udid);
      if (runner_starts_.size() <= failures.size()) return fail(failures[runner_starts_.size() - 1]);
      // Success with no tunnel handle.
      return std::optional<ios::IproxyHandle>{};
    };
  }
  // The udid of each scripted start, in call order.
  std::vector<std::string> runner_starts_;

  // Selected, configured, and with a link to the agent as a StartAgent leaves it.
  void connect_to(const std::string& serial) {
    // Mirrors the state StartAgent leaves, so commands go straight to the fake agent without a
    // launch.
    select(serial);
    configure();
    auto link = service_->agent_connection->write();
    link->connected = true;
    link->device_serial = serial;
    link->platform = device::Platform::Ios;
  }
  std::vector<json> agent_params(const std::string& method) const {
    std::vector<json> found;
    // The fake agent keeps every request for the whole test, so a caller that needs one step's
    // requests compares against a count taken before that step.
    for (const auto& request : agent_.requests_for(method)) found.push_back(request.params());
    return found;
  }

  FakeAgent agent_;
  testing::TempDir dir_;
  // Members are built in declaration order, so dir_ exists before this path is taken from it.
  std::string xctestrun_ = dir_.file("Agent.xctestrun");
  // Points the service at the fake PlistBuddy for the fixture's lifetime. env_ belongs to the base
  // class and is already built here.
  testing::ScopedEnv plist_buddy_{"BREVANTO_PLISTBUDDY", env_.bin_dir() + "/PlistBuddy"};
  // Holds the log lines emitted during the test, looked up by message and by field.
  testing::LogCapture logs_;
};

// An unconfigured restart is refused before any tool runs, even with the last flag set to true.
TEST_F(IosRecovery, WithoutAConfigurationNothingIsTouched) {
  scenario_with({{"hold_ms", 30000}});
  auto restarted = service_->restart_ios_agent_for_app(kSimulator, "com.example.app", 0, true);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().texts(), std::vector<std::string>{"iOS agent is not configured"});
  // invocations() covers every faked tool, so this shows that no listing, relaunch or runner start
  // took place.
  EXPECT_TRUE(env_.invocations().empty());
}

// With a timeout of 0 and no wait for idle, the probe sends waitForIdle with 1000 and skips the
// hierarchy fetch.
TEST_F(IosRecovery, SimulatorRestartRelaunchesTheAppStartsAFreshRunnerAndProbes) {
  scenario_with({{"hold_ms", 30000}});
  select(kSimulator);
  configure();
  auto restarted = service_->restart_ios_agent_for_app(kSimulator, "com.example.other", 0, false);
  ASSERT_TRUE(restarted) << restarted.error().outer();
  // The relaunch targets the bundle passed in, not the configured com.example.app.
  EXPECT_EQ(simctl_app_calls(), (std::vector<Argv>{{"simctl", "terminate", kSimulator, "com.example.other"},
                                                   {"simctl", "launch", kSimulator, "com.example.other"}}));
  EXPECT_EQ(runner_calls(1), 1u);
  // No tunnel is started for a simulator.
  EXPECT_TRUE(env_.argv_of("iproxy").empty());
  EXPECT_EQ(agent_params("waitForIdle"), (std::vector<json>{json{{"timeout", 1000}}}));
  EXPECT_TRUE(agent_.requests_for("getUiHierarchy").empty());
  auto link = service_->agent_connection->read();
  EXPECT_TRUE(link->connected);
  EXPECT_EQ(link->device_serial, kSimulator);
}

// The stream cached before a restart leads to the old runner: the fresh one
// is reached on a new connection.
TEST_F(IosRecovery, ARestartDropsTheCachedStream) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kPhysical);
  script_runner({});
  // The first tap opens and caches a stream, and its connection id is kept for comparison with the
  // probe's.
  ASSERT_TRUE(service_->send_agent_command(AgentCommand::Tap{.selector = {{"text", "OK"}}, .timeout = {}}));
  const int before = agent_.requests_for("tap").at(0).connection;
  ASSERT_TRUE(service_->restart_ios_agent_for_app(kPhysical, "com.example.app", 0, false));
  auto probes = agent_.requests_for("waitForIdle");
  ASSERT_EQ(probes.size(), 1u);
  // The probe after the restart arrives on a different connection than the tap did.
  EXPECT_NE(probes[0].connection, before);
}

TEST_F(IosRecovery, ABusyRunnerIsRetriedOnceAndOnlyOnce) {
  scenario_with({{"hold_ms", 30000}});
  select(kSimulator);
  configure();
  // Exit status 65 is logged as Busy and earns a retry after busy_retry_pause, which is zero here.
  const std::string busy = "xcodebuild exited with exit status: 65 before the iOS agent became ready";
  script_runner({busy});
  ASSERT_TRUE(service_->restart_ios_agent_for_app(kSimulator, "com.example.app", 0, false));
  EXPECT_EQ(runner_starts_.size(), 2u);
  EXPECT_EQ(logs_.with_message("xcodebuild exited 65 (Busy), retrying after delay").size(), 1u);

  runner_starts_.clear();
  // Three failures are queued but only two are used: the retry's failure ends the restart, and its
  // text is reported with "(retry)".
  script_runner({busy, busy + " again", busy});
  auto twice = service_->restart_ios_agent_for_app(kSimulator, "com.example.app", 0, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().texts(), std::vector<std::string>{"Failed to restart iOS agent (retry): " + busy + " again"});
  EXPECT_EQ(runner_starts_.size(), 2u);

  runner_starts_.clear();
  // Status 70 is not retried, so the busy failure queued after it is never reached.
  script_runner({"xcodebuild exited with exit status: 70", busy});
  auto other = service_->restart_ios_agent_for_app(kSimulator, "com.example.app", 0, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().texts(),
            std::vector<std::string>{"Failed to restart iOS agent: xcodebuild exited with exit status: 70"});
  EXPECT_EQ(runner_starts_.size(), 1u);
}

// Each start sleeps 150 ms while counting how many starts are inside at once. Three concurrent
// restarts must never see more than one.
TEST_F(IosRecovery, RestartsNeverOverlap) {
  scenario_with({{"hold_ms", 30000}});
  select(kSimulator);
  configure();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  service_->start_fresh_ios_runner = [&](const std::string&, const std::string&, const std::string&, uint16_t, bool,
                                         const ios::agent_launch::Timings&) -> ios::agent_launch::LaunchResult {
    int now = ++running;
    // Keeps the highest count seen.
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(150ms);
    --running;
    return std::optional<ios::IproxyHandle>{};
  };
  std::vector<std::thread> restarts;
  for (int i = 0; i < 3; ++i) {
    restarts.emplace_back([&] { EXPECT_TRUE(service_->restart_ios_agent_for_app(kSimulator, "com.example.app", 0, false)); });
  }
  for (auto& thread : restarts) thread.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(IosRecovery, AFailedRelaunchStopsBeforeTheRunner) {
  // The failing launch rule goes in `first`, ahead of the fixture's succeeding simctl launch rule,
  // so this run's launch exits 4 with the given stderr.
  scenario_with({{"hold_ms", 30000}},
                json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "launch"}}, {"exit", 4},
                              {"stderr", "app not installed\n"}}}));
  select(kSimulator);
  configure();
  script_runner({});
  auto relaunch = service_->restart_ios_agent_for_app(kSimulator, "com.example.app", 0, false);
  ASSERT_FALSE(relaunch);
  // The simctl error text, trailing newline included, is wrapped once more by the restart.
  EXPECT_EQ(relaunch.error().texts(),
            std::vector<std::string>{"Failed to relaunch app via simctl before agent restart: Failed to launch "
                                     "com.example.app on " + kSimulator + ": app not installed\n"});
  // The runner is never started once the relaunch has failed.
  EXPECT_TRUE(runner_starts_.empty());
}

// Each row gives the probe's arguments, the replies to queue, the expected waitForIdle timeout and
// whether the hierarchy is fetched. Without wait_for_idle, the idle timeout is 1000 and no
// hierarchy is requested. With it, 0 becomes 10000, 25000 is cut to 10000 and 3000 stays 3000. A
// hierarchy of "<Window/>", or one sent as an array, counts as having no elements. A failed idle
// reply passes its own message through and ends the probe before any hierarchy request.
TEST_F(IosRecovery, ProbeAsksForIdleAndOnRequestForElements) {
  // Marking the link connected lets the probe send without a launch.
  service_->agent_connection->write()->connected = true;
  const std::string tree = "<XCUIElementTypeApplication/>";
  struct Case {
    uint64_t timeout_ms;
    bool wait_for_idle;
    std::optional<FakeReply> idle;
    std::optional<FakeReply> hierarchy;
    uint64_t idle_timeout;
    bool asks_hierarchy;
    std::string error;  // "" for success
  } cases[] = {
      {25000, false, {}, {}, 1000, false, ""},
      {0, true, {}, FakeReply::success({{"hierarchy", tree}}), 10000, true, ""},
      {25000, true, {}, FakeReply::success({{"hierarchy", tree}}), 10000, true, ""},
      {3000, true, {}, FakeReply::success({{"hierarchy", tree}}), 3000, true, ""},
      {0, true, {}, FakeReply::success({{"hierarchy", "<Window/>"}}), 10000, true,
       "iOS app hierarchy contains no elements after relaunch"},
      {0, true, {}, FakeReply::success({{"hierarchy", json::array({tree})}}), 10000, true,
       "iOS app hierarchy contains no elements after relaunch"},
      {0, true, {}, FakeReply::failure("gone", "X"), 10000, true, "iOS agent hierarchy fetch failed after relaunch"},
      {0, true, FakeReply::failure("app crashed", "X"), {}, 10000, false, "app crashed"},
      {0, true, FakeReply{.error = json::object()}, {}, 10000, false, "iOS agent probe failed after relaunch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.timeout_ms));
    // Counts taken before each case make the checks below apply to that case alone.
    size_t idle_before = agent_.requests_for("waitForIdle").size();
    size_t tree_before = agent_.requests_for("getUiHierarchy").size();
    // Only the rows that script a reply queue one. The others rely on the fake's unscripted
    // answer, which the success rows show the probe accepts.
    if (c.idle) agent_.once("waitForIdle", *c.idle);
    if (c.hierarchy) agent_.once("getUiHierarchy", *c.hierarchy);
    auto probed = service_->probe_ios_agent_session(c.timeout_ms, c.wait_for_idle);
    if (c.error.empty()) {
      EXPECT_TRUE(probed) << probed.error().outer();
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().texts(), std::vector<std::string>{c.error});
    }
    auto idles = agent_params("waitForIdle");
    ASSERT_EQ(idles.size(), idle_before + 1);
    EXPECT_EQ(idles.back(), json({{"timeout", c.idle_timeout}}));
    EXPECT_EQ(agent_.requests_for("getUiHierarchy").size(), tree_before + (c.asks_hierarchy ? 1 : 0));
  }
}

class IosTimeoutRecovery : public IosRecovery {
 protected:
  // A fixed tap command shared by the timeout tests.
  AgentCommand tap() { return AgentCommand::Tap{.selector = {{"text", "OK"}}, .timeout = {}}; }
};

TEST_F(IosTimeoutRecovery, PhysicalDeviceRestartsTheAgentAndResendsOnce) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kPhysical);
  // The tunnel StartAgent made: the restart's new one takes its place.
  auto old_tunnel = ios::IproxyHandle::start(kPhysical, 40123, 8100, ios::iproxy::Timings{.settle = 10ms});
  ASSERT_TRUE(old_tunnel) << old_tunnel.error().outer();
  const pid_t old_pid = old_tunnel->pid();
  *service_->iproxy.write() = std::move(*old_tunnel);
  // Replies are used in order: the first tap gets no answer and times out after 0.6 s, and the
  // resent tap succeeds.
  agent_.once("tap", FakeReply::silent());
  agent_.once("tap", FakeReply::success({{"tapped", true}}));
  auto outcome = service_->send_agent_command(tap());
  ASSERT_TRUE(outcome) << outcome.error().error_message();
  EXPECT_TRUE(outcome->success);
  EXPECT_EQ(outcome->result, json({{"tapped", true}}));
  auto warned = logs_.with_message("iOS agent command timed out on physical device, restarting agent and retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "Agent command timed out after 0.6s");
  // Physical devices keep the app running and get a new tunnel.
  EXPECT_TRUE(simctl_app_calls().empty());
  EXPECT_EQ(runner_calls(1), 1u);
  {
    auto tunnel = service_->iproxy.read();
    ASSERT_TRUE(tunnel->has_value());
    EXPECT_GT((*tunnel)->pid(), 0);
    EXPECT_NE((*tunnel)->pid(), old_pid);
  }
  // The replaced tunnel's process goes away.
  EXPECT_TRUE(testing::wait_process_gone(old_pid, 10s));
  // The restart's probe runs with timeout 0 and no idle wait, which gives the 1000 ms idle
  // timeout.
  EXPECT_EQ(agent_params("waitForIdle"), (std::vector<json>{json{{"timeout", 1000}}}));
  // One tap timed out and one was resent, so exactly two reached the agent.
  EXPECT_EQ(agent_.requests_for("tap").size(), 2u);
}

// Only a time-out starts a recovery: an agent that is gone is reported as it
// is, and a connect that timed out is recovered like a reply that did.
TEST_F(IosTimeoutRecovery, ALostAndUnreachableAgentIsNotRecovered) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kPhysical);
  script_runner({});
  // This first tap leaves a cached stream, which the aborted connection below breaks.
  ASSERT_TRUE(service_->send_agent_command(tap()));  // the stream is cached
  // A baseline that lets the closer thread tell when the next tap has been read.
  const size_t read_so_far = agent_.requests().size();
  // The agent stops listening while it holds the request, then aborts the connection.
  agent_.once("tap", FakeReply::reset_connection().after(1000ms));
  // The listener stops only after the tap has been read, so the reconnect that follows the reset
  // finds no agent, which gives "unreachable". The reset comes a second after the tap, well inside
  // the 5000 ms timeout.
  std::thread closer([&] {
    agent_.wait_for_requests(read_so_far + 1, 10s);
    agent_.stop_listening();
  });
  auto lost = service_->send_agent_command_with_timeout(tap(), 5000);
  closer.join();
  ASSERT_FALSE(lost);
  // INTERNAL and no runner start: a lost agent is reported, not recovered.
  EXPECT_EQ(lost.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(lost.error().error_message(), "Agent connection lost and agent is unreachable");
  EXPECT_TRUE(runner_starts_.empty());
  EXPECT_TRUE(logs_.with_message("iOS agent command timed out on physical device, restarting agent and retrying").empty());
}

TEST_F(IosTimeoutRecovery, AConnectThatTimedOutIsRecovered) {
  // Provides a port whose listen queue is full, so a connect to it neither completes nor is
  // refused.
  testing::FullBacklog backlog;
  // Some kernels accept anyway. Then no connect time-out can be produced, and the test is skipped.
  if (!backlog.full()) GTEST_SKIP() << "this kernel accepted every queued connect";
  scenario_with({{"hold_ms", 30000}});
  connect_to(kPhysical);
  // With the link aimed at the full backlog, the 150 ms connect time-out fires before any request
  // is sent.
  service_->agent_connection->write()->local_port = backlog.port();
  service_->timings.agent.connect_timeout = 150ms;
  // The only runner start fails, so the error names both the connect time-out and the failed
  // recovery.
  script_runner({"xcodebuild exited with exit status: 70"});
  auto outcome = service_->send_agent_command(tap());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error_message(),
            "Agent timed out (Timed out connecting to agent socket); recovery also failed: Failed to restart iOS "
            "agent: xcodebuild exited with exit status: 70");
  auto warned = logs_.with_message("iOS agent command timed out on physical device, restarting agent and retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "Timed out connecting to agent socket");
  EXPECT_EQ(runner_starts_.size(), 1u);
}

TEST_F(IosTimeoutRecovery, FailuresAfterTheTimeoutAreNamedWithIt) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kPhysical);
  // on() keeps every tap silent, including the resend.
  agent_.on("tap", FakeReply::silent());
  script_runner({"xcodebuild exited with exit status: 70"});
  auto restart_failed = service_->send_agent_command(tap());
  ASSERT_FALSE(restart_failed);
  EXPECT_EQ(restart_failed.error().error_code(), grpc::StatusCode::INTERNAL);
  // The error names the original time-out first and then the restart's failure.
  EXPECT_EQ(restart_failed.error().error_message(),
            "Agent timed out (Agent command timed out after 0.6s); recovery also failed: Failed to restart iOS agent: "
            "xcodebuild exited with exit status: 70");
  // The restart works this time, but the resend times out too.
  service_->timings.agent.reply_grace = 0ms;
  // With no grace, the 300 ms send times out after 0.3s and the 200 ms resend after 0.2s, the
  // figures matched below.
  service_->timings.recovery_resend_timeout = 200ms;
  // Runner starts now succeed, since runner_starts_ is already past this empty list.
  script_runner({});
  auto resend_failed = service_->send_agent_command_with_timeout(tap(), 300);
  ASSERT_FALSE(resend_failed);
  // starts_with, because more text may follow the resend's failure.
  EXPECT_TRUE(resend_failed.error().error_message().starts_with(
      "Agent timed out (Agent command timed out after 0.3s); post-recovery retry also failed: Agent command timed "
      "out after 0.2s"))
      << resend_failed.error().error_message();
}

TEST_F(IosTimeoutRecovery, SimulatorsAndAgentErrorsAreNeverRecovered) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kSimulator);
  // On a simulator, a silent tap simply times out after 0.6 s.
  agent_.once("tap", FakeReply::silent());
  auto timed_out = service_->send_agent_command(tap());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error_message(), "Agent command timed out after 0.6s");
  // An agent reply carrying a TIMEOUT code is an answer, not a time-out: the send succeeds with
  // success false.
  agent_.once("tap", FakeReply::failure("Timed out waiting for element", "TIMEOUT"));
  auto answered = service_->send_agent_command(tap());
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->success);
  // No runner was launched for either failure.
  EXPECT_TRUE(env_.argv_of("xcodebuild").empty());
  EXPECT_TRUE(logs_.with_message("iOS agent command timed out on physical device, restarting agent and retrying").empty());
}

TEST_F(IosRecovery, TimingDefaultsAreTheRealValues) {
  // A fresh Timings shows the defaults that the fixture's constructor overrides.
  Timings t;
  EXPECT_EQ(t.relaunch_pause, 300ms);
  EXPECT_EQ(t.busy_retry_pause, 3s);
  EXPECT_EQ(t.recovery_resend_timeout, 30s);
}

}  // namespace
}  // namespace brevanto::grpc_server

namespace brevanto::grpc_server {
namespace {

// The app-reset chain: in-runner relaunch, simctl relaunch, agent restart.
class IosAppReset : public IosRecovery {
 protected:
  // Short probe windows make a failing probe give up within a fraction of a second. The 20 ms
  // pause sets how often the probe repeats inside a window.
  IosAppReset() {
    service_->timings.reset_probe_pause = 20ms;
    service_->timings.in_runner_probe_window = 300ms;
    service_->timings.simctl_probe_window = 300ms;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> found;
    // Pings are left out whether they are marked as pings or sent by method name, leaving only the
    // reset's own commands, in order.
    for (const auto& request : agent_.requests()) {
      if (!request.is_ping() && request.method() != "ping") found.push_back(request.method());
    }
    return found;
  }
  static std::string timing_text() {
    // Empty when timing_path() gives no path.
    const auto& path = timing::timing_path();
    return path ? testing::read_file(*path) : std::string();
  }
};

TEST_F(IosAppReset, TheRunnersOwnRelaunchComesFirst) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kSimulator);
  auto reset = service_->reset_ios_app(kSimulator, "com.example.app", 0, false);
  ASSERT_TRUE(reset) << reset.error().outer();
  // The runner's terminateApp and launchApp succeed, so the chain stops after one idle probe and
  // simctl is never used.
  EXPECT_EQ(methods(), (std::vector<std::string>{"terminateApp", "launchApp", "waitForIdle"}));
  EXPECT_EQ(agent_.requests_for("launchApp").at(0).params(), json({{"bundleId", "com.example.app"}}));
  auto done = logs_.with_message("iOS app reset completed via in-runner relaunch");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("package_name"), "com.example.app");
  EXPECT_TRUE(simctl_app_calls().empty());
  // The timing file records each reset stage with its kind, name, duration and outcome.
  EXPECT_TRUE(std::regex_search(timing_text(), std::regex("kind=reset name=in_runner dur_ms=[0-9]+ ok=true\n")));
}

TEST_F(IosAppReset, OnASimulatorSimctlRelaunchesWhenTheRunnerCannot) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kSimulator);
  // An error reply with an empty object gives the generic "iOS agent launch failed".
  agent_.once("launchApp", FakeReply{.error = json::object()});
  auto reset = service_->reset_ios_app(kSimulator, "com.example.app", 0, false);
  ASSERT_TRUE(reset) << reset.error().outer();
  auto warned = logs_.with_message("in-runner iOS relaunch failed; trying next fallback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "iOS agent launch failed");
  EXPECT_EQ(simctl_app_calls(), (std::vector<Argv>{{"simctl", "terminate", kSimulator, "com.example.app"},
                                                   {"simctl", "launch", kSimulator, "com.example.app"}}));
  // After the simctl relaunch, a second launchApp goes to the agent before the probe.
  EXPECT_EQ(methods(), (std::vector<std::string>{"terminateApp", "launchApp", "launchApp", "waitForIdle"}));
  EXPECT_EQ(logs_.with_message("iOS app reset completed via simctl relaunch").size(), 1u);
  // The chain stops at simctl, so no runner is started.
  EXPECT_TRUE(runner_starts_.empty());
  EXPECT_TRUE(std::regex_search(timing_text(), std::regex("kind=reset name=simctl dur_ms=[0-9]+ ok=true\n")));
}

TEST_F(IosAppReset, AProbeThatKeepsFailingIsRepeatedUntilTheDeadlineThenTheRestartDecides) {
  scenario_with({{"hold_ms", 30000}});
  connect_to(kPhysical);
  script_runner({});
  // Every idle probe fails, so the in-runner stage repeats it at 20 ms pauses until its 300 ms
  // window ends.
  agent_.on("waitForIdle", FakeReply::failure("still busy", "BUSY"));
  auto reset = service_->reset_ios_app(kPhysical, "com.example.app", 0, false);
  ASSERT_FALSE(reset);
  // The fresh runner's own probe fails the same way and is the chain's answer.
  EXPECT_EQ(reset.error().texts(), std::vector<std::string>{"still busy"});
  // More than three probes, counting the restart's own probe, shows the repetition.
  EXPECT_GT(agent_.requests_for("waitForIdle").size(), 3u);
  auto warned = logs_.with_message("in-runner iOS relaunch failed; trying next fallback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "still busy");
  // A physical device has no simctl relaunch.
  EXPECT_TRUE(simctl_app_calls().empty());
  EXPECT_TRUE(logs_.with_message("simctl relaunch lost the iOS accessibility session; falling back to agent restart")
                  .empty());
  // A physical device goes straight from the in-runner stage to one runner restart.
  EXPECT_EQ(runner_starts_.size(), 1u);
  EXPECT_NE(timing_text().find("kind=reset name=agent_restart dur_ms="), std::string::npos);
}

TEST_F(IosAppReset, WithoutAConfigurationTheChainEndsWithTheRestartsError) {
  // The simctl launch fails with exit 4 and launchApp fails too, pushing the chain on to the
  // restart, which has no config.
  scenario_with({{"hold_ms", 30000}}, json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "launch"}},
                                                    {"exit", 4}, {"stderr", "no such app\n"}}}));
  select(kSimulator);
  {
    // Connected but never configured, unlike connect_to.
    auto link = service_->agent_connection->write();
    link->connected = true;
  }
  agent_.on("launchApp", FakeReply::failure("no app", "X"));
  auto reset = service_->reset_ios_app(kSimulator, "com.example.app", 0, false);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().texts(), std::vector<std::string>{"iOS agent is not configured"});
  auto fell_back =
      logs_.with_message("simctl relaunch lost the iOS accessibility session; falling back to agent restart");
  ASSERT_EQ(fell_back.size(), 1u);
  // The logged error is simctl's, while the returned error is the restart's.
  EXPECT_EQ(fell_back[0].field("error"), "Failed to launch com.example.app on " + kSimulator + ": no such app\n");
  // The agent's launchApp is not sent after simctl failed.
  EXPECT_EQ(agent_.requests_for("launchApp").size(), 1u);
  // The restart stage is recorded with ok=false.
  EXPECT_TRUE(std::regex_search(timing_text(), std::regex("kind=reset name=agent_restart dur_ms=[0-9]+ ok=false\n")));
}

// The runner's own relaunch gives the agent its terminate and launch
// timeouts, not the default.
TEST_F(IosAppReset, TheRunnersTerminateAndLaunchHaveTimeoutsOfTheirOwn) {
  // On a simulator, where a time-out starts no recovery of its own.
  scenario_with({{"hold_ms", 30000}});
  connect_to(kSimulator);
  // Terminate gets 100 ms and launch gets 300 ms, each plus the fixture's 200 ms grace.
  service_->timings.ios_terminate_timeout = 100ms;
  service_->timings.reset_launch_timeout = 300ms;
  // Both are silent, so each waits out its own timeout.
  agent_.once("terminateApp", FakeReply::silent());
  agent_.once("launchApp", FakeReply::silent());
  (void)service_->reset_ios_app(kSimulator, "com.example.app", 0, false);
  // The launch waited its 300 ms and the grace; the default would be 400 ms.
  auto warned = logs_.with_message("in-runner iOS relaunch failed; trying next fallback");
  ASSERT_EQ(warned.size(), 1u);
  // 300 ms plus 200 ms of grace gives 0.5s.
  EXPECT_EQ(warned[0].field("error"), "Agent command timed out after 0.5s");
  // The terminate's outcome is not reported: its timing line shows how long it was given.
  const std::string timing = timing_text();
  // The last matching line is kept.
  const std::regex line("kind=cmd name=terminateApp dur_ms=([0-9]+) ok=false");
  std::optional<unsigned long> waited;
  for (auto it = std::sregex_iterator(timing.begin(), timing.end(), line); it != std::sregex_iterator(); ++it) {
    waited = std::stoul((*it)[1]);
  }
  ASSERT_TRUE(waited) << timing;
  // 100 ms plus 200 ms of grace puts the terminate at no less than 300 ms. Staying under 4000
  // shows the 4000 ms default was not used.
  EXPECT_GE(*waited, 300u);
  EXPECT_LT(*waited, 4000u);
}

// A probe that starts within the window is given only the time left in it,
// however long the caller's timeout.
TEST_F(IosAppReset, AProbeIsCutToTheTimeLeftInItsWindow) {
  // probe_until is called directly, with no reset around it.
  service_->agent_connection->write()->connected = true;
  agent_.once("waitForIdle", FakeReply::silent());
  // A 300 ms window against a 5000 ms caller timeout.
  auto probed = service_->probe_until(std::chrono::steady_clock::now() + 300ms, 5000, true);
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().outer().starts_with("Agent command timed out after ")) << probed.error().outer();
  auto idles = agent_params("waitForIdle");
  ASSERT_EQ(idles.size(), 1u);
  // The timeout sent is positive and no more than 300, the time left in the window when the probe
  // started.
  EXPECT_GT(idles[0].value("timeout", 0), 0);
  EXPECT_LE(idles[0].value("timeout", 0), 300);
}

TEST_F(IosAppReset, TimingDefaultsAreTheRealValues) {
  // The IosAppReset constructor overrides these values.
  Timings t;
  EXPECT_EQ(t.reset_probe_pause, 200ms);
  EXPECT_EQ(t.in_runner_probe_window, 5s);
  EXPECT_EQ(t.simctl_probe_window, 8s);
  EXPECT_EQ(t.ios_terminate_timeout, 4000ms);
  EXPECT_EQ(t.reset_launch_timeout, 8000ms);
}

}  // namespace
}  // namespace brevanto::grpc_server
