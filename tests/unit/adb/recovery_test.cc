// Transport-error recovery: which texts count as transport failures, the
// attempts with readiness waits between them, and the "did not recover" error.
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb_test_support.h"

namespace brevanto::adb::test {
namespace {

// Every rule, readiness call and expected error text below is keyed to this serial, so changing it
// means changing those texts too.
constexpr const char* kSerial = "emulator-5554";

// The predicate is checked on its own, with no fake adb. The table fixes both which phrases count
// as transport failures and that only ASCII letters are case-folded, so a non-ASCII capital leaves
// a phrase unmatched.
TEST(TransportErrorText, RecognisesTransportPhrasesIgnoringAsciiCase) {
  struct Case {
    const char* text;
    bool retryable;
  } cases[] = {
      {"adb command failed (exit exit status: 1): error: device offline\n", true},
      {"error: DEVICE Offline", true},
      {"error: device still connecting", true},
      {"adb: no devices/emulators found", true},
      {"error: device not found", true},
      {"adb command failed (exit exit status: 1): error: device 'emulator-5554' not found\n", true},
      {"' not found ... device '", true},  // the pair rule takes either order
      {"error: transport is down", true},
      {"Transport endpoint is not connected", true},
      {"failed to read response from server", true},
      {"protocol fault (couldn't read status): Success", true},
      {"Connection reset by peer", true},
      {"write failed: Broken pipe", true},
      {"error: closed", true},
      {"the file was CLOSED early", true},  // any mention of closed counts
      {"Failed to execute adb", false},
      {"adb command timed out after 30s", false},
      {"adb command failed (exit exit status: 1): Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", false},
      {"device 'x' missing", false},
      {"ÉRROR: DEVICE OFFLİNE", false},  // only ASCII letters are folded
      {"", false},
  };
  // The text is streamed into the failure message so a broken row names itself.
  for (const auto& c : cases) EXPECT_EQ(is_retryable_adb_transport_error(c.text), c.retryable) << c.text;
}

class Recovery : public AdbFixture {
 protected:
  // Builds one fake-adb rule for `shell echo hi`. It answers with the given stderr and exit 1 for
  // its first `failures` runs, then with "hi\n". The default stderr holds a transport phrase, so
  // shell retries it.
  static json flaky_command(int failures, const std::string& stderr_text = "error: device offline\n") {
    return {{"args", Argv{"-s", kSerial, "shell", "echo hi"}},
            {"stdout", "hi\n"},
            {"fail_times", failures},
            {"fail", {{"stderr", stderr_text}, {"exit", 1}}}};
  }
};

// With zero failures the rule answers at once, so a success runs no readiness wait: one call and
// no WARN.
TEST_F(Recovery, FirstAttemptSuccessRunsOneCommand) {
  scenario(json::array({flaky_command(0)}));
  auto out = shell(kSerial, "echo hi");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hi\n");
  EXPECT_EQ(adb_calls().size(), 1u);
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
}

TEST_F(Recovery, TwoTransportFailuresThenSuccessWaitForTheDeviceBetween) {
  // ready_rules supplies the answers a readiness wait needs; without them the waits between
  // attempts would fail and no retry would follow.
  scenario(concat(json::array({flaky_command(2)}), ready_rules(kSerial)));
  auto out = shell(kSerial, "echo hi");
  ASSERT_TRUE(out) << out.error().outer();
  EXPECT_EQ(*out, "hi\n");

  // The expected order is the first attempt, then for each of the two failures one full readiness
  // sequence followed by a retry.
  std::vector<Argv> expected{{"-s", kSerial, "shell", "echo hi"}};
  for (int i = 0; i < 2; ++i) {
    for (auto& call : ready_calls(kSerial)) expected.push_back(call);
    expected.push_back({"-s", kSerial, "shell", "echo hi"});
  }
  EXPECT_EQ(adb_calls(), expected);

  auto warnings = logs_.at_level(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    const auto& w = warnings[i];
    EXPECT_EQ(w.message, "ADB transport failure; waiting for device and retrying");
    EXPECT_EQ(w.target, "brevanto_core::adb");
    EXPECT_EQ(w.field("serial"), kSerial);
    EXPECT_EQ(w.field("operation"), "adb shell");
    // attempt numbers the failed attempt, 1 then 2, against max_attempts 3.
    EXPECT_EQ(w.field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(w.field("max_attempts"), "3");
    // The WARN carries the runner's whole error text, trailing newline included.
    EXPECT_EQ(w.field("error"), "adb command failed (exit exit status: 1): error: device offline\n");
    EXPECT_EQ(w.span_names(), (std::vector<std::string>{"shell"}));
  }
  // Each readiness wait runs in its own span inside the shell span.
  auto waits = logs_.with_message("Running adb command");
  int in_wait = 0;
  for (const auto& e : waits) in_wait += e.span_names() == std::vector<std::string>{"shell", "wait_for_device_ready"};
  // The expected 8 is two readiness waits of four adb commands each, and every one of them is
  // logged inside the nested span.
  EXPECT_EQ(in_wait, 8);
}

// Three failures use up all three attempts. The last error comes back as the runner gave it, one
// text with no recovery wrapper, and only the two waits between attempts run.
TEST_F(Recovery, ThirdTransportFailureIsReturnedUnchanged) {
  scenario(concat(json::array({flaky_command(3, "error: closed\n")}), ready_rules(kSerial)));
  auto out = shell(kSerial, "echo hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().outer(), "adb command failed (exit exit status: 1): error: closed\n");
  EXPECT_EQ(out.error().texts().size(), 1u);
  // The expected 11 calls are three shell attempts plus two waits of four commands each.
  EXPECT_EQ(adb_calls().size(), 3u + 2u * 4u);
  EXPECT_EQ(logs_.at_level(log::Level::Warn).size(), 2u);
}

// A stderr with no transport phrase is not retried: the first error returns at once, with no wait
// and no WARN.
TEST_F(Recovery, OtherFailuresReturnAtOnce) {
  scenario(json::array({flaky_command(1, "Error: unknown command\n")}));
  auto out = shell(kSerial, "echo hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().outer(), "adb command failed (exit exit status: 1): Error: unknown command\n");
  EXPECT_EQ(adb_calls().size(), 1u);
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
}

// When the readiness wait itself fails, shell stops before a second attempt and folds the first
// error and the readiness error into one text.
TEST_F(Recovery, DeviceThatDoesNotRecoverEndsWithOneCombinedError) {
  VirtualTime time;  // the pause uses up the budget at once
  Timings t = fast_timings();
  // This 60s budget is the figure the expected error quotes as "after 60s".
  t.recovery_ready_timeout = 60s;
  t.ready_pause = 120s;  // one whole readiness cycle, never one cut short
  ScopedTimings shorter(t);
  // Only wait-for-device and get-state are answered. get-state reporting "offline" is what the
  // readiness error quotes.
  scenario(json::array({flaky_command(5),
                        {{"args", Argv{"-s", kSerial, "wait-for-device"}}},
                        {{"args", Argv{"-s", kSerial, "get-state"}}, {"stdout", "offline\n"}}}));
  auto out = shell(kSerial, "echo hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().outer(),
            "adb shell failed after retryable ADB transport error (adb command failed (exit exit status: 1): "
            "error: device offline\n); device did not recover: Android device emulator-5554 was not ready "
            "after 60s: adb get-state returned \"offline\"");
  // The combined error is still a single text, not a chain of two.
  EXPECT_EQ(out.error().texts().size(), 1u);
  // There is one WARN because the first failure is logged before the wait, and no second attempt
  // follows.
  EXPECT_EQ(logs_.at_level(log::Level::Warn).size(), 1u);
  EXPECT_EQ(adb_calls().front(), (Argv{"-s", kSerial, "shell", "echo hi"}));
  EXPECT_EQ(adb_calls().back(), (Argv{"-s", kSerial, "get-state"}));  // no second attempt
}

// install_apk goes through the same recovery under its own label, which shows in both the error
// prefix and the WARN's operation field.
TEST_F(Recovery, InstallRecoversUnderItsOwnLabel) {
  Timings t = fast_timings();
  // A zero budget ends the readiness wait before it runs any adb command. The install is then the
  // only call, and the error reads "after 0ns: device was not ready".
  t.recovery_ready_timeout = 0s;
  ScopedTimings shorter(t);
  // args_prefix matches any install argv that begins with these words, whatever follows.
  scenario(json::array({{{"args_prefix", Argv{"-s", kSerial, "install"}},
                         {"stderr", "adb: error: failed to get feature set: device offline\n"},
                         {"exit", 1}}}));
  auto out = install_apk(kSerial, "/tmp/app.apk");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().outer(),
            "install APK failed after retryable ADB transport error (adb command failed (exit exit status: 1): "
            "adb: error: failed to get feature set: device offline\n); device did not recover: Android device "
            "emulator-5554 was not ready after 0ns: device was not ready");
  // install_apk puts -r before the path.
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "install", "-r", "/tmp/app.apk"}}));
  EXPECT_EQ(logs_.at_level(log::Level::Warn).at(0).field("operation"), "install APK");
}

}  // namespace
}  // namespace brevanto::adb::test
