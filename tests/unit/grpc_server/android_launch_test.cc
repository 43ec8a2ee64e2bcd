// The pure side of the Android app lifecycle: component strings from dumpsys
// and resolve output, the whole-package foreground test, pm clear's verdict,
// the activity check, a status's display text, and the shell lines (run
// through a real sh to show every request value arrives as one unchanged word).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adb/operations.h"
#include "base/process.h"
#include "base/text.h"
#include "grpc_server/android_launch.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {
namespace {

using Words = std::vector<std::string>;

TEST(ParseComponentName, TheFirstWordThatReadsAsPackageSlashActivity) {
  struct Case {
    std::string text;
    std::optional<ComponentName> component;
  } cases[] = {
      // Real dumpsys lines, old and new Android.
      {"  mResumedActivity: ActivityRecord{8e1f2a u0 com.example.app/.MainActivity t42}\n",
       ComponentName{"com.example.app", ".MainActivity"}},
      {"    topResumedActivity=ActivityRecord{3c1 u0 com.android.settings/.Settings t7}\r\n"
       "    ResumedActivity: ActivityRecord{3c1 u0 com.android.settings/.Settings t7}\r\n",
       ComponentName{"com.android.settings", ".Settings"}},
      // Resolve output: the component is the last line.
      {"priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\n"
       "com.example.app/com.example.app.LaunchActivity\n",
       ComponentName{"com.example.app", "com.example.app.LaunchActivity"}},
      {"ActivityRecord{1 u0 com.a/.B}", ComponentName{"com.a", ".B"}},
      {"x/y com.a/.B", ComponentName{"com.a", ".B"}},
      {"com.a/.B}}}", ComponentName{"com.a", ".B"}},
      {"com.x/.Outer$Inner", ComponentName{"com.x", ".Outer$Inner"}},
      {"Com.Example_1/Main_2", ComponentName{"Com.Example_1", "Main_2"}},
      // Unicode white space separates words too.
      {"u0\xc2\xa0" "com.a/.B\xe3\x80\x80t1", ComponentName{"com.a", ".B"}},
      // A word that fails is skipped, the next one counts.
      {"com.a/ com.b/.C", ComponentName{"com.b", ".C"}},
      {"abc/.Main com.b/.C", ComponentName{"com.b", ".C"}},
      // None.
      {"", std::nullopt},
      {"no component here", std::nullopt},
      {"abc/.Main", std::nullopt},        // package without a dot
      {"com.a/", std::nullopt},           // empty activity
      {"/.Main", std::nullopt},           // empty package
      {"com.a/.B/C", std::nullopt},       // a second "/" belongs to the activity
      {"com.a/.B;reboot", std::nullopt},  // shell metacharacters
      {"com.a/$(id)", std::nullopt},
      {"com.a/`id`", std::nullopt},
      {"com-a.b/.C", std::nullopt},
      {"com.a$b/.C", std::nullopt},  // "$" only in the activity
      {"com.\xc3\xa4/.B", std::nullopt},
      {"com.a/.B\xff", std::nullopt},
      {"{com.a/.B}", std::nullopt},  // only closing braces are removed
  };
  for (const auto& c : cases) EXPECT_EQ(parse_component_name(c.text), c.component) << debug_quote(c.text);
}

TEST(ShowsPackageInFront, MatchesTheWholePackageNotASubstring) {
  const std::string resumed = "  mResumedActivity: ActivityRecord{8e1f2a u0 com.example.debug/.MainActivity t42}\n";
  struct Case {
    std::string output;
    std::string package;
    bool in_front;
  } cases[] = {
      {resumed, "com.example.debug", true},
      {resumed, "com.example", false},
      {resumed, "example.debug", false},
      {resumed, "com.example.debug.x", false},
      {"ActivityRecord{1 u0 com.example/.Main}", "com.example", true},
      {"topResumedActivity=ActivityRecord{1 u0 com.example/com.example.Main t1}", "com.example", true},
      {"", "com.example", false},
      {"com.example", "com.example", false},  // the package alone names no component
      {"com.example/.A", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shows_package_in_front(c.output, c.package), c.in_front) << c.package << " in " << c.output;
  }
}

TEST(PmClearFailure, OnlyOutputBeginningWithSuccessClears) {
  EXPECT_EQ(pm_clear_failure("Success"), std::nullopt);
  EXPECT_EQ(pm_clear_failure("Success\n"), std::nullopt);
  EXPECT_EQ(pm_clear_failure("\r\n  Success, cleared\n"), std::nullopt);
  EXPECT_EQ(pm_clear_failure("Failed\n"), "Failed");
  EXPECT_EQ(pm_clear_failure("  success\n"), "success");
  EXPECT_EQ(pm_clear_failure(""), "");
  EXPECT_EQ(pm_clear_failure("Error: java.lang.SecurityException: denied\n"),
            "Error: java.lang.SecurityException: denied");
}

TEST(ValidateActivity, PackageCharactersPlusDollarAndTheEmptyName) {
  for (std::string good : {"", ".MainActivity", "com.example.Outer$Inner", "$", "Main_1"}) {
    EXPECT_TRUE(BrevantoServiceImpl::validate_activity(good).ok()) << good;
  }
  struct Case {
    std::string name;
    std::string message;
  } bad[] = {
      {"com.example/.Main", R"(invalid activity name: "com.example/.Main")"},
      {".Main; reboot", R"(invalid activity name: ".Main; reboot")"},
      {".Main\n", R"(invalid activity name: ".Main\n")"},
      {"$(id)", R"x(invalid activity name: "$(id)")x"},
      {"\"q\"", R"(invalid activity name: "\"q\"")"},
      {".M\xc3\xa4in", "invalid activity name: \".M\xc3\xa4in\""},
  };
  for (const auto& c : bad) {
    auto status = BrevantoServiceImpl::validate_activity(c.name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST(StatusDisplayText, CodeNameQuotedMessageDetailsAndMetadata) {
  EXPECT_EQ(status_display_text(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                             "Not connected to agent. Call StartAgent or connect first.")),
            "status: FailedPrecondition, message: \"Not connected to agent. Call StartAgent or connect first.\", "
            "details: [], metadata: {}");
  EXPECT_EQ(status_display_text(grpc::Status(grpc::StatusCode::INTERNAL, "Agent command timed out after 15s")),
            "status: Internal, message: \"Agent command timed out after 15s\", details: [], metadata: {}");
  EXPECT_EQ(status_display_text(grpc::Status(grpc::StatusCode::INTERNAL, "a \"b\"\n")),
            "status: Internal, message: \"a \\\"b\\\"\\n\", details: [], metadata: {}");
  EXPECT_EQ(status_display_text(grpc::Status(grpc::StatusCode::UNAVAILABLE, "", std::string("\x01\xff", 2))),
            "status: Unavailable, message: \"\", details: [1, 255], metadata: {}");
}

// Runs the line through sh with every command it may start replaced by one
// that prints its arguments, NUL-terminated.
Words words_the_shell_sees(const std::string& line) {
  const std::string script =
      "show() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n"
      "am() { show am \"$@\"; }; pm() { show pm \"$@\"; }; cmd() { show cmd \"$@\"; }\n"
      "monkey() { show monkey \"$@\"; }; pidof() { show pidof \"$@\"; }\n" +
      line;
  auto out = process::run({.program = "sh", .args = {"-c", script}}, std::chrono::seconds(10));
  if (!out) return {"<sh failed>"};
  Words words;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return words;
}

TEST(ShellLines, ExactTextsWithEveryValueQuoted) {
  EXPECT_EQ(launcher_intent_command("com.example"), "monkey -p 'com.example' -c android.intent.category.LAUNCHER 1");
  EXPECT_EQ(resolve_activity_commands("com.example"),
            (std::array<std::string, 2>{"cmd package resolve-activity --brief 'com.example'",
                                        "pm resolve-activity --brief 'com.example'"}));
  EXPECT_EQ(start_activity_command("com.example", ".Outer$Inner"),
            "am start -S --activity-clear-task -n 'com.example/.Outer$Inner'");
  EXPECT_EQ(clear_data_command("com.example"), "pm clear 'com.example'");
  EXPECT_EQ(force_stop_command("com.example"), "am force-stop 'com.example'");
  EXPECT_EQ(list_packages_command("com.example"), "pm list packages 'com.example'");
  EXPECT_EQ(adb::pidof_command("com.example"), "pidof 'com.example'");
}

TEST(ShellLines, EachValueReachesTheShellAsOneUnchangedWord) {
  // Validation refuses most of these; the quoting must hold without it.
  for (std::string value : {"com.example", "com.x.Outer$Inner", "$HOME", "a b", "$(id)", "`id`", "x;reboot",
                            "it's", "-n", "*", "a\nb", "${IFS}"}) {
    SCOPED_TRACE(debug_quote(value));
    EXPECT_EQ(words_the_shell_sees(start_activity_command("com.example", value)),
              (Words{"am", "start", "-S", "--activity-clear-task", "-n", "com.example/" + value}));
    EXPECT_EQ(words_the_shell_sees(start_activity_command(value, ".Main")),
              (Words{"am", "start", "-S", "--activity-clear-task", "-n", value + "/.Main"}));
    EXPECT_EQ(words_the_shell_sees(launcher_intent_command(value)),
              (Words{"monkey", "-p", value, "-c", "android.intent.category.LAUNCHER", "1"}));
    auto resolve = resolve_activity_commands(value);
    EXPECT_EQ(words_the_shell_sees(resolve[0]), (Words{"cmd", "package", "resolve-activity", "--brief", value}));
    EXPECT_EQ(words_the_shell_sees(resolve[1]), (Words{"pm", "resolve-activity", "--brief", value}));
    EXPECT_EQ(words_the_shell_sees(clear_data_command(value)), (Words{"pm", "clear", value}));
    EXPECT_EQ(words_the_shell_sees(force_stop_command(value)), (Words{"am", "force-stop", value}));
    EXPECT_EQ(words_the_shell_sees(list_packages_command(value)), (Words{"pm", "list", "packages", value}));
    EXPECT_EQ(words_the_shell_sees(adb::pidof_command(value)), (Words{"pidof", value}));
  }
}

}  // namespace
}  // namespace brevanto::grpc_server
