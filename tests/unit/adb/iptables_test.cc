// The BREVANTO_REDIRECT chain: applying the caller's commands with clean-up on
// the first failure, verification with retries, and the clean-up itself.
#include "adb/iptables.h"

#include <optional>
#include <tuple>

#include "adb_test_support.h"
#include "base/text.h"

namespace brevanto::adb::test {
namespace {

// Every call is made for this one serial; it appears in each expected argv through shell_argv and
// is checked as the "serial" field of the warnings.
constexpr const char* kSerial = "emulator-5554";

// The set-up in the order it must run: create the chain, add a redirect rule, then hook OUTPUT
// into it. The failure test walks every index of this list, so adding a command adds a case.
const std::vector<std::string> kSetup = {
    "iptables -t nat -N BREVANTO_REDIRECT",
    "iptables -t nat -A BREVANTO_REDIRECT -p tcp --dport 80 -j REDIRECT --to-ports 8080",
    "iptables -t nat -A OUTPUT -j BREVANTO_REDIRECT",
};
// The undo runs in the reverse order of the set-up. OUTPUT's jump goes first and the flush before
// the delete, because iptables refuses to delete a chain that is still referenced or still holds
// rules.
const std::vector<std::string> kCleanup = {
    "iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT",
    "iptables -t nat -F BREVANTO_REDIRECT",
    "iptables -t nat -X BREVANTO_REDIRECT",
};
// The pipe is sent as one shell argument, so grep runs on the device. An answer that lacks the
// chain name, or a non-zero exit, counts as "not yet visible".
const std::string kVerify = "iptables -t nat -L OUTPUT -n | grep BREVANTO_REDIRECT";
// The removal's check, and what it prints of the nat table with the chain
// and its jump, with the chain alone (its rules, or none), and without either.
const std::string kListNat = "iptables -t nat -S";
// The four policy lines that open every listing. On their own they describe a nat table with
// neither the chain nor any jump to it.
const std::string kPolicies = "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n";
// The capture's chain as `iptables -S` prints it: the -N line, then its three rules with the `-m
// tcp` match and `--to-ports 41000`, the same port as kDevicePort.
const std::string kChain =
    "-N BREVANTO_REDIRECT\n-A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN\n"
    "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 41000\n"
    "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 443 -j REDIRECT --to-ports 41000\n";
// The substr drops kChain's own -N line, because the -N is written ahead of OUTPUT's jump here.
// The listing reads policies, -N, jump, then the three chain rules, and chain_rules counts 3 of
// them.
const std::string kRulesWithJump = kPolicies + "-N BREVANTO_REDIRECT\n-A OUTPUT -j BREVANTO_REDIRECT\n" +
                                   kChain.substr(kChain.find('\n') + 1);
// What is left when the jump was deleted but the flush was not: the chain with its three rules and
// nothing jumping to it.
const std::string kRulesWithChainOnly = kPolicies + kChain;
// What is left when the flush worked but the -X did not: a declared chain with 0 rules.
const std::string kRulesWithEmptyChain = kPolicies + "-N BREVANTO_REDIRECT\n";
// Nothing of the redirect is left: only the policy lines.
const std::string kRulesWithoutJump = kPolicies;

// The command stays a single element, so the device shell, not adb, splits it. That keeps
// kVerify's pipe working and makes expected calls compare as whole strings.
Argv shell_argv(const std::string& command) { return {"-s", kSerial, "shell", command}; }
// The device port the capture's chain above redirects to, and the read
// before a removal that finds that chain with its jump.
constexpr uint16_t kDevicePort = 41000;
// "times" 1 makes this rule answer only the first listing, the read before removal. The listing
// after removal then falls through to the case's later rules or to the fallback answer.
const json kCapturesOwnFirst = {{"args", shell_argv(kListNat)}, {"times", 1}, {"stdout", kRulesWithJump}};

// No members of its own: every helper (scenario, adb_calls, logs_, env_) comes from AdbFixture.
class Iptables : public AdbFixture {};

// With no commands there is nothing to apply or undo: success, and not one adb call is made.
TEST_F(Iptables, EmptyListSucceedsWithoutAdb) {
  EXPECT_TRUE(apply_iptables_commands(kSerial, {}));
  EXPECT_TRUE(adb_calls().empty());
}

TEST_F(Iptables, AllCommandsSucceed) {
  // No rules, only a fallback answer, so every command gets "ignored" on stdout. Output that is
  // not an iptables complaint does not fail a command, so all three run in order and nothing is
  // warned.
  scenario(json::array(), json{{"stdout", "ignored\n"}});
  EXPECT_TRUE(apply_iptables_commands(kSerial, kSetup));
  std::vector<Argv> expected;
  for (const auto& c : kSetup) expected.push_back(shell_argv(c));
  EXPECT_EQ(adb_calls(), expected);
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
}

TEST_F(Iptables, FailureAtTheNthCommandStopsAndCleansUp) {
  // One pass per failing position, 0 to 2. For failing=1 the expected calls are the -N, the
  // chain's rule, then -D, -F and -X: five calls.
  for (size_t failing = 0; failing < kSetup.size(); ++failing) {
    SCOPED_TRACE(failing);
    // Recorded calls persist across scenario() calls, so they are dropped here; each pass's
    // expected list then starts empty.
    env_.forget_calls();
    // Clean-up commands fail too, as on a device where the chain is half built.
    scenario(json::array({{{"args", shell_argv(kSetup[failing])},
                           {"stderr", "iptables: No chain/target/match by that name.\n"},
                           {"exit", 1}},
                          {{"args_regex", "iptables -t nat -[DFX] "}, {"stderr", "iptables: Bad rule.\n"}, {"exit", 1}},
                          {{"args_regex", "^-s emulator-5554 shell iptables -t nat -[NA] "}, {"exit", 0}}}));
    logs_.clear();

    // The first rule must win over the -[NA] regex that also matches the failing command, or the
    // command would succeed. The clean-up's failures do not stop it: all three undo steps are
    // expected even though each one exits 1.
    EXPECT_FALSE(apply_iptables_commands(kSerial, kSetup));
    std::vector<Argv> expected;
    for (size_t i = 0; i <= failing; ++i) expected.push_back(shell_argv(kSetup[i]));
    for (const auto& c : kCleanup) expected.push_back(shell_argv(c));
    EXPECT_EQ(adb_calls(), expected);

    auto warnings = logs_.at_level(log::Level::Warn);
    // Only the set-up failure is warned. The clean-up steps that fail after it add no warning of
    // their own.
    ASSERT_EQ(warnings.size(), 1u);
    // The error text embeds adb's stderr, and its trailing newline shows in the message as a
    // backslash followed by n.
    EXPECT_EQ(warnings[0].message,
              "iptables command failed: adb command failed (exit exit status: 1): iptables: No chain/target/match by "
              "that name.\\n");
    EXPECT_EQ(warnings[0].field("serial"), kSerial);
    EXPECT_EQ(warnings[0].field("cmd"), kSetup[failing]);
  }
}

TEST_F(Iptables, TransportFailureInsideApplyIsRecoveredFirst) {
  // The first set-up command fails once with "device offline". The device-ready sequence then
  // runs, and that command is retried, so kSetup[0] appears twice among the expected calls.
  scenario(concat(json::array({{{"args", shell_argv(kSetup[0])},
                                {"fail_times", 1},
                                {"fail", {{"stderr", "error: device offline\n"}, {"exit", 1}}}}}),
                  concat(ready_rules(kSerial), json::array({{{"args", shell_argv(kSetup[1])}, {"exit", 0}},
                                                            {{"args", shell_argv(kSetup[2])}, {"exit", 0}}}))));
  EXPECT_TRUE(apply_iptables_commands(kSerial, kSetup));
  // Expected order: the failed attempt, the recovery calls from ready_calls, then all three set-up
  // commands from the start of kSetup[0].
  std::vector<Argv> expected{shell_argv(kSetup[0])};
  for (const auto& call : ready_calls(kSerial)) expected.push_back(call);
  for (const auto& c : kSetup) expected.push_back(shell_argv(c));
  EXPECT_EQ(adb_calls(), expected);
}

TEST_F(Iptables, VerifyAtFirstAttempt) {
  // Any output naming the chain counts as verified at the first try; exactly one call, one
  // "verified" line with attempt 1, and no retry line.
  scenario(json::array({{{"args", shell_argv(kVerify)}, {"stdout", "BREVANTO_REDIRECT  all  --  0.0.0.0/0  0.0.0.0/0\n"}}}));
  EXPECT_TRUE(verify_iptables_chain(kSerial));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{shell_argv(kVerify)}));
  auto verified = logs_.with_message("iptables chain verified in OUTPUT");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].field("attempt"), "1");
  EXPECT_EQ(verified[0].field("serial"), kSerial);
  EXPECT_TRUE(logs_.with_message("iptables chain not yet visible, retrying").empty());
}

