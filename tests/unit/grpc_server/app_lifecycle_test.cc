// The app-lifecycle handlers in process over fake adb and a fake agent: the
// exact device shell lines in order, the replies and statuses with their exact
// texts, the log events of the failures, the checks that run before any device
// command, and the iOS roads.
#include <gtest/gtest.h>

#include "adb/runner.h"
#include "adb/timings.h"
#include "base/text.h"
#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"
#include "support/process_checks.h"
#include "support/temp_dir.h"

#include <filesystem>

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeReply;
using ::brevanto::testing::LogCapture;
using fixture::json;
using fixture::kPng;
using fixture::rules;
using namespace std::chrono_literals;

const std::string& kSerial = fixture::kEmulator;
using fixture::kPhysical;
using fixture::kSimulator;
const std::string kPackage = "com.example.app";
// Each of these shell lines must match, quotes and spacing included, the line the service builds.
// A rule answers only when the whole shell line is the same text, so a change in the service's
// quoting breaks every test that uses the constant.
const std::string kMonkey = "monkey -p 'com.example.app' -c android.intent.category.LAUNCHER 1";
// Launches resolve through `cmd package` first and through `pm` second. The tests expect both of
// them, in this order, and only after the launcher intent has failed.
const std::string kResolveCmd = "cmd package resolve-activity --brief 'com.example.app'";
const std::string kResolvePm = "pm resolve-activity --brief 'com.example.app'";
// This starts a component after a resolve or for an explicit activity. The -S flag stops the app
// before starting it, and --activity-clear-task clears its task, so the line gives a fresh start
// whether or not the app was running.
const std::string kStartLaunch = "am start -S --activity-clear-task -n 'com.example.app/.LaunchActivity'";
const std::string kClear = "pm clear 'com.example.app'";
const std::string kForceStop = "am force-stop 'com.example.app'";
// grep exits 1 when no line matches. The tests treat that exit with empty output as "nothing in
// front", not as a failed command.
const std::string kResumed =
    "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity|topResumedActivity'";
// This exact text shows up twice: embedded in the Android idle-wait failure, and as a plain reply
// message on the iOS terminate road.
const std::string kNotConnected = "Not connected to agent. Call StartAgent or connect first.";

// One device shell line, answered as given.
json shell(const std::string& line, const std::string& out = "", int exit = 0, const std::string& err = "") {
  // A rule is matched on the full argument list, with the whole shell line as the single argument
  // after "shell". It answers with the given stdout, stderr and exit code.
  return {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", line}}, {"stdout", out}, {"stderr", err}, {"exit", exit}};
}
// Exit 1 with empty stdout. With an empty stderr it also serves as the answer of pkill and pgrep
// when no process matched.
json shell_fails(const std::string& line, const std::string& err) { return shell(line, "", 1, err); }

// The runner's text for a command that exited 1 on the device.
std::string failed(const std::string& err) { return "adb command failed (exit exit status: 1): " + err; }

// request_id "l-1" is what the launch assertions check. An idle_timeout_ms of 0 leaves the wait to
// the service's default, which MonkeyFailsThenTheFirstResolveAnswersAndAmStartLaunches sees sent
// as 10000.
LaunchAppRequest launch(const std::string& package, bool wait_for_idle = false, uint64_t idle_timeout_ms = 0) {
  LaunchAppRequest request;
  request.set_request_id("l-1");
  request.set_package_name(package);
  request.set_wait_for_idle(wait_for_idle);
  request.set_idle_timeout_ms(idle_timeout_ms);
  return request;
}

// This works for any request type with request_id and package_name setters. The fixed id "r-1" is
// what every non-launch assertion expects to be echoed.
template <class Request>
Request named(const std::string& package) {
  Request request;
  request.set_request_id("r-1");
  request.set_package_name(package);
  return request;
}

// Android fixture: each test scripts the device through with_android and then reads back the shell
// lines run, the agent requests and the replies.
class AppLifecycle : public fixture::AgentServiceTest {
 protected:
  // The listing makes kSerial the only connected device, and select() makes it active, so the
  // handlers reach it without selecting on their own. Calling with_android again replaces the
  // whole scenario, but shell_lines keeps growing.
  void with_android(const json& device_lines) {
    scenario(rules({device_lines, fixture::android_listing({kSerial}), fixture::screenshot_rules()}));
    select(kSerial);
  }
  // Counts the screencap calls. Tests that end with a gRPC status rather than a reply failure
  // expect zero, so no screenshot is taken on that road.
  size_t screen_captures() const { return calls_matching("adb", "screencap"); }

  // An action failure comes back as an OK status with success false and the code and text in the
  // reply. It carries the capture the screenshot rules answer with.
  static void expect_failure(const ActionResponse& reply, const std::string& code, const std::string& message) {
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.error_code(), code);
    EXPECT_EQ(reply.error_message(), message);
    EXPECT_EQ(reply.screenshot(), kPng);
  }
  // A success echoes the request id and carries no screenshot. On failure, the streamed code and
  // message show what came back instead.
  static void expect_success(const ActionResponse& reply, const std::string& id) {
    EXPECT_EQ(reply.request_id(), id);
    EXPECT_TRUE(reply.success()) << reply.error_code() << ": " << reply.error_message();
    EXPECT_EQ(reply.error_code(), "");
    EXPECT_EQ(reply.screenshot(), "");
  }

};

// Without wait_for_idle and without connect(), a single monkey line is the whole launch, and the
// agent receives no request.
TEST_F(AppLifecycle, LaunchByTheLauncherIntentNeedsNoAgentWithoutTheIdleWait) {
  with_android(json::array({shell(kMonkey, "Events injected: 1\n")}));
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage), reply).ok());
  expect_success(reply, "l-1");
  EXPECT_EQ(env_.shell_lines(), std::vector<std::string>{kMonkey});
  EXPECT_TRUE(agent_.requests().empty());
}

// Monkey's failure is not final here. The resolve answers with a priority line and a component
// line, and that component is started with am start.
TEST_F(AppLifecycle, MonkeyFailsThenTheFirstResolveAnswersAndAmStartLaunches) {
  with_android(json::array({
      shell_fails(kMonkey, "** No activities found to run, monkey aborted.\n"),
      shell(kResolveCmd, "priority=0 preferredOrder=0 match=0x108000\ncom.example.app/.LaunchActivity\n"),
      shell(kStartLaunch, "Starting: Intent { cmp=com.example.app/.LaunchActivity }\n"),
  }));
  // The idle wait goes to the agent, so this launch needs the link, unlike the one that does not
  // wait.
  connect();
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage, true), reply).ok());
  expect_success(reply, "l-1");
  EXPECT_EQ(env_.shell_lines(), (std::vector<std::string>{kMonkey, kResolveCmd, kStartLaunch}));
  // The idle wait with the default of 10 s.
  auto idle = agent_.requests_for("waitForIdle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].params(), (json{{"timeout", 10000}}));
}

// "com.example.application/.Main" begins with the package's text but names another package. It is
// passed over and the pm form is asked, so the package before the slash must match as a whole.
TEST_F(AppLifecycle, AResolvedComponentOfAnotherPackageIsNoAnswer) {
  with_android(json::array({
      shell_fails(kMonkey, "monkey aborted\n"),
      shell(kResolveCmd, "com.example.application/.Main\n"),
      shell(kResolvePm, "com.example.app/.LaunchActivity\n"),
      shell_fails(kStartLaunch, "Error: Activity class does not exist.\n"),
  }));
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage), reply).ok());
  // A component was found and its start failed too, so the message carries both runner texts. The
  // activity is shown as the part after the slash, here ".LaunchActivity".
  expect_failure(reply, "LAUNCH_FAILED",
                 "Failed to launch app via launcher intent (" + failed("monkey aborted\n") +
                     ") and explicit activity .LaunchActivity (" +
                     failed("Error: Activity class does not exist.\n") + ")");
  EXPECT_EQ(env_.shell_lines(), (std::vector<std::string>{kMonkey, kResolveCmd, kResolvePm, kStartLaunch}));
}

