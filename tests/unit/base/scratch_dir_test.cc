#include "base/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/scratch_dir_internal.h"
#include "base/text.h"
#include "support/daemon_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sleeper.h"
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

// The highest descriptor this process has open.
int highest_open_descriptor() {
  int highest = -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest;
}

// A scratch tree goes however deep it is (app data unpacked there, or
// copied from a device, may nest as deep as a tar member's name allows and
// deeper), with a link out that is not followed and a folder that locked
// itself at the bottom; and with no more than a few dozen descriptors to
// spare: the removal opens no descriptor per level.
TEST(ScratchDir, ATreeOfAnyDepthGoesWithoutADescriptorPerLevel) {
  testing::TempDir outside;
  testing::write_file(outside.file("keep"), "outside");
  auto dir = ScratchDir::create("brevanto-scratch-test-");
  ASSERT_TRUE(dir) << dir.error().outer();
  const fs::path where = dir->path();
  ASSERT_EQ(testing::make_deep_tree(where, 3000, outside.path()), "");

  struct rlimit earlier {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &earlier), 0);
  struct rlimit few = earlier;
  few.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 1 + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  dir->remove();
  ::setrlimit(RLIMIT_NOFILE, &earlier);

  EXPECT_FALSE(fs::exists(where));
  EXPECT_EQ(testing::tree_of(outside.path()), std::vector<std::string>{"keep: outside"});
}

// A folder moved up takes a name nobody holds there: names taken already
// (a file, a folder with something in it) are passed over, and go with the
// rest; the tree goes whole. ("+" comes before those names, so the tree is
// walked while they are there.)
TEST(ScratchDir, AFolderMovedUpTakesANameNobodyHolds) {
  testing::TempDir outside;
  auto dir = ScratchDir::create("brevanto-scratch-test-");
  ASSERT_TRUE(dir) << dir.error().outer();
  const fs::path where = dir->path();
  fs::create_directory(where / "+");
  ASSERT_EQ(testing::make_deep_tree(where / "+", 100, outside.path()), "");
  constexpr uint64_t kSeed = 20261216;
  scratch_internal::seed_random_names(kSeed);
  const std::string file = ".brevanto-deeper-" + scratch_internal::random_hex(16);
  const std::string folder = ".brevanto-deeper-" + scratch_internal::random_hex(16);
  testing::write_file((where / file).string(), "taken");
  fs::create_directories(where / folder / "inside");

  scratch_internal::seed_random_names(kSeed);
  dir->remove();
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::is_empty(outside.path()));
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