TEST_F(Iptables, VerifyAtSecondAttempt) {
  // "fail_times" 1 makes the first verify exit 1 and the second print the chain. That takes two
  // calls, and the verified line reports attempt 2.
  scenario(json::array({{{"args", shell_argv(kVerify)},
                         {"stdout", "BREVANTO_REDIRECT  all\n"},
                         {"fail_times", 1},
                         {"fail", {{"exit", 1}}}}}));
  EXPECT_TRUE(verify_iptables_chain(kSerial));
  EXPECT_EQ(adb_calls().size(), 2u);
  EXPECT_EQ(logs_.with_message("iptables chain verified in OUTPUT").at(0).field("attempt"), "2");
}

TEST_F(Iptables, VerifyGivesUpAfterThreeAttempts) {
  // A 150ms pause between attempts makes the wait measurable: three attempts have two pauses
  // between them, so at least 300ms must pass.
  Timings t = fast_timings();
  t.iptables_verify_interval = 150ms;
  ScopedTimings paced(t);
  // Both a failed grep and output naming another chain must be treated alike: three attempts and
  // then false.
  for (json answer : {json{{"exit", 1}}, json{{"stdout", "OTHER_CHAIN  all\n"}}}) {
    SCOPED_TRACE(answer.dump());
    scenario(json::array(), answer);
    logs_.clear();
    // Calls are not forgotten between the two answers, so only the difference is counted.
    auto calls_before = adb_calls().size();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(verify_iptables_chain(kSerial));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // two pauses
    EXPECT_EQ(adb_calls().size() - calls_before, 3u);
    // A retry line is logged after attempts 1 and 2 only. No pause or retry line follows the last
    // attempt.
    auto retries = logs_.with_message("iptables chain not yet visible, retrying");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].field("attempt"), "1");
    EXPECT_EQ(retries[1].field("attempt"), "2");
    EXPECT_TRUE(logs_.with_message("iptables chain verified in OUTPUT").empty());
  }
}