TEST_F(AppLifecycle, NothingResolvedReportsTheLauncherIntentError) {
  // A resolve that fails on the device (exit 1, no component) is only "no answer".
  with_android(json::array({shell_fails(kMonkey, "monkey aborted\n"), shell_fails(kResolveCmd, "Unknown command\n"),
                            shell(kResolvePm, "No activity found\n")}));
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage), reply).ok());
  // With no component found, am start is never run. The message takes the short form with only
  // monkey's error, unlike the two-part form used when a start was tried.
  expect_failure(reply, "LAUNCH_FAILED", "Failed to launch app: " + failed("monkey aborted\n"));
  EXPECT_EQ(env_.shell_lines(), (std::vector<std::string>{kMonkey, kResolveCmd, kResolvePm}));
}

TEST_F(AppLifecycle, AnAdbFailureWhileResolvingEndsTheCallWithItsStatus) {
  // Both steps hold past their deadline: the intent's failure leads to the
  // resolve, whose failure is the call's status.
  with_android(json::array({json{{"tool", "adb"}, {"args", {"-s", kSerial, "shell", kMonkey}}, {"hold_until_released", "monkey"}},
                            json{{"tool", "adb"}, {"args", {"-s", kSerial, "shell", kResolveCmd}}, {"hold_until_released", "resolve"}}}));
  // The 1500 ms deadline appears in the status text as "1.5s"; the 300 ms one in
  // AppStateFailsWithTheFirstAdbError stays "300ms".
  adb::Timings timings;
  timings.command_timeout = 1500ms;
  adb::ScopedTimings shrunk(timings);
  ::brevanto::testing::LogCapture logs("brevanto_core::adb=debug");
  ActionResponse reply;
  // The timeout is not turned into a LAUNCH_FAILED reply. The call itself returns INTERNAL, and
  // the reply is not checked.
  auto status = service_->launch_app(kCall, launch(kPackage), reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "adb command timed out after 1.5s");
  // The debug log shows both commands started: the resolve began after monkey's timeout, and the
  // resolve's own timeout ended the call.
  EXPECT_EQ(::brevanto::testing::adb_commands_started(logs),
            (std::vector<std::string>{debug_list({"shell", kMonkey}), kResolveCmd}));
  // A call that ends with a status takes no screenshot.
  EXPECT_EQ(screen_captures(), 0u);
}

TEST_F(AppLifecycle, AnExplicitActivityIsStartedWithoutFallback) {
  // The component is the package, a slash and the activity exactly as given. The single quotes
  // keep the shell from expanding $Inner.
  const std::string start_inner = "am start -S --activity-clear-task -n 'com.example.app/com.example.app.Outer$Inner'";
  with_android(json::array({shell_fails(start_inner, "Error type 3\n")}));
  auto request = launch(kPackage);
  request.set_activity("com.example.app.Outer$Inner");
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, request, reply).ok());
  // An explicit activity skips both monkey and the resolves. A single failed am start gives the
  // short message.
  expect_failure(reply, "LAUNCH_FAILED", "Failed to launch app: " + failed("Error type 3\n"));
  EXPECT_EQ(env_.shell_lines(), std::vector<std::string>{start_inner});
}

TEST_F(AppLifecycle, ClearDataBeforeLaunchMustReportSuccess) {
  struct Case {
    std::string name;
    json clear;
    std::optional<std::string> message;  // nothing: the launch goes on
    // The one error-level log message expected for that case. The printed "Failed" and the failed
    // command log different texts.
    std::string logged;
  } cases[] = {
      {"Success and a line break", shell(kClear, "Success\n"), std::nullopt, ""},
      {"Failed with exit 0", shell(kClear, "Failed\n"), "Failed to clear app data: Failed",
       "pm clear did not report success"},
      {"the command fails", shell_fails(kClear, "Security exception\n"),
       "Failed to clear app data: " + failed("Security exception\n"), "Failed to clear app data before launch"},
  };
  // Each case rebuilds the scenario, but shell_lines accumulates across cases. Only the lines
  // after `before` belong to the current case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pm clear runs first, and monkey is reached only after it reports success. "Success\n"
    // passes, so the trailing line break does not spoil the check.
    with_android(json::array({c.clear, shell(kMonkey)}));
    LogCapture logs;
    auto request = launch(kPackage);
    request.set_clear_data(true);
    const size_t before = env_.shell_lines().size();
    ActionResponse reply;
    ASSERT_TRUE(service_->launch_app(kCall, request, reply).ok());
    auto lines = env_.shell_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    if (!c.message) {
      expect_success(reply, "l-1");
      // On success the clear comes before the launch, and nothing is logged at error level.
      EXPECT_EQ(lines, (std::vector<std::string>{kClear, kMonkey}));
      EXPECT_TRUE(logs.at_level(log::Level::Error).empty());
    } else {
      // Both failures use CLEAR_DATA_FAILED and stop before monkey. A printed "Failed" with exit 0
      // becomes "Failed to clear app data: Failed", and a failed command wraps the runner's text.
      expect_failure(reply, "CLEAR_DATA_FAILED", *c.message);
      EXPECT_EQ(lines, std::vector<std::string>{kClear});
      EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{c.logged});
    }
  }
}

TEST_F(AppLifecycle, TheIdleWaitFailsOnlyWhenTheDispatchFails) {
  with_android(json::array({shell(kMonkey)}));
  ActionResponse reply;
  // No agent link: the dispatch's status in its display form.
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage, true), reply).ok());
  // With no link, the dispatch fails before reaching any agent. Its status is embedded in display
  // form: the code name, the quoted message, then empty details and metadata.
  expect_failure(reply, "WAIT_FOR_IDLE_FAILED",
                 "App launched but UI did not become idle: status: FailedPrecondition, message: \"" + kNotConnected +
                     "\", details: [], metadata: {}");

  connect();
  // The agent answers the wait with a failure, and the launch still counts as a success, because
  // the request reached the agent.
  agent_.once("waitForIdle", FakeReply::failure("still animating", "IDLE_TIMEOUT"));
  // A non-zero idle_timeout_ms is sent as the timeout param in place of the 10000 default.
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage, true, 2500), reply).ok());
  expect_success(reply, "l-1");
  auto idle = agent_.requests_for("waitForIdle");
  // Only the linked call's request is recorded, because the first wait never reached an agent.
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].params(), (json{{"timeout", 2500}}));
}

