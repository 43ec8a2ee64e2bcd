// The BREVANTO_REDIRECT chain: applying the caller's commands with clean-up on
// the first failure, verification with retries, and the clean-up itself.
#include "adb/iptables.h"

#include <tuple>

#include "adb_test_support.h"
#include "base/text.h"

namespace brevanto::adb::test {
namespace {

constexpr const char* kSerial = "emulator-5554";

const std::vector<std::string> kSetup = {
    "iptables -t nat -N BREVANTO_REDIRECT",
    "iptables -t nat -A BREVANTO_REDIRECT -p tcp --dport 80 -j REDIRECT --to-ports 8080",
    "iptables -t nat -A OUTPUT -j BREVANTO_REDIRECT",
};
const std::vector<std::string> kCleanup = {
    "iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT",
    "iptables -t nat -F BREVANTO_REDIRECT",
    "iptables -t nat -X BREVANTO_REDIRECT",
};
const std::string kVerify = "iptables -t nat -L OUTPUT -n | grep BREVANTO_REDIRECT";
// The removal's check, and what it prints of the nat table with the chain
// and its jump, with the chain alone (its rules, or none), and without either.
const std::string kListNat = "iptables -t nat -S";
const std::string kPolicies = "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n";
const std::string kChain =
    "-N BREVANTO_REDIRECT\n-A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN\n"
    "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 41000\n"
    "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 443 -j REDIRECT --to-ports 41000\n";
const std::string kRulesWithJump = kPolicies + "-N BREVANTO_REDIRECT\n-A OUTPUT -j BREVANTO_REDIRECT\n" +
                                   kChain.substr(kChain.find('\n') + 1);
const std::string kRulesWithChainOnly = kPolicies + kChain;
const std::string kRulesWithEmptyChain = kPolicies + "-N BREVANTO_REDIRECT\n";
const std::string kRulesWithoutJump = kPolicies;

Argv shell_argv(const std::string& command) { return {"-s", kSerial, "shell", command}; }

class Iptables : public AdbFixture {};

TEST_F(Iptables, EmptyListSucceedsWithoutAdb) {
  EXPECT_TRUE(apply_iptables_commands(kSerial, {}));
  EXPECT_TRUE(adb_calls().empty());
}

TEST_F(Iptables, AllCommandsSucceed) {
  scenario(json::array(), json{{"stdout", "ignored\n"}});
  EXPECT_TRUE(apply_iptables_commands(kSerial, kSetup));
  std::vector<Argv> expected;
  for (const auto& c : kSetup) expected.push_back(shell_argv(c));
  EXPECT_EQ(adb_calls(), expected);
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
}

TEST_F(Iptables, FailureAtTheNthCommandStopsAndCleansUp) {
  for (size_t failing = 0; failing < kSetup.size(); ++failing) {
    SCOPED_TRACE(failing);
    env_.forget_calls();
    // Clean-up commands fail too, as on a device where the chain is half built.
    scenario(json::array({{{"args", shell_argv(kSetup[failing])},
                           {"stderr", "iptables: No chain/target/match by that name.\n"},
                           {"exit", 1}},
                          {{"args_regex", "iptables -t nat -[DFX] "}, {"stderr", "iptables: Bad rule.\n"}, {"exit", 1}},
                          {{"args_regex", "^-s emulator-5554 shell iptables -t nat -[NA] "}, {"exit", 0}}}));
    logs_.clear();

    EXPECT_FALSE(apply_iptables_commands(kSerial, kSetup));
    std::vector<Argv> expected;
    for (size_t i = 0; i <= failing; ++i) expected.push_back(shell_argv(kSetup[i]));
    for (const auto& c : kCleanup) expected.push_back(shell_argv(c));
    EXPECT_EQ(adb_calls(), expected);

    auto warnings = logs_.at_level(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "iptables command failed: adb command failed (exit exit status: 1): iptables: No chain/target/match by "
              "that name.\\n");
    EXPECT_EQ(warnings[0].field("serial"), kSerial);
    EXPECT_EQ(warnings[0].field("cmd"), kSetup[failing]);
  }
}

TEST_F(Iptables, TransportFailureInsideApplyIsRecoveredFirst) {
  scenario(concat(json::array({{{"args", shell_argv(kSetup[0])},
                                {"fail_times", 1},
                                {"fail", {{"stderr", "error: device offline\n"}, {"exit", 1}}}}}),
                  concat(ready_rules(kSerial), json::array({{{"args", shell_argv(kSetup[1])}, {"exit", 0}},
                                                            {{"args", shell_argv(kSetup[2])}, {"exit", 0}}}))));
  EXPECT_TRUE(apply_iptables_commands(kSerial, kSetup));
  std::vector<Argv> expected{shell_argv(kSetup[0])};
  for (const auto& call : ready_calls(kSerial)) expected.push_back(call);
  for (const auto& c : kSetup) expected.push_back(shell_argv(c));
  EXPECT_EQ(adb_calls(), expected);
}

TEST_F(Iptables, VerifyAtFirstAttempt) {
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
  scenario(json::array({{{"args", shell_argv(kVerify)},
                         {"stdout", "BREVANTO_REDIRECT  all\n"},
                         {"fail_times", 1},
                         {"fail", {{"exit", 1}}}}}));
  EXPECT_TRUE(verify_iptables_chain(kSerial));
  EXPECT_EQ(adb_calls().size(), 2u);
  EXPECT_EQ(logs_.with_message("iptables chain verified in OUTPUT").at(0).field("attempt"), "2");
}

TEST_F(Iptables, VerifyGivesUpAfterThreeAttempts) {
  Timings t = fast_timings();
  t.iptables_verify_interval = 150ms;
  ScopedTimings paced(t);
  for (json answer : {json{{"exit", 1}}, json{{"stdout", "OTHER_CHAIN  all\n"}}}) {
    SCOPED_TRACE(answer.dump());
    scenario(json::array(), answer);
    logs_.clear();
    auto calls_before = adb_calls().size();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(verify_iptables_chain(kSerial));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // two pauses
    EXPECT_EQ(adb_calls().size() - calls_before, 3u);
    auto retries = logs_.with_message("iptables chain not yet visible, retrying");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].field("attempt"), "1");
    EXPECT_EQ(retries[1].field("attempt"), "2");
    EXPECT_TRUE(logs_.with_message("iptables chain verified in OUTPUT").empty());
  }
}

