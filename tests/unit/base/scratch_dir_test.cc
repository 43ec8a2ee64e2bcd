#include "base/scratch_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDir, IsPrivateAndGoesWithEverythingInIt) {
  testing::TempDir outside;
  testing::write_file(outside.file("keep"), "outside");
  fs::path where;
  {
    auto dir = ScratchDir::create("brevanto-scratch-test-");
    ASSERT_TRUE(dir) << dir.error().outer();
    where = dir->path();
    EXPECT_TRUE(where.filename().string().starts_with("brevanto-scratch-test-"));
    EXPECT_EQ(fs::status(where).permissions() & fs::perms::all, fs::perms::owner_all);
    // Unpacked content that locked itself, and a link out that must not be followed.
    fs::create_directories(where / "Library" / "Locked");
    testing::write_file(dir->file("Library/Locked/data"), "x");
    fs::permissions(where / "Library" / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(where / "Library", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(outside.path(), where / "out");
    ScratchDir moved = std::move(*dir);
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_EQ(testing::read_file(outside.file("keep")), "outside");
}

// A partial file that cannot be made says why, as the system says it: a
// name taken is tried again with another, nothing else is.
TEST(PendingFile, OneThatCannotBeMadeSaysWhy) {
  testing::TempDir dir;
  testing::write_file(dir.file("a-file"), "");
  const std::pair<fs::path, int> cases[] = {
      {dir.path() / "missing" / "archive.tar.gz", ENOENT},
      {dir.path() / "a-file" / "archive.tar.gz", ENOTDIR},
  };
  for (const auto& [target, error] : cases) {
    auto pending = PendingFile::create_beside(target);
    ASSERT_FALSE(pending) << target;
    const std::string why = pending.error().outer();
    EXPECT_TRUE(why.starts_with("cannot create " + (target.parent_path() / ".archive.tar.gz.brevanto-partial-").string()))
        << why;
    EXPECT_TRUE(why.ends_with(": " + os_error_text(error))) << why;
  }
}

// What a save writes is its user's alone: the partial file and, once placed,
// the archive, whatever the umask (one that would leave it open to others,
// and one that would leave even the owner without write).
TEST(PendingFile, IsPrivateWhateverTheUmaskAndStaysSoOncePlaced) {
  testing::TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t earlier = ::umask(mask);
    auto pending = PendingFile::create_beside(dir.path() / "app.tar.gz");
    ::umask(earlier);
    ASSERT_TRUE(pending) << pending.error().outer();
    EXPECT_EQ(fs::status(pending->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(pending->place());
    EXPECT_EQ(fs::status(dir.path() / "app.tar.gz").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A sleeping process in a group of its own, as the daemon starts each child.
pid_t start_sleeper() {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  char program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  char* no_env[] = {nullptr};
  const int failed = posix_spawn(&pid, program, nullptr, &attributes, argv, no_env);
  posix_spawnattr_destroy(&attributes);
  return failed == 0 ? pid : -1;
}

// Whether the child still runs (not ended, nor ended and waiting to be reaped).
bool still_runs(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// A killed run's folder names its children; the next start ends the one
// that is still the child it recorded (its group, program and start), and
// never a process that took a recorded number since (started outside the
// recorded window, or running another program). Records it cannot read, and
// children long gone, are passed over; the folder then goes.
TEST(RunFolder, EndsOnlyTheChildrenAKilledRunStartedAndNothingThatTookTheirNumbers) {
  testing::TempDir temp;
  testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const fs::path killed = temp.path() / "brevanto-run-abcdef";
  fs::create_directories(killed);
  fs::permissions(killed, fs::perms::owner_all);
  testing::write_file((killed / "lock").string(), "");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const pid_t ours = start_sleeper();
  const pid_t started_before_the_record = start_sleeper();
  const pid_t another_program = start_sleeper();
  const pid_t gone = start_sleeper();
  ASSERT_TRUE(ours > 0 && started_before_the_record > 0 && another_program > 0 && gone > 0);
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  auto record = [&](pid_t pid, int64_t after, int64_t before, const std::string& program) {
    testing::write_file((killed / fmt::format("child-{}", pid)).string(),
                        fmt::format("{} {} {} {}\n", pid, after, before, program));
  };
  record(ours, now - 5, now + 5, "sleep");
  record(started_before_the_record, now + 3600, now + 3605, "sleep");
  record(another_program, now - 5, now + 5, "adb");
  record(gone, now - 5, now + 5, "sleep");
  testing::write_file((killed / "child-x").string(), "not a record\n");

  auto swept = claim_run_folder();
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_EQ(swept->children_ended, std::vector<std::string>{fmt::format("sleep (process {})", ours)});
  EXPECT_TRUE(swept->children_left.empty());
  EXPECT_TRUE(children_left_by_killed_runs().empty());
  EXPECT_EQ(swept->folders, std::vector<std::string>{killed.string()});
  EXPECT_FALSE(fs::exists(killed));
  // Said ended only once it had: it waits to be reaped, killed.
  int status = 0;
  EXPECT_EQ(::waitpid(ours, &status, WNOHANG), ours);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(still_runs(started_before_the_record));
  EXPECT_TRUE(still_runs(another_program));
  for (pid_t pid : {ours, started_before_the_record, another_program}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(release_run_folder());
}

}  // namespace
}  // namespace brevanto
