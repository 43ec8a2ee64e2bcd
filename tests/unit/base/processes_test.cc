// What the system tells of a process by its id, on this build's road: the
// parsers fed with what Linux and `ps` print, and the live answer for this
// test's own children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "base/platform/platform.h"
#include "base/process.h"
#include "support/daemon_process.h"
#include "support/files_bound.h"
#include "support/sleeper.h"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

system_clock::time_point at(int64_t seconds, int64_t nanoseconds = 0) {
  return system_clock::time_point(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanoseconds);
}

std::string describe(const ProcessState& state) {
  if (std::holds_alternative<ProcessGone>(state)) return "gone";
  if (const auto* untold = std::get_if<ProcessUntold>(&state)) return "untold: " + untold->reason;
  const auto& identity = std::get<ProcessIdentity>(state);
  return fmt::format("group {} users {}/{} started {} name \"{}\"", identity.group, identity.real_user,
                     identity.effective_user,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(identity.started.time_since_epoch()).count(),
                     identity.program);
}

std::string identity_text(pid_t group, uid_t real, uid_t effective, system_clock::time_point started,
                          const std::string& program) {
  return describe(ProcessIdentity{group, real, effective, started, program});
}

// /proc/<pid>/status as Linux 6.x writes it, up to the users.
std::string status_with_users(const std::string& users) {
  return "Name:\ta) b (c\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t19043\nNgid:\t0\nPid:\t19043\nPPid:\t19042\n"
         "TracerPid:\t0\nUid:\t" +
         users + "\nGid:\t0\t0\t0\t0\nFDSize:\t256\nGroups:\t \n";
}

// Captured from Linux 6.18: a copy of sleep named "a) b (c", a zombie, and
// the boot time of that machine (1797395704) at 100 ticks a second. Its
// start, 167284 ticks after boot, is 05:02:56.84 UTC, as `ps` says below.
TEST(ProcessParsers, ProcEntriesTellGroupUsersStartAndTheWholeName) {
  const std::string weird_name =
      "19043 (a) b (c) S 19042 19037 8702 0 -1 4194304 132 0 0 0 0 0 0 0 20 0 1 0 167284 2990080 420 "
      "18446744073709551615 94644885614592 94644885632521 140721087472032 0 0 0 0 6 0 1 0 0 17 5 0 0 0 0 0 "
      "94644885646608 94644885647872 94645854126080 140721087474111 140721087474130 140721087474130 "
      "140721087475689 0\n";
  const std::string zombie =
      "19097 (python3) Z 19056 19037 8702 0 -1 4227148 232 0 0 0 0 0 0 0 20 0 1 0 167426 0 0 18446744073709551615 0 0 "
      "0 0 0 0 0 16781312 2 1 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    const char* what;
    std::string stat;
    std::string status;
    std::string expected;
  };
  const Case cases[] = {
      {"a name with blanks and parentheses", weird_name, status_with_users("0\t0\t0\t0"),
       identity_text(19037, 0, 0, at(1797397376, 840'000'000), "a) b (c")},
      {"real and effective users apart", weird_name, status_with_users("0\t54321\t54321\t54321"),
       identity_text(19037, 0, 54321, at(1797397376, 840'000'000), "a) b (c")},
      {"a zombie", zombie, status_with_users("0\t0\t0\t0"), "gone"},
      {"no users", weird_name, "Name:\tsleep\n", "untold: its status holds no users"},
      {"cut short", weird_name.substr(0, 60), status_with_users("0\t0\t0\t0"),
       "untold: its stat has fewer fields than a process's"},
      {"no name", "19043 S 19042", status_with_users("0\t0\t0\t0"), "untold: its stat holds no name in parentheses"},
      {"empty", "", "", "untold: its stat holds no name in parentheses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(parse_proc_entry(c.stat, c.status, 1797395704, 100)), c.expected);
  }
}