TEST_F(Iptables, CleanupRunsAllThreeWhateverFailsThenLooksForTheJump) {
  // A 500ms deadline per command, short enough that the two held commands time out quickly. The
  // same value must show up in each run's span.
  Timings t = fast_timings();
  t.iptables_cleanup_timeout = 500ms;
  ScopedTimings shorter(t);
  // The flush and the listing never answer: each runs out of its own deadline.
  scenario(json::array({kCapturesOwnFirst,
                        {{"args", shell_argv(kCleanup[0])}, {"stderr", "iptables: Bad rule.\n"}, {"exit", 1}},
                        {{"args", shell_argv(kCleanup[1])}, {"hold_until_released", "flush"}},
                        {{"args", shell_argv(kListNat)}, {"hold_until_released", "listing"}}}),
           json{{"exit", 1}, {"stderr", "iptables: No chain/target/match by that name.\n"}});
  // A check that did not run leaves the redirect possibly in place.
  auto removed = cleanup_iptables_redirect(kSerial, kDevicePort);
  // Either a failed check or a jump still listed gives an error. Here the listing timed out, so
  // the error must name it with its 500ms deadline.
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().outer().find("could not be checked (`iptables -t nat -S` failed: adb command timed "
                                         "out after 500ms)"),
            std::string::npos)
      << removed.error().outer();
  // Whether each command failed or ran out of its deadline, the next one ran.
  std::vector<std::string> expected{debug_list({"shell", kListNat})};
  for (const auto& c : kCleanup) expected.push_back(debug_list({"shell", c}));
  expected.push_back(debug_list({"shell", kListNat}));
  EXPECT_EQ(started_args(), expected);
  EXPECT_TRUE(no_child_left());
  // The -D failure and the flush's timeout add no warnings. The single warning is about the check
  // that could not run.
  EXPECT_EQ(logs_.messages(log::Level::Warn),
            std::vector<std::string>{"Could not check that the iptables redirect to the capture proxy was removed"});
  // Each step has its own deadline and none goes through recovery.
  auto runs = logs_.with_message("Running adb command");
  ASSERT_EQ(runs.size(), 5u);
  // The last field of each run's first span must be the clean-up's own 500ms deadline.
  for (const auto& r : runs) EXPECT_EQ(r.spans.at(0).fields.back().value, "500ms");
}