// A name planted ahead at the next names a partial file would take (a file,
// and a link to a file of this user's elsewhere) is neither opened, nor
// truncated, nor followed: the file takes the first name nobody holds.
TEST(PendingFile, ANamePlantedAheadIsNeitherOpenedNorFollowed) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  // The names the next call takes: its record's, then one per attempt.
  constexpr uint64_t kSeed = 20260316;
  scratch_internal::seed_random_names(kSeed);
  (void)scratch_internal::random_hex(16);
  std::vector<fs::path> candidates;
  for (int i = 0; i < 3; ++i) {
    candidates.push_back(dir.path() / (".app.tar.gz.brevanto-partial-" + scratch_internal::random_hex(12)));
  }
  testing::write_file(candidates[0].string(), "planted");
  fs::permissions(candidates[0], fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  testing::write_file(elsewhere.file("mine"), "mine");
  fs::create_symlink(elsewhere.file("mine"), candidates[1]);

  scratch_internal::seed_random_names(kSeed);
  auto pending = PendingFile::create_beside(dir.path() / "app.tar.gz");
  ASSERT_TRUE(pending) << pending.error().outer();
  EXPECT_EQ(pending->path(), candidates[2]);
  const std::string archive = "the archive";
  ASSERT_EQ(::write(pending->fd(), archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
  ASSERT_TRUE(pending->place());
  EXPECT_EQ(testing::read_file((dir.path() / "app.tar.gz").string()), archive);
  EXPECT_EQ(testing::read_file(candidates[0].string()), "planted");
  EXPECT_EQ(fs::status(candidates[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(fs::is_symlink(candidates[1]));
  EXPECT_EQ(testing::read_file(elsewhere.file("mine")), "mine");
}

using scratch_internal::ChildRecord;
using scratch_internal::Seen;

// What a daemon wrote as a record is read back; nothing else is, and never
// an id that kill() would take for every process (-1) or its caller's own
// group (0).
TEST(ChildRecords, OnlyWhatADaemonWroteIsReadAndNeverAnIdThatNamesEveryProcessOrTheCallersGroup) {
  const ChildRecord written{.pid = 4242, .started_after = 1797397376, .started_before = 1797397377, .program = "adb"};
  EXPECT_EQ(scratch_internal::format_child_record(written), "4242 1797397376 1797397377 adb\n");
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"4242 1797397376 1797397377 adb\n", 4242},
      {"4242 1797397376 1797397377 adb", 4242},
      {"2 1797397376 1797397377 adb\n", 2},
      {"1 1797397376 1797397377 adb\n", std::nullopt},
      {"0 1797397376 1797397377 adb\n", std::nullopt},
      {"-1 1797397376 1797397377 adb\n", std::nullopt},
      {"-4242 1797397376 1797397377 adb\n", std::nullopt},
      {"4294967297 1797397376 1797397377 adb\n", std::nullopt},
      {"4242 0 1797397377 adb\n", std::nullopt},
      {"4242 1797397376 -5 adb\n", std::nullopt},
      {"4242x 1797397376 1797397377 adb\n", std::nullopt},
      {"4242 1797397376 1797397377\n", std::nullopt},
      {"4242 1797397376 1797397377 adb extra\n", std::nullopt},
      {"4242 1797", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = scratch_internal::parse_child_record(c.text);
    ASSERT_EQ(parsed.has_value(), c.pid.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->pid, *c.pid);
    EXPECT_EQ(parsed->started_after, 1797397376);
    EXPECT_EQ(parsed->started_before, 1797397377);
    EXPECT_EQ(parsed->program, "adb");
  }
}

// A recorded id names the recorded child only when the process leads its
// own group, runs as this user (real and effective), runs the recorded
// program (as the system cuts its name) and started within the recorded
// window (a second either side); never when it is the daemon or its group.
TEST(ChildRecords, AProcessIsTheRecordedChildOnlyWhenItLeadsItsGroupAsThisUserWithItsProgramAndStart) {
  const scratch_internal::Self self{.user = 1000, .pid = 700, .group = 600};
  const ChildRecord record{.pid = 4242, .started_after = 1000, .started_before = 1002, .program = "adb"};
  auto at = [](int64_t seconds, int64_t milliseconds = 0) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::milliseconds(milliseconds);
  };
  auto process = [&](pid_t group, uid_t real, uid_t effective, std::chrono::system_clock::time_point started,
                     std::string program) {
    return platform::ProcessState(platform::ProcessIdentity{group, real, effective, started, std::move(program)});
  };
  const ChildRecord long_name{.pid = 4242, .started_after = 1000, .started_before = 1002,
                              .program = "brevanto-helper-tool"};
  struct Case {
    const char* what;
    ChildRecord record;
    platform::ProcessState state;
    Seen seen;
  };
  const Case cases[] = {
      {"the child", record, process(4242, 1000, 1000, at(1001), "adb"), Seen::Ours},
      {"started a second before the window", record, process(4242, 1000, 1000, at(999, 999), "adb"), Seen::Ours},
      {"started a second after the window", record, process(4242, 1000, 1000, at(1003, 999), "adb"), Seen::Ours},
      {"started earlier", record, process(4242, 1000, 1000, at(998, 999), "adb"), Seen::Another},
      {"started later", record, process(4242, 1000, 1000, at(1004), "adb"), Seen::Another},
      {"another program", record, process(4242, 1000, 1000, at(1001), "sleep"), Seen::Another},
      {"a longer name", record, process(4242, 1000, 1000, at(1001), "adbd"), Seen::Another},
      {"its name cut by the system", long_name, process(4242, 1000, 1000, at(1001), "brevanto-helper"), Seen::Ours},
      {"a short name that is no cut", long_name, process(4242, 1000, 1000, at(1001), "brevanto"), Seen::Another},
      {"in another group", record, process(4241, 1000, 1000, at(1001), "adb"), Seen::Another},
      {"another user's", record, process(4242, 1001, 1001, at(1001), "adb"), Seen::Another},
      {"another real user", record, process(4242, 0, 1000, at(1001), "adb"), Seen::Another},
      {"another effective user", record, process(4242, 1000, 0, at(1001), "adb"), Seen::Another},
      {"the daemon itself", ChildRecord{700, 1000, 1002, "adb"}, process(700, 1000, 1000, at(1001), "adb"),
       Seen::Another},
      {"the daemon's group", ChildRecord{600, 1000, 1002, "adb"}, process(600, 1000, 1000, at(1001), "adb"),
       Seen::Another},
      {"gone", record, platform::ProcessGone{}, Seen::Gone},
      {"untold", record, platform::ProcessUntold{"no ps"}, Seen::Untold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto judged = scratch_internal::judge(c.record, c.state, self);
    EXPECT_EQ(judged.seen, c.seen);
    EXPECT_EQ(judged.why, c.seen == Seen::Untold ? "no ps" : "");
  }
}

// A stand-in for the system's processes: it answers only about the ids its
// scenario names (any other is a failure: nothing else may be asked about),
// and a signal to a process that ends on it leaves it gone.
class ScriptedProcesses : public scratch_internal::Processes {
 public:
  struct Process {
    platform::ProcessState state;
    bool ends_when_signalled = true;
  };
  std::map<pid_t, Process> processes;
  // Runs at each hold, before anything is read.
  std::function<void(pid_t)> on_hold;
  std::vector<std::pair<pid_t, int>> signals;  // to each group, in order

  std::unique_ptr<Held> hold(pid_t pid) override {
    if (on_hold) on_hold(pid);
    return std::make_unique<ScriptedHeld>(*this, pid);
  }

 private:
  class ScriptedHeld : public Held {
   public:
    ScriptedHeld(ScriptedProcesses& owner, pid_t pid) : owner_(owner), pid_(pid) {}
    platform::ProcessState state() override {
      auto found = owner_.processes.find(pid_);
      if (found == owner_.processes.end()) {
        ADD_FAILURE() << "the sweep asked about process " << pid_ << ", which no record it should read names";
        return platform::ProcessUntold{"not in the scenario"};
      }
      return found->second.state;
    }
    int signal_group(int signal) override {
      owner_.signals.emplace_back(pid_, signal);
      auto found = owner_.processes.find(pid_);
      if (found == owner_.processes.end()) {
        ADD_FAILURE() << "the sweep signalled process " << pid_ << ", which no record it should read names";
        return ESRCH;
      }
      if (found->second.ends_when_signalled) found->second.state = platform::ProcessGone{};
      return 0;
    }

   private:
    ScriptedProcesses& owner_;
    pid_t pid_;
  };
};

int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// This user's process `pid` as the system would tell it, started now.
platform::ProcessState running_as_recorded(pid_t pid, std::string program = "adb") {
  return platform::ProcessIdentity{pid, ::geteuid(), ::geteuid(), std::chrono::system_clock::now(),
                                   std::move(program)};
}

// The daemon's temporary directory and home are the test's own; whatever
// a test claimed is released after it.
class RunFolder : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(release_run_folder()); }

  // A killed run's folder in `place`: private, its lock free.
  static fs::path plant_killed_run(const fs::path& place, const std::string& name) {
    const fs::path folder = place / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    testing::write_file((folder / "lock").string(), "");
    return folder;
  }
  static void record(const fs::path& folder, pid_t pid, int64_t after, int64_t before, const std::string& program) {
    testing::write_file((folder / fmt::format("child-{}", pid)).string(),
                        fmt::format("{} {} {} {}\n", pid, after, before, program));
  }
  // A record of `pid` running adb, started about now.
  static void record_adb(const fs::path& folder, pid_t pid) {
    record(folder, pid, seconds_now() - 5, seconds_now() + 5, "adb");
  }
  fs::path own_place() const { return home_.path() / ".brevanto" / "runs"; }
  // The run's folder this process claimed.
  static fs::path claimed() { return scratch_root(); }

  testing::TempDir temp_;
  testing::TempDir home_;
  testing::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// A killed run's folder names its children; the next start ends the one
// that is still the child it recorded (its group, program and start), and
// never a process that took a recorded number since (started outside the
// recorded window, or running another program). Records it cannot read, and
// children long gone, are passed over; the folder then goes.
TEST_F(RunFolder, EndsOnlyTheChildrenAKilledRunStartedAndNothingThatTookTheirNumbers) {
  const fs::path killed = plant_killed_run(temp_.path(), "brevanto-run-abcdef");
  const auto now = seconds_now();
  testing::Sleeper ours, started_before_the_record, another_program, gone;
  ASSERT_TRUE(ours.pid() > 0 && started_before_the_record.pid() > 0 && another_program.pid() > 0 && gone.pid() > 0);
  gone.end();
  record(killed, ours.pid(), now - 5, now + 5, "sleep");
  record(killed, started_before_the_record.pid(), now + 3600, now + 3605, "sleep");
  record(killed, another_program.pid(), now - 5, now + 5, "adb");
  record(killed, gone.pid(), now - 5, now + 5, "sleep");
  testing::write_file((killed / "child-x").string(), "not a record\n");

  auto swept = claim_run_folder();
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_EQ(swept->children_ended, std::vector<std::string>{fmt::format("sleep (process {})", ours.pid())});
  EXPECT_TRUE(swept->children_left.empty());
  EXPECT_TRUE(children_left_by_killed_runs().empty());
  EXPECT_EQ(swept->folders, std::vector<std::string>{killed.string()});
  EXPECT_FALSE(fs::exists(killed));
  // Said ended only once it had: it waits to be reaped, killed. Asserted,
  // so that a child left running fails here instead of blocking the reap.
  ASSERT_TRUE(ours.ended());
  const int status = ours.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(started_before_the_record.runs());
  EXPECT_TRUE(another_program.runs());
}

// Processes that are not this user's, each named by a record with its true
// program and start (one of another user, one whose effective user alone is
// another, one whose real user alone is): none is signalled, none holds
// anything back, and the folder goes.
TEST_F(RunFolder, ProcessesOfAnotherUserAreNeverEndedNorHoldAnythingBack) {
  if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path killed = plant_killed_run(temp_.path(), "brevanto-run-others");
  std::vector<std::unique_ptr<testing::Sleeper>> others;
  for (const char* users : {"--reuid=54321", "--euid=54321", "--ruid=54321"}) {
    others.push_back(std::make_unique<testing::Sleeper>(std::vector<std::string>{"/usr/bin/setpriv", users, "--"}));
    ASSERT_GT(others.back()->pid(), 0) << users;
    record(killed, others.back()->pid(), others.back()->started_after(), others.back()->started_before(), "sleep");
  }
  // Each runs sleep (setpriv has exec'd it) before the sweep looks.
  for (const auto& other : others) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < until;) {
      const auto state = platform::process_state(other->pid());
      const auto* identity = std::get_if<platform::ProcessIdentity>(&state);
      if (identity && identity->program == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  auto swept = claim_run_folder();
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_TRUE(swept->children_ended.empty());
  EXPECT_TRUE(swept->children_left.empty());
  EXPECT_EQ(swept->folders, std::vector<std::string>{killed.string()});
  for (const auto& other : others) EXPECT_TRUE(other->runs()) << other->pid();
}

// Two killed runs: the first left a child that could not be ended (the
// system could not tell its state, or it did not end) beside one long gone
// and one that ends when signalled, the second none. Only the first folder
// stays, with only that child's record; the second goes.
TEST_F(RunFolder, AChildThatCannotBeEndedKeepsOnlyItsOwnRunsFolder) {
  struct Case {
    const char* what;
    ScriptedProcesses::Process left;
    std::string said;
  };
  const Case cases[] = {
      {"untold", {platform::ProcessUntold{"no ps in /bin or /usr/bin"}, true},
       "adb (process 4242), whose state the system could not tell: no ps in /bin or /usr/bin"},
      {"did not end", {running_as_recorded(4242), false}, "adb (process 4242), which did not end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path first = plant_killed_run(temp_.path(), "brevanto-run-aaaaaa");
    record_adb(first, 4242);
    record_adb(first, 4343);
    record_adb(first, 4545);
    const fs::path second = plant_killed_run(temp_.path(), "brevanto-run-bbbbbb");
    record_adb(second, 4444);
    ScriptedProcesses processes;
    processes.processes = {{4242, c.left},
                           {4343, {platform::ProcessGone{}, true}},
                           {4545, {running_as_recorded(4545), true}},
                           {4444, {running_as_recorded(4444), true}}};

    auto swept = scratch_internal::claim_run_folder(processes);
    ASSERT_TRUE(swept) << swept.error().outer();
    EXPECT_EQ(swept->children_left, std::vector<std::string>{c.said});
    EXPECT_EQ(children_left_by_killed_runs(), std::vector<std::string>{c.said});
    EXPECT_EQ(swept->children_ended, (std::vector<std::string>{"adb (process 4545)", "adb (process 4444)"}));
    EXPECT_EQ(swept->folders, std::vector<std::string>{second.string()});
    EXPECT_FALSE(fs::exists(second));
    // What is known gone is forgotten; what is left stays for the next start.
    EXPECT_EQ(testing::tree_of(first), (std::vector<std::string>{"child-4242: " + testing::read_file(
                                                                                     (first / "child-4242").string()),
                                                                 "lock: "}));
    EXPECT_TRUE(release_run_folder());
    fs::remove_all(first);
  }
}

// Only a folder that a run of this user made is read: a link at a run's
// name (to a folder of this user's), a folder open to its group, a file,
// and another user's folder are passed over, left as they are, and no
// record in them is read.
TEST_F(RunFolder, OnlyFoldersOfThisUsersOwnRunsAreRead) {
  testing::TempDir outside;
  const fs::path target = plant_killed_run(outside.path(), "target");
  record_adb(target, 4001);
  fs::create_directory_symlink(target, temp_.path() / "brevanto-run-linked");
  const fs::path open = plant_killed_run(temp_.path(), "brevanto-run-opened");
  record_adb(open, 4002);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  testing::write_file((temp_.path() / "brevanto-run-a-file").string(), "4003 1 2 adb\n");
  std::vector<fs::path> kept = {target, open};
  const fs::path others = plant_killed_run(temp_.path(), "brevanto-run-others");
  record_adb(others, 4004);
  // Only root can give a folder to another user.
  const bool given = ::chown(others.c_str(), 54321, 54321) == 0;
  if (given) kept.push_back(others);
  std::map<fs::path, std::vector<std::string>> before;
  for (const auto& folder : kept) before[folder] = testing::tree_of(folder);
  ScriptedProcesses refuses_every_question;

  auto swept = scratch_internal::claim_run_folder(refuses_every_question);
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_TRUE(swept->folders.empty());
  EXPECT_TRUE(refuses_every_question.signals.empty());
  for (const auto& folder : kept) EXPECT_EQ(testing::tree_of(folder), before[folder]) << folder;
  EXPECT_TRUE(fs::is_symlink(temp_.path() / "brevanto-run-linked"));
  EXPECT_EQ(testing::read_file((temp_.path() / "brevanto-run-a-file").string()), "4003 1 2 adb\n");
  if (!given) GTEST_SKIP() << "another user's folder needs root to make; the rest was checked";
}

// In a killed run's folder only the names the daemon gives its records are
// read: not a record's scratch copy that a cut write left ("….tmp-{pid}-…"),
// nor a name with nothing, or other than digits (a child's) or lower-case
// hex digits (a pending file's), after the prefix, whatever it holds. The
// records beside them are read, and the folder goes with all of it.
TEST_F(RunFolder, OnlyTheNamesTheDaemonGivesItsRecordsAreRead) {
  const fs::path killed = plant_killed_run(temp_.path(), "brevanto-run-names1");
  testing::TempDir app;
  const fs::path named = app.path() / ".app.tar.gz.brevanto-partial-0123456789ab";
  const fs::path kept = app.path() / ".app.tar.gz.brevanto-partial-ba9876543210";
  testing::write_file(named.string(), "half an archive");
  testing::write_file(kept.string(), "another half");
  record_adb(killed, 4001);
  testing::write_file((killed / "pending-0123456789abcdef").string(), named.string());
  // Each name holds what a record by a right name would: a child's record
  // of a process of its own, or the path of the partial file to keep.
  struct Case {
    const char* name;
    bool child;
  };
  const Case cases[] = {
      {"child-", true},
      {"child-4101.tmp-4242-0badf00d", true},
      {"child-0x4102", true},
      {"child-4103a", true},
      {"pending-", false},
      {"pending-0123456789abcdef.tmp-4242-0badf00d", false},
      {"pending-0123456789ABCDEF", false},
      {"pending-0123456789abcdeg", false},
  };
  ScriptedProcesses processes;
  processes.processes = {{4001, {running_as_recorded(4001), true}}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const pid_t pid = static_cast<pid_t>(4100 + i);
    testing::write_file((killed / cases[i].name).string(),
                        cases[i].child ? fmt::format("{} {} {} adb\n", pid, seconds_now() - 5, seconds_now() + 5)
                                       : kept.string());
  }

  auto swept = scratch_internal::claim_run_folder(processes);
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_EQ(processes.signals, (std::vector<std::pair<pid_t, int>>{{4001, SIGKILL}}));
  EXPECT_EQ(swept->children_ended, std::vector<std::string>{"adb (process 4001)"});
  EXPECT_EQ(swept->pending_files, std::vector<std::string>{named.string()});
  EXPECT_FALSE(fs::exists(named));
  EXPECT_EQ(testing::read_file(kept.string()), "another half");
  EXPECT_EQ(swept->folders, std::vector<std::string>{killed.string()});
  EXPECT_FALSE(fs::exists(killed));
}

// A killed run's folder that is swapped for a link to somewhere else after
// it was opened (while its children are looked at): what is read and
// removed is the folder that was opened, never what the link leads to (its
// records and pending files, a folder whose mode would be changed), and the
// link stays. The folder itself, wherever it was moved, is emptied.
TEST_F(RunFolder, AFolderSwappedForALinkAfterItWasOpenedLeadsNothingOutside) {
  testing::TempDir outside;
  testing::TempDir app;
  const fs::path killed = plant_killed_run(temp_.path(), "brevanto-run-swappd");
  record_adb(killed, 4001);
  const fs::path moved = temp_.path() / "moved-away";
  // What the link leads to: records of another run's form, and more.
  const fs::path planted_pending = app.path() / ".app.tar.gz.brevanto-partial-0123456789ab";
  testing::write_file(planted_pending.string(), "an app's data");
  testing::write_file(outside.file("pending-0123456789abcdef"), planted_pending.string());
  record_adb(outside.path(), 4002);
  testing::write_file(outside.file("keep"), "kept");
  fs::create_directories(outside.path() / "locked");
  testing::write_file(outside.file("locked/inner"), "inner");
  fs::permissions(outside.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const auto before = testing::tree_of(outside.path());
  ScriptedProcesses processes;
  processes.processes = {{4001, {platform::ProcessGone{}, true}}};
  processes.on_hold = [&](pid_t) {
    fs::rename(killed, moved);
    fs::create_directory_symlink(outside.path(), killed);
  };

  auto swept = scratch_internal::claim_run_folder(processes);
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_TRUE(swept->folders.empty());
  EXPECT_TRUE(swept->pending_files.empty());
  EXPECT_TRUE(fs::is_symlink(killed));
  EXPECT_EQ(testing::tree_of(outside.path()), before);
  EXPECT_EQ(fs::status(outside.path() / "locked").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(testing::read_file(planted_pending.string()), "an app's data");
  EXPECT_TRUE(testing::tree_of(moved).empty());
  fs::permissions(outside.path() / "locked", fs::perms::owner_all);
}

// Where another user can change what lies in the temporary directory (it
// may be written by its group or others without the sticky bit, or belong
// to another user), or it cannot be used as one (its own name is a link),
// run folders go to $HOME/.brevanto/runs (made private), with a WARN that
// names the temporary directory, why, and where they go; scratch
// directories and pending files' records follow the run's folder. A sticky
// directory open to all, one reached through a link among its parents, and
// a private one hold them.
TEST_F(RunFolder, RunFoldersGoToTheDaemonsOwnPlaceWhereTheTemporaryDirectoryIsNotTheirsAlone) {
  struct Case {
    const char* what;
    fs::perms mode;
    std::optional<uid_t> owner;  // another user's (root only)
    bool linked = false;         // TMPDIR names a link to it
    bool through_link = false;   // TMPDIR leads through a link among its parents
    bool moved = false;          // run folders go to the daemon's own place
  };
  const fs::perms open_to_read = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"private", fs::perms::owner_all, std::nullopt, false, false, false},
      {"open to all, sticky", fs::perms::all | fs::perms::sticky_bit, std::nullopt, false, false, false},
      {"reached through a link", fs::perms::owner_all, std::nullopt, false, true, false},
      {"open to all", fs::perms::all, std::nullopt, false, false, true},
      {"written by its group", fs::perms::owner_all | fs::perms::group_all, std::nullopt, false, false, true},
      {"another user's", open_to_read, uid_t{54321}, false, false, true},
      {"a link", fs::perms::owner_all, std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner && ::geteuid() != 0) continue;  // only root can give a folder away
    testing::TempDir root;
    const fs::path temp = root.path() / "tmp";
    fs::create_directory(temp);
    fs::permissions(temp, c.mode);
    if (c.owner) {
      ASSERT_EQ(::chown(temp.c_str(), *c.owner, *c.owner), 0);
    }
    fs::path named = temp;
    if (c.linked) {
      named = root.path() / "tmp-link";
      fs::create_directory_symlink(temp, named);
    }
    if (c.through_link) {
      fs::create_directory_symlink(root.path(), root.path() / "up");
      named = root.path() / "up" / "tmp";
    }
    const std::string why =
        c.linked ? "it is a symbolic link"
                 : fmt::format("owner uid {}, mode {:04o}: another user can change what lies in it, and could swap a "
                               "run's folder there for one of their own",
                               c.owner.value_or(::geteuid()), static_cast<unsigned>(c.mode));
    testing::ScopedEnv tmpdir("TMPDIR", named.string());
    testing::LogCapture logs("brevanto_core=warn");

    auto swept = claim_run_folder();
    ASSERT_TRUE(swept) << swept.error().outer();
    const fs::path folder = claimed();
    EXPECT_TRUE(folder.filename().string().starts_with("brevanto-run-")) << folder;
    const auto warnings = logs.messages(log::Level::Warn);
    if (!c.moved) {
      EXPECT_EQ(folder.parent_path(), named);
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(folder.parent_path(), own_place());
      EXPECT_EQ(fs::status(own_place()).permissions() & fs::perms::all, fs::perms::owner_all);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], fmt::format("The temporary directory {} does not hold the run's folder ({}): run folders "
                                         "go to {} instead",
                                         named.string(), why, own_place().string()));
    }
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    auto scratch = ScratchDir::create("brevanto-scratch-test-");
    ASSERT_TRUE(scratch) << scratch.error().outer();
    EXPECT_EQ(scratch->path().parent_path(), folder);
    auto pending = PendingFile::create_beside(root.path() / "app.tar.gz");
    ASSERT_TRUE(pending) << pending.error().outer();
    bool recorded = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("pending-")) {
        recorded = testing::read_file(entry.path().string()) == pending->path().string();
      }
    }
    EXPECT_TRUE(recorded);
    pending->remove();
    scratch->remove();
    EXPECT_TRUE(release_run_folder());
    EXPECT_FALSE(fs::exists(folder));
    if (c.owner) {
      EXPECT_EQ(::chown(temp.c_str(), 0, 0), 0);
    }
  }
}

// The start-up sweeps the killed runs of both places: the temporary
// directory's while it holds run folders, and the daemon's own place
// whenever it exists; a killed run left in a temporary directory that
// another user can change since is not read there.
TEST_F(RunFolder, KilledRunsAreSweptFromEitherPlace) {
  struct Case {
    const char* what;
    fs::perms temp_mode;
    bool temp_swept;
  };
  const Case cases[] = {
      {"temporary directory private", fs::perms::owner_all, true},
      {"temporary directory open to all", fs::perms::all, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(temp_.path(), c.temp_mode);
    fs::create_directories(own_place());
    fs::permissions(own_place(), fs::perms::owner_all);
    const fs::path in_own = plant_killed_run(own_place(), "brevanto-run-inown1");
    const fs::path in_temp = plant_killed_run(temp_.path(), "brevanto-run-intmp1");
    testing::TempDir app;
    const fs::path partial = app.path() / ".app.tar.gz.brevanto-partial-0123456789ab";
    testing::write_file(partial.string(), "half an archive");
    testing::write_file((in_own / "pending-0123456789abcdef").string(), partial.string());
    record_adb(in_own, 4001);
    record_adb(in_temp, 4002);
    ScriptedProcesses processes;
    processes.processes = {{4001, {running_as_recorded(4001), true}}};
    if (c.temp_swept) processes.processes[4002] = {running_as_recorded(4002), true};

    auto swept = scratch_internal::claim_run_folder(processes);
    ASSERT_TRUE(swept) << swept.error().outer();
    std::vector<std::string> folders = {in_own.string()};
    std::vector<std::string> ended = {"adb (process 4001)"};
    if (c.temp_swept) {
      folders.insert(folders.begin(), in_temp.string());
      ended.insert(ended.begin(), "adb (process 4002)");
    }
    EXPECT_EQ(swept->folders, folders);
    EXPECT_EQ(swept->children_ended, ended);
    EXPECT_EQ(swept->pending_files, std::vector<std::string>{partial.string()});
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(in_own));
    EXPECT_EQ(fs::exists(in_temp), !c.temp_swept);
    EXPECT_EQ(claimed().parent_path(), c.temp_swept ? temp_.path() : own_place());
    EXPECT_TRUE(release_run_folder());
    fs::remove_all(in_temp);
    fs::permissions(temp_.path(), fs::perms::owner_all);
  }
}

// Where neither place can hold the run's folder (no home; a place of the
// daemon's own open to others, or in a state directory others can change),
// the claim fails and says why of each.
TEST_F(RunFolder, NeitherPlaceUsableIsAClearFailure) {
  fs::permissions(temp_.path(), fs::perms::all);
  const std::string temp_why =
      fmt::format("the temporary directory {} cannot hold it (owner uid {}, mode 0777: another user can change what "
                  "lies in it, and could swap a run's folder there for one of their own)",
                  temp_.path().string(), ::geteuid());
  {
    testing::ScopedEnv no_home("HOME", "");
    auto claimed = claim_run_folder();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().outer(),
              temp_why + ", nor can the daemon's own place (Could not determine home directory)");
  }
  fs::create_directories(own_place());
  fs::permissions(own_place(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  {
    auto claimed = claim_run_folder();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().outer(),
              temp_why + fmt::format(", nor can the daemon's own place ({} is open to group or others (mode 0705))",
                                     own_place().string()));
  }
  fs::permissions(own_place(), fs::perms::owner_all);
  fs::permissions(own_place().parent_path(), fs::perms::all);
  auto claimed = claim_run_folder();
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().outer(),
            temp_why + fmt::format(", nor can the daemon's own place ({} (owner uid {}, mode 0777) can be changed by "
                                   "another user)",
                                   own_place().parent_path().string(), ::geteuid()));
  fs::permissions(temp_.path(), fs::perms::owner_all);
}