TEST(ProcessParsers, BootTimeIsReadFromItsOwnLine) {
  const std::string proc_stat =
      "cpu  549900 0 122044 657758 1818 0 1480 0 0 0\ncpu0 65009 0 15395 85912 218 0 842 0 0 0\n"
      "intr 1234567 0 9 0 0 0 0 0 0 0 0\nctxt 98765432\nbtime 1797395704\nprocesses 19100\n"
      "procs_running 2\nprocs_blocked 0\nsoftirq 555 0 1 2 3 4 5 6 7 8 9\n";
  EXPECT_EQ(parse_boot_time(proc_stat), 1797395704);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtimex 5\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("btime\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time(""), std::nullopt);
}

// procps lines captured with TZ=UTC0 and LC_ALL=C (the process above, one
// of another user, one whose effective user alone is another, a zombie),
// and lines in the form of macOS's ps, which prints the program's path and
// pads a day below 10 with a blank.
TEST(ProcessParsers, PsLinesAreReadInUtc) {
  struct Case {
    const char* what;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"procps", "19037     0     0 S    Wed Dec 16 05:02:56 2026 a) b (c",
       identity_text(19037, 0, 0, at(1797397376), "a) b (c")},
      {"procps, another user", "19037 54321 54321 S    Wed Dec 16 05:02:57 2026 sleep",
       identity_text(19037, 54321, 54321, at(1797397377), "sleep")},
      {"procps, effective user apart", "19037     0 54321 S    Wed Dec 16 05:02:57 2026 sleep",
       identity_text(19037, 0, 54321, at(1797397377), "sleep")},
      {"procps, zombie", "19037     0     0 Z    Wed Dec 16 05:02:58 2026 python3", "gone"},
      {"macOS", "  512   501   501 Ss   Tue Dec  1 09:05:03 2026     /usr/local/bin/adb",
       identity_text(512, 501, 501, at(1796115903), "adb")},
      {"macOS, a path with blanks",
       "41210   501   501 S    Mon Feb  2 23:59:59 2026 /Applications/Android Studio.app/Contents/sdk/adb",
       identity_text(41210, 501, 501, at(1770076799), "adb")},
      {"macOS, zombie", "  777   501   501 Z    Mon Feb  2 23:59:59 2026 <defunct>", "gone"},
      {"a start that is no date", "19037 0 0 S Wed Dek 16 05:02:58 2026 sleep",
       "untold: ps answered \"19037 0 0 S Wed Dek 16 05:02:58 2026 sleep\""},
      {"a clock out of range", "19037 0 0 S Wed Dec 16 25:02:58 2026 sleep",
       "untold: ps answered \"19037 0 0 S Wed Dec 16 25:02:58 2026 sleep\""},
      {"no name", "19037 0 0 S Wed Dec 16 05:02:58 2026",
       "untold: ps answered \"19037 0 0 S Wed Dec 16 05:02:58 2026\""},
      {"a header", "PGID RUID UID STAT STARTED COMMAND", "untold: ps answered \"PGID RUID UID STAT STARTED COMMAND\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(parse_ps_line(c.line)), c.expected);
  }
}

// Each month's name as ps prints it in the C locale.
TEST(ProcessParsers, PsStartsAreReadInEveryMonth) {
  const std::pair<const char*, int64_t> months[] = {
      {"Thu Jan", 1768478400}, {"Sun Feb", 1771156800}, {"Sun Mar", 1773576000}, {"Wed Apr", 1776254400},
      {"Fri May", 1778846400}, {"Mon Jun", 1781524800}, {"Wed Jul", 1784116800}, {"Sat Aug", 1786795200},
      {"Tue Sep", 1789473600}, {"Thu Oct", 1792065600}, {"Sun Nov", 1794744000}, {"Tue Dec", 1797336000},
  };
  for (const auto& [weekday_and_month, seconds] : months) {
    const std::string line = fmt::format("19037 0 0 S {} 15 12:00:00 2026 sleep", weekday_and_month);
    EXPECT_EQ(describe(parse_ps_line(line)), identity_text(19037, 0, 0, at(seconds), "sleep")) << line;
  }
}

// The state until it names `program` (a wrapper has run it by then), within
// a generous bound.
ProcessState state_once_it_runs(pid_t pid, const std::string& program) {
  ProcessState state = process_state(pid);
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    const auto* identity = std::get_if<ProcessIdentity>(&state);
    if (identity && identity->program == program) break;
    std::this_thread::sleep_for(10ms);
    state = process_state(pid);
  }
  return state;
}

