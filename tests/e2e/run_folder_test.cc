// Where root's daemon keeps its run folders when its TMPDIR is open to
// another user's changes, and that such a user, swapping folders there as
// fast as they can, never gets a process of anyone else's ended; and that a
// killed run's folder goes however deep the tree in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/another_user.h"
#include "support/daemon_process.h"
#include "support/fake_env.h"
#include "support/files_bound.h"
#include "support/sleeper.h"
#include "support/temp_dir.h"

namespace brevanto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 54321;
constexpr uid_t kThirdUser = 54322;

// The other user's hands: bait folders of their own in the shared TMPDIR,
// shaped like a killed run's (a lock nobody holds, records naming the
// victims by their true program and start, a pending record naming root's
// file), a link to one under a run's name, and a thread that finds every
// run folder there that is not theirs and swaps it with a bait folder
// (renameat2 RENAME_EXCHANGE) again and again, as fast as it can.
constexpr const char* kSwapper = R"PY(import ctypes, json
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
AT_FDCWD = -100
me = os.getuid()
made = [0]
def bait():
    made[0] += 1
    path = os.path.join(TMP, "bait-%d" % made[0])
    os.mkdir(path, 0o700)
    open(os.path.join(path, "lock"), "w").close()
    for pid, after, before in VICTIMS:
        with open(os.path.join(path, "child-%d" % pid), "w") as f:
            f.write("%d %d %d sleep\n" % (pid, after, before))
    with open(os.path.join(path, "pending-0123456789abcdef"), "w") as f:
        f.write(PENDING)
    return path
os.rename(bait(), os.path.join(TMP, "brevanto-run-bait00"))
os.symlink(bait(), os.path.join(TMP, "brevanto-run-linked"))
swapper = {"pairs": {}, "swaps": 0, "errors": [], "stop": False}
def swap_forever():
    while not swapper["stop"]:
        try:
            for name in os.listdir(TMP):
                if not name.startswith(("brevanto-run-", "brevanto-starting-")) or name in swapper["pairs"]:
                    continue
                try:
                    if os.lstat(os.path.join(TMP, name)).st_uid == me:
                        continue
                except FileNotFoundError:
                    continue
                swapper["pairs"][name] = bait()
            for name, other in list(swapper["pairs"].items()):
                if libc.renameat2(AT_FDCWD, os.path.join(TMP, name).encode(), AT_FDCWD, other.encode(),
                                  RENAME_EXCHANGE) == 0:
                    swapper["swaps"] += 1
        except Exception as e:
            swapper["errors"].append(repr(e))
        time.sleep(0.0001)
swapper["thread"] = threading.Thread(target=swap_forever, daemon=True)
swapper["thread"].start()
result = "swapping"
)PY";

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The run folders in `place`.
std::vector<fs::path> run_folders_in(const fs::path& place) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(place, error)) {
    if (entry.path().filename().string().starts_with("brevanto-run-")) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Root's daemon, started a hundred times with a TMPDIR that another user
// owns (as pam_tmpdir's folders, or a user's TMPDIR kept by `su` or
// `sudo -E`), while that user swaps every run folder of root's there (two
// that an older daemon left) with bait folders whose records name a process
// of root's and one of a third user's, by their true program and start, and
// a file of root's as a pending file. Each start says where run folders go
// instead ($HOME/.brevanto/runs) and makes its folder there; nothing of the
// daemon's shows up in TMPDIR; neither victim ends, root's file stays; and
// the folders of the daemons killed with SIGKILL are swept by the next start.
TEST(RunFolders, RootsDaemonWithATemporaryDirectoryAnotherUserCanChangeEndsNothingOfAnyoneElse) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeEnv env({"adb", "xcrun"});
  TempDir shared_root;
  fs::permissions(shared_root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path tmp = shared_root.path() / "tmp-54321";
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ASSERT_EQ(::chown(tmp.c_str(), kOtherUser, kOtherUser), 0);
  // What an older daemon of root's left there.
  for (const char* older : {"brevanto-run-older1", "brevanto-run-older2"}) {
    fs::create_directory(tmp / older);
    fs::permissions(tmp / older, fs::perms::owner_all);
    write_file((tmp / older / "lock").string(), "");
  }
  const fs::path roots_file = shared_root.path() / ".roots.brevanto-partial-0123456789ab";
  write_file(roots_file.string(), "root's own");
  Sleeper roots;
  Sleeper third_users({"/usr/bin/setpriv", fmt::format("--reuid={}", kThirdUser),
                       fmt::format("--regid={}", kThirdUser), "--clear-groups", "--"});
  ASSERT_TRUE(roots.pid() > 0 && third_users.pid() > 0);

  AnotherUser user(kOtherUser);
  const nlohmann::json victims = nlohmann::json::array(
      {nlohmann::json::array({roots.pid(), roots.started_after(), roots.started_before()}),
       nlohmann::json::array({third_users.pid(), third_users.started_after(), third_users.started_before()})});
  ASSERT_EQ(user.run(fmt::format("TMP = {}\nVICTIMS = {}\nPENDING = {}\n", nlohmann::json(tmp.string()).dump(),
                                 victims.dump(), nlohmann::json(roots_file.string()).dump()) +
                     kSwapper),
            "swapping");

  const fs::path own_place = fs::path(env.home()) / ".brevanto" / "runs";
  const std::string warned =
      fmt::format("The temporary directory {} does not hold the run's folder (owner uid {}, mode 0755: another user "
                  "can change what lies in it, and could swap a run's folder there for one of their own): run "
                  "folders go to {} instead",
                  tmp.string(), kOtherUser, own_place.string());
  std::optional<fs::path> killed;
  for (int start = 0; start < 100; ++start) {
    SCOPED_TRACE(start);
    DaemonProcess daemon(env.environment({"NO_COLOR=1", "TMPDIR=" + tmp.string()}));
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
    ASSERT_TRUE(daemon.wait_for_output(warned)) << daemon.stdout_text();
    if (killed) {
      ASSERT_TRUE(daemon.wait_for_output("Removed the scratch folder of a run that was killed"))
          << daemon.stdout_text();
      EXPECT_NE(daemon.stdout_text().find("path=" + killed->string()), std::string::npos) << daemon.stdout_text();
      EXPECT_FALSE(fs::exists(*killed));
      killed.reset();
    }
    const auto folders = run_folders_in(own_place);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(daemon.stdout_text().find("Ended a process"), std::string::npos) << daemon.stdout_text();
    if (start % 10 == 3) {
      ASSERT_TRUE(daemon.stop(SIGKILL));
      killed = folders[0];
      ASSERT_TRUE(fs::exists(*killed));
    } else {
      EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0)) << daemon.stdout_text();
      EXPECT_TRUE(run_folders_in(own_place).empty());
    }
    ASSERT_TRUE(roots.runs());
    ASSERT_TRUE(third_users.runs());
  }
  EXPECT_FALSE(killed.has_value()) << "the last start was not killed, so nothing is left to sweep";

  const std::string seen = user.run(
      "swapper['stop'] = True\nswapper['thread'].join()\n"
      "result = json.dumps({'found': sorted(swapper['pairs']), 'swaps': swapper['swaps'], "
      "'errors': swapper['errors'][:3]})");
  const auto report = nlohmann::json::parse(seen, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << seen;
  // Only what the older daemon left was there to swap: none of these
  // daemons made anything in TMPDIR.
  EXPECT_EQ(report["found"], nlohmann::json::array({"brevanto-run-older1", "brevanto-run-older2"})) << seen;
  EXPECT_GT(report["swaps"].get<int>(), 0) << seen;
  EXPECT_EQ(report["errors"], nlohmann::json::array()) << seen;
  EXPECT_TRUE(roots.runs());
  EXPECT_TRUE(third_users.runs());
  EXPECT_EQ(read_file(roots_file.string()), "root's own");
  EXPECT_TRUE(run_folders_in(own_place).empty());
}