// A killed run's folder goes however deep the tree a scratch directory in
// it held (the next start's sweep has no depth bound either), and nothing
// its link out leads to goes with it.
TEST_F(RunFolder, AKilledRunsFolderGoesHoweverDeepTheTreeInIt) {
  testing::TempDir outside;
  testing::write_file(outside.file("keep"), "outside");
  const fs::path killed = plant_killed_run(temp_.path(), "brevanto-run-deep00");
  fs::create_directory(killed / "brevanto-app-state-a1b2c3");
  ASSERT_EQ(testing::make_deep_tree(killed / "brevanto-app-state-a1b2c3", 3000, outside.path()), "");

  auto swept = claim_run_folder();
  ASSERT_TRUE(swept) << swept.error().outer();
  EXPECT_EQ(swept->folders, std::vector<std::string>{killed.string()});
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(testing::tree_of(outside.path()), std::vector<std::string>{"keep: outside"});
}

// Where the temporary directory cannot hold run folders and the home is
// new, the daemon's own place is made private whatever the umask, the home
// and $HOME/.brevanto with it, and so are the run's folder and the scratch
// directories in it: a umask that would leave them open to others (002,
// 000) does not get them refused as not private, and one that would leave
// even their owner without write (0277) does not make them useless.
TEST_F(RunFolder, TheDaemonsOwnPlaceAndItsFoldersArePrivateWhateverTheUmask) {
  fs::permissions(temp_.path(), fs::perms::all);
  for (mode_t mask : {mode_t{002}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    const fs::path home = home_.path() / fmt::format("new-home-{:03o}", mask);
    testing::ScopedEnv home_env("HOME", home.string());
    const mode_t earlier = ::umask(mask);
    auto swept = claim_run_folder();
    Result<ScratchDir> scratch = fail("no run folder");
    if (swept) scratch = ScratchDir::create("brevanto-scratch-test-");
    ::umask(earlier);
    ASSERT_TRUE(swept) << swept.error().outer();
    ASSERT_TRUE(scratch) << scratch.error().outer();
    const fs::path folder = claimed();
    EXPECT_EQ(folder.parent_path(), home / ".brevanto" / "runs");
    EXPECT_EQ(scratch->path().parent_path(), folder);
    for (const fs::path& path : {home, home / ".brevanto", home / ".brevanto" / "runs", folder, scratch->path()}) {
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
    }
    scratch->remove();
    EXPECT_TRUE(release_run_folder());
  }
  fs::permissions(temp_.path(), fs::perms::owner_all);
}

// Where no run's folder is claimed (before the claim, or after the
// release), a pending file's record goes to the place run folders go, and
// goes with the file; one that cannot be written there (the place is gone)
// makes no pending file: the call says why, and nothing is left beside the
// target.
TEST_F(RunFolder, APendingFileWhoseRecordCannotBeWrittenIsNotMade) {
  const fs::path place = temp_.path() / "place";
  fs::create_directory(place);
  fs::permissions(place, fs::perms::owner_all);
  {
    testing::ScopedEnv tmpdir("TMPDIR", place.string());
    auto swept = claim_run_folder();
    ASSERT_TRUE(swept) << swept.error().outer();
    ASSERT_TRUE(release_run_folder());
  }
  ASSERT_EQ(scratch_root(), place);
  testing::TempDir app;
  {
    auto pending = PendingFile::create_beside(app.path() / "app.tar.gz");
    ASSERT_TRUE(pending) << pending.error().outer();
    const auto records = testing::tree_of(place);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("pending-")) << records[0];
    EXPECT_TRUE(records[0].ends_with(": " + pending->path().string())) << records[0];
    pending->remove();
    EXPECT_TRUE(fs::is_empty(place));
    EXPECT_TRUE(fs::is_empty(app.path()));
  }
  fs::remove(place);

  auto pending = PendingFile::create_beside(app.path() / "app.tar.gz");
  ASSERT_FALSE(pending);
  const std::string why = pending.error().outer();
  EXPECT_TRUE(why.starts_with("cannot note the pending file in " + (place / "pending-").string())) << why;
  EXPECT_TRUE(why.ends_with(": " + os_error_text(ENOENT))) << why;
  EXPECT_TRUE(fs::is_empty(app.path()));
  EXPECT_FALSE(fs::exists(place));
}