TEST_F(Iptables, CleanupRunsAllThreeWhateverFailsThenLooksForTheJump) {
  Timings t = fast_timings();
  t.iptables_cleanup_timeout = 500ms;
  ScopedTimings shorter(t);
  // The flush and the listing never answer: each runs out of its own deadline.
  scenario(json::array({{{"args", shell_argv(kCleanup[0])}, {"stderr", "iptables: Bad rule.\n"}, {"exit", 1}},
                        {{"args", shell_argv(kCleanup[1])}, {"hold_until_released", "flush"}},
                        {{"args", shell_argv(kListNat)}, {"hold_until_released", "listing"}}}),
           json{{"exit", 1}, {"stderr", "iptables: No chain/target/match by that name.\n"}});
  // A check that did not run leaves the redirect possibly in place.
  auto removed = cleanup_iptables_redirect(kSerial);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().outer().find("could not be checked (`iptables -t nat -S` failed: adb command timed "
                                         "out after 500ms)"),
            std::string::npos)
      << removed.error().outer();
  // Whether each command failed or ran out of its deadline, the next one ran.
  std::vector<std::string> expected;
  for (const auto& c : kCleanup) expected.push_back(debug_list({"shell", c}));
  expected.push_back(debug_list({"shell", kListNat}));
  EXPECT_EQ(started_args(), expected);
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(logs_.messages(log::Level::Warn),
            std::vector<std::string>{"Could not check that the iptables redirect to the capture proxy was removed"});
  // Each step has its own deadline and none goes through recovery.
  auto runs = logs_.with_message("Running adb command");
  ASSERT_EQ(runs.size(), 4u);
  for (const auto& r : runs) EXPECT_EQ(r.spans.at(0).fields.back().value, "500ms");
}

