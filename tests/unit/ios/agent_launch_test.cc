// The agent launcher against fake xcodebuild, xcrun, pkill, PlistBuddy and iproxy and a loopback agent.
#include "ios/agent_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "ios_test_support.h"
#include "support/fake_env.h"
#include "support/ports.h"
#include "support/process_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::ios::agent_launch {
namespace {

namespace fs = std::filesystem;
using brevanto::testing::free_port;
using brevanto::testing::process_gone;
using brevanto::testing::read_file;
using brevanto::testing::ScopedEnv;
using brevanto::testing::TempDir;
using brevanto::testing::wait_process_gone;
using brevanto::testing::write_file;
using ios::testing::FakeAgentListener;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The timing log path is fixed on first use, so it is set before any test runs.
class TimingLogEnvironment : public ::testing::Environment {
 public:
  // Makes a fresh temporary folder and points BREVANTO_TIMING_LOG at a file inside it, overwriting
  // any value already set.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    setenv("BREVANTO_TIMING_LOG", path().c_str(), 1);
  }
  // Removes the folder holding the log once all tests are done.
  void TearDown() override { dir_.reset(); }
  // Valid only between SetUp and TearDown, since dir_ is null outside them.
  static std::string path() { return dir_->file("timing.log"); }

 private:
  static inline std::unique_ptr<TempDir> dir_;
};
// Registering during static initialization makes gtest run SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const kTimingEnvironment =
    ::testing::AddGlobalTestEnvironment(new TimingLogEnvironment);

// Looks for one timing line from this process with the given reuse flag and UDID. The duration may
// be any number of digits.
bool timing_line_written(bool reused, const std::string& udid) {
  std::regex line(fmt::format(R"(\[TIMING\] pid={} kind=boot name=agent dur_ms=\d+ reused={} udid={}\n)", getpid(),
                              reused ? "true" : "false", udid));
  return std::regex_search(read_file(TimingLogEnvironment::path()), line);
}

// The exact request line each ping must send. Tests compare a listener's recorded requests with
// it.
const char* kPingLine = "{\"id\":\"ping\",\"method\":\"ping\",\"params\":{}}\n";