TEST(ProcessState, ReadsThisTestsOwnChildAndWhenItIsGone) {
  const auto before = system_clock::now();
  testing::Sleeper child;
  const auto after = system_clock::now();
  ASSERT_GT(child.pid(), 0);
  const ProcessState state = process_state(child.pid());
  const auto* identity = std::get_if<ProcessIdentity>(&state);
  ASSERT_NE(identity, nullptr) << describe(state);
  EXPECT_EQ(identity->group, child.pid());
  EXPECT_EQ(identity->real_user, ::geteuid());
  EXPECT_EQ(identity->effective_user, ::geteuid());
  EXPECT_EQ(identity->program, "sleep");
  // The system tells the start to the second (or its tick, from a boot
  // time told to the second).
  EXPECT_GE(identity->started, before - 2s) << describe(state);
  EXPECT_LE(identity->started, after + 2s) << describe(state);
  // Ended and not yet reaped, then reaped.
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.wait_until_ended());
  EXPECT_EQ(describe(process_state(child.pid())), "gone");
  child.reap();
  EXPECT_EQ(describe(process_state(child.pid())), "gone");
}

// The start is told the same in any time zone of the daemon's.
TEST(ProcessState, TheDaemonsTimeZoneDoesNotMoveTheStart) {
  testing::Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const std::string plain = describe(process_state(child.pid()));
  const char* earlier = std::getenv("TZ");
  const std::optional<std::string> kept = earlier ? std::optional<std::string>(earlier) : std::nullopt;
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  const std::string in_tokyo = describe(process_state(child.pid()));
  if (kept) {
    ::setenv("TZ", kept->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_TRUE(plain.starts_with(fmt::format("group {} ", child.pid()))) << plain;
  EXPECT_EQ(in_tokyo, plain);
}

// The start is told the same whatever the system's own time zone: the test
// runs itself again where /etc/localtime is Tokyo's (9 hours ahead of UTC)
// and the zone is not set otherwise.
constexpr const char* kZoneOfItsOwn = "BREVANTO_TEST_ZONE_OF_ITS_OWN";
constexpr const char* kTokyo = "/usr/share/zoneinfo/Asia/Tokyo";

TEST(ProcessState, TheSystemsTimeZoneDoesNotMoveTheStart) {
  if (std::getenv(kZoneOfItsOwn) == nullptr) {
    if (!std::filesystem::exists(kTokyo)) GTEST_SKIP() << "no " << kTokyo << " (tzdata) on this machine";
    const std::vector<testing::BoundFile> bound = {{kTokyo, "/etc/localtime"}};
    if (auto why = testing::files_bound_unavailable(bound); !why.empty()) GTEST_SKIP() << why;
    // This test binary, as it was started (the way gtest's death tests start
    // it again).
    std::error_code unknown;
    const auto self = std::filesystem::absolute(::testing::internal::GetArgvs().front(), unknown);
    if (unknown || !std::filesystem::exists(self)) GTEST_SKIP() << "this test binary's own path is unknown";
    std::vector<std::string> argv = testing::with_files_bound(bound);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    argv.push_back(self.string());
    argv.push_back(fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name()));
    auto ran = process::run({.program = argv.front(),
                             .args = {argv.begin() + 1, argv.end()},
                             .env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string(kZoneOfItsOwn) + "=1"}},
                            120s);
    ASSERT_TRUE(ran) << ran.error().outer();
    EXPECT_TRUE(ran->success()) << ran->stdout_text() << ran->stderr_text();
    EXPECT_NE(ran->stdout_text().find("[  PASSED  ] 1 test."), std::string::npos) << ran->stdout_text();
    return;
  }
  // This process sees the zone bound for it.
  ASSERT_EQ(std::getenv("TZ"), nullptr);
  ::tzset();
  const time_t epoch = 0;
  struct tm local {};
  ASSERT_NE(::localtime_r(&epoch, &local), nullptr);
  ASSERT_EQ(local.tm_hour, 9);
  const auto before = system_clock::now();
  testing::Sleeper child;
  const auto after = system_clock::now();
  ASSERT_GT(child.pid(), 0);
  const ProcessState state = process_state(child.pid());
  const auto* identity = std::get_if<ProcessIdentity>(&state);
  ASSERT_NE(identity, nullptr) << describe(state);
  EXPECT_GE(identity->started, before - 2s) << describe(state);
  EXPECT_LE(identity->started, after + 2s) << describe(state);
}