// A killed daemon's run folder whose scratch directory held a tree deeper
// than any bound (app data as deep as a device's copy made it) is removed
// whole by the next start, which says so; nothing its link out leads to goes
// with it.
TEST(RunFolders, TheNextStartRemovesAKilledRunsFolderHoweverDeepItsTree) {
  FakeEnv env({"adb", "xcrun"});
  TempDir tmp;
  TempDir outside;
  write_file(outside.file("keep"), "outside");
  const auto environment = env.environment({"NO_COLOR=1", "TMPDIR=" + tmp.path().string()});
  fs::path killed;
  {
    DaemonProcess daemon(environment);
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
    const auto folders = run_folders_in(tmp.path());
    ASSERT_EQ(folders.size(), 1u);
    killed = folders[0];
    const fs::path scratch = killed / "brevanto-app-state-a1b2c3";
    fs::create_directory(scratch);
    ASSERT_EQ(make_deep_tree(scratch, 3000, outside.path()), "");
    ASSERT_TRUE(daemon.stop(SIGKILL));
  }
  DaemonProcess daemon(environment);
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  ASSERT_TRUE(daemon.wait_for_output("Removed the scratch folder of a run that was killed")) << daemon.stdout_text();
  EXPECT_NE(daemon.stdout_text().find("path=" + killed.string()), std::string::npos) << daemon.stdout_text();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(tree_of(outside.path()), std::vector<std::string>{"keep: outside"});
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0)) << daemon.stdout_text();
  EXPECT_TRUE(run_folders_in(tmp.path()).empty());
}

// Where the temporary directory cannot hold run folders and the home lies
// on a read-only mount, the start-up says why of each place, the system's
// own words for what could not be made; the daemon serves on.
TEST(RunFolders, AHomeOnAReadOnlyMountIsNamedAsWhyThereIsNoRunFolder) {
  FakeEnv env({"adb", "xcrun"});
  TempDir place;
  const fs::path tmp = place.path() / "tmp";
  const fs::path home = place.path() / "home";
  fs::create_directory(tmp);
  fs::create_directory(home);
  fs::permissions(tmp, fs::perms::all);
  if (auto why = folder_read_only_unavailable(home.string()); !why.empty()) GTEST_SKIP() << why;
  DaemonProcess daemon(env.environment({"NO_COLOR=1", "HOME=" + home.string(), "TMPDIR=" + tmp.string()}), {},
                       std::nullopt, std::nullopt, with_folder_read_only(home.string()));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  const std::string said = fmt::format(
      "No scratch folder of this run: the temporary directory {} cannot hold it (owner uid {}, mode 0777: another "
      "user can change what lies in it, and could swap a run's folder there for one of their own), nor can the "
      "daemon's own place (cannot create {}: Read-only file system (os error 30))",
      tmp.string(), ::geteuid(), (home / ".brevanto" / "runs").string());
  EXPECT_TRUE(daemon.wait_for_output(said)) << daemon.stdout_text();
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0)) << daemon.stdout_text();
}

}  // namespace
}  // namespace brevanto::testing