TEST_F(AppLifecycle, RestartStopsThenLaunches) {
  // A restart is a force-stop followed by the same launch road as LaunchApp, here satisfied by
  // monkey alone.
  with_android(json::array({shell(kForceStop), shell(kMonkey)}));
  RestartAppRequest request = named<RestartAppRequest>(kPackage);
  ActionResponse reply;
  ASSERT_TRUE(service_->restart_app(kCall, request, reply).ok());
  expect_success(reply, "r-1");
  EXPECT_EQ(env_.shell_lines(), (std::vector<std::string>{kForceStop, kMonkey}));

  // A failed force-stop ends the restart: FORCE_STOP_FAILED is returned with a prefixed message,
  // and no launch is tried.
  with_android(json::array({shell_fails(kForceStop, "Error: package is protected\n")}));
  LogCapture logs;
  const size_t before = env_.shell_lines().size();
  ASSERT_TRUE(service_->restart_app(kCall, request, reply).ok());
  expect_failure(reply, "FORCE_STOP_FAILED", "Failed to stop app: " + failed("Error: package is protected\n"));
  // One more line means only the force-stop ran. The monkey rule of the first scenario was
  // replaced and is never reached.
  EXPECT_EQ(env_.shell_lines().size(), before + 1);
  // Exactly one error-level message for the failed stop.
  EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{"Failed to force-stop app"});
}

TEST_F(AppLifecycle, TerminateForceStopsAsAnAdbAction) {
  with_android(json::array({shell(kForceStop)}));
  ActionResponse reply;
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  expect_success(reply, "r-1");
  EXPECT_EQ(env_.shell_lines(), std::vector<std::string>{kForceStop});

  with_android(json::array({shell_fails(kForceStop, "boom\n")}));
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  // Terminate adds no prefix. The reply carries the runner's text as is under ADB_COMMAND_FAILED,
  // unlike restart's FORCE_STOP_FAILED.
  expect_failure(reply, "ADB_COMMAND_FAILED", failed("boom\n"));
}