// A failed removal matters only when the jump is still there, or may be: the
// device then sends its web traffic to a proxy that is gone. A device without
// the chain (rebooted, say) is no failure; one whose rules cannot be listed
// (gone offline) may still have the jump, and is reported so, naming why.
TEST_F(Iptables, CleanupReportsAJumpLeftOrNotCheckedWithTheFailedCommand) {
  // The three undo steps joined by "; " in one quoted shell command. Every error below ends with
  // it so it can be run by hand.
  const std::string by_hand =
      "adb -s emulator-5554 shell 'iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT; iptables -t nat -F "
      "BREVANTO_REDIRECT; iptables -t nat -X BREVANTO_REDIRECT'";
  const json listed = {{"args", shell_argv(kListNat)}, {"stdout", kRulesWithJump}};
  const json not_listed = {{"args", shell_argv(kListNat)}, {"stdout", kRulesWithoutJump}};
  // The fallback answers build each case's failing steps; *_error is how such a failure reads
  // inside messages, with stderr's newline kept.
  const json busy = {{"exit", 4}, {"stderr", "iptables: Resource temporarily unavailable.\n"}};
  const json no_chain = {{"exit", 1}, {"stderr", "iptables: No chain/target/match by that name.\n"}};
  const json offline = {{"exit", 1}, {"stderr", "error: device offline\n"}};
  const std::string busy_error = "adb command failed (exit exit status: 4): iptables: Resource temporarily unavailable.\n";
  const std::string offline_error = "adb command failed (exit exit status: 1): error: device offline\n";
  // Printed on stdout with exit 0, so it only counts as a complaint because of its text.
  const std::string xtables_lock =
      "Another app is currently holding the xtables lock. Perhaps you want to use the -w option?\n";
  // The answer that tells cleanup adbd can never be root, so a refused listing is no failure.
  const json no_root_ever = {{"args", Argv{"-s", kSerial, "root"}},
                             {"stdout", "adbd cannot run as root in production builds\n"}};
  const std::string must_be_root =
      "iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you must be root)\n"
      "Perhaps iptables or your kernel needs to be upgraded.\n";
  // One removal case. Its rules come after kCapturesOwnFirst and before the fallback. Empty error
  // means success and no warning. Otherwise warning, cmd and cause are the one warning's message
  // and its "cmd" and "error" fields.
  struct Case {
    std::string name;
    json rules;
    json fallback;
    // The outer error text. It names the first failing step or the check, then ends with the
    // by-hand command.
    std::string error;  // empty: the redirect is gone
    // cmd is the first removal step that failed or complained, the listing, or "adb root". When
    // both the flush and the delete complained, the flush is named.
    std::string warning, cmd, cause;
  } cases[] = {
      {"removal failed, jump left", json::array({listed}), busy,
       "The device emulator-5554 still redirects its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: `iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT` failed: " + busy_error +
           ". Remove the redirect by hand: " + by_hand,
       "The iptables redirect to the capture proxy could not be removed", kCleanup[0], busy_error},
      {"removed, yet the jump is listed", json::array({listed}), json{{"exit", 0}},
       "The device emulator-5554 still redirects its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: every removal step reported success. Remove the redirect by hand: " + by_hand,
       "The iptables redirect to the capture proxy could not be removed", kCleanup[0], "the jump is still in OUTPUT"},
      {"no chain: the device rebooted", json::array({not_listed}), no_chain, "", "", "", ""},
      // Android 6 passes no exit status back: each step's complaint comes
      // with exit 0. The jump went, but the chain stays, rules and all.
      {"the flush printed a complaint and the delete too: the chain stays with its rules",
       json::array({{{"args", shell_argv(kCleanup[1])}, {"stdout", xtables_lock}},
                    {{"args", shell_argv(kCleanup[2])}, {"stdout", "iptables: Directory not empty.\n"}},
                    {{"args", shell_argv(kListNat)}, {"stdout", kRulesWithChainOnly}}}),
       json{{"exit", 0}},
       "The device emulator-5554 still has the iptables chain BREVANTO_REDIRECT (3 rules in it; OUTPUT no longer "
       "jumps to it, so no traffic goes through it): `iptables -t nat -F BREVANTO_REDIRECT` failed: it exited 0 but "
       "printed: " + std::string(trim(xtables_lock)) + ". Remove it by hand: " + by_hand,
       "The iptables chain BREVANTO_REDIRECT could not be removed", kCleanup[1],
       "it exited 0 but printed: " + std::string(trim(xtables_lock))},
      {"the delete printed a complaint: the empty chain stays",
       json::array({{{"args", shell_argv(kCleanup[2])}, {"stdout", "iptables: Too many links.\n"}},
                    {{"args", shell_argv(kListNat)}, {"stdout", kRulesWithEmptyChain}}}),
       json{{"exit", 0}},
       "The device emulator-5554 still has the iptables chain BREVANTO_REDIRECT (0 rules in it; OUTPUT no longer "
       "jumps to it, so no traffic goes through it): `iptables -t nat -X BREVANTO_REDIRECT` failed: it exited 0 but "
       "printed: iptables: Too many links.. Remove it by hand: " + by_hand,
       "The iptables chain BREVANTO_REDIRECT could not be removed", kCleanup[2],
       "it exited 0 but printed: iptables: Too many links."},
      {"every step reported success, yet the chain is listed",
       json::array({{{"args", shell_argv(kListNat)}, {"stdout", kRulesWithChainOnly}}}), json{{"exit", 0}},
       "The device emulator-5554 still has the iptables chain BREVANTO_REDIRECT (3 rules in it; OUTPUT no longer "
       "jumps to it, so no traffic goes through it): every removal step reported success. Remove it by hand: " +
           by_hand,
       "The iptables chain BREVANTO_REDIRECT could not be removed", kCleanup[2],
       "the nat table still has the chain BREVANTO_REDIRECT"},
      // What a removal step prints only matters while something is left.
      {"removed, with complaints of what was not there", json::array({not_listed}),
       json{{"exit", 0}, {"stdout", "iptables: No chain/target/match by that name.\n"}}, "", "", "", ""},
      {"removed", json::array({not_listed}), json{{"exit", 0}}, "", "", "", ""},
      {"the device went offline: nothing could be checked", json::array(), offline,
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: whether the chain BREVANTO_REDIRECT or OUTPUT's jump to it is gone could not be checked (`iptables -t nat -S` "
       "failed: " + offline_error + "), and `iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT` failed: " + offline_error +
           ". Remove the redirect by hand: " + by_hand,
       "Could not check that the iptables redirect to the capture proxy was removed", kListNat, offline_error},
      // iptables cannot work on the nat table here at all, whatever exit
      // status adb passes back: no jump can be there.
      // A shell without root is refused too: only where adbd can never be
      // root could no command of the daemon's have made the jump.
      {"the listing is refused: a shell without root, exit 0 (Android 6), adbd never root",
       json::array({no_root_ever,
                    {{"args", shell_argv(kListNat)},
                     {"stdout", "iptables v1.4.20: can't initialize iptables table `nat': Permission denied (you must "
                                "be root)\nPerhaps iptables or your kernel needs to be upgraded.\n"}}}),
       json{{"exit", 0}}, "", "", "", ""},
      // The shell cannot run the binary at all, as root too: no jump can be
      // there, and `adb root` (which the fallback would refuse) is not asked.
      {"the listing is refused: the shell cannot run iptables", json::array(),
       json{{"exit", 126}, {"stderr", "/system/bin/sh: iptables: can't execute: Permission denied\n"}}, "", "", "", ""},
      {"the listing is refused: a shell that lost root, regained", 
       json::array({{{"args", shell_argv(kListNat)}, {"times", 1}, {"exit", 3}, {"stderr", must_be_root}},
                    {{"args", Argv{"-s", kSerial, "root"}}, {"stdout", "restarting adbd as root\n"}}, not_listed}),
       json{{"exit", 0}}, "", "", "", ""},
      {"the listing is refused: a shell that lost root, not regained",
       json::array({{{"args", Argv{"-s", kSerial, "root"}}, {"exit", 1}, {"stderr", "error: closed\n"}}}),
       json{{"exit", 3}, {"stderr", must_be_root}},
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: the nat table's rules can be read only as root (`iptables -t nat -S` answered \"adb command failed "
       "(exit exit status: 3): iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you must be root)\"), and root could not "
       "be regained (`adb root`: adb command failed (exit exit status: 1): error: closed). Remove the redirect by "
       "hand: adb -s emulator-5554 root; " + by_hand,
       "Could not check that the iptables redirect to the capture proxy was removed", "adb root",
       "adb command failed (exit exit status: 1): error: closed"},
      {"the listing is refused: no nat table", json::array(),
       json{{"exit", 3}, {"stderr", "iptables v1.8.7 (legacy): can't initialize iptables table `nat': Table does not "
                                    "exist (do you need to insmod?)\n"}},
       "", "", "", ""},
      {"removed, but the check could not run", json::array({{{"args", shell_argv(kListNat)}, {"exit", 4},
                                                             {"stderr", "iptables: Resource temporarily unavailable.\n"}}}),
       json{{"exit", 0}},
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: whether the chain BREVANTO_REDIRECT or OUTPUT's jump to it is gone could not be checked (`iptables -t nat -S` "
       "failed: " + busy_error + "), and every removal step reported success. Remove the redirect by hand: " + by_hand,
       "Could not check that the iptables redirect to the capture proxy was removed", kListNat, busy_error},
  };
  // Each case starts from the read that finds the capture's own chain with its jump, so the
  // removal always runs; the case's rules then decide the undo steps and the check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read before the removal finds the capture's own chain.
    scenario(concat(json::array({kCapturesOwnFirst}), c.rules), c.fallback);
    logs_.clear();
    auto removed = cleanup_iptables_redirect(kSerial, kDevicePort);
    // An empty string stands for success so one comparison covers both outcomes; outer() is the
    // message a user would see.
    EXPECT_EQ(removed ? "" : removed.error().outer(), c.error);
    auto warnings = logs_.at_level(log::Level::Warn);
    // Exactly one warning when there is an error and none otherwise. A device without the chain,
    // or one where iptables cannot run, ends silently.
    ASSERT_EQ(warnings.size(), c.error.empty() ? 0u : 1u);
    if (c.error.empty()) continue;
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].field("serial"), kSerial);
    // The chain-only cases name the step whose complaint left something behind, or kCleanup[2]
    // when every step reported success.
    EXPECT_EQ(warnings[0].field("cmd"), c.cmd);
    EXPECT_EQ(warnings[0].field("error"), c.cause);
  }
}

