// Validation and quoting of values that travel into device shell command lines.
#include "adb/shell_safety.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace brevanto::adb {
namespace {

// Package and permission names share one rule: letters, digits, '.' and '_'. Activity names also
// allow '$'. Empty names, whitespace, '-', shell metacharacters and non-ASCII letters all fail.
TEST(ShellSafety, NamesAllowOnlyTheirCharacters) {
  struct Case {
    const char* name;
    bool package, activity;
  } cases[] = {
      {"com.example.app", true, true},
      {"dev.brevanto.agent", true, true},
      {"com.example_app2", true, true},
      {"com.example.Main$Inner", false, true},
      {"", false, false},
      {"com.example; reboot", false, false},
      {"com.example app", false, false},
      {"com/example", false, false},
      {"com.example'", false, false},
      {"$(reboot)", false, false},
      {"com.example\n", false, false},
      {"-rf", false, false},
      {"com.exämple", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_package_name(c.name), c.package) << c.name;
    EXPECT_EQ(is_valid_permission_name(c.name), c.package) << c.name;
    EXPECT_EQ(is_valid_activity_name(c.name), c.activity) << c.name;
    // The validate_* forms must agree with the is_valid_* predicates: a value on success, an error
    // otherwise.
    EXPECT_EQ(validate_package_name(c.name).has_value(), c.package) << c.name;
    EXPECT_EQ(validate_activity_name(c.name).has_value(), c.activity) << c.name;
  }
}

TEST(ShellSafety, ErrorsNameTheRejectedValue) {
  EXPECT_EQ(validate_package_name("a;b").error().outer(),
            "Invalid package name \"a;b\": only letters, digits, '.' and '_' are allowed");
  EXPECT_EQ(validate_activity_name("").error().outer(),
            "Invalid activity name \"\": only letters, digits, '.', '_' and '$' are allowed");
  // The rejected value is quoted with escapes, so the trailing newline shows as \n.
  EXPECT_EQ(validate_permission_name("android.permission.CAMERA\n").error().outer(),
            "Invalid permission name \"android.permission.CAMERA\\n\": only letters, digits, '.' and '_' are allowed");
}

TEST(ShellSafety, QuotedValuesReachTheShellAsOneUnchangedWord) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  for (const char* value : {"plain", "", "it's", "''", "a b\tc", "$(id)", "`id`", "; rm -rf /", "\\", "x\ny",
                            "\"double\"", "*", "-n", "'; echo pwned; '", "com.x/.Main$IFS$0", "${PATH}"}) {
    // Each value goes through a real sh and printf '%s', which shows that the quoted word arrives
    // unexpanded and unsplit.
    auto out = process::run({.program = "sh", .args = {"-c", "printf '%s' " + shell_quote(value)}},
                            std::chrono::seconds(10));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, value);
  }
}

TEST(ShellSafety, HostPathsThatLookLikeOptionsGetDotSlash) {
  // Only a relative path that starts with '-' gets "./"; absolute and empty paths come back
  // unchanged.
  EXPECT_EQ(safe_host_path("-r"), "./-r");
  EXPECT_EQ(safe_host_path("--sync"), "./--sync");
  EXPECT_EQ(safe_host_path("/tmp/-r"), "/tmp/-r");
  EXPECT_EQ(safe_host_path("app.apk"), "app.apk");
  EXPECT_EQ(safe_host_path(""), "");
}

}  // namespace
}  // namespace brevanto::adb