TEST_F(AppLifecycle, ClearAppDataChecksWhatPmClearPrinted) {
  struct Case {
    std::string name;
    json clear;
    // Empty means success. Compare the launch road: there an adb failure of the same pm clear is
    // CLEAR_DATA_FAILED with a prefix, here it is ADB_COMMAND_FAILED with the bare text.
    std::optional<std::pair<std::string, std::string>> failure;  // code, message
  } cases[] = {
      {"Success", shell(kClear, "Success\n"), std::nullopt},
      // pm exits 0 for a package it could not clear: not a success.
      {"Failed with exit 0", shell(kClear, "Failed\n"), std::pair{"CLEAR_DATA_FAILED", "Failed to clear app data: Failed"}},
      {"adb fails", shell_fails(kClear, "java.lang.SecurityException\n"), std::pair{"ADB_COMMAND_FAILED", failed("java.lang.SecurityException\n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_android(json::array({c.clear}));
    ActionResponse reply;
    ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
    if (c.failure) {
      expect_failure(reply, c.failure->first, c.failure->second);
    } else {
      expect_success(reply, "r-1");
    }
    // Every case, failing or not, ends with pm clear as its last shell line.
    EXPECT_EQ(env_.shell_lines().back(), kClear);
  }
}

// A cut restore whose undo failed keeps its app out of use: a launch or a
// restart tries the undo again and is refused, saying why, while it fails;
// a ClearAppData puts it right by clearing (whatever its unpack reached)
// and strikes it out, and the app is launched again.
TEST_F(AppLifecycle, AnAppLeftHalfRestoredIsNotLaunchedUntilItIsPutRight) {
  // A root restore, cut once unpacked.
  const adb::DeviceChange cut = adb::app_state_restore_change(
      kPackage, "10123", true, "/data/local/tmp/brevanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e.tar.gz",
      adb::AppInstallation{.uid = "10123", .first_installed = "2026-12-16T04:35:53"});
  // Its archive is left beside it, ahead of it in the journal.
  const adb::DeviceChange archive = adb::app_state_archive_change(cut.path);
  // Each change is recorded and then left for retry, archive first. Afterwards cut_restores lists
  // the package and held lists the changes.
  for (const auto& change : {archive, cut}) {
    // record must succeed, or the checks below would run against a journal that lacks the cut
    // restore.
    ASSERT_TRUE(service_->journal->record(kSerial, change));
    service_->journal->leave_for_retry(kSerial, change);
  }
  // Putting the restore right reads dumpsys to tell whether the app is still the one restored. A
  // failing dumpsys makes every retry fail.
  const std::string dumpsys = "dumpsys package 'com.example.app'";
  const json installed = shell("pm path 'com.example.app'", "package:/data/app/com.example.app-1/base.apk\n");
  // The bracket around the first letter keeps this pattern from matching the command line that
  // carries it, a common pkill -f and pgrep -f idiom.
  const std::string ended = "-f '[b]revanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e'";

  // pm path says the app is installed, and dumpsys fails, so the retry cannot confirm the
  // installation.
  with_android(json::array({installed, shell_fails(dumpsys, "error: closed\n")}));
  ActionResponse reply;
  // Launch and restart go through the same check: each retries putting the restore right, and each
  // is refused.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "RestartApp" : "LaunchApp");
    const grpc::Status refused = restart ? service_->restart_app(kCall, named<RestartAppRequest>(kPackage), reply)
                                         : service_->launch_app(kCall, launch(kPackage), reply);
    // The refusal is a gRPC status, not a reply failure. Only the start and end of its text are
    // fixed, since the middle carries dumpsys's error text.
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_TRUE(refused.error_message().starts_with(
        "The data of the app com.example.app on emulator-5554 is half-restored (an app state restore of it was cut, "
        "and putting it right failed again), so it is not used: The device emulator-5554 may still have the cut app "
        "state restore of com.example.app (unpacked, its owner and labels not yet fixed): whether the app is still "
        "the one the restore worked on could not be told (`dumpsys package 'com.example.app'` failed: "))
        << refused.error_message();
    EXPECT_TRUE(refused.error_message().ends_with(". Or restore its state again, or clear its data (ClearAppData)"))
        << refused.error_message();
  }
  // No launch line ran on either call.
  EXPECT_EQ(calls_matching("adb", "monkey"), 0u);
  // The failed retries leave the package listed as a cut restore.
  EXPECT_EQ(service_->journal->cut_restores(kSerial), std::vector<std::string>{kPackage});

  // Cleared whatever its unpack reached, and read back so.
  with_android(json::array({
      installed,
      shell(dumpsys, "Packages:\n  Package [com.example.app] (1):\n    userId=10123\n"
                     "    firstInstallTime=2026-12-16 04:35:53\n"),
      shell_fails("pkill -l KILL " + ended, ""), shell_fails("pgrep " + ended, ""),
      shell(kClear, "Success\n"),
      shell("ls -A '/data/data/com.example.app'", "cache\ncode_cache\nlib\n"),
      shell(kMonkey, "Events injected: 1\n"),
  }));
  // In this scenario dumpsys shows userId 10123, the uid recorded with the change, and pkill and
  // pgrep exit 1. pm clear prints Success, and the listing holds only cache, code_cache and lib,
  // which counts as cleared.
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
  expect_success(reply, "r-1");
  // The clear that was shown done strikes the package out of the cut restores.
  EXPECT_TRUE(service_->journal->cut_restores(kSerial).empty());
  // Cleared, not given back to the app as it was left.
  EXPECT_EQ(calls_matching("adb", "chown"), 0u);
  // Only the cut restore is struck out. The archive change stays held in the journal.
  EXPECT_EQ(service_->journal->held(kSerial), std::vector<adb::DeviceChange>{archive});
  // With nothing left to put right, the launch reaches monkey and succeeds.
  ASSERT_TRUE(service_->launch_app(kCall, launch(kPackage), reply).ok());
  expect_success(reply, "l-1");
}

// A clear of the app's own that the device shows done strikes a cut
// restore out whatever putting it right read first (here its own read back
// of the clear failed): a later call finds nothing left to redo, and never
// clears what the app wrote since. A clear that cannot be shown done
// answers no success, and the app stays kept out of use; so for a launch
// that clears.
TEST_F(AppLifecycle, AClearThatWorkedPutsACutRestoreRightWhateverItsPutRightRead) {
  // A restore done through run-as. On this road processes are ended both as the app's user and
  // plainly, and the data directory is read back through run-as.
  const std::string archive = "/data/local/tmp/brevanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e.tar.gz";
  // A restore through run-as, cut in its unpack.
  const adb::DeviceChange cut = adb::app_state_restore_change(
      kPackage, "", false, archive,
      adb::AppInstallation{.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"});
  const std::string ended = "-f '[b]revanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e'";
  // The read-back of a clear on this road: a listing of the data directory, run as the app's user.
  const std::string read_back = "run-as 'com.example.app' ls -A '/data/data/com.example.app'";
  // An exit of 1 with no output is what pkill and pgrep give when nothing matched.
  auto none_left = [&](const std::string& command) { return shell_fails(command, ""); };
  const json ending = json::array({none_left("run-as 'com.example.app' pkill -l KILL " + ended),
                                   none_left("pkill -l KILL " + ended), none_left("run-as 'com.example.app' pgrep " + ended),
                                   none_left("pgrep " + ended)});
  // Builds the device for one case: the app is installed, nothing is running, and the first
  // read-back fails. pm clear succeeds, and the next read-back lists data_now.
  auto device = [&](const std::string& data_now) {
    json lines = json::array({shell("pm path 'com.example.app'", "package:/data/app/com.example.app-1/base.apk\n")});
    for (const auto& line : ending) lines.push_back(line);
    // Putting it right reads its clear back in vain; the call's own read,
    // the next, answers.
    json once = shell_fails(read_back, "error: closed\n");
    // With times set to 1 this rule answers once. The next read-back falls to the rule below,
    // which lists data_now.
    once["times"] = 1;
    lines.push_back(once);
    // This one pm clear rule answers both clears, the one made while putting the restore right and
    // the call's own.
    lines.push_back(shell(kClear, "Success\n"));
    lines.push_back(shell(read_back, data_now));
    lines.push_back(shell(kMonkey, "Events injected: 1\n"));
    return lines;
  };
  struct Case {
    std::string name;
    bool launch;
    std::string data_now;
    // Whether data_now counts as cleared. A listing of only cache, code_cache and lib does; one
    // that holds shared_prefs does not.
    bool confirmed;
  } cases[] = {
      {"ClearAppData", false, "cache\ncode_cache\nlib\n", true},
      {"LaunchApp with clear_data", true, "cache\ncode_cache\nlib\n", true},
      {"ClearAppData, something left", false, "cache\nshared_prefs\n", false},
      {"LaunchApp with clear_data, something left", true, "cache\nshared_prefs\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are forgotten here, so the call counts below belong to this case alone.
    env_.forget_calls();
    // Each case starts from one recorded cut restore left for retry. Failing cases forget it at
    // their end, so the next case records it afresh.
    ASSERT_TRUE(service_->journal->record(kSerial, cut));
    service_->journal->leave_for_retry(kSerial, cut);
    with_android(device(c.data_now));
    LogCapture logs;
    ActionResponse reply;
    if (c.launch) {
      LaunchAppRequest request = launch(kPackage);
      request.set_clear_data(true);
      ASSERT_TRUE(service_->launch_app(kCall, request, reply).ok());
    } else {
      ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
    }
    // Putting it right failed, and said so.
    const auto warned = logs.messages(log::Level::Warn);
    // Exactly one warning for the failed put-right, the step whose read-back was scripted to fail.
    EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                            [](const std::string& text) {
                              return text.starts_with(
                                  "The device emulator-5554 may still have the cut app state restore of "
                                  "com.example.app (its data cleared): whether it is gone could not be checked");
                            }),
              1)
        << ::testing::PrintToString(warned);
    // Two clears: one while putting the restore right and one by the call itself. The second is
    // not skipped because the first happened.
    EXPECT_EQ(calls_matching("adb", "pm clear"), 2u);
    // What works on the archive is ended as the app's user too, by putting
    // it right and by the call's own confirmation.
    EXPECT_EQ(calls_matching("adb", "run-as 'com.example.app' pkill -l KILL"), 2u);
    if (c.confirmed) {
      expect_success(reply, c.launch ? "l-1" : "r-1");
      EXPECT_TRUE(service_->journal->cut_restores(kSerial).empty());
      // Only the launch case goes on to monkey; ClearAppData launches nothing.
      EXPECT_EQ(calls_matching("adb", "monkey"), c.launch ? 1u : 0u);
      // Nothing left to redo: a save or a launch goes on without a look.
      const size_t before = env_.shell_lines().size();
      // With the journal holding nothing for the package, require_app_data_whole runs no shell
      // line.
      ASSERT_TRUE(service_->require_app_data_whole(kSerial, kPackage).ok());
      EXPECT_EQ(env_.shell_lines().size(), before);
    } else {
      // The reply names the leftover entry and a command to clear by hand. The package stays
      // listed, and nothing is launched.
      expect_failure(reply, "CLEAR_DATA_FAILED",
                     "Failed to clear app data: The device emulator-5554 still has the cut app state restore of "
                     "com.example.app (its data cleared): `pm clear 'com.example.app'` answered Success, and its data "
                     "directory still holds \"shared_prefs\". Remove it by hand: adb -s emulator-5554 shell pm clear "
                     "com.example.app (the app's data is lost; restore it again)");
      EXPECT_EQ(service_->journal->cut_restores(kSerial), std::vector<std::string>{kPackage});
      EXPECT_EQ(calls_matching("adb", "monkey"), 0u);
      // Forgetting the change resets the journal so the next case starts from a single record.
      service_->journal->forget(kSerial, cut);
    }
  }
}

TEST_F(AppLifecycle, InstallSelectsTheOnlyDeviceAndNeverPassesThePathAsAnOption) {
  // The rule expects "./-evil.apk": a relative path beginning with a dash gets "./" in front so
  // adb cannot read it as an option. No select() is called, so the call must pick the device.
  scenario(rules({fixture::android_listing({kSerial}), fixture::screenshot_rules(),
                  json::array({{{"tool", "adb"}, {"args", {"-s", kSerial, "install", "-r", "./-evil.apk"}}}})}));
  InstallApkRequest request;
  request.set_request_id("i-1");
  request.set_apk_path("-evil.apk");
  LogCapture logs;
  ActionResponse reply;
  ASSERT_TRUE(service_->install_apk(kCall, request, reply).ok());
  expect_success(reply, "i-1");
  // The call selected the only connected device and left it active.
  EXPECT_EQ(*service_->device_manager->read()->active_serial(), kSerial);
  auto installing = logs.with_message("Installing APK");
  ASSERT_EQ(installing.size(), 1u);
  // The log keeps the path as the request gave it, without the "./" in front.
  EXPECT_EQ(installing[0].field("apk_path"), "-evil.apk");

  // An absolute path goes through unchanged. No rule matches it, so the scripted adb exits 1 with
  // its own text, and the reply carries that text under INSTALL_FAILED.
  request.set_apk_path("/tmp/broken.apk");
  ASSERT_TRUE(service_->install_apk(kCall, request, reply).ok());
  // The fake refuses the unexpected install: adb's own error text comes back.
  expect_failure(reply, "INSTALL_FAILED",
                 failed("fake adb: no scenario rule for: -s emulator-5554 install -r /tmp/broken.apk\n"));
  EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{"APK installation failed"});
}

TEST_F(AppLifecycle, InstallWithoutAnyDeviceIsTheSelectionStatus) {
  // A listing with no devices, so selection fails before any install is attempted.
  scenario(json::array({{{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n"}}}));
  InstallApkRequest request;
  request.set_apk_path("app.apk");
  ActionResponse reply;
  auto status = service_->install_apk(kCall, request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "No devices connected. Connect a device or start an emulator.");
  EXPECT_EQ(calls_matching("adb", "install"), 0u);
}

TEST_F(AppLifecycle, AppStateDecidesWithTheFewestCommands) {
  // pm list packages filters by substring, so the handler must compare each listed line to the
  // exact name.
  const std::string list = "pm list packages 'com.example'";
  const std::string pidof = "pidof 'com.example'";
  // The resumed activity belongs to a longer package with the same prefix, so it must not count as
  // the app in front.
  const std::string debug_in_front = "  mResumedActivity: ActivityRecord{8e1 u0 com.example.debug/.Main t4}\n";
  struct Case {
    std::string name;
    std::string listed, resumed, pids;
    std::string state;
    // How many of the three commands (listing, resumed grep, pidof) ran. Each answer that settles
    // the state ends the sequence early.
    size_t commands;
  } cases[] = {
      {"not listed", "", "", "", "not_installed", 1},
      {"only a longer package is listed", "package:com.example.debug\n", "", "", "not_installed", 1},
      {"in front", "package:com.example.debug\npackage:com.example\n",
       "  mResumedActivity: ActivityRecord{8e1 u0 com.example/.Main t4}\n", "", "foreground", 2},
      {"a longer package in front, a process running", "package:com.example\r\n", debug_in_front, "4242\n",
       "background", 3},
      {"nothing in front, blank pidof", "package:com.example\n", "", " \n", "stopped", 3},
  };
  // "package:com.example\r\n" still matches, so line endings are trimmed. A pidof answer of only
  // blanks reads as no process, so the state is stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The grep and pidof rules exit 1 in every case, even when they print. The resulting states
    // show that their output is still read.
    with_android(json::array({shell(list, c.listed), shell(kResumed, c.resumed, 1), shell(pidof, c.pids, 1)}));
    const size_t before = env_.shell_lines().size();
    GetAppStateResponse reply;
    ASSERT_TRUE(service_->get_app_state(kCall, named<GetAppStateRequest>("com.example"), reply).ok());
    EXPECT_EQ(reply.request_id(), "r-1");
    EXPECT_EQ(reply.state(), c.state);
    // The expected list is cut to the count: "not installed" stops after the listing, "foreground"
    // after the grep.
    std::vector<std::string> expected = {list, kResumed, pidof};
    expected.resize(c.commands);
    auto lines = env_.shell_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), expected);
  }
}

TEST_F(AppLifecycle, AppStateFailsWithTheFirstAdbError) {
  // Only the listing is scripted, and it hangs past the 300 ms deadline, so no later step starts.
  with_android(json::array({json{{"tool", "adb"},
                                 {"args", {"-s", kSerial, "shell", "pm list packages 'com.example'"}},
                                 {"hold_until_released", "pm"}}}));
  adb::Timings timings;
  timings.command_timeout = 300ms;
  adb::ScopedTimings shrunk(timings);
  ::brevanto::testing::LogCapture logs("brevanto_core::adb=debug");
  GetAppStateResponse reply;
  auto status = service_->get_app_state(kCall, named<GetAppStateRequest>("com.example"), reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // 300 ms is shown as "300ms", while 1500 ms elsewhere is shown as "1.5s".
  EXPECT_EQ(status.error_message(), "adb command timed out after 300ms");
  EXPECT_EQ(::brevanto::testing::adb_commands_started(logs), std::vector<std::string>{"pm list packages 'com.example'"});
  EXPECT_EQ(screen_captures(), 0u);
}

TEST_F(AppLifecycle, CurrentPackageAndActivityFromTheResumedComponent) {
  // The topResumedActivity form is read too. The package is the part before the slash and the
  // activity the part after it, with $ kept as is.
  with_android(json::array({shell(kResumed, "    topResumedActivity=ActivityRecord{3c1 u0 com.a.b/.Outer$Inner t7}\n")}));
  GetCurrentPackageResponse package;
  ASSERT_TRUE(service_->get_current_package(kCall, GetCurrentPackageRequest(), package).ok());
  EXPECT_EQ(package.package_name(), "com.a.b");
  // With no request id given, a 36-character id is generated, the length of a hyphenated UUID.
  EXPECT_EQ(package.request_id().size(), 36u);
  GetCurrentActivityResponse activity;
  ASSERT_TRUE(service_->get_current_activity(kCall, GetCurrentActivityRequest(), activity).ok());
  EXPECT_EQ(activity.activity(), ".Outer$Inner");

  // grep without a match: exit 1 and no output is "nothing in front", not an error.
  with_android(json::array({shell(kResumed, "", 1)}));
  GetCurrentPackageRequest request;
  request.set_request_id("p-2");
  package.Clear();
  ASSERT_TRUE(service_->get_current_package(kCall, request, package).ok());
  // A given request id is echoed as is, and an empty grep answer gives an empty package without an
  // error.
  EXPECT_EQ(package.request_id(), "p-2");
  EXPECT_EQ(package.package_name(), "");
  activity.Clear();
  ASSERT_TRUE(service_->get_current_activity(kCall, GetCurrentActivityRequest(), activity).ok());
  EXPECT_EQ(activity.activity(), "");
}

TEST_F(AppLifecycle, NamesAreCheckedBeforeAnyDeviceCommand) {
  // An empty scenario: any shell line would find no rule, and the checks show that none was run.
  with_android(json::array());
  // The em dash is part of the expected message text.
  const std::string invalid =
      "invalid package name: \"com.example; reboot\" \u2014 must contain only alphanumeric characters, dots, and "
      "underscores";
  const std::string bad = "com.example; reboot";
  ActionResponse action;
  GetAppStateResponse state;
  auto bad_activity = launch(kPackage);
  bad_activity.set_activity(".Main;reboot");
  // Each call runs while the array is built, so all eight calls happen before the loop checks
  // them.
  struct Case {
    std::string name;
    grpc::Status status;
    std::string message;
  } cases[] = {
      {"LaunchApp empty", service_->launch_app(kCall, launch(""), action), "package_name is required"},
      {"LaunchApp bad", service_->launch_app(kCall, launch(bad), action), invalid},
      {"LaunchApp bad activity", service_->launch_app(kCall, bad_activity, action),
       "invalid activity name: \".Main;reboot\""},
      {"RestartApp", service_->restart_app(kCall, named<RestartAppRequest>(bad), action), invalid},
      {"TerminateApp", service_->terminate_app(kCall, named<TerminateAppRequest>(bad), action), invalid},
      {"ClearAppData", service_->clear_app_data(kCall, named<ClearAppDataRequest>(bad), action), invalid},
      {"ClearAppData empty", service_->clear_app_data(kCall, named<ClearAppDataRequest>(""), action),
       "package_name is required"},
      {"GetAppState", service_->get_app_state(kCall, named<GetAppStateRequest>("com.example-app"), state),
       "invalid package name: \"com.example-app\" \u2014 must contain only alphanumeric characters, dots, and "
       "underscores"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(c.status.error_message(), c.message) << c.name;
  }
  // The name checks stopped every call before any device command or screenshot.
  EXPECT_TRUE(env_.shell_lines().empty());
  EXPECT_EQ(screen_captures(), 0u);
}

TEST_F(AppLifecycle, WithoutASelectedDeviceQueriesNeverSelectOneButLaunchesDo) {
  // One device is connected and none is selected.
  scenario(rules({fixture::android_listing({kSerial}), json::array({shell(kForceStop), shell(kMonkey)})}));
  // The listing shows one device, but nothing calls select(), so no device is active.
  ActionResponse action;
  GetAppStateResponse state;
  GetCurrentPackageResponse package;
  const std::string none = "No device selected. Call SetDevice first.";
  // The name check runs before the device check.
  auto empty = service_->terminate_app(kCall, named<TerminateAppRequest>(""), action);
  EXPECT_EQ(empty.error_message(), "package_name is required");
  // Each of these refuses rather than picking the lone device, and together they leave the
  // selection empty.
  for (auto status : {service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), action),
                      service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), action),
                      service_->get_app_state(kCall, named<GetAppStateRequest>(kPackage), state),
                      service_->get_current_package(kCall, GetCurrentPackageRequest(), package)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), none);
  }
  EXPECT_FALSE(service_->device_manager->read()->active_serial());
  // Restart, unlike the queries and terminate, selects the one connected device and goes on to
  // force-stop and monkey.
  ASSERT_TRUE(service_->restart_app(kCall, named<RestartAppRequest>(kPackage), action).ok());
  expect_success(action, "r-1");
  EXPECT_EQ(*service_->device_manager->read()->active_serial(), kSerial);
}

// The iOS roads: the reset chain for launches, the agent (and simctl on
// simulators) for terminating, the container or a reinstall for clearing data,
// and the agent or the stored configuration for the queries.
class IosLifecycle : public AppLifecycle {
 protected:
  // Pauses and probe windows are shortened so the iOS roads finish quickly. These are the
  // service's own timings, separate from adb's.
  IosLifecycle() {
    auto& t = service_->timings;
    t.relaunch_pause = 0ms;
    t.reset_probe_pause = 10ms;
    t.in_runner_probe_window = 200ms;
    t.simctl_probe_window = 200ms;
    t.reinstall_settle = 0ms;
    t.agent.reply_grace = 200ms;
  }
  // Lists a simulator and a physical device, then selects the given udid and links the agent. The
  // extra rules come ahead of the listing and screenshot rules.
  void on(const std::string& udid, json extra = json::array()) {
    scenario(rules({extra, fixture::ios_listing(kSimulator, {kPhysical}), fixture::screenshot_rules()}));
    select(udid);
    connect();
  }
  // Stores an agent configuration whose target is com.example.target. Leaving app_path unset means
  // no cached app bundle.
  void configure(std::optional<std::string> app_path = std::nullopt) {
    *service_->ios_agent_config.write() = agent_comms::IosAgentConfig{
        .xctestrun_path = "/runs/a.xctestrun", .target_bundle_id = "com.example.target", .app_path = app_path};
  }
  // A scratch directory used as an app's data container or to hold app bundles.
  testing::TempDir container_;
};

TEST_F(IosLifecycle, LaunchWipesTheSimulatorContainerThenResetsThroughTheRunner) {
  // A file in the container that the clear must remove.
  testing::write_file(container_.file("Documents/notes.txt"), "old");
  on(kSimulator, json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "terminate"}}},
                              {{"tool", "xcrun"}, {"args_prefix", {"simctl", "get_app_container"}},
                               {"stdout", container_.path().string() + "\n"}}}));
  auto request = launch(kPackage);
  request.set_activity("not/valid");  // an Android notion, not looked at here
  request.set_clear_data(true);
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, request, reply).ok());
  EXPECT_TRUE(reply.success()) << reply.error_message();
  // The clear emptied the container before the launch went on.
  EXPECT_FALSE(std::filesystem::exists(container_.file("Documents/notes.txt")));
  // Two simctl calls: one to terminate the app and one to look up its data container.
  EXPECT_EQ(env_.xcrun_calls("simctl"), (std::vector<std::vector<std::string>>{
                                {"simctl", "terminate", kSimulator, kPackage},
                                {"simctl", "get_app_container", kSimulator, kPackage, "data"}}));
  // After the wipe the agent terminates the app, launches it and waits for idle, although the
  // request left wait_for_idle false.
  EXPECT_EQ(agent_.methods(), (std::vector<std::string>{"terminateApp", "launchApp", "waitForIdle"}));
}