// Before anything is removed the chain is read as the device shows it: only
// a chain of the capture's own rules, to its device port, is the capture's
// to remove. Another's stays with its jump, and the undo is done with a
// line saying so; a journal line that does not say the port leaves the
// chain with the way to remove it by hand; a reading that cannot be had
// removes nothing.
TEST_F(Iptables, TheUndoReadsTheChainFirstAndRemovesOnlyTheCapturesOwn) {
  Timings t = fast_timings();
  // Shortened so the cases that restart adbd as root and wait for the device finish quickly.
  t.root_settle = 10ms;
  ScopedTimings quick(t);
  const std::string by_hand =
      "adb -s emulator-5554 shell 'iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT; iptables -t nat -F "
      "BREVANTO_REDIRECT; iptables -t nat -X BREVANTO_REDIRECT'";
  // Builds an answer to `iptables -t nat -S`; update() merges "times", "exit" or "stderr" into it,
  // overriding keys already set.
  auto listing = [](const std::string& rules, json more = json::object()) {
    json rule = {{"args", shell_argv(kListNat)}, {"stdout", rules}};
    rule.update(more);
    return rule;
  };
  // The listing after a full removal, and also a device that never had the chain.
  const json gone = listing(kRulesWithoutJump);
  const std::string must_be_root =
      "iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you must be root)\n";
  // Answers once only, so after `adb root` the next listing rule in the case answers.
  const json refused_once = {{"args", shell_argv(kListNat)}, {"times", 1}, {"exit", 3}, {"stderr", must_be_root}};
  const json rooted = {{"args", Argv{"-s", kSerial, "root"}}, {"stdout", "restarting adbd as root\n"}};
  // The capture's layout, but redirected to 9999. The first redirect, for port 80, is the line
  // reported as not the capture's.
  const std::string other_port = kPolicies + "-N BREVANTO_REDIRECT\n-A OUTPUT -j BREVANTO_REDIRECT\n" +
                                 "-A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN\n"
                                 "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 9999\n"
                                 "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 443 -j REDIRECT --to-ports 9999\n";
  // The capture's chain plus a fourth rule for port 8080, so the report counts 4 rules and quotes
  // the added line.
  const std::string extra_rule = kRulesWithJump + "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 8080 -j REDIRECT "
                                                  "--to-ports 41000\n";
  // What runs for the capture's own chain: read, the three undo steps, read again.
  const std::vector<std::string> removed = {kListNat, kCleanup[0], kCleanup[1], kCleanup[2], kListNat};
  struct Case {
    std::string name;
    json rules;
    // The cases named for a journal line without the port pass 0 here.
    uint16_t device_port;
    // Shell calls are recorded as their command, and other adb calls by their subcommand ("root",
    // "wait-for-device").
    std::vector<std::string> commands;  // what ran on the device, in order
    std::string error;                  // empty: done
    // A chain left as another's is said at Info and is no error. A journal line without the port
    // is a warning without an error. Offline or unreadable listings are both an error and a
    // warning.
    std::string info, warning;          // the line said at each level, if any
    // Any call no rule matches succeeds silently unless the case overrides this.
    json fallback = json{{"exit", 0}};
  } cases[] = {
      {"no chain: nothing to remove", json::array({gone}), kDevicePort, {kListNat}, "", "", ""},
      {"the capture's own with its jump: removed", json::array({kCapturesOwnFirst, gone}), kDevicePort, removed, "",
       "", ""},
      {"a set-up cut short, the chain with its RETURN alone: removed",
       json::array({listing(kPolicies + "-N BREVANTO_REDIRECT\n-A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN\n",
                            {{"times", 1}}),
                    gone}),
       kDevicePort, removed, "", "", ""},
      {"another device port: left", json::array({listing(other_port)}), kDevicePort, {kListNat}, "",
       "The device's iptables chain BREVANTO_REDIRECT is not the capture's own: the nat table has \"-A "
       "BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 9999\", where the capture's chain holds "
       "only a RETURN of loopback traffic and ports 80 and 443 redirected to device port 41000 (the chain has 3 "
       "rules; OUTPUT jumps to it): it is left as it is",
       ""},
      {"a rule more: left", json::array({listing(extra_rule)}), kDevicePort, {kListNat}, "",
       "The device's iptables chain BREVANTO_REDIRECT is not the capture's own: the nat table has \"-A "
       "BREVANTO_REDIRECT -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports 41000\", where the capture's chain holds "
       "only a RETURN of loopback traffic and ports 80 and 443 redirected to device port 41000 (the chain has 4 "
       "rules; OUTPUT jumps to it): it is left as it is",
       ""},
      {"another's chain without a jump: left", json::array({listing(kPolicies + "-N BREVANTO_REDIRECT\n-A "
                                                                     "BREVANTO_REDIRECT -j ACCEPT\n")}),
       kDevicePort, {kListNat}, "",
       "The device's iptables chain BREVANTO_REDIRECT is not the capture's own: the nat table has \"-A "
       "BREVANTO_REDIRECT -j ACCEPT\", where the capture's chain holds only a RETURN of loopback traffic and ports 80 "
       "and 443 redirected to device port 41000 (the chain has 1 rules; nothing jumps to it): it is left as it is",
       ""},
      {"a journal line without the port: left", json::array({listing(kRulesWithJump)}), 0, {kListNat}, "", "",
       "The device emulator-5554 may still have the iptables redirect (BREVANTO_REDIRECT): the journal's line for it, "
       "written by an earlier version, does not say which device port the capture redirected to, and the device has "
       "the chain (3 rules in it; OUTPUT jumps to it), so it is left as it is. If it is the capture's, remove it by "
       "hand: " + by_hand},
      {"a journal line without the port, no chain", json::array({gone}), 0, {kListNat}, "", "", ""},
      {"the device went offline: nothing removed", json::array(), kDevicePort, {kListNat},
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: whether the chain BREVANTO_REDIRECT holds only the capture's own rules could not be checked "
       "(`iptables -t nat -S` failed: adb command failed (exit exit status: 1): error: device offline\n), so nothing "
       "was removed. Remove the redirect by hand: " + by_hand,
       "", "Could not read the iptables chain to the capture proxy before removing it",
       json{{"exit", 1}, {"stderr", "error: device offline\n"}}},
      {"the xtables lock's complaint with exit 0: nothing removed",
       json::array({listing("Another app is currently holding the xtables lock. Perhaps you want to use the -w "
                            "option?\n")}),
       kDevicePort, {kListNat},
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: whether the chain BREVANTO_REDIRECT holds only the capture's own rules could not be checked (it "
       "answered \"Another app is currently holding the xtables lock. Perhaps you want to use the -w option?\", not "
       "the nat table's rules), so nothing was removed. Remove the redirect by hand: " + by_hand,
       "", "Could not read the iptables chain to the capture proxy before removing it"},
      {"a shell that lost root, regained: read again as root, then removed",
       json::array({refused_once, rooted, kCapturesOwnFirst, gone}), kDevicePort,
       {kListNat, "root", "wait-for-device", kListNat, kCleanup[0], kCleanup[1], kCleanup[2], kListNat}, "", "", ""},
      // The removal that ran without root proves nothing either: it runs
      // again as root before the check.
      {"the check after the removal refused, root regained: removed again as root, then read",
       json::array({kCapturesOwnFirst, refused_once, rooted, gone}), kDevicePort,
       {kListNat, kCleanup[0], kCleanup[1], kCleanup[2], kListNat, "root", "wait-for-device", kCleanup[0], kCleanup[1],
        kCleanup[2], kListNat},
       "", "", ""},
      {"a shell that lost root, regained, another's chain: left",
       json::array({refused_once, rooted, listing(other_port)}), kDevicePort,
       {kListNat, "root", "wait-for-device", kListNat}, "",
       "The device's iptables chain BREVANTO_REDIRECT is not the capture's own: the nat table has \"-A "
       "BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 9999\", where the capture's chain holds "
       "only a RETURN of loopback traffic and ports 80 and 443 redirected to device port 41000 (the chain has 3 "
       "rules; OUTPUT jumps to it): it is left as it is",
       ""},
      {"still refused once root is regained: nothing proved, nothing removed",
       json::array({rooted, listing("", {{"exit", 3}, {"stderr", must_be_root}})}), kDevicePort,
       {kListNat, "root", "wait-for-device", kListNat},
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: whether the chain BREVANTO_REDIRECT holds only the capture's own rules could not be checked "
       "(`iptables -t nat -S` failed: adb command failed (exit exit status: 3): " + must_be_root + "), so nothing was "
       "removed. Remove the redirect by hand: " + by_hand,
       "", "Could not read the iptables chain to the capture proxy before removing it"},
      {"a shell that lost root, not regained: nothing removed",
       json::array({{{"args", Argv{"-s", kSerial, "root"}}, {"exit", 1}, {"stderr", "error: closed\n"}},
                    listing("", {{"exit", 3}, {"stderr", must_be_root}})}),
       kDevicePort, {kListNat, "root"},
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: the nat table's rules can be read only as root (`iptables -t nat -S` answered \"adb command failed "
       "(exit exit status: 3): iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you "
       "must be root)\"), and root could not be regained (`adb root`: adb command failed (exit exit status: 1): "
       "error: closed). Remove the redirect by hand: adb -s emulator-5554 root; " + by_hand,
       "", "Could not read the iptables chain to the capture proxy before removing it"},
      {"adbd never root: the daemon never made a chain",
       json::array({{{"args", Argv{"-s", kSerial, "root"}}, {"stdout", "adbd cannot run as root in production builds\n"}},
                    listing("", {{"exit", 3}, {"stderr", must_be_root}})}),
       kDevicePort, {kListNat, "root"}, "", "", ""},
      {"no nat table", json::array({listing("", {{"exit", 3}, {"stderr", "iptables v1.8.7 (legacy): can't initialize "
                                                                         "iptables table `nat': Table does not exist "
                                                                         "(do you need to insmod?)\n"}})}),
       kDevicePort, {kListNat}, "", "", ""},
  };
  // Here the case's rules stand alone, so the "no chain" case runs only the first read and nothing
  // else.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.rules, c.fallback);
    logs_.clear();
    auto undone = cleanup_iptables_redirect(kSerial, c.device_port);
    EXPECT_EQ(undone ? "" : undone.error().outer(), c.error);
    std::vector<std::string> commands;
    // Argv is "-s", serial, then either "shell" and the command, or the adb subcommand at index 2.
    for (const auto& call : adb_calls()) commands.push_back(call.at(2) == "shell" ? call.at(3) : call.at(2));
    EXPECT_EQ(commands, c.commands);
    // Collects a level's lines except the per-run debug line. Every remaining line must carry the
    // serial, which is checked as it is collected.
    auto said = [&](log::Level level) {
      std::vector<std::string> lines;
      for (const auto& event : logs_.at_level(level)) {
        if (event.message == "Running adb command") continue;
        EXPECT_EQ(event.field("serial"), kSerial) << event.message;
        lines.push_back(event.message);
      }
      return lines;
    };
    // At most one line at each level, so an Info or Warn line a case does not expect fails it.
    EXPECT_EQ(said(log::Level::Info), c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
    EXPECT_EQ(said(log::Level::Warn),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // Cleared at the end so the next case's commands are compared alone; scenario() does not clear
    // them.
    env_.forget_calls();
  }
}

// What iptables, or the shell about it, answers when it refuses: a complaint
// whatever the exit status; only some say iptables cannot work here at all.
// adb's own errors are neither.
TEST(IptablesRefusals, TheToolsOwnComplaintsAreTold) {
  // Text, then whether it is an iptables refusal, then whether iptables cannot run here at all. A
  // refusal that is not "cannot run" (busy, chain exists, unknown option) means iptables itself
  // ran.
  const std::tuple<std::string, bool, bool> cases[] = {
      {"iptables v1.4.20: can't initialize iptables table `nat': Permission denied (you must be root)\nPerhaps "
       "iptables or your kernel needs to be upgraded.\n",
       true, true},
      {"adb command failed (exit exit status: 126): /system/bin/sh: iptables: can't execute: Permission denied\n", true,
       true},
      {"iptables v1.8.7 (legacy): can't initialize iptables table `nat': Table does not exist (do you need to "
       "insmod?)\n",
       true, true},
      {"/system/bin/sh: iptables: can't execute: Exec format error\n", true, true},
      {"/system/bin/sh: iptables: not found\n", true, true},
      {"/system/bin/sh: iptables: inaccessible or not found\n", true, true},
      {"iptables: Resource temporarily unavailable.\n", true, false},
      {"iptables: Chain already exists.\n", true, false},
      {"iptables v1.8.7 (legacy): unknown option \"--bogus\"\n", true, false},
      {"error: device offline\n", false, false},
      {"adb: error: closed\n", false, false},
      {"error: device 'emulator-5554' not found\n", false, false},
      {"adb command timed out after 5s", false, false},
      {"ip6tables: Permission denied (you must be root)\n", false, false},
      {"myiptables: not found\n", false, false},
      {"iptables", false, false},
      {"", false, false},
  };
  // The adb-prefixed exit-126 line still counts. adb's own errors, the timeout, ip6tables and
  // myiptables do not, and neither do the bare word or empty text.
  for (const auto& [text, refusal, cannot_run] : cases) {
    EXPECT_EQ(is_iptables_refusal(text), refusal) << text;
    EXPECT_EQ(iptables_cannot_run(text), cannot_run) << text;
    // Needs root only for a refusal mentioning "you must be root", which rules out the ip6tables
    // line even though it has that phrase.
    const bool for_want_of_root = text.find("you must be root") != std::string::npos && refusal;
    EXPECT_EQ(iptables_needs_root(text), for_want_of_root) << text;
  }
}

// A set-up command prints nothing when it works: a complaint printed with
// exit 0 fails it, and stops the commands after it.
TEST_F(Iptables, AComplaintPrintedWithExitZeroFailsTheCommand) {
  // The first set-up command prints a refusal on stdout with exit 0; every other command falls to
  // an exit 0 with no output.
  scenario(json::array({{{"args", shell_argv(kSetup[0])},
                         {"stdout", "iptables v1.4.20: can't initialize iptables table `nat': Permission denied (you "
                                    "must be root)\n"}}}),
           json{{"exit", 0}});
  auto first = run_iptables_command(kSerial, kSetup[0]);
  ASSERT_FALSE(first);
  // The error quotes the printed text with its trailing newline trimmed.
  EXPECT_EQ(first.error().outer(), "it exited 0 but printed: iptables v1.4.20: can't initialize iptables table `nat': "
                                   "Permission denied (you must be root)");
  // The fallback's silent exit 0 passes, so only printed complaints fail a zero exit.
  EXPECT_TRUE(run_iptables_command(kSerial, kSetup[1]));
  env_.forget_calls();
  // apply stops at the first command and runs the full undo, giving four calls in all.
  EXPECT_FALSE(apply_iptables_commands(kSerial, kSetup));
  std::vector<Argv> expected = {shell_argv(kSetup[0])};
  for (const auto& c : kCleanup) expected.push_back(shell_argv(c));
  EXPECT_EQ(adb_calls(), expected);
}

// `iptables -S` output as devices print it; only a rule that jumps to the
// chain itself counts.
TEST(IptablesRules, AJumpToTheChainIsFoundInTheListing) {
  // The first case with text has only a policy line and no jump. Carriage returns and a last line
  // without a newline are accepted, and the long form --jump counts. A longer chain name, the
  // chain's own rules, the name inside a comment, and a -j whose target is on the next line do
  // not.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"-P OUTPUT ACCEPT\n", false},
      {"-P OUTPUT ACCEPT\n-A OUTPUT -j BREVANTO_REDIRECT\n", true},
      {"-P OUTPUT ACCEPT\r\n-A OUTPUT -j BREVANTO_REDIRECT\r\n", true},
      {"-P OUTPUT ACCEPT\n-A OUTPUT -j oem_out\n-A OUTPUT -j BREVANTO_REDIRECT", true},
      {"-A OUTPUT --jump BREVANTO_REDIRECT\n", true},
      {"-A OUTPUT -j BREVANTO_REDIRECT_OLD\n", false},
      {"-N BREVANTO_REDIRECT\n-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 41000\n", false},
      {"-A OUTPUT -m comment --comment BREVANTO_REDIRECT -j ACCEPT\n", false},
      {"-A OUTPUT -j\nBREVANTO_REDIRECT\n", false},
  };
  for (const auto& [rules, jumps] : cases) EXPECT_EQ(rules_jump_to_chain(rules), jumps) << rules;
}

