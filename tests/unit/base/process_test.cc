#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/signal.h"
#include "support/process_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::process {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie (an orphan's zombie waits for whoever reaps orphans here).
bool process_exists(pid_t pid) {
  auto state = run({.program = "ps", .args = {"-o", "stat=", "-p", std::to_string(pid)}}, 10s);
  return state && !state->stdout_bytes.empty() && state->stdout_bytes.find('Z') == std::string::npos;
}

// No child of this test process is left unreaped.
void expect_no_zombies() { EXPECT_TRUE(testing::no_child_left()); }

TEST(ProcessRun, CapturesBothStreamsAndStatus) {
  auto out = run({.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 4"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->status_text(), "exit status: 4");
  expect_no_zombies();
}

TEST(ProcessRun, LargeOutputOnBothPipesDoesNotStall) {
  auto out = run({.program = "sh", .args = {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}}, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes.size(), 1000000u);
  EXPECT_EQ(out->stderr_bytes.size(), 1000000u);
}

TEST(ProcessRun, InvalidUtf8IsReadToTheEndAndDecodedLossily) {
  auto out = run({.program = "printf", .args = {"a\\377b\\n"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "a\xff" "b\n");
  EXPECT_EQ(out->stdout_text(), "a\xEF\xBF\xBD" "b\n");
}

TEST(ProcessRun, FeedsStdin) {
  auto out = run({.program = "cat", .stdin_data = std::string("clipboard text")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "clipboard text");
}

// A bare name is looked for along PATH in its order, the way a shell looks:
// a folder without it, or with a copy that cannot be run, is passed over,
// and the first copy that runs is the one started, however many follow.
TEST(ProcessRun, ABareNameRunsTheFirstCopyAlongPath) {
  testing::TempDir dirs;
  namespace fs = std::filesystem;
  auto tool_in = [&](const std::string& dir, const std::string& says, fs::perms mode) {
    fs::create_directory(dirs.path() / dir);
    const std::string path = (dirs.path() / dir / "brevanto-path-probe").string();
    testing::write_file(path, "#!/bin/sh\necho " + says + "\n");
    fs::permissions(path, mode);
  };
  fs::create_directory(dirs.path() / "without");
  tool_in("not-runnable", "not-runnable", fs::perms::owner_read | fs::perms::owner_write);
  tool_in("first", "first", fs::perms::owner_all);
  tool_in("second", "second", fs::perms::owner_all);
  tool_in("third", "third", fs::perms::owner_all);
  std::string path;
  for (const char* dir : {"without", "not-runnable", "first", "second", "third"}) {
    path += (dirs.path() / dir).string() + ":";
  }
  testing::ScopedEnv on_path("PATH", path + std::getenv("PATH"));
  auto out = run({.program = "brevanto-path-probe"}, 10s);
  ASSERT_TRUE(out) << out.error().outer();
  EXPECT_EQ(out->stdout_bytes, "first\n");
}

TEST(ProcessRun, MissingProgramIsASpawnError) {
  // A PATH of the test's own: a folder on the caller's that this user may
  // not search (su keeps root's) is another error, not this one.
  testing::TempDir dirs;
  testing::ScopedEnv on_path("PATH", dirs.path().string());
  auto out = run({.program = "brevanto-no-such-tool"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Spawn);
  EXPECT_EQ(out.error().outer(), "No such file or directory (os error 2)");
}

TEST(ProcessRun, DeadlineKillsAndReapsTheChildAndItsChildren) {
  // run(): the deadline ends the call, whatever the child got done by then.
  auto start = std::chrono::steady_clock::now();
  auto out = run({.program = "sh", .args = {"-c", "sleep 30"}}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // loose on purpose
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Timeout);
  expect_no_zombies();

  // The same deadline once the child has started a child of its own (the
  // clock starts after the shell says so): both are gone.
  testing::TempDir dir;
  std::string pids = dir.file("pids");
  auto child = Child::spawn({.program = "sh", .args = {"-c", "sleep 30 & echo $$ $! > " + pids + ".tmp; mv " + pids +
                                                                 ".tmp " + pids + "; wait"}});
  ASSERT_TRUE(child);
  pid_t shell = 0, sleeper = 0;
  for (int i = 0; i < 6000 && std::sscanf(testing::read_file(pids).c_str(), "%d %d", &shell, &sleeper) != 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sleeper, 0);
  auto collected = child->collect(std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind(), ErrorKind::Timeout);
  EXPECT_FALSE(process_exists(shell));
  // The grandchild is killed with the group; it is reaped by init shortly after.
  for (int i = 0; i < 1000 && process_exists(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_exists(sleeper));
  expect_no_zombies();
}

TEST(ProcessRun, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  auto out = run({.program = "sh", .args = {"-c", "sleep 3 & echo started"}}, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(Child, DroppingTheHandleEndsAndReapsTheChild) {
  pid_t pid;
  {
    auto child = Child::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
  expect_no_zombies();
}

// A stream the child is given as a file is that file, and /dev/null is
// empty to read and takes what is written: the child reads nothing, writes
// its output into the file, and its error output away without failing.
TEST(Child, NullAndFileStreamsAreWhatTheChildGets) {
  testing::TempDir dir;
  const std::string out = dir.file("out.txt");
  auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", "cat && echo written && echo away >&2"}},
                            {.stdin_mode = Stdio::Null, .stdout_mode = Stdio::File, .stderr_mode = Stdio::Null,
                             .stdout_path = out});
  ASSERT_TRUE(child);
  auto status = child->wait_or_kill(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(child->exit_status());
  EXPECT_TRUE(WIFEXITED(*child->exit_status()) && WEXITSTATUS(*child->exit_status()) == 0);
  EXPECT_EQ(testing::read_file(out), "written\n");
}

// A daemon started with its stdin closed makes the child's stdin pipe at
// descriptor 0, where the child wants it: the child still gets it.
TEST(Child, AStreamAlreadyInPlaceReachesTheChild) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto out = run({.program = "cat", .stdin_data = "in place\n"}, 30s);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(out) << out.error().outer();
  EXPECT_TRUE(out->success()) << out->status_text() << ": " << out->stderr_text();
  EXPECT_EQ(out->stdout_bytes, "in place\n");
}

TEST(Child, WaitUntilReturnsOnDeadlineWhileRunning) {
  auto child = Child::spawn({.program = "sleep", .args = {"30"}}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_until(std::chrono::steady_clock::now() + 50ms), std::nullopt);
  child->kill_and_reap();
  EXPECT_FALSE(child->running());
  ASSERT_TRUE(child->exit_status());
  EXPECT_TRUE(WIFSIGNALED(*child->exit_status()));
}

TEST(Child, WaitOrKillSaysWhetherItKilledAndWhyAWaitFailed) {
  auto exits = Child::spawn({.program = "true"}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(exits);
  auto exited = exits->wait_or_kill(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(exited);
  EXPECT_FALSE(*exited);

  auto runs = Child::spawn({.program = "sleep", .args = {"30"}}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(runs);
  auto killed = runs->wait_or_kill(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(*killed);
  EXPECT_FALSE(runs->running());

  // Reaped behind the handle's back: its exit can no longer be seen here.
  auto stolen = Child::spawn({.program = "true"}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(stolen);
  int status = 0;
  ASSERT_EQ(waitpid(stolen->pid(), &status, 0), stolen->pid());
  auto failed = stolen->wait_or_kill(std::chrono::steady_clock::now() + 30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().texts(), std::vector<std::string>{"No child processes (os error 10)"});
  EXPECT_FALSE(stolen->running());
  expect_no_zombies();
}

// What the daemon's exit does last: every child still running ends, whoever
// holds its handle (here a handle nobody will ever drop, as a detached
// thread's at exit), with its process group; and nothing starts after it.
// The grandchild whose pid is in the file was killed with its group (whoever
// reaps orphans here may leave its zombie for a while); one left is ended.
void expect_grandchild_ended(const std::string& pid_file) {
  pid_t grandchild = std::atoi(testing::read_file(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  auto deadline = Clock::now() + 10s;
  while (process_exists(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_exists(grandchild));
  if (process_exists(grandchild)) ::kill(grandchild, SIGKILL);
}

// A folder that a death test and its child share. The child is this binary
// started afresh (a fork of a threaded process may inherit a lock another
// thread held, and hang), and runs the test again from its start: it finds
// its parent's folder in the environment rather than making its own.
class DeathTestFolder {
 public:
  DeathTestFolder() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    made_.emplace();
    path_ = made_->path().string();
    ::setenv(kVariable, path_.c_str(), 1);
  }
  ~DeathTestFolder() {
    if (made_) ::unsetenv(kVariable);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  static constexpr const char* kVariable = "BREVANTO_DEATH_TEST_FOLDER";
  std::optional<testing::TempDir> made_;
  std::string path_;
};

// In a process of its own, since it ends this one's children for good.
TEST(EndAllChildren, KillsAndReapsEveryLiveChildWithItsGroupAndRefusesLaterSpawns) {
  DeathTestFolder dir;
  const std::string grandchild_pid = dir.file("grandchild");
  EXPECT_EXIT(
      {
        // Deaf to every signal that can be ignored, as a tool that outlives
        // its parent; its grandchild shares its group.
        auto held = Child::spawn({.program = "sh",
                                  .args = {"-c", "trap '' HUP INT TERM; sleep 600 & echo $! > " + grandchild_pid +
                                                     "; while :; do sleep 1; done"}},
                                 {.stdin_mode = Stdio::Null, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        if (!held) std::_Exit(2);
        pid_t pid = held->pid();
        new Child(std::move(*held));  // never dropped
        auto settled = Clock::now() + 30s;
        while (testing::read_file(grandchild_pid).empty() && Clock::now() < settled) std::this_thread::sleep_for(10ms);
        if (std::atoi(testing::read_file(grandchild_pid).c_str()) <= 0 || live_children() != std::vector<pid_t>{pid}) {
          std::_Exit(3);
        }
        end_all_children(10s);
        // Reaped: not even a zombie is left.
        if (!testing::process_gone(pid) || !live_children().empty()) std::_Exit(4);
        auto late = Child::spawn({.program = "true"});
        if (late || late.error().kind() != ErrorKind::Spawn) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  expect_grandchild_ended(grandchild_pid);
}

// A child that has exited (and been reaped) may have left a grandchild in its
// group: the group is remembered, and the exit ends it all the same. A group
// left empty is forgotten at once, so that its number, which the system may
// give to an unrelated group later, is never signalled.
TEST(EndAllChildren, KillsWhatAnExitedChildLeftInItsGroup) {
  DeathTestFolder dir;
  const std::string grandchild_pid = dir.file("grandchild");
  EXPECT_EXIT(
      {
        auto remembered = [](pid_t group) {
          auto groups = remembered_groups();
          return std::find(groups.begin(), groups.end(), group) != groups.end();
        };
        auto plain = Child::spawn({.program = "true"}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        if (!plain) std::_Exit(2);
        const pid_t plain_group = plain->pid();
        plain->wait();
        if (remembered(plain_group)) std::_Exit(3);
        // Deaf to the signals a terminal sends, as a background job of a tool.
        auto leaving = Child::spawn({.program = "sh",
                                     .args = {"-c", "trap '' HUP INT TERM; sleep 600 >/dev/null 2>&1 & echo $! > " +
                                                        grandchild_pid}},
                                    {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        if (!leaving) std::_Exit(4);
        const pid_t group = leaving->pid();
        if (leaving->wait() != 0 || !remembered(group)) std::_Exit(5);
        end_all_children(10s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  expect_grandchild_ended(grandchild_pid);
}

TEST(RunWithInput, DeadlineEndsAChildThatNeverReadsItsInput) {
  // More than a pipe holds, so the write itself would wait for ever.
  auto start = std::chrono::steady_clock::now();
  auto held = run_with_input({.program = "sleep", .args = {"30"}}, std::string(1 << 20, 'x'), 200ms);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  expect_no_zombies();

  auto taken = run_with_input({.program = "sh", .args = {"-c", "cat >/dev/null; exit 3"}}, "text", 30s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(WEXITSTATUS(*taken), 3);
  expect_no_zombies();
}

TEST(SendSigint, SignalsARunningChildWithoutWaiting) {
  auto child = Child::spawn({.program = "sleep", .args = {"30"}}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(child);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(signal::send_sigint(*child));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the child sleeps 30 s: no wait for its end
  auto status = child->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
}

TEST(SendSigint, ExitedChildSucceedsWithoutSignalling) {
  auto child = Child::spawn({.program = "true"}, {.stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(child);
  child->wait();
  EXPECT_TRUE(signal::send_sigint(*child));
}

TEST(Which, FindsToolsAndNamesMissingOnes) {
  auto sh = which("sh", "sh not found");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh"));
  auto missing = which("brevanto-no-such-tool", "brevanto-no-such-tool not found on PATH");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "brevanto-no-such-tool not found on PATH");
}

}  // namespace
}  // namespace brevanto::process