TEST_F(IosLifecycle, LaunchOnAPhysicalDeviceOnlyWarnsAboutClearingAndAFailedResetIsALaunchFailure) {
  on(kPhysical);
  // launchApp fails on every call, so both the launch and the restart below fail.
  agent_.on("launchApp", FakeReply::failure("cannot launch", "X"));
  LogCapture logs;
  auto request = launch(kPackage);
  request.set_clear_data(true);
  ActionResponse reply;
  ASSERT_TRUE(service_->launch_app(kCall, request, reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "LAUNCH_FAILED");
  // The reply's text is the configuration error, not the agent's "cannot launch", since
  // configure() was not called.
  EXPECT_EQ(reply.error_message(), "iOS agent is not configured");
  EXPECT_EQ(reply.screenshot(), kPng);
  EXPECT_EQ(logs.with_message("clear_data on physical iOS device is best-effort: persistent AsyncStorage/caches are "
                              "not wiped. Reinstall the app via `brevanto test --force-install` for a clean slate.")
                .size(),
            1u);
  // No simctl runs on a physical device; clear_data only produced the warning.
  EXPECT_TRUE(env_.xcrun_calls("simctl").empty());

  ASSERT_TRUE(service_->restart_app(kCall, named<RestartAppRequest>(kPackage), reply).ok());
  // Restart takes the same launch road and fails the same way.
  EXPECT_EQ(reply.error_code(), "LAUNCH_FAILED");
}

TEST_F(IosLifecycle, TerminateAsksTheAgentThenFallsBackOnSimulatorsOnly) {
  // simctl terminate exits 3 here, and that still counts as ended.
  on(kSimulator, json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "terminate"}}, {"exit", 3}}}));
  ActionResponse reply;
  // The agent ends it: nothing else runs.
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  EXPECT_TRUE(reply.success());
  // The agent is asked with the bundle id under bundleId.
  EXPECT_EQ(agent_.requests_for("terminateApp").at(0).params(), json({{"bundleId", kPackage}}));
  EXPECT_TRUE(env_.xcrun_calls("simctl").empty());
  // The agent cannot: simctl does (an app that was not running is fine).
  agent_.once("terminateApp", FakeReply::failure("busy", "X"));
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(env_.xcrun_calls("simctl"),
            (std::vector<std::vector<std::string>>{{"simctl", "terminate", kSimulator, kPackage}}));
  // simctl cannot run at all: nothing was ended, and the reply says so.
  std::filesystem::remove(std::filesystem::path(env_.bin_dir()) / "xcrun");
  // With xcrun gone, the fallback cannot run, and the reply reports that nothing was ended.
  agent_.once("terminateApp", FakeReply::failure("busy", "X"));
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "TERMINATE_FAILED");
  EXPECT_EQ(reply.error_message(), "Failed to run xcrun simctl terminate");
}