// The removal is seen done only once the nat table holds neither the jump
// nor the chain, nor any rule of it.
TEST(IptablesRules, TheChainIsFoundInTheListingWithOrWithoutItsJump) {
  // rules_hold_chain and chain_rules checked on one listing. The count is the chain's -A rules. An
  // -A line alone, or any rule jumping to the chain (from OUTPUT or oem_out), shows it is held,
  // with 0 rules for a jump only.
  const std::tuple<std::string, bool, size_t> cases[] = {
      {"", false, 0},
      {kPolicies, false, 0},
      {kRulesWithJump, true, 3},
      {kRulesWithChainOnly, true, 3},
      {kRulesWithEmptyChain, true, 0},
      {kPolicies + "-A BREVANTO_REDIRECT -p tcp -j REDIRECT --to-ports 41000\r\n", true, 1},
      {kPolicies + "-A OUTPUT -j BREVANTO_REDIRECT\n", true, 0},
      {kPolicies + "-N BREVANTO_REDIRECT_OLD\n-A BREVANTO_REDIRECT_OLD -j RETURN\n", false, 0},
      {kPolicies + "-A OUTPUT -m comment --comment BREVANTO_REDIRECT -j ACCEPT\n", false, 0},
      {kPolicies + "-N oem_out\n-A oem_out -j BREVANTO_REDIRECT\n", true, 0},
  };
  for (const auto& [rules, held, count] : cases) {
    EXPECT_EQ(rules_hold_chain(rules), held) << rules;
    EXPECT_EQ(chain_rules(rules), count) << rules;
  }
}