// Each user of the process as the system has it: a process of another user,
// one whose effective user alone is another, and one whose real user alone
// is.
TEST(ProcessState, TellsTheRealAndEffectiveUser) {
  if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::vector<std::string> setpriv;
    uid_t real;
    uid_t effective;
  };
  const Case cases[] = {
      {{"--reuid=54321", "--regid=54321", "--clear-groups"}, 54321, 54321},
      {{"--euid=54321"}, 0, 54321},
      {{"--ruid=54321"}, 54321, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> wrapper = {"/usr/bin/setpriv"};
    wrapper.insert(wrapper.end(), c.setpriv.begin(), c.setpriv.end());
    wrapper.push_back("--");
    SCOPED_TRACE(fmt::format("{}", fmt::join(wrapper, " ")));
    testing::Sleeper child(wrapper);
    ASSERT_GT(child.pid(), 0);
    const ProcessState state = state_once_it_runs(child.pid(), "sleep");
    const auto* identity = std::get_if<ProcessIdentity>(&state);
    ASSERT_NE(identity, nullptr) << describe(state);
    EXPECT_EQ(identity->program, "sleep");
    EXPECT_EQ(identity->group, child.pid());
    EXPECT_EQ(identity->real_user, c.real);
    EXPECT_EQ(identity->effective_user, c.effective);
  }
}

// A held process's group is signalled while the process runs, every member
// of the group with it; once the process has ended, nothing is sent, though
// its group still has a member. Only a pidfd tells an ended leader from a
// running one there: elsewhere the caller's look just before is all there
// is.
TEST(HeldProcess, SignalsTheGroupOnlyWhileItsLeaderRuns) {
  {
    testing::Sleeper leader;
    ASSERT_GT(leader.pid(), 0);
    testing::Sleeper member({}, leader.pid());
    ASSERT_GT(member.pid(), 0);
    EXPECT_EQ(HeldProcess(leader.pid()).signal_group(SIGKILL), 0);
    for (auto* sleeper : {&leader, &member}) {
      const int status = sleeper->reap();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << sleeper->pid();
    }
  }
  if (road() != "linux") GTEST_SKIP() << "only a pidfd tells an ended leader from a running one";
  testing::Sleeper ended;
  ASSERT_GT(ended.pid(), 0);
  testing::Sleeper left({}, ended.pid());
  ASSERT_GT(left.pid(), 0);
  HeldProcess held(ended.pid());
  ::kill(ended.pid(), SIGKILL);
  ASSERT_TRUE(ended.wait_until_ended());
  EXPECT_EQ(held.signal_group(SIGKILL), ESRCH);
  EXPECT_EQ(describe(held.state()), "gone");
  EXPECT_TRUE(left.runs());
}

}  // namespace
}  // namespace brevanto::platform