TEST_F(IosLifecycle, TerminateOnAPhysicalDeviceReportsTheAgentsFailure) {
  on(kPhysical);
  // An error given as an empty object gets the generic text "terminate_app agent path failed".
  agent_.once("terminateApp", FakeReply{.error = json::object()});
  ActionResponse reply;
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  EXPECT_EQ(reply.error_code(), "TERMINATE_FAILED");
  EXPECT_EQ(reply.error_message(), "terminate_app agent path failed");
  EXPECT_EQ(reply.screenshot(), kPng);
  // The agent has its own short time to end the app, not the default.
  service_->timings.ios_terminate_timeout = 100ms;
  service_->timings.agent.default_command_timeout = 400ms;
  agent_.once("terminateApp", FakeReply::silent());
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  EXPECT_EQ(reply.error_code(), "TERMINATE_FAILED");
  EXPECT_EQ(reply.error_message(), "Agent command timed out after 0.3s");
  // Dropping the link makes the agent path fail with the not-connected text. The physical road
  // never falls back to simctl.
  service_->agent_connection->write()->connected = false;
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  EXPECT_EQ(reply.error_message(), kNotConnected);
  EXPECT_TRUE(env_.xcrun_calls("simctl").empty());
}

TEST_F(IosLifecycle, ClearDataOnASimulatorEmptiesTheContainerAndReportsAFailedWipe) {
  testing::write_file(container_.file("tmp/cache.bin"), "x");
  // Three lookup answers, in order: a real container, then simctl's answer for a missing app (each
  // used once), then a path that the test makes a plain file.
  on(kSimulator, json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "get_app_container"}}, {"times", 1},
                               {"stdout", container_.path().string() + "\n"}},
                              {{"tool", "xcrun"}, {"args_prefix", {"simctl", "get_app_container"}}, {"times", 1},
                               {"exit", 2}, {"stderr", testing::kSimctlNoSuchApp}},
                              {{"tool", "xcrun"}, {"args_prefix", {"simctl", "get_app_container"}},
                               {"stdout", container_.file("not-a-folder") + "\n"}}}));
  ActionResponse reply;
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
  EXPECT_TRUE(reply.success());
  EXPECT_FALSE(std::filesystem::exists(container_.file("tmp/cache.bin")));
  // No container: the app is not installed, so it is clean.
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
  EXPECT_TRUE(reply.success());
  // A wipe that fails leaves data behind: not a success.
  testing::write_file(container_.file("not-a-folder"), "file");
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "CLEAR_DATA_FAILED");
  EXPECT_TRUE(reply.error_message().starts_with("Failed to clear app container: ")) << reply.error_message();
}