// A child's record takes its name only once it is whole: one that cannot
// be written (here the file size limit stops it after a few bytes) leaves
// the earlier record of that group as it was and nothing else behind, and
// says so at WARN.
TEST_F(RunFolder, AChildRecordIsReplacedWholeOrNotAtAll) {
  auto swept = claim_run_folder();
  ASSERT_TRUE(swept) << swept.error().outer();
  const auto started = std::chrono::system_clock::now();
  note_child_group(4242, "/usr/bin/adb", started, started);
  const fs::path record = claimed() / "child-4242";
  const std::string whole = testing::read_file(record.string());
  const int64_t second = std::chrono::floor<std::chrono::seconds>(started.time_since_epoch()).count();
  ASSERT_EQ(whole, fmt::format("4242 {} {} adb\n", second, second));

  testing::LogCapture logs("brevanto_core=warn");
  struct rlimit earlier {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &earlier), 0);
  struct rlimit small = earlier;
  small.rlim_cur = 8;
  const auto disposition = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  note_child_group(4242, "/opt/tools/other-program", started, started);
  ::setrlimit(RLIMIT_FSIZE, &earlier);
  ::signal(SIGXFSZ, disposition);

  EXPECT_EQ(testing::read_file(record.string()), whole);
  EXPECT_EQ(testing::tree_of(claimed()), (std::vector<std::string>{"child-4242: " + whole, "lock: "}));
  const auto warnings = logs.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(logs.at_level(log::Level::Warn).at(0).field("pid"), "4242");
  EXPECT_TRUE(warnings[0].starts_with(fmt::format("The child process other-program (process 4242) could not be named "
                                                  "in the run's folder {}: ",
                                                  claimed().string())))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(". Should this daemon be killed while it runs, the next start will not end it"))
      << warnings[0];
  forget_child_group(4242);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace brevanto