class Launcher : public ios::testing::FakeToolsTest {
 protected:
  // Fakes the five tools the launcher may call. tools_called and the pid lookups read the fakes'
  // records.
  Launcher() : FakeToolsTest({"xcrun", "xcodebuild", "PlistBuddy", "iproxy", "pkill"}) {
    // A minimal plist, so the copy and patch steps have an existing file to work on.
    write_file(xctestrun,
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><string>b</string></dict></plist>");
    // Short polling and no settle after kills keep the tests fast. The long readiness deadline and
    // ping reply timeout leave room on a loaded machine unless a test lowers them.
    timings.readiness_deadline = 20s;
    timings.poll_interval = 20ms;
    timings.settle_after_kill = 0ms;
    timings.ping_reply_timeout = 150s;
    timings.cleanup_command_timeout = 10s;
    timings.stderr_drain_after_exit = 5s;
    // By default the runner exits 65 at once, which ends any launch that gets that far.
    with_runner({{"exit", 65}});
  }

  // The xcodebuild fake's answer; the other tools answer as on a healthy host
  // with no earlier runners.
  void with_runner(json runner, json iproxy = {{"hold_ms", 60000}}) {
    // The tool names are filled in here, so callers pass only the answer.
    runner["tool"] = "xcodebuild";
    iproxy["tool"] = "iproxy";
    // pkill exiting 1 and xcrun exiting 164 with that message stand for nothing to stop. A later
    // test checks that no clearing failure is logged for them.
    env.set_scenario({{"rules",
                       {runner,
                        iproxy,
                        {{"tool", "PlistBuddy"}, {"exit", 0}},
                        {{"tool", "pkill"}, {"exit", 1}},
                        {{"tool", "xcrun"}, {"exit", 164}, {"stderr", "No matching processes\n"}}}}});
  }

  // True once the fake xcodebuild has been invoked. Listeners use it to stay silent until then.
  bool runner_started() const { return !env.argv_of("xcodebuild").empty(); }

  // Tool names in the order the fakes recorded their calls.
  std::vector<std::string> tools_called() const {
    std::vector<std::string> tools;
    for (const auto& call : env.invocations()) tools.push_back(call.tool);
    return tools;
  }

  // Ends a runner that the reaper owns and checks that it gets reaped.
  void end_runner_and_expect_reaped() {
    // The runner must still be alive when the launch has returned. The kill ends it, and the wait
    // shows that its exit is collected.
    auto pids = env.pids_of("xcodebuild");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(process_gone(pids[0]));
    ::kill(pids[0], SIGKILL);
    EXPECT_TRUE(wait_process_gone(pids[0], 10s));
  }

  // Points the launcher at the fake PlistBuddy for the fixture's lifetime.
  ScopedEnv plist_buddy{"BREVANTO_PLISTBUDDY", env.bin_dir() + "/PlistBuddy"};
  std::string xctestrun = tmp.file("Agent.xctestrun");
  // Each test may adjust these before calling the launcher.
  Timings timings;
};

TEST_F(Launcher, AgentAlreadyAnsweringIsReusedWithoutRunningAnything) {
  // The listener answers every connection with a JSON pong, so the first ping succeeds.
  FakeAgentListener agent([](int) { return std::string("{\"id\":\"ping\",\"result\":{\"status\":\"pong\"}}\n"); });
  auto launched = start_agent("SIM-REUSE", xctestrun, "com.example.app", agent.port(), false, timings);
  ASSERT_TRUE(launched) << launched.error().outer();
  // Success with no tunnel handle: the reuse path starts nothing, and the fakes saw no call.
  EXPECT_FALSE(launched->has_value());
  EXPECT_TRUE(env.invocations().empty());
  // Only one ping was sent, the reuse check.
  EXPECT_EQ(agent.requests(), std::vector<std::string>{kPingLine});
  auto reused = logs.with_message("iOS agent is already running");
  ASSERT_EQ(reused.size(), 1u);
  // The reuse message is logged inside the start_agent span.
  EXPECT_EQ(reused[0].span_names(), std::vector<std::string>{"start_agent"});
  // The timing line records reused=true for this UDID.
  EXPECT_TRUE(timing_line_written(true, "SIM-REUSE"));
}

TEST_F(Launcher, FreshStartNeverReusesAndAttachesToTheRunningApp) {
  // The runner stays up for a minute, so it is still alive when the launch returns.
  with_runner({{"hold_ms", 60000}});
  // Replies are empty until xcodebuild has been invoked, then pong, so a reuse ping would get an
  // empty reply.
  FakeAgentListener agent([&](int) { return std::string(runner_started() ? "pong\n" : ""); });
  auto launched = start_agent_fresh("SIM-FRESH", xctestrun, "com.example.app", agent.port(), false, timings);
  ASSERT_TRUE(launched) << launched.error().outer();
  EXPECT_FALSE(launched->has_value());
  auto runs = env.argv_of("xcodebuild");
  ASSERT_EQ(runs.size(), 1u);
  // A fresh start patches into an .attach copy named with the port, where a normal start uses
  // .launch.
  EXPECT_EQ(runs[0][2], xctestrun + ".attach.port" + std::to_string(agent.port()) + ".patched.xctestrun");
  // One ping per connection, so no connection carried a second request.
  EXPECT_EQ(agent.requests().size(), static_cast<size_t>(agent.connections()));
  // start_agent_fresh did not take the reuse path.
  EXPECT_FALSE(logs.has_message("iOS agent is already running"));
  end_runner_and_expect_reaped();
}

TEST_F(Launcher, RunnerExitingEarlyGivesItsStatusAndTheNewest20StderrLines) {
  json lines = json::array();
  std::string stderr_text;
  // 25 stderr lines, five more than the error keeps.
  for (int i = 1; i <= 25; ++i) stderr_text += "stderr line " + std::to_string(i) + "\n";
  with_runner({{"stdout", "Test Suite started\r\n"}, {"stderr", stderr_text}, {"exit", 65}});
  // Places stale test results and a build folder in the simulator's derived data folder
  // beforehand.
  fs::path derived = tmp.path() / "brevanto-ios-derived" / "SIM-1";
  fs::create_directories(derived / "Logs" / "Test" / "Old.xcresult");
  fs::create_directories(derived / "Logs" / "Build");
  uint16_t port = free_port();

  auto launched = start_agent("SIM-1", xctestrun, "com.example.app", port, false, timings);
  ASSERT_FALSE(launched);
  std::string expected_tail;
  for (int i = 6; i <= 25; ++i) expected_tail += (i > 6 ? "\n" : "") + std::string("stderr line ") + std::to_string(i);
  EXPECT_EQ(launched.error().outer(),
            "xcodebuild exited with exit status: 65 before the iOS agent became ready on simulator SIM-1.\n"
            "xcodebuild stderr (last lines):\n" +
                expected_tail);

  // The patched copy's name carries .launch and the port.
  std::string patched = xctestrun + ".launch.port" + std::to_string(port) + ".patched.xctestrun";
  // For a simulator, the calls run in this order: stop earlier runners, terminate the runner app,
  // make two PlistBuddy edits, then start the runner.
  EXPECT_EQ(tools_called(), (std::vector<std::string>{"pkill", "xcrun", "PlistBuddy", "PlistBuddy", "xcodebuild"}));
  // The pkill pattern is limited to this UDID's test-without-building run.
  EXPECT_EQ(env.argv_of("pkill")[0], (std::vector<std::string>{"-f", "xcodebuild test-without-building.*id=SIM-1"}));
  EXPECT_EQ(env.argv_of("xcrun")[0],
            (std::vector<std::string>{"simctl", "terminate", "SIM-1", "dev.brevanto.agent.xctrunner"}));
  EXPECT_EQ(env.argv_of("xcodebuild")[0],
            (std::vector<std::string>{"test-without-building", "-xctestrun", patched, "-destination", "id=SIM-1",
                                      "-derivedDataPath", derived.string()}));

  // Earlier results are cleared, the rest of the derived data stays, and the
  // folders are private.
  EXPECT_FALSE(fs::exists(derived / "Logs" / "Test"));
  EXPECT_TRUE(fs::exists(derived / "Logs" / "Build"));
  struct stat info {};
  ASSERT_EQ(::stat(derived.parent_path().c_str(), &info), 0);
  // The derived-data root gets mode 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Every line reaches the log under the runner's targets; the stdout task
  // runs on by itself, so its line is awaited.
  std::vector<std::string> stderr_logged, stdout_logged;
  // Polls the captured log every 10 ms, for up to 10 s, until the stdout line arrives.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    stderr_logged.clear();
    stdout_logged.clear();
    for (const auto& e : logs.events()) {
      if (e.target == "xcodebuild::stderr") stderr_logged.push_back(e.message);
      if (e.target == "xcodebuild") stdout_logged.push_back(e.message);
    }
    if (!stdout_logged.empty()) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // Every stderr line is logged, not only the 20 kept in the error.
  EXPECT_EQ(stderr_logged.size(), 25u);
  // The trailing carriage return is dropped from the logged stdout line.
  EXPECT_EQ(stdout_logged, std::vector<std::string>{"Test Suite started"});
  auto starting = logs.with_message("Starting iOS agent via xcodebuild");
  ASSERT_EQ(starting.size(), 1u);
  // The start message carries the port and marks the target as a simulator.
  EXPECT_EQ(starting[0].field("agent_port"), std::to_string(port));
  EXPECT_EQ(starting[0].field("is_physical"), "false");
}

TEST_F(Launcher, RunnerOutputIsDrainedPastInvalidUtf8AndLargeVolumes) {
  std::string bulk;
  // 3000 lines of 101 bytes, about 300 KB. If the output were not drained, the fake would block on
  // the write and never reach its exit.
  for (int i = 0; i < 3000; ++i) bulk += std::string(100, 'x') + "\n";  // far beyond a pipe's buffer
  // One stderr line is given in base64 because it holds invalid UTF-8. The expected tail shows
  // that line kept with its bad byte replaced, and the next line still following it.
  with_runner({{"stdout", bulk},
               {"lines", {{{"stderr_b64", "YmFkIFx4ZmYg/yBieXRlCg=="}}, {{"stderr", "after the bad line\n"}}}},
               {"exit", 65}});
  auto launched = start_agent("SIM-5", xctestrun, "com.example.app", free_port(), false, timings);
  ASSERT_FALSE(launched);
  EXPECT_THAT(launched.error().outer(),
              HasSubstr("exit status: 65 before the iOS agent became ready on simulator SIM-5.\nxcodebuild stderr "
                        "(last lines):\nbad \\xff \xEF\xBF\xBD byte\nafter the bad line"));
}

TEST_F(Launcher, PhysicalDeviceRunnerExitEndsTheTunnel) {
  // The runner exits once the tunnel has recorded its start.
  with_runner({{"stderr", "** TEST EXECUTE FAILED **\n"}, {"hold_until_released", "runner"}, {"exit", 65}});
  // Releases the runner only once iproxy has been invoked, so the runner's exit comes after the
  // tunnel has started.
  std::thread release([this] {
    env.wait_for_call("iproxy", [](const std::vector<std::string>&) { return true; });
    env.release("runner");
  });
  uint16_t port = free_port();
  // The final true marks a physical device, which adds the iproxy tunnel and a second pkill.
  auto launched = start_agent("00008030-001A35E11E88802E", xctestrun, "com.example.app", port, true, timings);
  release.join();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().outer(),
            "xcodebuild exited with exit status: 65 before the iOS agent became ready on device "
            "00008030-001A35E11E88802E.\nxcodebuild stderr (last lines):\n** TEST EXECUTE FAILED **");
  // The tunnel and the runner run side by side: either may record itself first.
  auto tools = tools_called();
  ASSERT_EQ(tools.size(), 7u);
  // The first five calls come in a fixed order: stop the old runner, terminate the app, stop an
  // old tunnel for this UDID and port, then make the two PlistBuddy edits.
  EXPECT_EQ(std::vector<std::string>(tools.begin(), tools.begin() + 5),
            (std::vector<std::string>{"pkill", "xcrun", "pkill", "PlistBuddy", "PlistBuddy"}));
  EXPECT_EQ(std::set<std::string>(tools.begin() + 5, tools.end()), (std::set<std::string>{"iproxy", "xcodebuild"}));
  // The second pkill targets an iproxy for this UDID with the same port on both sides.
  EXPECT_EQ(env.argv_of("pkill")[1],
            (std::vector<std::string>{"-f", fmt::format("iproxy --udid 00008030-001A35E11E88802E {0}:{0}", port)}));
  auto tunnels = env.pids_of("iproxy");
  ASSERT_EQ(tunnels.size(), 1u);
  // Once the runner has exited, the tunnel's process is already gone by the time start_agent
  // returns.
  EXPECT_TRUE(process_gone(tunnels[0]));
  // The pkill and xcrun answers count as nothing to clear, so no clearing failure is logged.
  for (const auto& e : logs.events()) EXPECT_THAT(e.message, ::testing::Not(StartsWith("Failed to clear")));
}