// A container lookup that failed for any other reason than simctl's answer
// for a missing app has not shown the app to be absent: its data may still be
// there, so the clear is not a success, and simctl's text says why.
TEST_F(IosLifecycle, ClearDataOnASimulatorFailsWhenTheLookupCouldNotRun) {
  // The prefix of every lookup error text; the tool's stderr or signal follows it.
  const std::string lookup = "Failed to get app container for " + kPackage + " on " + kSimulator + ": ";
  const std::string xcrun_error = "xcrun: error: unable to find utility \"simctl\", not a developer tool or in PATH\n";
  struct Case {
    std::string name;
    json answer;
    std::string message;
  } cases[] = {
      {"xcrun fails before simctl runs", {{"exit", 72}, {"stderr", xcrun_error}},
       "Failed to look up app container: " + lookup + xcrun_error},
      {"simulator shut down", {{"exit", 149}, {"stderr", testing::kSimctlShutDown}},
       "Failed to look up app container: " + lookup + testing::kSimctlShutDown},
      {"unknown UDID", {{"exit", 148}, {"stderr", "Invalid device: " + kSimulator + "\n"}},
       "Failed to look up app container: " + lookup + "Invalid device: " + kSimulator + "\n"},
      {"simctl dies of a signal", {{"signal", 9}}, "Failed to look up app container: " + lookup + "signal: 9 (SIGKILL)"},
      {"simctl hangs", {{"hold_ms", 20000}},
       "Failed to look up app container: xcrun simctl get_app_container timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = {{"tool", "xcrun"}, {"args_prefix", {"simctl", "get_app_container"}}};
    // The case's answer fields are merged into the base rule, so each case changes only how simctl
    // answers.
    rule.update(c.answer);
    on(kSimulator, json::array({rule}));
    // Each case starts without the calls of earlier cases.
    env_.forget_calls();
    // Only the tool that hangs meets a short deadline.
    service_->timings.ios_device.simctl_timeout = c.answer.contains("hold_ms") ? 300ms : 30s;
    ActionResponse reply;
    ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
    expect_failure(reply, "CLEAR_DATA_FAILED", c.message);
  }
  // Every xcrun child must have exited within 10 s, including the one that hung.
  for (pid_t pid : env_.pids_of("xcrun")) EXPECT_TRUE(testing::wait_process_gone(pid, 10s));
  // No xcrun at all.
  std::filesystem::remove(std::filesystem::path(env_.bin_dir()) / "xcrun");
  ActionResponse reply;
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
  EXPECT_EQ(reply.error_code(), "CLEAR_DATA_FAILED");
  // With no xcrun at all, there is no stderr to add, and the message ends at the lookup text.
  EXPECT_EQ(reply.error_message(), "Failed to look up app container: Failed to get app container");
}

// A wedged simctl holds none of the RPCs that use it past its deadline: the
// child is killed and reaped, and the step reports the time-out.
TEST_F(IosLifecycle, EverySimctlStepEndsAtItsDeadline) {
  // One deadline for all simctl steps, while every verb is scripted to hang for 20 s.
  service_->timings.ios_device.simctl_timeout = 300ms;
  json hung = json::array();
  for (const char* verb : {"terminate", "get_app_container", "launch"}) {
    hung.push_back({{"tool", "xcrun"}, {"args_prefix", {"simctl", verb}}, {"hold_ms", 20000}});
  }
  on(kSimulator, hung);
  // The agent refuses every termination, so terminate always falls back to simctl.
  agent_.on("terminateApp", FakeReply::failure("busy", "X"));

  // TerminateApp's fallback: not seen to end the app, so not a success.
  ActionResponse reply;
  ASSERT_TRUE(service_->terminate_app(kCall, named<TerminateAppRequest>(kPackage), reply).ok());
  expect_failure(reply, "TERMINATE_FAILED", "xcrun simctl terminate timed out after 300ms");

  // LaunchApp with clear_data: both simctl steps give up, the launch goes on.
  LogCapture logs("brevanto_core::grpc_server=debug");
  // A launch with clear_data goes on past both hung steps and logs the failed container lookup at
  // debug level.
  auto request = launch(kPackage);
  request.set_clear_data(true);
  ASSERT_TRUE(service_->launch_app(kCall, request, reply).ok());
  EXPECT_TRUE(reply.success()) << reply.error_message();
  // Exactly one debug entry, with the time-out text as its error field.
  auto lookup = logs.with_message("Could not get app container");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].field("error"), "xcrun simctl get_app_container timed out after 300ms");

  // ClearAppData on the simulator.
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(kPackage), reply).ok());
  expect_failure(reply, "CLEAR_DATA_FAILED",
                 "Failed to look up app container: xcrun simctl get_app_container timed out after 300ms");

  // The reset chain's simctl step.
  auto relaunched = service_->relaunch_ios_app_via_simctl(kSimulator, kPackage, 0, false);
  // Called directly, the step returns an error whose texts hold the time-out.
  ASSERT_FALSE(relaunched);
  EXPECT_EQ(relaunched.error().texts(), std::vector<std::string>{"xcrun simctl launch timed out after 300ms"});

  // The hung children of all four steps are gone within 10 s.
  for (pid_t pid : env_.pids_of("xcrun")) EXPECT_TRUE(testing::wait_process_gone(pid, 10s));
}