// A failed removal matters only when the jump is still there, or may be: the
// device then sends its web traffic to a proxy that is gone. A device without
// the chain (rebooted, say) is no failure; one whose rules cannot be listed
// (gone offline) may still have the jump, and is reported so, naming why.
TEST_F(Iptables, CleanupReportsAJumpLeftOrNotCheckedWithTheFailedCommand) {
  const std::string by_hand =
      "adb -s emulator-5554 shell 'iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT; iptables -t nat -F "
      "BREVANTO_REDIRECT; iptables -t nat -X BREVANTO_REDIRECT'";
  const json listed = {{"args", shell_argv(kListNat)}, {"stdout", kRulesWithJump}};
  const json not_listed = {{"args", shell_argv(kListNat)}, {"stdout", kRulesWithoutJump}};
  const json busy = {{"exit", 4}, {"stderr", "iptables: Resource temporarily unavailable.\n"}};
  const json no_chain = {{"exit", 1}, {"stderr", "iptables: No chain/target/match by that name.\n"}};
  const json offline = {{"exit", 1}, {"stderr", "error: device offline\n"}};
  const std::string busy_error = "adb command failed (exit exit status: 4): iptables: Resource temporarily unavailable.\n";
  const std::string offline_error = "adb command failed (exit exit status: 1): error: device offline\n";
  const std::string xtables_lock =
      "Another app is currently holding the xtables lock. Perhaps you want to use the -w option?\n";
  const json no_root_ever = {{"args", Argv{"-s", kSerial, "root"}},
                             {"stdout", "adbd cannot run as root in production builds\n"}};
  const std::string must_be_root =
      "iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you must be root)\n"
      "Perhaps iptables or your kernel needs to be upgraded.\n";
  struct Case {
    std::string name;
    json rules;
    json fallback;
    std::string error;  // empty: the redirect is gone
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.rules, c.fallback);
    logs_.clear();
    auto removed = cleanup_iptables_redirect(kSerial);
    EXPECT_EQ(removed ? "" : removed.error().outer(), c.error);
    auto warnings = logs_.at_level(log::Level::Warn);
    ASSERT_EQ(warnings.size(), c.error.empty() ? 0u : 1u);
    if (c.error.empty()) continue;
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].field("serial"), kSerial);
    EXPECT_EQ(warnings[0].field("cmd"), c.cmd);
    EXPECT_EQ(warnings[0].field("error"), c.cause);
  }
}

// What iptables, or the shell about it, answers when it refuses: a complaint
// whatever the exit status; only some say iptables cannot work here at all.
// adb's own errors are neither.
TEST(IptablesRefusals, TheToolsOwnComplaintsAreTold) {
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
  for (const auto& [text, refusal, cannot_run] : cases) {
    EXPECT_EQ(is_iptables_refusal(text), refusal) << text;
    EXPECT_EQ(iptables_cannot_run(text), cannot_run) << text;
    const bool for_want_of_root = text.find("you must be root") != std::string::npos && refusal;
    EXPECT_EQ(iptables_needs_root(text), for_want_of_root) << text;
  }
}

// A set-up command prints nothing when it works: a complaint printed with
// exit 0 fails it, and stops the commands after it.
TEST_F(Iptables, AComplaintPrintedWithExitZeroFailsTheCommand) {
  scenario(json::array({{{"args", shell_argv(kSetup[0])},
                         {"stdout", "iptables v1.4.20: can't initialize iptables table `nat': Permission denied (you "
                                    "must be root)\n"}}}),
           json{{"exit", 0}});
  auto first = run_iptables_command(kSerial, kSetup[0]);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().outer(), "it exited 0 but printed: iptables v1.4.20: can't initialize iptables table `nat': "
                                   "Permission denied (you must be root)");
  EXPECT_TRUE(run_iptables_command(kSerial, kSetup[1]));
  env_.forget_calls();
  EXPECT_FALSE(apply_iptables_commands(kSerial, kSetup));
  std::vector<Argv> expected = {shell_argv(kSetup[0])};
  for (const auto& c : kCleanup) expected.push_back(shell_argv(c));
  EXPECT_EQ(adb_calls(), expected);
}

// `iptables -S` output as devices print it; only a rule that jumps to the
// chain itself counts.
TEST(IptablesRules, AJumpToTheChainIsFoundInTheListing) {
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

}  // namespace
}  // namespace brevanto::adb::test