TEST_F(Launcher, AgentThatBecomesReadyReturnsTheTunnelAndTheReaperOwnsTheRunner) {
  with_runner({{"lines", {{{"stdout", "Testing started\n"}}, {{"stderr", "warning\n"}}}}, {"hold_ms", 60000}});
  // The reuse ping and at least the first readiness ping find no agent yet;
  // the agent answers once its runner is up.
  FakeAgentListener agent(
      [&](int n) { return std::string(n >= 2 && runner_started() ? "{\"result\":\"pong\"}\n" : ""); });
  // A physical device, with the agent port used for both ends of the tunnel.
  auto launched = start_agent("00008030-001A35E11E88802E", xctestrun, "com.example.app", agent.port(), true, timings);
  ASSERT_TRUE(launched) << launched.error().outer();
  // After a successful launch, the result holds the tunnel handle, which the caller now owns.
  ASSERT_TRUE(launched->has_value());
  IproxyHandle& tunnel = **launched;
  EXPECT_EQ(tunnel.udid(), "00008030-001A35E11E88802E");
  EXPECT_EQ(tunnel.host_port(), agent.port());
  EXPECT_EQ(tunnel.device_port(), agent.port());
  // At least three connections: the reuse ping, at least one unanswered readiness ping, and the
  // ping that got pong.
  EXPECT_GE(agent.connections(), 3);
  EXPECT_TRUE(logs.has_message("Agent not ready yet, retrying..."));
  auto ready = logs.with_message("iOS agent is ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("udid"), "00008030-001A35E11E88802E");
  // A newly launched agent writes its timing line with reused=false.
  EXPECT_TRUE(timing_line_written(false, "00008030-001A35E11E88802E"));

  end_runner_and_expect_reaped();
  // Resetting the handle ends the tunnel's process. The runner belonged to the reaper and was
  // ended above.
  pid_t tunnel_pid = tunnel.pid();
  EXPECT_FALSE(process_gone(tunnel_pid));
  launched->reset();
  EXPECT_TRUE(process_gone(tunnel_pid));
}

TEST_F(Launcher, AgentThatNeverAnswersTimesOutAndTheRunnerIsKilled) {
  with_runner({{"stderr", "Testing started\n"}, {"hold_ms", 60000}});
  // The 1500 ms deadline appears in the error as 1.5s.
  timings.readiness_deadline = 1500ms;
  // Longer than the listener below holds a ping, so that a held ping waits.
  timings.ping_reply_timeout = 150s;
  // The agent never answers. Its first ping after the runner's start is held
  // until the runner's line has come: the deadline, tested at the start of
  // each pass, cannot pass before that line, however slow the runner starts.
  FakeAgentListener agent([&](int) -> std::optional<std::string> {
    if (logs.has_message("Starting iOS agent via xcodebuild")) {
      // Waits at most 12000 × 10 ms = 120 s for the runner's line, which stays under the 150 s
      // reply timeout.
      for (int i = 0; i < 12000 && !logs.has_message("Testing started"); ++i) std::this_thread::sleep_for(10ms);
    }
    // "busy" holds no pong, so every ping fails.
    return std::string("busy\n");
  });
  auto launched = start_agent("SIM-2", xctestrun, "com.example.app", agent.port(), false, timings);
  ASSERT_FALSE(launched);
  // The timeout is marked by its own error kind, not only in the text.
  EXPECT_EQ(launched.error().kind(), ErrorKind::Timeout);
  // The error ends with the runner's stderr tail.
  EXPECT_EQ(launched.error().outer(),
            "Timed out waiting for iOS agent to start on simulator SIM-2 after 1.5s. Killed xcodebuild. Check that the "
            "XCUITest bundle is built correctly.\nxcodebuild stderr (last lines):\nTesting started");
  auto runners = env.pids_of("xcodebuild");
  ASSERT_EQ(runners.size(), 1u);
  // The timed-out runner was killed and is gone.
  EXPECT_TRUE(process_gone(runners[0]));
}

TEST_F(Launcher, FailuresBeforeTheRunnerStarts) {
  uint16_t port = free_port();
  // The UDID reaches a pkill pattern and a folder name.
  auto bad_udid = start_agent("../SIM", xctestrun, "com.example.app", port, false, timings);
  ASSERT_FALSE(bad_udid);
  // The bad UDID is refused before any tool is called.
  EXPECT_THAT(bad_udid.error().outer(), StartsWith("Invalid iOS device UDID \"../SIM\""));
  EXPECT_TRUE(env.invocations().empty());

  auto no_file = start_agent("SIM-3", tmp.file("missing.xctestrun"), "com.example.app", port, false, timings);
  ASSERT_FALSE(no_file);
  // The copy failure is wrapped under the patch failure as the second text in the chain.
  EXPECT_EQ(no_file.error().outer(), "Failed to patch xctestrun file");
  ASSERT_GE(no_file.error().texts().size(), 2u);
  EXPECT_EQ(no_file.error().texts()[1], "Failed to copy xctestrun file");

  // Here iproxy exits 1 at once with a device error, while the runner would exit 65.
  with_runner({{"exit", 65}}, {{"exit", 1}, {"stderr", "ERROR: No device found!\n"}});
  // Room for the fake iproxy to start and exit on a loaded machine: the
  // tunnel ends its settle window as soon as the child exits.
  Timings patient = timings;
  patient.tunnel.settle = 10s;
  auto no_tunnel = start_agent("00008030-001A35E11E88802E", xctestrun, "com.example.app", port, true, patient);
  ASSERT_FALSE(no_tunnel);
  EXPECT_EQ(no_tunnel.error().outer(), "Failed to start iproxy USB tunnel for physical iOS device");
  ASSERT_GE(no_tunnel.error().texts().size(), 2u);
  // The tunnel error carries iproxy's stderr, indented, as its cause.
  EXPECT_THAT(no_tunnel.error().texts()[1], HasSubstr("iproxy stderr:\n  ERROR: No device found!"));
  // Without a tunnel, the runner never starts.
  EXPECT_TRUE(env.argv_of("xcodebuild").empty());
}

TEST_F(Launcher, DerivedDataFolderBehindALinkIsRefused) {
  TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "SIM-4" / "Logs" / "Test");
  write_file((elsewhere.path() / "SIM-4" / "Logs" / "Test" / "keep").string(), "x");
  // The derived-data root is a link to another folder that holds a stale Test folder.
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / "brevanto-ios-derived");
  auto launched = start_agent("SIM-4", xctestrun, "com.example.app", free_port(), false, timings);
  ASSERT_FALSE(launched);
  EXPECT_THAT(launched.error().outer(), HasSubstr("Refusing derived data folder"));
  EXPECT_THAT(launched.error().outer(), HasSubstr("symbolic link"));
  // The refusal comes before any clearing, so the file behind the link survives.
  EXPECT_TRUE(fs::exists(elsewhere.path() / "SIM-4" / "Logs" / "Test" / "keep"));
  EXPECT_TRUE(env.argv_of("xcodebuild").empty());
}

