// The app-lifecycle RPCs of the real daemon on an Android device over fake adb
// and a fake agent, as one table: the adb answers of a row -> the exact adb
// calls in order and the agent lines -> the reply or the status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brevanto.pb.h"
#include "support/e2e_table.h"

namespace brevanto::testing {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// The serial each row's adb call carries as "-s emulator-5554"; the fixture is built on the same
// serial, so the two must stay equal.
const std::string kSerial = "emulator-5554";
// The launcher intent is the first try of LaunchApp and the second step of RestartApp. The package
// is single-quoted inside the one shell string, as in every command here.
const std::string kMonkey = "monkey -p 'com.example.app' -c android.intent.category.LAUNCHER 1";
// The first activity lookup after monkey fails. In row l-1 its second output line,
// "com.example.app/.LaunchActivity", is the component am start is given.
const std::string kResolveCmd = "cmd package resolve-activity --brief 'com.example.app'";
// The fallback lookup, asked only when the first gives no component. In row l-2 "No activity
// found" holds no slash, so this one is called, and its answer feeds am start.
const std::string kResolvePm = "pm resolve-activity --brief 'com.example.app'";
// -S and --activity-clear-task come with every explicit start. The component is the resolved one,
// or package plus the requested activity (row l-6), in which case monkey and the lookups are never
// called.
const std::string kStart = "am start -S --activity-clear-task -n 'com.example.app/.LaunchActivity'";
// `pm clear` fails on its output, not only its exit. In rows l-5 and c-2, "Failed" with exit 0
// gives CLEAR_DATA_FAILED, while "Success" passes.
const std::string kClear = "pm clear 'com.example.app'";
// The same failed force-stop gives FORCE_STOP_FAILED under RestartApp (row s-1) but
// ADB_COMMAND_FAILED under TerminateApp (row t-2). In RestartApp a failed force-stop ends the call
// before monkey.
const std::string kForceStop = "am force-stop 'com.example.app'";
// The first step of GetAppState. Its filter also lists longer names, so a line must match the
// package exactly: row a-1 answers only "package:com.example.app.debug" and gets not_installed
// without another call.
const std::string kList = "pm list packages 'com.example.app'";
// The one resumed-activity query shared by GetAppState, GetCurrentPackage and GetCurrentActivity.
// An exit of 1, as grep gives on no match, reads as nothing resumed: an empty activity in row p-3,
// or a move on to pidof in row a-4.
const std::string kResumed =
    "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity|topResumedActivity'";
// Asked only when the resumed line names another package or none. A pid in the output ("4242")
// gives background (row a-3); exit 1 gives stopped (row a-4).
const std::string kPidof = "pidof 'com.example.app'";
// A resumed line naming the app. The package comes from before the slash, "com.example.app", and
// the activity from after it up to the space, ".LaunchActivity" (rows p-1 and p-2). Row a-2 reads
// it as foreground.
const std::string kInFront = "  mResumedActivity: ActivityRecord{8e1 u0 com.example.app/.LaunchActivity t4}\n";
// The message of the FailedPrecondition status the idle wait meets before any agent is started.
// Row l-4 embeds it, quoted, in WAIT_FOR_IDLE_FAILED after the launch itself succeeded.
const std::string kNotConnected = "Not connected to agent. Call StartAgent or connect first.";

// Builds the argv fake adb sees for a shell command. The whole command line stays one argument, so
// rows match on the exact quoted string.
Argv sh(const std::string& line) { return {"-s", kSerial, "shell", line}; }
// One canned adb answer, matched by its argv. By default it has empty output and exit 0, so
// answer(sh(kForceStop)) is a force-stop that succeeds silently. The rows list answers in the
// order the calls are expected.
json answer(const Argv& argv, const std::string& out = "", int exit = 0, const std::string& err = "") {
  return {{"args", argv}, {"stdout", out}, {"stderr", err}, {"exit", exit}};
}
// The daemon's wording for a failed adb command, its stderr appended; "exit exit status: 1" is
// matched as it stands. Rows pass "\\n" because the text sits inside a protobuf text-format
// string, where it decodes to the newline that stderr held.
std::string failed(const std::string& err) { return "adb command failed (exit exit status: 1): " + err; }

using Row = TableRow;

// One daemon on kSerial serves every row of both tables in turn.
class AppLifecycle : public AndroidDaemonTest {
 protected:
  AppLifecycle() : AndroidDaemonTest(kSerial) {}
};

// Two tables in one test: the first runs with no agent link, the second after start_agent. Each
// RPC is checked on the adb calls it makes, in order, and on its exact reply or status.
TEST_F(AppLifecycle, EveryRpcFromAdbAnswersToReply) {
  // Rows with a gRPC code (l-7, t-3, c-3) list no adb calls: names with a shell metacharacter, a
  // hyphen or no name at all are refused before adb is used. Each row whose reply holds an
  // error_code sets .screenshot; no success row does. Row i-1 shows a path starting with "-" given
  // to install as "./-t.apk".
  const Row before_agent[] = {
      // ---- LaunchApp ----
      {.name = "monkey fails, the first resolve answers, am start launches",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(R"(request_id: "l-1" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kMonkey), "", 1, "** No activities found to run, monkey aborted.\n"),
                       answer(sh(kResolveCmd), "priority=0 preferredOrder=0\ncom.example.app/.LaunchActivity\n"),
                       answer(sh(kStart), "Starting: Intent { cmp=com.example.app/.LaunchActivity }\n")},
       .adb = {sh(kMonkey), sh(kResolveCmd), sh(kStart)},
       .reply = proto_message<ActionResponse>(R"(request_id: "l-1" success: true)")},
      {.name = "monkey fails, the second resolve answers, am start fails",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(R"(request_id: "l-2" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kMonkey), "", 1, "monkey aborted\n"), answer(sh(kResolveCmd), "No activity found\n"),
                       answer(sh(kResolvePm), "com.example.app/.LaunchActivity\n"),
                       answer(sh(kStart), "", 1, "Error type 3\n")},
       .adb = {sh(kMonkey), sh(kResolveCmd), sh(kResolvePm), sh(kStart)},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "l-2" error_code: "LAUNCH_FAILED" error_message: "Failed to launch app via launcher intent ()" +
           failed("monkey aborted\\n") + R"() and explicit activity .LaunchActivity ()" + failed("Error type 3\\n") +
           ")\""),
       .screenshot = true},
      {.name = "nothing resolves",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(R"(request_id: "l-3" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kMonkey), "", 1, "monkey aborted\n"), answer(sh(kResolveCmd)), answer(sh(kResolvePm))},
       .adb = {sh(kMonkey), sh(kResolveCmd), sh(kResolvePm)},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "l-3" error_code: "LAUNCH_FAILED" error_message: "Failed to launch app: )" +
           failed("monkey aborted\\n") + R"(")"),
       .screenshot = true},
      {.name = "the idle wait without an agent link",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(
           R"(request_id: "l-4" package_name: "com.example.app" wait_for_idle: true)"),
       .adb_answers = {answer(sh(kMonkey))},
       .adb = {sh(kMonkey)},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "l-4" error_code: "WAIT_FOR_IDLE_FAILED" error_message: "App launched but UI did not )"
           R"(become idle: status: FailedPrecondition, message: \")" +
           kNotConnected + R"(\", details: [], metadata: {}")"),
       .screenshot = true},
      {.name = "pm clear prints Failed",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(
           R"(request_id: "l-5" package_name: "com.example.app" clear_data: true)"),
       .adb_answers = {answer(sh(kClear), "Failed\n")},
       .adb = {sh(kClear)},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "l-5" error_code: "CLEAR_DATA_FAILED" error_message: "Failed to clear app data: Failed")"),
       .screenshot = true},
      {.name = "pm clear succeeds, then an explicit nested activity",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(
           R"(request_id: "l-6" package_name: "com.example.app" activity: ".Outer$Inner" clear_data: true)"),
       .adb_answers = {answer(sh(kClear), "Success\n"),
                       answer(sh("am start -S --activity-clear-task -n 'com.example.app/.Outer$Inner'"))},
       .adb = {sh(kClear), sh("am start -S --activity-clear-task -n 'com.example.app/.Outer$Inner'")},
       .reply = proto_message<ActionResponse>(R"(request_id: "l-6" success: true)")},
      {.name = "an activity with a shell metacharacter",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(
           R"(request_id: "l-7" package_name: "com.example.app" activity: ".Main;reboot")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = R"(invalid activity name: ".Main;reboot")"},
      // ---- RestartApp ----
      {.name = "force-stop fails",
       .method = "RestartApp",
       .request = proto_message<RestartAppRequest>(R"(request_id: "s-1" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kForceStop), "", 1, "Error: stop refused\n")},
       .adb = {sh(kForceStop)},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "s-1" error_code: "FORCE_STOP_FAILED" error_message: "Failed to stop app: )" +
           failed("Error: stop refused\\n") + R"(")"),
       .screenshot = true},
      {.name = "force-stop, then the launcher intent",
       .method = "RestartApp",
       .request = proto_message<RestartAppRequest>(R"(request_id: "s-2" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kForceStop)), answer(sh(kMonkey))},
       .adb = {sh(kForceStop), sh(kMonkey)},
       .reply = proto_message<ActionResponse>(R"(request_id: "s-2" success: true)")},
      // ---- TerminateApp ----
      {.name = "force-stop",
       .method = "TerminateApp",
       .request = proto_message<TerminateAppRequest>(R"(request_id: "t-1" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kForceStop))},
       .adb = {sh(kForceStop)},
       .reply = proto_message<ActionResponse>(R"(request_id: "t-1" success: true)")},
      {.name = "force-stop fails",
       .method = "TerminateApp",
       .request = proto_message<TerminateAppRequest>(R"(request_id: "t-2" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kForceStop), "", 1, "Error: stop refused\n")},
       .adb = {sh(kForceStop)},
       .reply = proto_message<ActionResponse>(R"(request_id: "t-2" error_code: "ADB_COMMAND_FAILED" error_message: ")" +
                                              failed("Error: stop refused\\n") + R"(")"),
       .screenshot = true},
      {.name = "a bundle-style name with a hyphen",
       .method = "TerminateApp",
       .request = proto_message<TerminateAppRequest>(R"(request_id: "t-3" package_name: "com.example.my-app")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "invalid package name: \"com.example.my-app\" \u2014 must contain only alphanumeric characters, "
                 "dots, and underscores"},
      // ---- ClearAppData ----
      {.name = "pm clear reports success",
       .method = "ClearAppData",
       .request = proto_message<ClearAppDataRequest>(R"(request_id: "c-1" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kClear), "Success\n")},
       .adb = {sh(kClear)},
       .reply = proto_message<ActionResponse>(R"(request_id: "c-1" success: true)")},
      {.name = "pm clear prints Failed and exits 0",
       .method = "ClearAppData",
       .request = proto_message<ClearAppDataRequest>(R"(request_id: "c-2" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kClear), "Failed\n")},
       .adb = {sh(kClear)},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "c-2" error_code: "CLEAR_DATA_FAILED" error_message: "Failed to clear app data: Failed")"),
       .screenshot = true},
      {.name = "an empty package name",
       .method = "ClearAppData",
       .request = proto_message<ClearAppDataRequest>(R"(request_id: "c-3")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "package_name is required"},
      // ---- InstallApk ----
      {.name = "a path that looks like an option",
       .method = "InstallApk",
       .request = proto_message<InstallApkRequest>(R"(request_id: "i-1" apk_path: "-t.apk")"),
       .adb_answers = {answer({"-s", kSerial, "install", "-r", "./-t.apk"}, "Success\n")},
       .adb = {{"-s", kSerial, "install", "-r", "./-t.apk"}},
       .reply = proto_message<ActionResponse>(R"(request_id: "i-1" success: true)")},
      {.name = "adb refuses the APK",
       .method = "InstallApk",
       .request = proto_message<InstallApkRequest>(R"(request_id: "i-2" apk_path: "/tmp/app.apk")"),
       .adb_answers = {answer({"-s", kSerial, "install", "-r", "/tmp/app.apk"}, "Performing Streamed Install\n", 1,
                              "adb: failed to install /tmp/app.apk: Failure [INSTALL_FAILED_INVALID_APK]\n")},
       .adb = {{"-s", kSerial, "install", "-r", "/tmp/app.apk"}},
       .reply = proto_message<ActionResponse>(R"(request_id: "i-2" error_code: "INSTALL_FAILED" error_message: ")" +
                                              failed("adb: failed to install /tmp/app.apk: Failure "
                                                     "[INSTALL_FAILED_INVALID_APK]\\n") +
                                              R"(")"),
       .screenshot = true},
      // ---- GetAppState: the decision chain ----
      {.name = "not installed (only a longer package is)",
       .method = "GetAppState",
       .request = proto_message<GetAppStateRequest>(R"(request_id: "a-1" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kList), "package:com.example.app.debug\n")},
       .adb = {sh(kList)},
       .reply = proto_message<GetAppStateResponse>(R"(request_id: "a-1" state: "not_installed")")},
      {.name = "foreground",
       .method = "GetAppState",
       .request = proto_message<GetAppStateRequest>(R"(request_id: "a-2" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kList), "package:com.example.app\n"), answer(sh(kResumed), kInFront)},
       .adb = {sh(kList), sh(kResumed)},
       .reply = proto_message<GetAppStateResponse>(R"(request_id: "a-2" state: "foreground")")},
      {.name = "background",
       .method = "GetAppState",
       .request = proto_message<GetAppStateRequest>(R"(request_id: "a-3" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kList), "package:com.example.app\n"),
                       answer(sh(kResumed), "  mResumedActivity: ActivityRecord{1 u0 com.android.launcher3/.Home t1}\n"),
                       answer(sh(kPidof), "4242\n")},
       .adb = {sh(kList), sh(kResumed), sh(kPidof)},
       .reply = proto_message<GetAppStateResponse>(R"(request_id: "a-3" state: "background")")},
      {.name = "stopped",
       .method = "GetAppState",
       .request = proto_message<GetAppStateRequest>(R"(request_id: "a-4" package_name: "com.example.app")"),
       .adb_answers = {answer(sh(kList), "package:com.example.app\n"), answer(sh(kResumed), "", 1),
                       answer(sh(kPidof), "", 1)},
       .adb = {sh(kList), sh(kResumed), sh(kPidof)},
       .reply = proto_message<GetAppStateResponse>(R"(request_id: "a-4" state: "stopped")")},
      // ---- Current package and activity ----
      {.name = "current package",
       .method = "GetCurrentPackage",
       .request = proto_message<GetCurrentPackageRequest>(R"(request_id: "p-1")"),
       .adb_answers = {answer(sh(kResumed), kInFront)},
       .adb = {sh(kResumed)},
       .reply = proto_message<GetCurrentPackageResponse>(R"(request_id: "p-1" package_name: "com.example.app")")},
      {.name = "current activity",
       .method = "GetCurrentActivity",
       .request = proto_message<GetCurrentActivityRequest>(R"(request_id: "p-2")"),
       .adb_answers = {answer(sh(kResumed), kInFront)},
       .adb = {sh(kResumed)},
       .reply = proto_message<GetCurrentActivityResponse>(R"(request_id: "p-2" activity: ".LaunchActivity")")},
      {.name = "nothing resumed",
       .method = "GetCurrentActivity",
       .request = proto_message<GetCurrentActivityRequest>(R"(request_id: "p-3")"),
       .adb_answers = {answer(sh(kResumed), "", 1)},
       .adb = {sh(kResumed)},
       .reply = proto_message<GetCurrentActivityResponse>(R"(request_id: "p-3")")},
  };
  // Rows run one after another, in table order, on the same daemon.
  for (const auto& row : before_agent) run(row);

  // With the rules emptied, start_agent runs with none of the first table's adb answers in place.
  set_rules({});
  start_agent();
  // Here waitForIdle goes to the agent with params.timeout: 10000 when no idle_timeout_ms is asked
  // (row w-1), or the asked 2500 (row w-2). An agent failure such as IDLE_TIMEOUT still ends the
  // call with success.
  const Row with_agent[] = {
      {.name = "the idle wait with the default timeout",
       .method = "LaunchApp",
       .request = proto_message<LaunchAppRequest>(
           R"(request_id: "w-1" package_name: "com.example.app" wait_for_idle: true)"),
       .adb_answers = {answer(sh(kMonkey))},
       .adb = {sh(kMonkey)},
       .lines = {R"({"id":"#","method":"waitForIdle","params":{"timeout":10000}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "w-1" success: true)")},
      {.name = "an agent error ends the idle wait as a success",
       .method = "RestartApp",
       .request = proto_message<RestartAppRequest>(
           R"(request_id: "w-2" package_name: "com.example.app" wait_for_idle: true idle_timeout_ms: 2500)"),
       .adb_answers = {answer(sh(kForceStop)), answer(sh(kMonkey))},
       .adb = {sh(kForceStop), sh(kMonkey)},
       .agent = {{"waitForIdle", FakeReply::failure("still animating", "IDLE_TIMEOUT")}},
       .lines = {R"({"id":"#","method":"waitForIdle","params":{"timeout":2500}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "w-2" success: true)")},
  };
  // The agent rows run last, after the link is up.
  for (const auto& row : with_agent) run(row);
}

}  // namespace
}  // namespace brevanto::testing