TEST_F(IosLifecycle, ClearDataOnAPhysicalDeviceReinstallsFromTheCachedBundle) {
  const std::string target = "com.example.target";
  // A bundle whose Info.plist names the target, so it passes the bundle checks.
  const std::string app = fixture::write_app_bundle(container_.file("My.app"), target);
  // uninstall always fails. The first install succeeds (times 1), and later installs fail with
  // "signature".
  on(kPhysical, json::array({{{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "uninstall"}},
                              {"exit", 1}, {"stderr", "boom\n"}},
                             {{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "install"}}, {"times", 1}},
                             {{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "install"}}, {"exit", 1},
                              {"stderr", "signature\n"}}}));
  ActionResponse reply;
  // A configuration without app_path: the clear is refused before any devicectl call.
  configure();
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(target), reply).ok());
  EXPECT_EQ(reply.error_code(), "UNSUPPORTED_ON_PHYSICAL_DEVICE");
  EXPECT_TRUE(reply.error_message().starts_with("device.clearAppData on a physical iOS device requires the app "
                                                "bundle path to have been passed at startAgent time."));
  configure(app);
  LogCapture logs;
  // The failed uninstall is logged, and the reinstall still goes on and succeeds.
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(target), reply).ok());
  EXPECT_TRUE(reply.success()) << reply.error_message();
  EXPECT_EQ(logs.with_message("Uninstall step of physical-iOS clearAppData failed, continuing to reinstall").size(), 1u);
  auto steps = env_.xcrun_calls("devicectl");
  ASSERT_EQ(steps.size(), 2u);
  // Uninstall names the bundle id last; install names the bundle path last.
  EXPECT_EQ(steps[0].back(), target);
  EXPECT_EQ(steps[1].back(), app);
  // This time the install fails, so the clear answers ACTION_FAILED.
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>(target), reply).ok());
  EXPECT_EQ(reply.error_code(), "ACTION_FAILED");
  EXPECT_TRUE(reply.error_message().starts_with("clearAppData reinstall failed: Failed to install app on physical "
                                                "device"))
      << reply.error_message();
}

// The cached bundle is the target's: reinstalling it for another app would
// delete that app with its data and put the target in its place.
TEST_F(IosLifecycle, ClearDataOnAPhysicalDeviceRefusesAnAppOtherThanTheTarget) {
  // Any devicectl call would be answered; the checks below show that none is made.
  on(kPhysical, json::array({{{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device"}}}}));
  configure(fixture::write_app_bundle(container_.file("My.app"), "com.example.target"));
  ActionResponse reply;
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>("com.other.app"), reply).ok());
  expect_failure(reply, "ACTION_FAILED",
                 "clearAppData reinstall failed: the app bundle cached at startAgent time belongs to "
                 "com.example.target, not to com.other.app; com.other.app was left untouched");
  // A StartAgent without a target names no app the bundle could be cleared for.
  *service_->ios_agent_config.write() = agent_comms::IosAgentConfig{
      .xctestrun_path = "/runs/a.xctestrun", .target_bundle_id = "", .app_path = "/builds/My.app"};
  // An empty target_bundle_id names no app, so no request can match the bundle.
  ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>("com.other.app"), reply).ok());
  expect_failure(reply, "ACTION_FAILED",
                 "clearAppData reinstall failed: the app bundle cached at startAgent time belongs to an app "
                 "startAgent did not name, not to com.other.app; com.other.app was left untouched");
  EXPECT_TRUE(env_.xcrun_calls("devicectl").empty());
}

// StartAgent takes the bundle's path on trust: a bundle of another app than
// the target would make the clear uninstall the target and install that app.
TEST_F(IosLifecycle, ClearDataOnAPhysicalDeviceRefusesACachedBundleOfAnotherApp) {
  on(kPhysical, json::array({{{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device"}}}}));
  // Three bad bundles: one of another app, one whose Info.plist is not a property list, and a path
  // that does not exist.
  const std::string other = fixture::write_app_bundle(container_.file("Other.app"), "com.example.other");
  const std::string broken = container_.file("Broken.app");
  std::filesystem::create_directories(broken);
  testing::write_file(broken + "/Info.plist", "not a property list");
  struct Case {
    std::string app_path;
    std::string message;
  } cases[] = {
      {other, "clearAppData reinstall failed: the app bundle cached at startAgent time (" + other +
                  ") is com.example.other, not com.example.target; com.example.target was left untouched"},
      {broken, "clearAppData reinstall failed: the app bundle cached at startAgent time (" + broken +
                   ") cannot be read: Failed to read " + broken +
                   "/Info.plist; com.example.target was left untouched"},
      {container_.file("Missing.app"),
       "clearAppData reinstall failed: the app bundle cached at startAgent time (" + container_.file("Missing.app") +
           ") cannot be read: Failed to read " + container_.file("Missing.app") +
           "/Info.plist; com.example.target was left untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_path);
    // Each bundle is read and found wrong before any devicectl call.
    configure(c.app_path);
    ActionResponse reply;
    ASSERT_TRUE(service_->clear_app_data(kCall, named<ClearAppDataRequest>("com.example.target"), reply).ok());
    expect_failure(reply, "ACTION_FAILED", c.message);
  }
  EXPECT_TRUE(env_.xcrun_calls("devicectl").empty());
}

TEST_F(IosLifecycle, QueriesAskTheAgentOrTheStoredConfiguration) {
  on(kSimulator);
  GetAppStateResponse state;
  // A string state is passed through. A non-string state and a failed reply both read as
  // "stopped".
  struct Case {
    FakeReply reply;
    std::string state;
  } cases[] = {{FakeReply::success({{"state", "foreground"}}), "foreground"},
               {FakeReply::success({{"state", 4}}), "stopped"},
               {FakeReply::failure("no", "X"), "stopped"}};
  for (const auto& c : cases) {
    agent_.once("getAppState", c.reply);
    ASSERT_TRUE(service_->get_app_state(kCall, named<GetAppStateRequest>(kPackage), state).ok());
    EXPECT_EQ(state.state(), c.state);
  }
  // The first getAppState carried the bundle id under bundleId.
  EXPECT_EQ(agent_.requests_for("getAppState").at(0).params(), json({{"bundleId", kPackage}}));
  // A hyphen in the name is refused on iOS too, before the agent is asked.
  auto refused = service_->get_app_state(kCall, named<GetAppStateRequest>("com.example.my-app"), state);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  GetCurrentPackageResponse package;
  GetCurrentActivityResponse activity;
  ASSERT_TRUE(service_->get_current_package(kCall, GetCurrentPackageRequest(), package).ok());
  // With no configuration stored, there is no current package.
  EXPECT_EQ(package.package_name(), "");
  configure();
  ASSERT_TRUE(service_->get_current_package(kCall, GetCurrentPackageRequest(), package).ok());
  // With a configuration stored, the current package is its target bundle id.
  EXPECT_EQ(package.package_name(), "com.example.target");
  service_->agent_connection->write()->connected = false;
  // Without a link, the current activity still comes back OK and empty, while the app state below
  // fails with FAILED_PRECONDITION.
  ASSERT_TRUE(service_->get_current_activity(kCall, GetCurrentActivityRequest(), activity).ok());
  EXPECT_EQ(activity.activity(), "");
  auto unlinked = service_->get_app_state(kCall, named<GetAppStateRequest>(kPackage), state);
  EXPECT_EQ(unlinked.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // None of the iOS queries used simctl.
  EXPECT_TRUE(env_.xcrun_calls("simctl").empty());
}

}  // namespace
}  // namespace brevanto::grpc_server