// The derived data folders the launcher makes are its user's alone whatever
// the umask: one that would leave them open to all, and one that would leave
// even their owner without write.
TEST_F(Launcher, NewDerivedDataFoldersArePrivateWhateverTheUmask) {
  // A mask of 0 would leave new folders open to everyone, and 0277 would leave the owner
  // read-only.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // The UDID includes the mask in octal, such as SIM-UMASK-277, so each pass gets its own
    // folder.
    const std::string udid = fmt::format("SIM-UMASK-{:o}", mask);
    const fs::path derived = tmp.path() / "brevanto-ios-derived" / udid;
    // Removing the root means both folders are created anew in each pass.
    fs::remove_all(derived.parent_path());
    // The process umask is swapped for the launch and restored right after it, before any assert
    // can return early.
    const mode_t earlier = ::umask(mask);
    auto launched = start_agent(udid, xctestrun, "com.example.app", free_port(), false, timings);
    ::umask(earlier);
    // The launch fails because the default runner exits 65, but only after the folders have been
    // made.
    ASSERT_FALSE(launched);
    for (const fs::path& folder : {derived.parent_path(), derived}) {
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
      // Masking with 07777 also covers the setuid, setgid and sticky bits, which must be clear.
      EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
  }
}

TEST(PingAgent, SucceedsOnlyOnAReplyLineHoldingPong) {
  Timings timings;
  timings.ping_reply_timeout = 300ms;
  struct Case {
    // A reply of nullopt means the listener sends nothing, and an error of nullopt means the ping
    // must succeed.
    std::optional<std::string> reply;
    std::optional<std::string> error;
  } cases[] = {
      {"pong\n", std::nullopt},
      {"{\"id\":\"ping\",\"result\":{\"message\":\"pong\"}}\n", std::nullopt},
      {"{\"id\":\"ping\",\"result\":\"ok\"}\nsecond pong line\n",
       "Unexpected ping response: {\"id\":\"ping\",\"result\":\"ok\"}\n"},
      {"", "Unexpected ping response: "},  // closed without a reply
      {std::nullopt, "Ping response timeout"},
  };
  // Only the first reply line is checked, so a second line saying pong does not help. A connection
  // closed without a reply gives an empty unexpected-response text, and silence times out after
  // 300 ms.
  for (const auto& c : cases) {
    FakeAgentListener agent([&](int) { return c.reply; });
    auto pinged = ping_agent(agent.port(), timings);
    // Success must match exactly the cases that expect no error.
    EXPECT_EQ(pinged.has_value(), !c.error) << c.reply.value_or("<none>");
    if (c.error && !pinged) {
      EXPECT_EQ(pinged.error().outer(), *c.error);
    }
    // Each ping sends exactly one request line, whatever the reply.
    EXPECT_EQ(agent.requests(), std::vector<std::string>{kPingLine});
  }
  // A freshly found free port has no listener, so the connection is refused.
  auto refused = ping_agent(free_port(), timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "Failed to connect");
  // The OS error text is the second entry in the chain, under "Failed to connect".
  EXPECT_EQ(refused.error().texts()[1], "Connection refused (os error 111)");
}

TEST(AgentLaunchTimings, Defaults) {
  Timings t;
  // These are the defaults that the Launcher fixture overrides.
  EXPECT_EQ(t.readiness_deadline, 150s);
  EXPECT_EQ(t.poll_interval, 500ms);
  EXPECT_EQ(t.settle_after_kill, 1s);
  EXPECT_EQ(t.ping_connect_timeout, 2s);
  EXPECT_EQ(t.ping_reply_timeout, 5s);
  EXPECT_EQ(t.cleanup_command_timeout, 30s);
  EXPECT_EQ(t.stderr_drain_after_exit, 1s);
}

TEST(DerivedDataPath, OneFolderPerDeviceUnderTheTemporaryDirectory) {
  ScopedEnv tmpdir("TMPDIR", "/var/tmp");
  // The folder is TMPDIR, then brevanto-ios-derived, then the UDID.
  EXPECT_EQ(derived_data_path_for("SIM-9"), fs::path("/var/tmp/brevanto-ios-derived/SIM-9"));
}

}  // namespace
}  // namespace brevanto::ios::agent_launch