// The chain as iptables prints it (iptables-legacy and iptables-nft alike
// add the `-m tcp` match and write `--to-ports`), judged against the
// capture's own rules to device port 41000: the first line that is not one
// of them, in the set-up's order, or a jump to the chain but OUTPUT's own.
TEST(IptablesRules, OnlyTheCapturesOwnRulesInTheirOrderMakeItsChain) {
  // Rule lines exactly as iptables -S prints them, without newlines, so expected offenders compare
  // equal to lines returned without their line end.
  const std::string chain = "-N BREVANTO_REDIRECT\n";
  const std::string jump = "-A OUTPUT -j BREVANTO_REDIRECT\n";
  const std::string loopback = "-A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN";
  auto redirect = [](int port, int to) {
    return "-A BREVANTO_REDIRECT -p tcp -m tcp --dport " + std::to_string(port) + " -j REDIRECT --to-ports " +
           std::to_string(to);
  };
  // The capture's three rules in set-up order: loopback RETURN, port 80, port 443.
  const std::string own = loopback + "\n" + redirect(80, 41000) + "\n" + redirect(443, 41000) + "\n";
  // nullopt when the chain is absent, matches the capture's rules in order, or holds a leading
  // part of them from a cut-short set-up. Otherwise the first offending line comes back: a 443
  // rule to 41001 after a correct 80 rule, a second port-80 rule after all three, or port 80 when
  // the RETURN is missing. Any jump into the chain other than OUTPUT's plain one also counts.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kRulesWithJump, std::nullopt},
      {kRulesWithChainOnly, std::nullopt},
      {kPolicies + chain + jump + own, std::nullopt},
      {"-P OUTPUT ACCEPT\r\n-N BREVANTO_REDIRECT\r\n-A OUTPUT -j BREVANTO_REDIRECT\r\n" + loopback + "\r\n" +
           redirect(80, 41000) + "\r\n" + redirect(443, 41000) + "\r\n",
       std::nullopt},
      // A set-up cut short leaves an empty chain, or the first of its rules.
      {kRulesWithEmptyChain, std::nullopt},
      {kPolicies + chain + loopback + "\n", std::nullopt},
      {kPolicies + chain + loopback + "\n" + redirect(80, 41000) + "\n", std::nullopt},
      {kPolicies, std::nullopt},
      {kPolicies + "-N BREVANTO_REDIRECT_OLD\n-A BREVANTO_REDIRECT_OLD -j RETURN\n", std::nullopt},
      {kPolicies + "-A OUTPUT -m comment --comment BREVANTO_REDIRECT -j ACCEPT\n" + chain + own, std::nullopt},
      // Another device port, for either port or both.
      {kPolicies + chain + jump + loopback + "\n" + redirect(80, 9999) + "\n" + redirect(443, 9999) + "\n",
       redirect(80, 9999)},
      {kPolicies + chain + jump + loopback + "\n" + redirect(80, 41000) + "\n" + redirect(443, 41001) + "\n",
       redirect(443, 41001)},
      // A rule more, before, after or in place of one; the order changed.
      {kPolicies + chain + jump + own + redirect(8080, 41000) + "\n", redirect(8080, 41000)},
      {kPolicies + chain + jump + own + redirect(80, 41000) + "\n", redirect(80, 41000)},
      {kPolicies + chain + "-A BREVANTO_REDIRECT -p udp -m udp --dport 53 -j REDIRECT --to-ports 41000\n" + own,
       "-A BREVANTO_REDIRECT -p udp -m udp --dport 53 -j REDIRECT --to-ports 41000"},
      {kPolicies + chain + redirect(80, 41000) + "\n" + redirect(443, 41000) + "\n", redirect(80, 41000)},
      {kPolicies + chain + loopback + "\n" + redirect(443, 41000) + "\n" + redirect(80, 41000) + "\n",
       redirect(443, 41000)},
      {kPolicies + chain + "-A BREVANTO_REDIRECT -d 10.0.0.0/8 -j RETURN\n", "-A BREVANTO_REDIRECT -d 10.0.0.0/8 -j RETURN"},
      {kPolicies + chain + loopback + " -m comment --comment kept\n", loopback + " -m comment --comment kept"},
      // The rule as the set-up writes it is not how any iptables prints it.
      {kPolicies + chain + loopback + "\n-A BREVANTO_REDIRECT -p tcp --dport 80 -j REDIRECT --to-port 41000\n",
       "-A BREVANTO_REDIRECT -p tcp --dport 80 -j REDIRECT --to-port 41000"},
      // Only OUTPUT's own jump enters the capture's chain.
      {kPolicies + chain + "-A PREROUTING -j BREVANTO_REDIRECT\n" + jump + own, "-A PREROUTING -j BREVANTO_REDIRECT"},
      {kPolicies + chain + "-A OUTPUT -p tcp -j BREVANTO_REDIRECT\n" + own, "-A OUTPUT -p tcp -j BREVANTO_REDIRECT"},
      {kPolicies + "-N oem_out\n" + chain + "-A oem_out -j BREVANTO_REDIRECT\n" + own, "-A oem_out -j BREVANTO_REDIRECT"},
  };
  // Judged against device port 41000, the port every capture rule here redirects to.
  for (const auto& [rules, other] : cases) EXPECT_EQ(rule_not_the_captures(rules, 41000), other) << rules;
  // The capture's own chain is another's for a capture on another port.
  EXPECT_EQ(rule_not_the_captures(kRulesWithJump, 41001), redirect(80, 41000));
}

}  // namespace
}  // namespace brevanto::adb::test
