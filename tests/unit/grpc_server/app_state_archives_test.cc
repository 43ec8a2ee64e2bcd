// SaveAppState and RestoreAppState end to end in-process: real tar round
// trips through fake adb and xcrun that map device paths to folders of their
// own, the checks before any device command, the removal of the device's
// scratch file on every way out, and refused archives that change nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "adb/runner.h"
#include "adb/timings.h"
#include "base/process.h"
#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/device_tar.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeAgent;
using ::brevanto::testing::LogCapture;
using ::brevanto::testing::read_file;
using ::brevanto::testing::TarBuilder;
using ::brevanto::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using fixture::Argv;
using fixture::json;
using fixture::rules;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using fixture::kEmulator;
using fixture::kPhysical;
using fixture::kSimulator;
const std::string kPackage = "com.example.app";
const std::string kDataDir = "'/data/data/com.example.app'";
const std::regex kScratchPattern("'/data/local/tmp/brevanto-app-state-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tar\\.gz'");

// The fake adb runs a device shell line in the device folder, with the
// device's own shell (mksh, Debian's build of Android's): run-as is
// dropped and every quoted '/data/...' path is moved under the folder ($0).
// $1 is the device's PATH (its own tar first, where the tests have one) and
// $5 the line (argv: -s serial shell|exec-out line). What the app's user
// may not do on a device (write under /data/local/tmp) the device refuses
// (see android_rules); tests/e2e/app_state_device_test.cc has a device with
// real owners and modes.
const std::string kDeviceShell =
    "root=$0; PATH=$1; "
    "cmd=$(printf '%s' \"$5\" | sed -e \"s#run-as '[^']*' ##g\" -e \"s#'/data/#'$root/data/#g\"); "
    "cd \"$root\" || exit 1; /bin/mksh -c \"$cmd\"; status=$?; ";
// The app's user id, which its data directory has on the device. The fake
// device's folders belong to the test's user, who stands for the app.
const std::string kAppUid = "10123";
// The installation of the app that the device's `dumpsys package` names.
const adb::AppInstallation kInstallation{.uid = kAppUid, .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"};
// What gives the restored files the app's owner: every entry but the link
// to the app's libraries, which stays the system's.
const std::string kOwnerFix =
    "cd '/data/data/com.example.app' && for f in * .[!.]* ..?*; do if [ \"$f\" != lib ] && { [ -e \"$f\" ] || [ -L "
    "\"$f\" ]; }; then chown -R '10123:10123' \"./$f\" || exit 1; fi; done && chown '10123:10123' .";
// The read back after a restore's archive is removed.
const std::string kScratchGone = "[ -e '<scratch>' ] && echo present || echo absent";
const std::string kSucceed = "exit $status";
const std::string kThenFail = "echo 'injected failure' >&2; exit 1";

std::string host_tar() { return fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar"; }
// The real tools the fakes hand over to (tar runs gzip from the PATH).
const std::string kToolPath = "PATH=/usr/bin:/bin";
// The host's tar, recorded by the fake and then run for real.
json real_tar() {
  return {{"tool", "tar"}, {"exec", Argv{"/bin/sh", "-c", kToolPath + " exec tar \"$@\"", "tar", "{args}"}}};
}

json adb_shell(const std::string& line, const std::string& out = "") {
  return {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", line}}, {"stdout", out}};
}

// Members of a .tar.gz as `tar -tzf` lists them.
std::set<std::string> listing(const std::string& archive) {
  auto out = process::run(
      process::Command{.program = host_tar(), .args = {"-tzf", archive}, .env = std::vector<std::string>{kToolPath}});
  EXPECT_TRUE(out && out->success());
  std::set<std::string> names;
  std::istringstream lines(out ? out->stdout_text() : "");
  for (std::string line; std::getline(lines, line);) names.insert(line);
  return names;
}

void fill_android_app(const fs::path& app);

class AppState : public fixture::ServiceTest {
 protected:
  AppState() : ServiceTest(std::nullopt, {"adb", "xcrun", "tar", "pkill"}) {
    auto& t = service_->timings;
    t.reinstall_settle = 0ms;
    t.relaunch_pause = 0ms;
    t.launch.settle_after_kill = 0ms;
    t.launch.cleanup_command_timeout = 10s;
    t.agent.default_command_timeout = 5s;
    fs::create_directories(device_.path() / "data" / "local" / "tmp");
    app_data_ = device_.path() / "data" / "data" / kPackage;
  }

  // ---- scenario pieces ----

  // A device whose shell runs as root or as the shell user, with its
  // commands carried out in the device folder; `first` rules win.
  json android_rules(bool root, json first = json::array()) {
    std::string root_dir = device_.path().string();
    json rest = json::array({
        adb_shell("id", root ? "uid=0(root) gid=0(root)\n" : "uid=2000(shell) gid=2000(shell)\n"),
        adb_shell("am force-stop 'com.example.app'"),
        // The app's data goes; the link to its native libraries stays.
        {{"tool", "adb"},
         {"args", Argv{"-s", kEmulator, "shell", "pm clear 'com.example.app'"}},
         {"exec", Argv{"/bin/sh", "-c",
                       "PATH=/usr/bin:/bin; find \"$0\" -mindepth 1 -maxdepth 1 ! -name lib -exec rm -rf {} +; "
                       "echo Success",
                       app_data_.string()}}},
        {{"tool", "adb"}, {"args_regex", "^-s \\S+ shell restorecon "}},
        // The owner fix, which passes over the link to the app's libraries.
        {{"tool", "adb"}, {"args_regex", "^-s \\S+ shell cd '/data/data/com.example.app' && for f in "}},
        // Which installation of the app the device has.
        adb_shell("dumpsys package 'com.example.app'",
                  "Packages:\n  Package [com.example.app] (7c1a5f3):\n    userId=" + kAppUid +
                      "\n    firstInstallTime=2026-12-16 04:35:53\n    User 0: ceDataInode=8312 installed=true\n"),
        // The data directory's owner: the app's while it is the test user's.
        {{"tool", "adb"},
         {"args", Argv{"-s", kEmulator, "shell", "stat -c '%u' " + kDataDir}},
         {"exec", Argv{"/bin/sh", "-c",
                       "PATH=/usr/bin:/bin; uid=$(stat -c %u \"$0\") || exit 1; "
                       "[ \"$uid\" = \"$(id -u)\" ] && uid=" + kAppUid + "; echo \"$uid\"",
                       app_data_.string()}}},
        // This device's commands end with their adb call: none is left to end.
        {{"tool", "adb"}, {"args_regex", "^-s \\S+ shell (run-as '[^']*' )?p(kill -9|grep) -f "}, {"exit", 1}},
        // /data/local/tmp is the shell's (mode 0771): the app's user cannot write there.
        {{"tool", "adb"},
         {"args_regex", "run-as '[^']*' tar c[a-z]*f '/data/local/tmp/"},
         {"stderr", "tar: /data/local/tmp: Permission denied\n"},
         {"exit", 1}},
        device_shell_rule({{"args_prefix", {"-s", kEmulator, "shell"}}}, kSucceed),
        // exec-out gives no exit status of its own.
        device_shell_rule({{"args_regex", "^-s \\S+ exec-out \\{ "}}, "exit 0"),
        {{"tool", "adb"},
         {"args_prefix", {"-s", kEmulator, "push"}},
         {"exec", Argv{"/bin/sh", "-c", "PATH=/usr/bin:/bin; cp \"$4\" \"$0$5\"", root_dir, "{args}"}}},
    });
    return rules({first, rest, fixture::android_listing({kEmulator}), fixture::ios_listing(""),
                  fixture::screenshot_rules()});
  }
  // A shell line matched by `match`, carried out on the device and then
  // answered with `ending` (kSucceed or kThenFail).
  json device_shell_rule(json match, const std::string& ending) {
    match["tool"] = "adb";
    match["exec"] = Argv{"/bin/sh", "-c", kDeviceShell + ending, device_.path().string(), device_path(), "{args}"};
    return match;
  }

  json simulator_rules(json first = json::array()) {
    return rules({first,
                  json::array({
                      {{"tool", "xcrun"},
                       {"args", Argv{"simctl", "get_app_container", kSimulator, kPackage, "data"}},
                       {"stdout", container_.path().string() + "\n"}},
                      {{"tool", "xcrun"}, {"args_prefix", {"simctl", "terminate"}}},
                      real_tar(),
                  }),
                  fixture::ios_listing(kSimulator, {kPhysical}), fixture::screenshot_rules()});
  }

  // devicectl copies from and to the device folder; installs succeed.
  json physical_rules(json first = json::array()) {
    std::string device = device_.path().string();
    return rules({first,
                  json::array({
                      {{"tool", "xcrun"},
                       {"args_prefix", {"devicectl", "device", "copy", "from"}},
                       {"exec", Argv{"/bin/sh", "-c", "PATH=/usr/bin:/bin; cp -R \"$0\"/. \"$1\"", device, "{last}"}}},
                      {{"tool", "xcrun"},
                       {"args_prefix", {"devicectl", "device", "copy", "to"}},
                       {"exec", Argv{"/bin/sh", "-c",
                                     "PATH=/usr/bin:/bin; dev=$0; rm -rf \"$dev\"/* \"$dev\"/.[!.]*; "
                                     "while [ $# -gt 0 ]; do if [ \"$1\" = --source ]; then cp -R \"$2\" \"$dev\"/; "
                                     "shift; fi; shift; done",
                                     device, "{args}"}}},
                      {{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "uninstall"}}},
                      {{"tool", "xcrun"},
                       {"args_prefix", {"devicectl", "device", "install"}},
                       {"write_arg_files", {{"--json-output", "{}"}}}},
                      {{"tool", "xcrun"}, {"args_prefix", {"simctl", "terminate"}}},
                      {{"tool", "pkill"}},
                      real_tar(),
                  }),
                  fixture::ios_listing(kSimulator, {kPhysical}), fixture::screenshot_rules()});
  }

  // The device's PATH: its own tar (toybox) first, where the tests have it.
  std::string device_path() const {
    return device_tools_ ? device_tools_->path().string() + ":/usr/bin:/bin" : "/usr/bin:/bin";
  }
  static std::unique_ptr<testing::TempDir> device_tools() {
    auto tars = testing::device_tars();
    if (tars.empty()) return nullptr;
    auto dir = std::make_unique<testing::TempDir>();
    fs::create_symlink(tars.back(), dir->path() / "tar");
    return dir;
  }

  // The emulator, rooted, with the app's data and an archive to restore
  // whose unpack holds until "unpack" is released (then answers as `held`
  // adds); the archive's path.
  std::string restore_held_at_unpack(const std::string& name, json held = json::object()) {
    fill_android_app(app_data_);
    std::string archive = host_.file(name);
    write_file(archive, TarBuilder().dir("./files/").file("./files/notes.txt", "restored").end().gzipped());
    held.update({{"tool", "adb"}, {"args_regex", "^-s \\S+ shell tar xozf "}, {"hold_until_released", "unpack"}});
    scenario(android_rules(true, json::array({held})));
    select_fresh(kEmulator);
    return archive;
  }

  void select_fresh(const std::string& serial) {
    auto registry = service_->device_manager->write();
    *registry = device::DeviceManager(std::nullopt);
    registry->refresh();
    ASSERT_TRUE(registry->set_active(serial));
  }

  // A restart of the physical device's agent that finds the fake agent.
  void physical_agent_ready(std::string app_path = "/apps/Example.app") {
    // The bundle StartAgent cached is the target's.
    if (!app_path.empty()) app_path = fixture::write_app_bundle(host_.file(app_path.substr(1)), kPackage);
    *service_->ios_agent_config.write() =
        agent_comms::IosAgentConfig{.xctestrun_path = "/r.xctestrun", .target_bundle_id = kPackage, .app_path = app_path};
    service_->agent_connection->write()->local_port = agent_.port();
    service_->start_fresh_ios_runner = [this](const std::string&, const std::string&, const std::string&, uint16_t,
                                              bool, const ios::agent_launch::Timings&) -> ios::agent_launch::LaunchResult {
      ++runner_starts_;
      if (runner_fails_) return fail("runner did not start");
      return std::optional<ios::IproxyHandle>{};
    };
  }

  // ---- calls and what they caused ----

  // The RPC with request id "rq"; a status other than OK is a test failure
  // unless the caller takes it.
  template <class Request>
  ActionResponse call(grpc::Status (BrevantoServiceImpl::*handler)(const rpc::CallContext&, const Request&,
                                                                  ActionResponse&),
                      const std::string& path, grpc::Status* status, const std::string& package) {
    Request request;
    request.set_request_id("rq");
    request.set_package_name(package);
    request.set_path(path);
    ActionResponse reply;
    grpc::Status got = ((*service_).*handler)({}, request, reply);
    if (status) {
      *status = got;
    } else {
      EXPECT_TRUE(got.ok()) << got.error_message();
    }
    if (got.ok()) {
      EXPECT_EQ(reply.request_id(), "rq");
    }
    return reply;
  }
  ActionResponse save(const std::string& path, grpc::Status* status = nullptr, const std::string& package = kPackage) {
    return call(&BrevantoServiceImpl::save_app_state, path, status, package);
  }
  ActionResponse restore(const std::string& path, grpc::Status* status = nullptr, const std::string& package = kPackage) {
    return call(&BrevantoServiceImpl::restore_app_state, path, status, package);
  }

  // The tar commands of the saves' packs, as the device's shell runs them.
  std::vector<std::string> packs() const {
    static const std::regex kPack(R"(\$\(((run-as '[^']*' )?tar czf - [^)]*) 2>&1 >&3\))");
    std::vector<std::string> found;
    for (const auto& argv : env_.adb_calls("exec-out")) {
      std::smatch match;
      if (argv.size() == 4 && std::regex_search(argv[3], match, kPack)) found.push_back(match[1].str());
    }
    return found;
  }
  // What lies in the archive's folder, by name: no partial file is left.
  static std::vector<std::string> names_beside(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(archive).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The shell lines with the run's scratch archive written as '<scratch>'.
  // The ends of the device commands that name it, and the checks of which
  // installation of the app is there, before its removal and the clear, are
  // left out (tests/unit/adb/undo_test.cc and
  // tests/e2e/app_state_device_test.cc have them; the restore's own read is
  // in its journal entry).
  std::vector<std::string> shell_lines_generic() const {
    static const std::regex kEnding(
        "^((run-as '[^']*' )?p(kill -l KILL|grep) -f '\\[b\\]revanto-app-state-|pm path '[^']*'$|dumpsys package "
        "'[^']*'$)");
    std::vector<std::string> lines;
    for (auto line : env_.shell_lines()) {
      if (!std::regex_search(line, kEnding)) lines.push_back(std::regex_replace(line, kScratchPattern, "'<scratch>'"));
    }
    return lines;
  }
  bool device_scratch_empty() const { return fs::is_empty(device_.path() / "data" / "local" / "tmp"); }
  // The host scratch folders of this daemon's runs, left behind.
  std::vector<std::string> host_leftovers() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(host_tmp_.path())) {
      std::string name = entry.path().filename();
      if (name.starts_with("brevanto-app-state")) left.push_back(name);
    }
    return left;
  }

  testing::TempDir host_tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", host_tmp_.path().string()};
  std::unique_ptr<testing::TempDir> device_tools_ = device_tools();
  testing::TempDir device_;     // the Android device's root, or the physical device's app container
  testing::TempDir container_;  // the simulator's data container
  testing::TempDir host_;       // where archives go on the host
  fs::path app_data_;
  FakeAgent agent_;
  int runner_starts_ = 0;
  bool runner_fails_ = false;
};

void fill_android_app(const fs::path& app) {
  fs::create_directories(app / "files");
  fs::create_directories(app / "shared_prefs");
  fs::create_directories(app / "cache");
  fs::create_directories(app / "code_cache");
  write_file((app / "files" / "notes.txt").string(), "saved notes");
  write_file((app / "shared_prefs" / "prefs.xml").string(), "<map/>");
  write_file((app / "cache" / "c.tmp").string(), "cache");
  write_file((app / "code_cache" / "x.dex").string(), "code");
}

TEST_F(AppState, AndroidRoundTripThroughRunAs) {
  fill_android_app(app_data_);
  scenario(android_rules(false));
  select_fresh(kEmulator);
  LogCapture log("brevanto_core::grpc_server=info");

  // The host folders do not exist yet. Made under a umask that opens all,
  // they are open to no other user's writes: the archive in them stays the
  // user's own.
  std::string archive = host_.file("states/nested/app.tar.gz");
  const mode_t umask_before = ::umask(0);
  ActionResponse saved = save(archive);
  ::umask(umask_before);
  ASSERT_TRUE(saved.success()) << saved.error_message();
  for (const char* folder : {"states", "states/nested"}) {
    struct stat info {};
    ASSERT_EQ(::stat(host_.file(folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(info.st_uid, ::geteuid()) << folder;
  }
  // The pack streams to the host: nothing is written on the device.
  EXPECT_EQ(shell_lines_generic(),
            (std::vector<std::string>{"am force-stop 'com.example.app'", "id",
                                      "run-as 'com.example.app' du -s -k '/data/data/com.example.app'"}));
  ASSERT_EQ(packs().size(), 1u);
  EXPECT_EQ(packs()[0], "run-as 'com.example.app' tar czf - --exclude=./cache --exclude=./code_cache --exclude=./lib "
                        "-C '/data/data/com.example.app' .");
  EXPECT_EQ(names_beside(archive), std::vector<std::string>{"app.tar.gz"});
  std::set<std::string> members = listing(archive);
  EXPECT_TRUE(members.contains("./files/notes.txt"));
  EXPECT_TRUE(members.contains("./shared_prefs/prefs.xml"));
  EXPECT_FALSE(members.contains("./cache/") || members.contains("./cache/c.tmp"));
  EXPECT_FALSE(members.contains("./code_cache/") || members.contains("./code_cache/x.dex"));
  EXPECT_TRUE(device_scratch_empty());
  ASSERT_EQ(log.with_message("App state saved").size(), 1u);
  EXPECT_EQ(log.with_message("App state saved")[0].field("local_path"), archive);
  EXPECT_EQ(log.with_message("App state saved")[0].spans.back().name, "save_app_state");

  // The app's data changes; the restore brings back what was saved.
  write_file((app_data_ / "files" / "notes.txt").string(), "changed");
  write_file((app_data_ / "files" / "new.txt").string(), "new");
  env_.forget_calls();
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  EXPECT_EQ(shell_lines_generic(),
            (std::vector<std::string>{"id",
                                      "run-as 'com.example.app' stat -f -c '%a %S %d %c' '/data/data/com.example.app'",
                                      "am force-stop 'com.example.app'", "pm clear 'com.example.app'",
                                      "run-as 'com.example.app' tar xozf '<scratch>' -C '/data/data/com.example.app'",
                                      "rm -f '<scratch>'", kScratchGone}));
  EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
  EXPECT_FALSE(fs::exists(app_data_ / "files" / "new.txt"));
  EXPECT_FALSE(fs::exists(app_data_ / "cache" / "c.tmp"));
  EXPECT_TRUE(device_scratch_empty());
  EXPECT_TRUE(log.has_message("App state restored"));
  EXPECT_TRUE(host_leftovers().empty());
}

TEST_F(AppState, AndroidRootRestoreFixesOwnerAndLabelsAndKeepsTheLibraryLink) {
  fill_android_app(app_data_);
  fs::create_directory_symlink("/data/app/~~abc/com.example.app-1/lib/arm64", app_data_ / "lib");
  scenario(android_rules(true));
  select_fresh(kEmulator);
  std::string archive = host_.file("app.tar.gz");
  ASSERT_TRUE(save(archive).success());
  EXPECT_EQ(packs(), std::vector<std::string>{"tar czf - --exclude=./cache --exclude=./code_cache --exclude=./lib -C "
                                              "'/data/data/com.example.app' ."});
  // The link names the install's own folder: the save leaves it out.
  EXPECT_FALSE(listing(archive).contains("./lib"));

  fs::remove_all(app_data_ / "files");
  env_.forget_calls();
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  // The owner is read before anything changes, and the device's tar takes
  // none from the archive.
  EXPECT_EQ(shell_lines_generic(),
            (std::vector<std::string>{"id", "stat -c '%u' '/data/data/com.example.app'",
                                      "stat -f -c '%a %S %d %c' '/data/data/com.example.app'",
                                      "am force-stop 'com.example.app'", "pm clear 'com.example.app'",
                                      "tar xozf '<scratch>' -C '/data/data/com.example.app'",
                                      kOwnerFix, "restorecon -R '/data/data/com.example.app'", "rm -f '<scratch>'", kScratchGone}));
  EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
  EXPECT_EQ(fs::read_symlink(app_data_ / "lib"), "/data/app/~~abc/com.example.app-1/lib/arm64");
}

// The archive's members may carry any owner (a save made as root, or on
// another install): the restored files get the app's, read from the device
// before the unpack, and the device's tar takes no owner from the archive.
// An owner outside the apps' range stops the restore before anything changes.
TEST_F(AppState, AndroidRootRestoreGivesTheAppsOwnerWhateverTheArchiveSays) {
  fill_android_app(app_data_);
  std::string archive = host_.file("foreign.tar.gz");
  TarBuilder foreign;
  for (uint32_t uid : {0u, 10150u}) {
    foreign.header(testing::TarHeader{.name = uid == 0 ? "./" : "./files/", .type = '5', .uid = uid})
        .header(testing::TarHeader{.name = fmt::format("./files/owned-by-{}", uid), .size = 1, .uid = uid}, "x");
  }
  write_file(archive, foreign.end().gzipped());
  scenario(android_rules(true));
  select_fresh(kEmulator);
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  auto lines = shell_lines_generic();
  EXPECT_THAT(lines, ::testing::Contains(kOwnerFix));
  // Unpacked without owners (the device folder's files stay the test user's).
  struct stat info {};
  ASSERT_EQ(::stat((app_data_ / "files" / "owned-by-10150").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getuid());
  ASSERT_EQ(::stat(app_data_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getuid());
  // The new archive reached the device before its data was cleared.
  auto adb = env_.argv_of("adb");
  auto at = [&](const std::string& what) {
    return std::find_if(adb.begin(), adb.end(), [&](const Argv& argv) {
             return std::find(argv.begin(), argv.end(), what) != argv.end();
           }) - adb.begin();
  };
  EXPECT_LT(at("push"), at("pm clear 'com.example.app'"));

  for (std::string owner : {"0", "1000", "20000", "u0_a123"}) {
    SCOPED_TRACE(owner);
    write_file((app_data_ / "files" / "notes.txt").string(), "kept");
    scenario(android_rules(true, json::array({adb_shell("stat -c '%u' " + kDataDir, owner + "\n")})));
    select_fresh(kEmulator);
    env_.forget_calls();
    ActionResponse refused = restore(archive);
    EXPECT_EQ(refused.error_code(), "APP_STATE_RESTORE_FAILED");
    EXPECT_EQ(refused.error_message(), "Failed to determine app UID: the data directory belongs to \"" + owner +
                                           "\", which is not an app's user id (10000 to 19999)");
    EXPECT_EQ(shell_lines_generic(), (std::vector<std::string>{"id", "stat -c '%u' '/data/data/com.example.app'"}));
    EXPECT_EQ(env_.adb_calls("push").size(), 0u);
    EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "kept");
  }
  // The owner given back is the one the system gives the app, which the
  // data directory must show; and which installation the restore works on
  // must be known before anything changes.
  const std::string dumpsys = "dumpsys package 'com.example.app'";
  for (const auto& [answer, why] : std::vector<std::pair<json, std::string>>{
           {adb_shell(dumpsys, "Packages:\n  Package [com.example.app] (1):\n    userId=10150\n"
                               "    firstInstallTime=2026-12-16 04:35:53\n"),
            "Failed to determine app UID: the data directory belongs to 10123, but the system gives the app the user "
            "id 10150"},
           {adb_shell(dumpsys, "Dexopt state:\n  Unable to find package: com.example.app\n"),
            "Failed to read the app's installation: `dumpsys package 'com.example.app'` names no installation of it"}}) {
    SCOPED_TRACE(why);
    write_file((app_data_ / "files" / "notes.txt").string(), "kept");
    scenario(android_rules(true, json::array({answer})));
    select_fresh(kEmulator);
    env_.forget_calls();
    ActionResponse refused = restore(archive);
    EXPECT_EQ(refused.error_code(), "APP_STATE_RESTORE_FAILED");
    EXPECT_EQ(refused.error_message(), why);
    EXPECT_EQ(env_.adb_calls("push").size(), 0u);
    EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "kept");
  }
}

// Archives of an app's data that ordinary tools write restore whole through
// the device: long names and link targets, non-ASCII names, a link to the
// app's own directory by its absolute path, a hard link (a copy now).
TEST_F(AppState, AndroidOrdinaryArchivesRestoreWhole) {
  testing::TempDir made;
  fs::path tree = made.path() / "tree";
  const std::string deep = "files/" + std::string(120, 'L') + "/" + std::string(140, 'M');
  fs::create_directories(tree / deep);
  write_file((tree / deep / "deep.txt").string(), "deep");
  write_file((tree / "files" / "caf\u00e9.txt").string(), "letters");
  fs::create_symlink(std::string(120, 'L') + "/" + std::string(140, 'M') + "/deep.txt", tree / "files" / "long-link");
  fs::create_symlink("/data/user/0/com.example.app/" + deep + "/deep.txt", tree / "own-link");
  fs::create_symlink("/data/data/com.example.app/files", tree / "files-link");
  fs::create_hard_link(tree / deep / "deep.txt", tree / "files" / "hard.txt");
  const auto expected = testing::tree_of(tree);
  fs::create_directories(app_data_);
  scenario(android_rules(true));
  select_fresh(kEmulator);
  for (const auto& tool : testing::ordinary_archive_tools()) {
    SCOPED_TRACE(tool.name);
    std::string archive = host_.file("ordinary.tar.gz");
    fs::remove(archive);
    ASSERT_EQ(testing::pack_with(tool, tree.string(), archive), "");
    ActionResponse restored = restore(archive);
    ASSERT_TRUE(restored.success()) << restored.error_message();
    EXPECT_EQ(testing::tree_of(app_data_), expected);
  }
}

// A save made before the link was left out holds it, naming the folder of
// the install it was made on. A restore after a reinstall leaves it out, so
// the app keeps the link to its own libraries, on either road.
TEST_F(AppState, AndroidRestoreOfAnEarlierSaveKeepsTheDevicesLibraryLink) {
  fill_android_app(app_data_);
  fs::create_directory_symlink("/data/app/~~old==/com.example.app-1/lib/arm64", app_data_ / "lib");
  // The device's tar packs as the save did before.
  std::string archive = host_.file("earlier.tar.gz");
  auto packed = process::run(process::Command{
      .program = host_tar(),
      .args = {"czf", archive, "--exclude=./cache", "--exclude=./code_cache", "-C", app_data_.string(), "."},
      .env = std::vector<std::string>{kToolPath}});
  ASSERT_TRUE(packed && packed->success());
  ASSERT_TRUE(listing(archive).contains("./lib"));

  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "run-as");
    // A reinstall: the app's libraries now live elsewhere.
    fs::remove(app_data_ / "lib");
    fs::create_directory_symlink("/data/app/~~new==/com.example.app-2/lib/arm64", app_data_ / "lib");
    struct stat before {};
    ASSERT_EQ(::lstat((app_data_ / "lib").c_str(), &before), 0);
    write_file((app_data_ / "files" / "notes.txt").string(), "changed");
    scenario(android_rules(root));
    select_fresh(kEmulator);
    env_.forget_calls();
    ActionResponse restored = restore(archive);
    ASSERT_TRUE(restored.success()) << restored.error_message();
    auto lines = shell_lines_generic();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[root ? 5 : 4], std::string(root ? "" : "run-as 'com.example.app' ") +
                                       "tar xozf '<scratch>' -C '/data/data/com.example.app'");
    EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
    // The device's link is the one it had: never written over.
    EXPECT_EQ(fs::read_symlink(app_data_ / "lib"), "/data/app/~~new==/com.example.app-2/lib/arm64");
    struct stat after {};
    ASSERT_EQ(::lstat((app_data_ / "lib").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(device_scratch_empty());
  }
}

// A device's answer to a save's pack: no archive, then the pack's end with
// tar's exit status and complaint, as the device's shell writes it.
json pack_answer(const std::string& match, int status, const std::string& errors, const std::string& before = "") {
  return {{"tool", "adb"},
          {"args_regex", "^-s \\S+ exec-out .*" + match},
          {"exec", Argv{"/bin/sh", "-c",
                        "PATH=/usr/bin:/bin; mark=$(printf '%s' \"$6\" | grep -o 'brevanto-app-state-end-[0-9a-f-]*'); "
                        "printf '%s\\n%s %s\\n%s' \"$0\" \"$mark\" \"$1\" \"$2\"",
                        before, std::to_string(status), errors, "{args}"}}};
}

// Only a tar that refuses --exclude, in its own words, packs again without
// exclusions; any other failure, a timeout above all, ends the save with
// the time it waited. An archive cut short or damaged on its way is never
// taken, and nothing is left beside the path.
TEST_F(AppState, AndroidSavePacksAgainOnlyForATarThatRefusesExclude) {
  struct Row {
    std::string name;
    json rule;
    bool again;
    std::string message;  // for a save that fails
    std::string message_start = "Failed to archive app data (waited ";
    bool times_out = false;  // the pack never ends: its bound is cut to 1 s
  };
  const std::vector<Row> table = {
      {"busybox refuses", pack_answer("--exclude", 1, "tar: unrecognized option '--exclude=./cache'"), true, ""},
      {"toybox refuses", pack_answer("--exclude", 1, "tar: Unknown option 'exclude=./cache'"), true, ""},
      {"another failure", pack_answer("tar czf", 1, "injected failure"), false,
       "): the device's tar failed (exit status: 1): injected failure"},
      {"adb fails", {{"tool", "adb"}, {"args_regex", " exec-out .*tar czf"}, {"stderr", "error: closed\n"}, {"exit", 1}},
       false, "): adb command failed (exit exit status: 1): error: closed"},
      {"the stream ends before the pack", {{"tool", "adb"}, {"args_regex", " exec-out .*tar czf"}, {"stdout", "\x1f"}},
       false, "): the stream from the device ended before the pack did (1 bytes came)"},
      {"a damaged archive", pack_answer("tar czf", 0, "", "not gzip"), false, "gzip",
       "The app state archive the device sent was refused: "},
      {"a timeout", {{"tool", "adb"}, {"args_regex", " exec-out .*tar czf "}, {"hold_until_released", "pack"}}, false,
       "): adb command timed out after 1s", "Failed to archive app data (waited ", true},
  };
  fill_android_app(app_data_);
  // The pack's bound, and its transfer's, are the pack's base alone for
  // this small tree: 1 s where the pack must time out, and otherwise the
  // real one, so that a slow fake never passes for a timeout.
  service_->timings.app_state_unpack_bytes_per_second = uint64_t{1} << 40;
  service_->timings.app_state_push_base = 0s;
  service_->timings.app_state_push_bytes_per_second = uint64_t{1} << 40;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    service_->timings.app_state_device_tar_timeout = row.times_out ? 1s : Timings{}.app_state_device_tar_timeout;
    scenario(android_rules(false, json::array({row.rule})));
    select_fresh(kEmulator);
    env_.forget_calls();
    LogCapture log("brevanto_core::grpc_server=debug");
    std::string archive = host_.file("app.tar.gz");
    fs::remove(archive);
    ActionResponse saved = save(archive);
    env_.release("pack");
    // A pack cut by its 1 s bound may be killed before a slow fake logs it.
    if (row.times_out) {
      EXPECT_LE(packs().size(), 1u);
    } else {
      EXPECT_EQ(packs().size(), row.again ? 2u : 1u);
    }
    EXPECT_EQ(log.has_message("tar with --exclude failed, retrying without exclusions"), row.again);
    if (row.again) {
      ASSERT_TRUE(saved.success()) << saved.error_message();
      ASSERT_EQ(packs().size(), 2u);
      EXPECT_EQ(packs()[1], "run-as 'com.example.app' tar czf - -C '/data/data/com.example.app' .");
      // Without exclusions the caches are in.
      EXPECT_TRUE(listing(archive).contains("./cache/c.tmp"));
      EXPECT_EQ(names_beside(archive), std::vector<std::string>{"app.tar.gz"});
    } else {
      EXPECT_FALSE(saved.success());
      // The time waited: the one pack's, never a second one's beside it.
      EXPECT_THAT(saved.error_message(), StartsWith(row.message_start));
      EXPECT_THAT(saved.error_message(), HasSubstr(row.message));
      EXPECT_FALSE(fs::exists(archive));
      EXPECT_TRUE(names_beside(archive).empty());
    }
    EXPECT_TRUE(device_scratch_empty());
    EXPECT_TRUE(service_->journal->held(kEmulator).empty());
  }
}

// Every failing step of an Android run: its reply, and the scratch archive
// removed (with the removal as the last shell line) once it may exist.
TEST_F(AppState, AndroidFailuresRemoveTheScratchArchiveOnEveryPath) {
  struct Row {
    std::string name;
    bool restore;
    bool root;
    json rule;
    std::string message_start;
    bool scratch_may_exist;
    bool data_kept;  // a restore that fails before the app's data is cleared
    bool short_owner_lookup = false;
    // A restore cut after "pm clear" that could not be cleared again: the journal keeps it.
    bool restore_left = false;
    bool short_unpack = false;
  };
  const std::vector<Row> table = {
      // A save writes nothing on the device (AndroidSavePacksAgainOnlyForATarThatRefusesExclude).
      {"the pack fails", false, false, pack_answer("tar czf", 1, "injected failure"),
       "Failed to archive app data (waited ", false, true},
      {"the data's size cannot be read", false, false, {{"tool", "adb"}, {"args_regex", "shell run-as \\S+ du "}, {"exit", 1}},
       "Failed to read the size of the app's data on the device: adb command failed", false, true},
      {"pm clear errors", true, false,
       {{"tool", "adb"}, {"args_regex", "pm clear"}, {"exit", 1}, {"stderr", "denied\n"}},
       "Failed to clear app data: adb command failed", true, false, false, true},
      {"pm clear answers otherwise", true, false, adb_shell("pm clear 'com.example.app'", "  Failed\n"),
       "pm clear failed: Failed", true, false, false, true},
      {"push fails", true, false,
       {{"tool", "adb"},
        {"args_prefix", {"-s", kEmulator, "push"}},
        {"exec", Argv{"/bin/sh", "-c", "PATH=/usr/bin:/bin; cp \"$4\" \"$0$5\"; exit 1", device_.path().string(),
                      "{args}"}}},
       "Failed to push app state archive: adb command failed", true, true},
      {"unpack fails", true, false, device_shell_rule({{"args_regex", "tar xozf"}}, kThenFail),
       "Failed to extract app state archive: adb command failed (exit exit status: 1): injected failure", true,
       false},
      {"unpack times out", true, true,
       {{"tool", "adb"}, {"args_regex", "shell tar xozf "}, {"hold_until_released", "unpack"}},
       "Failed to extract app state archive: adb command timed out after 2s", true, false, false, false, true},
      {"stat does not answer", true, true,
       {{"tool", "adb"}, {"args_regex", "shell stat "}, {"hold_until_released", "stat"}},
       "Failed to determine app UID via stat: adb command timed out after 2s", false, true, true},
      {"stat answers nothing", true, true,
       {{"tool", "adb"}, {"args_regex", "shell stat "}, {"exit", 1}, {"stderr", "stat: missing\n"}},
       "Failed to determine app UID: stat returned empty output", false, true},
      {"chown fails", true, true, {{"tool", "adb"}, {"args_regex", "shell cd .* chown -R "}, {"exit", 1}},
       "Failed to fix ownership on restored app state: adb command failed", true, false},
      {"restorecon fails", true, true, {{"tool", "adb"}, {"args_regex", "shell restorecon "}, {"exit", 1}},
       "Failed to fix SELinux context on restored app state: adb command failed", true, false},
  };
  fill_android_app(app_data_);
  std::string archive = host_.file("good.tar.gz");
  write_file(archive, TarBuilder().dir("./").dir("./files/").file("./files/notes.txt", "saved").end().gzipped());
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    fs::create_directories(app_data_ / "files");
    write_file((app_data_ / "files" / "notes.txt").string(), "before");
    scenario(android_rules(row.root, json::array({row.rule})));
    select_fresh(kEmulator);
    env_.forget_calls();
    // Only the owner lookup is cut short: the other commands have their usual
    // deadlines, which a slow fake meets.
    service_->timings.app_state_owner_lookup_timeout = row.short_owner_lookup ? 2s : Timings().app_state_owner_lookup_timeout;
    service_->timings.app_state_device_tar_timeout = row.short_unpack ? 2s : Timings().app_state_device_tar_timeout;
    service_->timings.app_state_unpack_bytes_per_second =
        row.short_unpack ? uint64_t{1} << 40 : Timings().app_state_unpack_bytes_per_second;
    service_->timings.app_state_members_per_second =
        row.short_unpack ? uint64_t{1} << 40 : Timings().app_state_members_per_second;
    LogCapture log("brevanto_core::grpc_server=warn");
    ActionResponse reply = row.restore ? restore(archive) : save(host_.file("out.tar.gz"));
    env_.release("unpack");
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.error_code(), row.restore ? "APP_STATE_RESTORE_FAILED" : "APP_STATE_SAVE_FAILED");
    EXPECT_THAT(reply.error_message(), StartsWith(row.message_start));
    EXPECT_FALSE(reply.screenshot().empty());
    auto lines = shell_lines_generic();
    size_t removals = std::count(lines.begin(), lines.end(), "rm -f '<scratch>'");
    // A restore that failed after "pm clear" clears the app again (read
    // back) once its archive is gone, and says so.
    const bool cleared_again = row.restore && !row.data_kept;
    if (cleared_again) {
      EXPECT_THAT(reply.error_message(),
                  ::testing::EndsWith(row.restore_left ? "; the app's data may be partly gone and was not restored: it "
                                                         "is cleared once the device answers"
                                                       : "; the app's data was cleared and not restored"));
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "pm clear 'com.example.app'");
      EXPECT_EQ(lines.back(), std::string(row.root ? "" : "run-as 'com.example.app' ") +
                                  "ls -A '/data/data/com.example.app'");
      lines.resize(lines.size() - 2);
    } else {
      EXPECT_THAT(reply.error_message(), ::testing::Not(HasSubstr("cleared")));
    }
    if (row.scratch_may_exist) {
      EXPECT_GE(removals, 1u);
      // The archive is journaled: its removal is read back.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.back(), kScratchGone);
      EXPECT_EQ(lines[lines.size() - 2], "rm -f '<scratch>'");
      // Removed before the reply is built (its error screenshot comes last).
      auto adb = env_.argv_of("adb");
      ASSERT_GE(adb.size(), 2u);
      EXPECT_EQ(adb.back(), (Argv{"-s", kEmulator, "exec-out", "screencap", "-p"}));
      if (!cleared_again) {
        EXPECT_EQ(std::regex_replace(adb[adb.size() - 2].back(), kScratchPattern, "'<scratch>'"), kScratchGone);
      }
    } else {
      EXPECT_EQ(removals, 0u);
    }
    EXPECT_TRUE(device_scratch_empty());
    EXPECT_TRUE(host_leftovers().empty());
    const auto held = service_->journal->held(kEmulator);
    EXPECT_EQ(log.contains("; the journal keeps it serial=emulator-5554 pkg=com.example.app"), row.restore_left);
    if (row.restore_left) {
      ASSERT_EQ(held.size(), 1u);
      EXPECT_TRUE(std::regex_match("'" + held[0].path + "'", kScratchPattern)) << held[0].path;
      EXPECT_EQ(held[0], adb::app_state_restore_change(kPackage, "", false, held[0].path, kInstallation));
      service_->journal->forget(kEmulator, held[0]);
    } else {
      EXPECT_TRUE(held.empty());
    }
    // No restore is left between "pm clear" and its end.
    EXPECT_TRUE(service_->cleanup_app_state());
    if (row.data_kept) {
      EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "before");
    }
  }
}

TEST_F(AppState, CommonChecksComeBeforeAnyDeviceCommand) {
  struct Row {
    std::string name;
    bool restore;
    bool device;
    std::string package;
    std::string path;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string bad_name =
      "invalid package name: \"com.x;rm\" \u2014 must contain only alphanumeric characters, dots, and underscores";
  const std::vector<Row> table = {
      {"no device beats every other fault", false, false, "com.x;rm", "", grpc::StatusCode::FAILED_PRECONDITION,
       "No devices connected. Connect a device or start an emulator."},
      {"bad name before empty path", false, true, "com.x;rm", "", grpc::StatusCode::INVALID_ARGUMENT, bad_name},
      {"empty name", true, true, "", "/x.tar.gz", grpc::StatusCode::INVALID_ARGUMENT, "package_name is required"},
      {"empty path", false, true, kPackage, "", grpc::StatusCode::INVALID_ARGUMENT, "path is required"},
      {"missing archive", true, true, kPackage, "/nowhere/state.tar.gz", grpc::StatusCode::INVALID_ARGUMENT,
       "App state archive not found: /nowhere/state.tar.gz"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    scenario(row.device ? android_rules(false) : rules({json::array({{{"tool", "adb"}, {"args", {"devices", "-l"}},
                                                                       {"stdout", "List of devices attached\n\n"}}}),
                                                        fixture::ios_listing("")}));
    {
      auto registry = service_->device_manager->write();
      *registry = device::DeviceManager(std::nullopt);
    }
    env_.forget_calls();
    grpc::Status status;
    if (row.restore) {
      restore(row.path, &status, row.package);
    } else {
      save(row.path, &status, row.package);
    }
    EXPECT_EQ(status.error_code(), row.code);
    EXPECT_EQ(status.error_message(), row.message);
    EXPECT_TRUE(env_.shell_lines().empty());
    EXPECT_TRUE(env_.xcrun_calls("simctl").empty());
  }
}

TEST_F(AppState, SimulatorRoundTripLeavesTheCachesOut) {
  fs::path c = container_.path();
  for (auto dir : {"Documents", "Library/Preferences", "Library/Caches", "Library/WebKit", "Library/SplashBoard",
                   "Library/Saved Application State", "tmp"}) {
    fs::create_directories(c / dir);
  }
  write_file((c / "Documents" / "doc.txt").string(), "document");
  write_file((c / "Library" / "Preferences" / "p.plist").string(), "prefs");
  for (auto file : {"Library/Caches/a", "Library/WebKit/b", "Library/SplashBoard/c",
                    "Library/Saved Application State/d", "tmp/e"}) {
    write_file((c / file).string(), "left out");
  }
  scenario(simulator_rules());
  select_fresh(kSimulator);
  LogCapture log("brevanto_core::grpc_server=info");

  std::string archive = host_.file("sim/state.tar.gz");
  ActionResponse saved = save(archive);
  ASSERT_TRUE(saved.success()) << saved.error_message();
  EXPECT_EQ(env_.xcrun_calls("simctl"),
            (std::vector<Argv>{{"simctl", "get_app_container", kSimulator, kPackage, "data"},
                               {"simctl", "terminate", kSimulator, kPackage}}));
  // Packed into a new file beside the path, which then takes its place.
  auto packed = env_.argv_of("tar");
  ASSERT_EQ(packed.size(), 1u);
  EXPECT_THAT(packed[0][1], StartsWith(host_.file("sim/.state.tar.gz.brevanto-partial-")));
  packed[0][1] = archive;
  EXPECT_EQ(packed, (std::vector<Argv>{{"czf", archive, "--exclude=./Library/Caches", "--exclude=./Library/WebKit",
                                        "--exclude=./Library/SplashBoard", "--exclude=./Library/Saved Application State",
                                        "--exclude=./tmp", "-C", c.string(), "."}}));
  EXPECT_EQ(names_beside(archive), std::vector<std::string>{"state.tar.gz"});
  std::set<std::string> members = listing(archive);
  EXPECT_TRUE(members.contains("./Documents/doc.txt"));
  EXPECT_TRUE(members.contains("./Library/Preferences/p.plist"));
  for (const auto& name : members) {
    for (auto excluded : {"./tmp", "./Library/Caches", "./Library/WebKit", "./Library/SplashBoard",
                          "./Library/Saved Application State"}) {
      EXPECT_FALSE(name.starts_with(excluded)) << name;
    }
  }
  EXPECT_TRUE(log.has_message("iOS app state saved"));

  write_file((c / "Documents" / "doc.txt").string(), "changed");
  write_file((c / "Documents" / "junk.txt").string(), "junk");
  env_.forget_calls();
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  // The app is stopped before its container is looked up.
  EXPECT_EQ(env_.xcrun_calls("simctl"),
            (std::vector<Argv>{{"simctl", "terminate", kSimulator, kPackage},
                               {"simctl", "get_app_container", kSimulator, kPackage, "data"}}));
  ASSERT_EQ(env_.argv_of("tar").size(), 1u);
  Argv unpack = env_.argv_of("tar")[0];
  ASSERT_EQ(unpack.size(), 5u);
  EXPECT_EQ(unpack[0], "xzf");
  EXPECT_NE(unpack[1], archive);  // the checked copy
  EXPECT_EQ(Argv(unpack.begin() + 2, unpack.end()), (Argv{"--no-same-owner", "-C", c.string()}));
  EXPECT_EQ(read_file((c / "Documents" / "doc.txt").string()), "document");
  EXPECT_FALSE(fs::exists(c / "Documents" / "junk.txt"));
  auto restored_events = log.with_message("iOS simulator app state restored");
  ASSERT_EQ(restored_events.size(), 1u);
  EXPECT_EQ(restored_events[0].field("container"), c.string());
  EXPECT_TRUE(host_leftovers().empty());
}

TEST_F(AppState, SimulatorFailures) {
  std::string good = host_.file("good.tar.gz");
  write_file(good, TarBuilder().dir("./").dir("./Documents/").end().gzipped());
  std::string container_missing = "Failed to locate app container: Failed to get app container for com.example.app on " +
                                  kSimulator + ": No such app\n";
  json no_container = {{"tool", "xcrun"}, {"args_prefix", {"simctl", "get_app_container"}}, {"exit", 2},
                       {"stderr", "No such app\n"}};
  json tar_fails = {{"tool", "tar"}, {"exit", 2}, {"stderr", "tar: disk full\n"}};
  struct Row {
    std::string name;
    bool restore;
    json rule;
    std::string message;
  } table[] = {
      {"save: no container", false, no_container, container_missing},
      {"restore: no container", true, no_container, container_missing},
      {"save: tar fails", false, tar_fails, "tar failed: tar: disk full\n"},
      {"restore: tar fails", true, tar_fails, "tar extract failed: tar: disk full\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    scenario(simulator_rules(json::array({row.rule})));
    select_fresh(kSimulator);
    ActionResponse reply = row.restore ? restore(good) : save(host_.file("out.tar.gz"));
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.error_code(), row.restore ? "APP_STATE_RESTORE_FAILED" : "APP_STATE_SAVE_FAILED");
    EXPECT_EQ(reply.error_message(), row.message);
    EXPECT_FALSE(reply.screenshot().empty());
  }
  // A tar that cannot be started at all.
  fs::remove(fs::path(env_.bin_dir()) / "tar");
  scenario(simulator_rules());
  ActionResponse reply = save(host_.file("out.tar.gz"));
  EXPECT_EQ(reply.error_message(), "Failed to run tar: No such file or directory (os error 2)");
  EXPECT_TRUE(host_leftovers().empty());
}

TEST_F(AppState, PhysicalRoundTripReinstallsAndRestartsTheAgent) {
  fs::path d = device_.path();
  fs::create_directories(d / "Documents");
  fs::create_directories(d / "Library" / "Caches");
  fs::create_directories(d / "Library" / "Preferences");
  fs::create_directories(d / "tmp");
  write_file((d / "Documents" / "doc.txt").string(), "on device");
  write_file((d / "Library" / "Preferences" / "p.plist").string(), "prefs");
  write_file((d / "Library" / "Caches" / "c").string(), "cache");
  write_file((d / "tmp" / "t").string(), "tmp");
  scenario(physical_rules());
  select_fresh(kPhysical);
  physical_agent_ready();
  LogCapture log("brevanto_core::grpc_server=info");

  std::string archive = host_.file("phone/state.tar.gz");
  ASSERT_TRUE(save(archive).success());
  auto copies = env_.xcrun_calls("devicectl");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Argv(copies[0].begin(), copies[0].end() - 1),
            (Argv{"devicectl", "device", "copy", "from", "--device", kPhysical, "--domain-type", "appDataContainer",
                  "--domain-identifier", kPackage, "--source", "/", "--destination"}));
  std::set<std::string> members = listing(archive);
  EXPECT_TRUE(members.contains("./Documents/doc.txt"));
  EXPECT_TRUE(members.contains("./Library/Preferences/p.plist"));
  EXPECT_FALSE(members.contains("./Library/Caches/c"));
  EXPECT_FALSE(members.contains("./tmp/t"));
  EXPECT_TRUE(log.has_message("iOS physical app state saved"));
  EXPECT_TRUE(host_leftovers().empty());

  fs::remove_all(d / "Documents");
  write_file((d / "stray.txt").string(), "stray");
  env_.forget_calls();
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  // The host's tar unpacked the daemon's own archive, not the request's.
  auto tars = env_.argv_of("tar");
  ASSERT_EQ(tars.size(), 1u);
  EXPECT_THAT(tars[0][1], ::testing::HasSubstr("/brevanto-app-state-archive-"));
  auto steps = env_.xcrun_calls("devicectl");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], (Argv{"devicectl", "device", "uninstall", "app", "--device", kPhysical, kPackage}));
  EXPECT_EQ(steps[1].back(), host_.file("apps/Example.app"));
  // Documents and Library came back; the archive held no tmp.
  Argv copy_to = steps[2];
  std::vector<std::string> sources;
  for (size_t i = 0; i + 1 < copy_to.size(); ++i) {
    if (copy_to[i] == "--source") sources.push_back(fs::path(copy_to[i + 1]).filename());
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"Documents", "Library"}));
  EXPECT_EQ(read_file((d / "Documents" / "doc.txt").string()), "on device");
  EXPECT_FALSE(fs::exists(d / "stray.txt"));
  EXPECT_EQ(runner_starts_, 1);
  EXPECT_TRUE(log.has_message("iOS physical app state restored"));
  EXPECT_TRUE(host_leftovers().empty());
}

// App data nested deeper than the removal keeps folders open for (a chain
// of 40 folders) comes to the host and goes back to the device, and leaves
// nothing on the host either way.
TEST_F(AppState, PhysicalAppDataNestedDeepLeavesNothingOnTheHost) {
  fs::path deep = device_.path() / "Documents";
  for (int level = 0; level < 40; ++level) deep /= "d";
  fs::create_directories(deep);
  write_file((deep / "bottom.txt").string(), "deep");
  scenario(physical_rules());
  select_fresh(kPhysical);
  physical_agent_ready();

  const std::string archive = host_.file("phone/deep.tar.gz");
  ActionResponse saved = save(archive);
  ASSERT_TRUE(saved.success()) << saved.error_message();
  EXPECT_TRUE(host_leftovers().empty()) << ::testing::PrintToString(host_leftovers());
  fs::remove_all(device_.path() / "Documents");
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  EXPECT_EQ(read_file((deep / "bottom.txt").string()), "deep");
  EXPECT_TRUE(host_leftovers().empty()) << ::testing::PrintToString(host_leftovers());
}

TEST_F(AppState, PhysicalRestoreFailures) {
  auto archive_with = [&](std::vector<std::string> dirs) {
    TarBuilder b;
    b.dir("./");
    for (const auto& dir : dirs) b.dir("./" + dir + "/").file("./" + dir + "/x", "x");
    std::string path = host_.file("p" + std::to_string(dirs.size()) + ".tar.gz");
    write_file(path, b.end().gzipped());
    return path;
  };
  const std::string full = archive_with({"Documents", "Library", "tmp"});
  const std::string none = archive_with({});
  struct Row {
    std::string name;
    std::string archive;
    std::optional<std::string> app_path;
    json rule;
    std::string message;  // empty: success
    std::vector<std::string> devicectl;  // the verbs run, in order
    bool restored_logged;
    std::string package = kPackage;
  };
  const std::vector<Row> table = {
      {"no top-level folders", none, "/apps/Example.app", json::array(),
       "Archive contained no Documents/Library/tmp directories", {}, false},
      {"no recorded app bundle", full, std::nullopt, json::array(),
       "device.restoreAppState on a physical iOS device requires the app bundle path cached at startAgent time. "
       "Brevanto's CLI passes this automatically when `app` is set.",
       {}, false},
      {"uninstall fails, the restore goes on", full, "/apps/Example.app",
       {{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "uninstall"}}, {"exit", 1}, {"stderr", "busy\n"}},
       "", {"uninstall", "install", "copy"}, true},
      {"reinstall fails", full, "/apps/Example.app",
       {{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "install"}}, {"exit", 1}, {"stderr", "no\n"}},
       "Pre-restore reinstall failed: Failed to install app on physical device " + kPhysical + ": no\n",
       {"uninstall", "install"}, false},
      {"copy to the device fails", full, "/apps/Example.app",
       {{"tool", "xcrun"}, {"args_prefix", {"devicectl", "device", "copy", "to"}}, {"exit", 1}, {"stderr", "gone\n"}},
       "devicectl copy to failed: Failed to copy app container to " + kPhysical + ": gone\n",
       {"uninstall", "install", "copy"}, false},
      {"agent restart fails", full, "/apps/Example.app", json::array(),
       "Agent restart after restore failed: Failed to restart iOS agent: runner did not start",
       {"uninstall", "install", "copy"}, true},
      // The cached bundle is the target's: another app is neither uninstalled
      // nor replaced by it.
      {"another app than the target", full, "/apps/Example.app", json::array(),
       "Pre-restore reinstall failed: the app bundle cached at startAgent time belongs to com.example.app, not to "
       "com.example.other; com.example.other was left untouched",
       {}, false, "com.example.other"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    scenario(physical_rules(row.rule.is_array() ? row.rule : json::array({row.rule})));
    select_fresh(kPhysical);
    physical_agent_ready(row.app_path.value_or(""));
    if (!row.app_path) service_->ios_agent_config.write()->value().app_path.reset();
    runner_fails_ = row.name == "agent restart fails";
    env_.forget_calls();
    LogCapture log("brevanto_core::grpc_server=info");
    ActionResponse reply = restore(row.archive, nullptr, row.package);
    EXPECT_EQ(reply.success(), row.message.empty());
    EXPECT_EQ(reply.error_message(), row.message);
    EXPECT_EQ(reply.error_code(), row.message.empty() ? "" : "APP_STATE_RESTORE_FAILED");
    std::vector<std::string> verbs;
    for (const auto& argv : env_.xcrun_calls("devicectl")) verbs.push_back(argv[2]);
    EXPECT_EQ(verbs, row.devicectl);
    EXPECT_EQ(log.has_message("iOS physical app state restored"), row.restored_logged);
    EXPECT_EQ(log.has_message("Pre-restore uninstall failed, continuing"), row.name.starts_with("uninstall"));
    EXPECT_TRUE(host_leftovers().empty());
  }
}

TEST_F(AppState, PhysicalSaveCopyFailureAndTheWaitBeforeTheCopy) {
  scenario(physical_rules(json::array({{{"tool", "xcrun"},
                                        {"args_prefix", {"devicectl", "device", "copy", "from"}},
                                        {"exit", 1},
                                        {"stderr", "locked\n"}}})));
  select_fresh(kPhysical);
  ActionResponse reply = save(host_.file("x.tar.gz"));
  EXPECT_EQ(reply.error_code(), "APP_STATE_SAVE_FAILED");
  EXPECT_EQ(reply.error_message(), "devicectl copy from failed: Failed to copy app container from " + kPhysical +
                                       ": locked\n");
  EXPECT_TRUE(host_leftovers().empty());

  // The pause between the reinstall and the copy onto the device.
  std::string archive = host_.file("docs.tar.gz");
  write_file(archive, TarBuilder().dir("./").dir("./Documents/").end().gzipped());
  scenario(physical_rules());
  physical_agent_ready();
  service_->timings.reinstall_settle = 400ms;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(restore(archive).success());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// An app's data directory on Android holds a link to its native libraries
// outside it. An archive may not write through that link, whether it has a
// member of that name or not: a root restore would unpack there and chown
// what a hard link shares with it.
TEST_F(AppState, AndroidArchivesNeverReachThroughTheLibraryLink) {
  testing::TempDir outside;
  write_file(outside.file("libfoo.so"), "system library");
  fs::create_directories(app_data_);
  fs::create_directory_symlink(outside.path(), app_data_ / "lib");
  auto base = [] {
    TarBuilder b;
    b.dir("./").dir("./files/").file("./files/notes.txt", "notes");
    return b;
  };
  const std::string beneath = " lies beneath the data directory's \"lib\" link, which leads out of it";
  struct Archive {
    std::string name;
    TarBuilder tar;
    std::string reason;
  } archives[] = {
      {"a library without the link", TarBuilder(base()).file("./lib/libevil.so", "evil").end(),
       "member \"./lib/libevil.so\"" + beneath},
      {"a hard link to a library", TarBuilder(base()).hardlink("./h", "lib/libfoo.so").end(),
       "member \"./h\" is a hard link whose target \"lib/libfoo.so\" lies beneath the data directory's \"lib\" "
       "link"},
      {"a link through it", TarBuilder(base()).symlink("./files/l", "../lib/libfoo.so").end(),
       "member \"./files/l\" is a symbolic link whose target \"../lib/libfoo.so\" leads out of the archive's "
       "directory through other links"},
      // The device's tar would link "./h" to the library: a root restore
      // then hands it to the app.
      {"a hard link through another link", TarBuilder(base()).symlink("./s", ".").hardlink("./h", "s/lib/libfoo.so").end(),
       "member \"./h\" is a hard link whose target \"s/lib/libfoo.so\" leads through the symbolic link \"./s\""},
      {"an archive's own link in the data directory's place",
       TarBuilder(base()).symlink("lib", "/").end(),
       "member \"lib\" would replace the data directory's own \"lib\" link; a restore leaves out only \"./lib\""},
  };
  scenario(android_rules(true));
  select_fresh(kEmulator);
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive.name);
    std::string path = host_.file("lib.tar.gz");
    write_file(path, archive.tar.gzipped());
    env_.forget_calls();
    ActionResponse reply = restore(path);
    EXPECT_EQ(reply.error_code(), "APP_STATE_RESTORE_FAILED");
    EXPECT_EQ(reply.error_message(), "App state archive refused: " + archive.reason);
    EXPECT_TRUE(env_.shell_lines().empty());
    EXPECT_EQ(env_.adb_calls("push").size(), 0u);
  }
  std::vector<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(outside.path())) outside_names.push_back(entry.path().filename());
  EXPECT_EQ(outside_names, std::vector<std::string>{"libfoo.so"});
  EXPECT_EQ(read_file(outside.file("libfoo.so")), "system library");
}

// Hostile archives are refused before anything is unpacked or pushed, on
// every kind of device, and nothing outside the target is written.
TEST_F(AppState, MaliciousArchivesAreRefusedBeforeAnythingRuns) {
  struct Archive {
    std::string name;
    TarBuilder tar;
    std::string reason;
  };
  auto base = [] {
    TarBuilder b;
    b.dir("./").dir("./Documents/").file("./Documents/ok.txt", "ok");
    return b;
  };
  const std::vector<Archive> archives = {
      {"absolute path", TarBuilder(base()).file("/tmp/brevanto-owned", "x").end(),
       "member \"/tmp/brevanto-owned\" has an absolute name"},
      {"dot-dot", TarBuilder(base()).file("./../../evil", "x").end(),
       "member \"./../../evil\" has a \"..\" component in its name"},
      {"symlink escape", TarBuilder(base()).symlink("./Documents/out", "../../../home").end(),
       "member \"./Documents/out\" is a symbolic link whose target \"../../../home\" leads out of the archive's "
       "directory"},
      {"symlink then write through it", TarBuilder(base()).symlink("./Documents/d", ".").file("./Documents/d/x").end(),
       "member \"./Documents/d\" is a symbolic link that other members are stored beneath"},
      {"hard link escape", TarBuilder(base()).hardlink("./Documents/h", "../etc/passwd").end(),
       "member \"./Documents/h\" is a hard link whose target \"../etc/passwd\" has a \"..\" component"},
      {"device node", TarBuilder(base()).special("./Documents/null", '3').end(),
       "member \"./Documents/null\" is a character device"},
      {"not an archive", TarBuilder().raw("plain text, not gzip"), "archive is not gzip-compressed"},
  };
  struct Road {
    std::string serial;
    json scenario;
  };
  const std::vector<Road> roads = {{kEmulator, android_rules(true)},
                                   {kSimulator, simulator_rules()},
                                   {kPhysical, physical_rules()}};
  fs::create_directories(container_.path() / "Documents");
  write_file((container_.path() / "Documents" / "keep.txt").string(), "keep");
  for (const auto& road : roads) {
    for (const auto& archive : archives) {
      SCOPED_TRACE(road.serial + ": " + archive.name);
      std::string path = host_.file("hostile.tar.gz");
      write_file(path, archive.name == "not an archive" ? archive.tar.bytes() : archive.tar.gzipped());
      scenario(road.scenario);
      select_fresh(road.serial);
      physical_agent_ready();
      env_.forget_calls();
      ActionResponse reply = restore(path);
      EXPECT_FALSE(reply.success());
      EXPECT_EQ(reply.error_code(), "APP_STATE_RESTORE_FAILED");
      EXPECT_EQ(reply.error_message(), "App state archive refused: " + archive.reason);
      EXPECT_TRUE(env_.shell_lines().empty());
      EXPECT_EQ(env_.adb_calls("push").size(), 0u);
      EXPECT_TRUE(env_.argv_of("tar").empty());
      EXPECT_TRUE(env_.xcrun_calls("devicectl").empty());
      EXPECT_TRUE(env_.xcrun_calls("simctl").empty());
      EXPECT_EQ(read_file((container_.path() / "Documents" / "keep.txt").string()), "keep");
      EXPECT_FALSE(fs::exists("/tmp/brevanto-owned"));
      EXPECT_TRUE(host_leftovers().empty());
    }
  }
}

// An archive whose tree would not fit on the device's data partition (its
// blocks or its inodes, a margin kept) is refused before "pm clear": the app
// keeps its data. The device is asked before the host writes the new archive,
// and the reply names what it needs and what is free.
TEST_F(AppState, AndroidRestoreThatDoesNotFitIsRefusedBeforeTheDataGoes) {
  fill_android_app(app_data_);
  std::string archive = host_.file("big.tar.gz");
  // Hard links count as the copies they become: 1 MiB of zeros, 300 times.
  TarBuilder big = TarBuilder().dir("./files/").file("./files/zeros", std::string(1 << 20, '\0'));
  for (int i = 0; i < 300; ++i) big.hardlink(fmt::format("./files/h{}", i), "./files/zeros");
  write_file(archive, big.end().gzipped());
  // 5,000 one-byte files.
  std::string many = host_.file("many.tar.gz");
  TarBuilder files = TarBuilder().dir("./files/");
  for (int i = 0; i < 5000; ++i) files.file(fmt::format("./files/f{}", i), "x");
  write_file(many, files.end().gzipped());
  const std::string free_space = "stat -f -c '%a %S %d %c' " + kDataDir;
  // What the host's scratch holds while the device is asked: nothing yet.
  const std::string scratch_seen = host_.file("scratch-seen");
  auto asking = [&](const std::string& prefix, const std::string& answer) {
    return json{{"tool", "adb"},
                {"args", Argv{"-s", kEmulator, "shell", prefix + free_space}},
                {"exec", Argv{"/bin/sh", "-c",
                              "PATH=/usr/bin:/bin; find \"$0\" -path '*brevanto-app-state-archive-*' -type f > \"$1\"; "
                              "printf '%s\\n' \"$2\"",
                              host_tmp_.path().string(), scratch_seen, answer}}};
  };
  int host_asked = 0;
  service_->host_free_bytes = [&](const std::string&) -> Result<uint64_t> {
    ++host_asked;
    return uint64_t{1} << 40;
  };
  struct Row {
    std::string name;
    std::string archive;
    bool root;
    std::string answer;  // blocks, block size, free inodes, total inodes
    std::string message;  // a regex
  };
  const std::vector<Row> rows = {
      // 100,000 blocks of 4 KiB: 390.6 MiB free. The tree: a directory and
      // 301 files of 1 MiB, each with a 4 KiB block for its entry, and 256
      // MiB kept free.
      {"blocks, as root", archive, true, "100000 4096 100000 200000",
       "Not enough space on the device's data partition to restore the app state: it needs 558\\.2 MiB "
       "\\([0-9]+ bytes\\) and has 390\\.6 MiB \\(409600000 bytes\\) free \\(302\\.2 MiB unpacked, 256\\.0 MiB kept "
       "free\\)"},
      {"blocks, through run-as", archive, false, "100000 4096 100000 200000",
       "Not enough space on the device's data partition to restore the app state: it needs 558\\.2 MiB .*"},
      // 921 MiB free, and 3,039 inodes for 5,001 files and directories.
      {"inodes", many, true, "235776 4096 3039 500000",
       "Not enough free inodes on the device's data partition to restore the app state: it needs 9098 and has "
       "3039 free \\(5001 members, 1 for the archive itself, 4096 kept free\\)"},
      {"inodes, through run-as", many, false, "235776 4096 9097 500000",
       "Not enough free inodes on the device's data partition to restore the app state: it needs 9098 and has "
       "9097 free .*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string prefix = row.root ? "" : "run-as 'com.example.app' ";
    scenario(android_rules(row.root, json::array({asking(prefix, row.answer)})));
    select_fresh(kEmulator);
    env_.forget_calls();
    host_asked = 0;
    ActionResponse reply = restore(row.archive);
    EXPECT_EQ(reply.error_code(), "APP_STATE_RESTORE_FAILED");
    EXPECT_THAT(reply.error_message(), ::testing::MatchesRegex(row.message));
    auto lines = shell_lines_generic();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), prefix + free_space);
    EXPECT_EQ(env_.adb_calls("push").size(), 0u);
    // Asked before the host wrote a byte of the new archive, or checked its own room.
    EXPECT_EQ(read_file(scratch_seen), "");
    EXPECT_EQ(host_asked, 0);
    EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
    EXPECT_TRUE(device_scratch_empty());
    EXPECT_TRUE(host_leftovers().empty());
  }
  // Enough inodes by one; and a file system that counts none is held by its
  // blocks alone.
  for (std::string answer : {"235776 4096 9098 500000", "235776 4096 0 0"}) {
    SCOPED_TRACE(answer);
    scenario(android_rules(true, json::array({asking("", answer)})));
    select_fresh(kEmulator);
    ActionResponse reply = restore(many);
    ASSERT_TRUE(reply.success()) << reply.error_message();
    EXPECT_EQ(read_file((app_data_ / "files" / "f4999").string()), "x");
    EXPECT_EQ(host_asked, 1);
    host_asked = 0;
  }
  // The archive itself is held against the same reading once it is written:
  // the tree fits by a few KiB, the tree and the archive do not.
  fill_android_app(app_data_);
  scenario(android_rules(true, json::array({asking("", "142900 4096 100000 200000")})));
  select_fresh(kEmulator);
  env_.forget_calls();
  ActionResponse tight = restore(archive);
  EXPECT_THAT(tight.error_message(),
              ::testing::MatchesRegex("Not enough space on the device's data partition to restore the app state: "
                                      ".* \\(302\\.2 MiB unpacked, [0-9.]+ KiB for the archive itself, 256\\.0 MiB "
                                      "kept free\\)"));
  EXPECT_EQ(env_.adb_calls("push").size(), 0u);
  EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
  // When the free space cannot be read, nothing is risked either; the reply
  // carries the device's own reason.
  for (auto [rule, message] :
       {std::pair{adb_shell(free_space, "stat: bad option\n"),
                  std::string("Failed to read the free space on the device: stat printed \"stat: bad option\"")},
        std::pair{json{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", free_space}}, {"exit", 1},
                       {"stderr", "stat: '/data/data/com.example.app': Permission denied\n"}},
                  std::string("Failed to read the free space on the device: adb command failed (exit exit status: "
                              "1): stat: '/data/data/com.example.app': Permission denied\n")}}) {
    scenario(android_rules(true, json::array({rule})));
    select_fresh(kEmulator);
    ActionResponse unread = restore(archive);
    EXPECT_EQ(unread.error_message(), message);
    EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
  }
}

// Where the host has too little room for the re-pack (the device, asked
// first, has enough), nothing is written and nothing on the device changes;
// a simulator's container that is too small is left as it was.
TEST_F(AppState, RestoresThatDoNotFitOnTheHostAreRefusedBeforeAnythingChanges) {
  fill_android_app(app_data_);
  std::string archive = host_.file("files.tar.gz");
  write_file(archive, TarBuilder().dir("./Documents/").file("./Documents/a", std::string(100'000, 'a')).end().gzipped());
  std::vector<std::string> asked;
  service_->host_free_bytes = [&](const std::string& path) -> Result<uint64_t> {
    asked.push_back(path);
    return uint64_t{1} << 20;
  };
  scenario(android_rules(true));
  select_fresh(kEmulator);
  env_.forget_calls();
  ActionResponse reply = restore(archive);
  EXPECT_EQ(reply.error_code(), "APP_STATE_RESTORE_FAILED");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(reply.error_message(),
            // The new archive: two headers, the data in whole blocks and the end
            // marker (102,400 bytes), and at worst as much again compressed.
            "App state archive refused: not enough scratch space on the host: re-packing it needs 64.2 MiB (67313759 "
            "bytes) and " + asked[0] + " has 1.0 MiB (1048576 bytes) free (200.1 KiB for the new archive uncompressed "
            "and compressed, 64.0 MiB kept free)");
  EXPECT_EQ(env_.shell_lines(), (std::vector<std::string>{"id", "stat -c '%u' " + kDataDir,
                                                          "dumpsys package 'com.example.app'",
                                                          "stat -f -c '%a %S %d %c' " + kDataDir}));
  EXPECT_EQ(env_.adb_calls("push").size(), 0u);
  EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "saved notes");
  EXPECT_TRUE(host_leftovers().empty());

  // The re-pack fits; the container does not.
  fs::create_directories(container_.path() / "Documents");
  write_file((container_.path() / "Documents" / "keep.txt").string(), "keep");
  service_->host_free_bytes = [&](const std::string& path) -> Result<uint64_t> {
    return path == container_.path().string() ? uint64_t{1} << 20 : uint64_t{1} << 40;
  };
  scenario(simulator_rules());
  select_fresh(kSimulator);
  reply = restore(archive);
  EXPECT_EQ(reply.error_message(),
            // A block for each entry, the file's 100,000 bytes in 25 more.
            "Not enough space on the simulator's file system to restore the app state: it needs 64.1 MiB (67219456 "
            "bytes) and has 1.0 MiB (1048576 bytes) free (108.0 KiB unpacked, 64.0 MiB kept free)");
  EXPECT_EQ(read_file((container_.path() / "Documents" / "keep.txt").string()), "keep");
  EXPECT_TRUE(env_.argv_of("tar").empty());
}

// The data directory keeps its own mode: the archive's "./" changes nothing.
TEST_F(AppState, AndroidRestoreLeavesTheDataDirectorysModeAlone) {
  fill_android_app(app_data_);
  fs::permissions(app_data_, static_cast<fs::perms>(0751));
  for (uint32_t mode : {0777u, 0u}) {
    for (bool root : {true, false}) {
      SCOPED_TRACE(fmt::format("{:o} {}", mode, root ? "root" : "run-as"));
      std::string archive = host_.file("top.tar.gz");
      write_file(archive, TarBuilder()
                              .header(testing::TarHeader{.name = "./", .type = '5', .mode = mode})
                              .dir("./files/")
                              .file("./files/notes.txt", "restored")
                              .end()
                              .gzipped());
      scenario(android_rules(root));
      select_fresh(kEmulator);
      ActionResponse reply = restore(archive);
      ASSERT_TRUE(reply.success()) << reply.error_message();
      EXPECT_EQ(fs::status(app_data_).permissions(), static_cast<fs::perms>(0751));
      EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "restored");
    }
  }
}

// Archives that ordinary tools write restore: a link whose name and target
// are not ASCII (the daemon's own save of it), what macOS's tar writes to a
// pipe (zeros after the gzip stream), a pax archive of 60,000 files.
TEST_F(AppState, AndroidOrdinaryArchivesBeyondTheOldLimitsRestore) {
  const std::string letters = "\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.txt";
  fill_android_app(app_data_);
  write_file((app_data_ / "files" / letters).string(), "letters");
  fs::create_symlink(letters, app_data_ / "files" / "l");
  fs::create_symlink("l", app_data_ / "files" / ("\u00e9" + letters));
  scenario(android_rules(false));
  select_fresh(kEmulator);
  std::string saved = host_.file("letters.tar.gz");
  ASSERT_TRUE(save(saved).success());
  fs::remove_all(app_data_ / "files");
  ActionResponse restored = restore(saved);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  EXPECT_EQ(fs::read_symlink(app_data_ / "files" / "l"), letters);
  EXPECT_EQ(fs::read_symlink(app_data_ / "files" / ("\u00e9" + letters)), "l");
  EXPECT_EQ(read_file((app_data_ / "files" / "l").string()), "letters");

  TarBuilder padded_tar = TarBuilder().dir("./files/").file("./files/padded.txt", "padded");
  std::string padded = padded_tar.end().gzipped();
  padded += std::string(10240 - padded.size() % 10240, '\0');
  TarBuilder pax;
  pax.pax({{"path", "./files/"}}).dir("./files/");
  for (int i = 0; i < 60'000; ++i) {
    std::string name = fmt::format("./files/many/{:05}.txt", i);
    if (i == 0) pax.pax({{"path", "./files/many/"}}).dir("./files/many/");
    pax.pax({{"path", name}, {"mtime", "1700000000.5"}}).file(name, "x");
  }
  std::string many = pax.end().gzipped();
  for (const auto& [name, bytes] : {std::pair{"padded", padded}, std::pair{"many", many}}) {
    SCOPED_TRACE(name);
    std::string archive = host_.file(std::string(name) + ".tar.gz");
    write_file(archive, bytes);
    ActionResponse reply = restore(archive);
    ASSERT_TRUE(reply.success()) << reply.error_message();
  }
  EXPECT_EQ(read_file((app_data_ / "files" / "many" / "59999.txt").string()), "x");
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(app_data_ / "files" / "many")) ++count;
  EXPECT_EQ(count, 60'000u);
}

// One restore at a time: a second waits for the first, within its bound.
TEST_F(AppState, RestoresRunOneAtATime) {
  fill_android_app(app_data_);
  std::string archive = host_.file("one.tar.gz");
  write_file(archive, TarBuilder().dir("./files/").end().gzipped());
  scenario(android_rules(true));
  select_fresh(kEmulator);
  service_->timings.app_state_restore_wait = 10ms;
  std::unique_lock first(service_->app_state_restore);
  env_.forget_calls();
  ActionResponse waited = restore(archive);
  EXPECT_EQ(waited.error_code(), "APP_STATE_RESTORE_FAILED");
  EXPECT_EQ(waited.error_message(), "Another app state restore was still running after 10ms");
  EXPECT_TRUE(env_.shell_lines().empty());
  EXPECT_TRUE(host_leftovers().empty());
  first.unlock();
  EXPECT_TRUE(restore(archive).success());
}

// Android's file systems tell names apart byte for byte: the daemon's own
// save of names that differ only in case or normalisation restores whole.
TEST_F(AppState, AndroidNamesThatDifferOnlyInCaseRestore) {
  fill_android_app(app_data_);
  const std::vector<std::string> names = {"Image.png", "image.png", "stra\u00dfe", "strasse", "\u212a", "k"};
  for (const auto& name : names) write_file((app_data_ / "files" / name).string(), name);
  fs::create_directories(app_data_ / "Cache");
  write_file((app_data_ / "Cache" / "kept").string(), "Cache");
  scenario(android_rules(false));
  select_fresh(kEmulator);
  std::string archive = host_.file("twins.tar.gz");
  ASSERT_TRUE(save(archive).success());
  fs::remove_all(app_data_ / "files");
  fs::remove_all(app_data_ / "Cache");
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  for (const auto& name : names) EXPECT_EQ(read_file((app_data_ / "files" / name).string()), name);
  EXPECT_EQ(read_file((app_data_ / "Cache" / "kept").string()), "Cache");
}

// A save's pack, and its stream to the host, get more time for each byte
// of the app's data, read on the device before it: a device slower than the
// bases is not cut off (the fake takes 2 s, the bases are 0.5 s each, and
// 1 KiB a second adds about a minute to each for this app's data, as the
// device's du counts it).
TEST_F(AppState, AndroidSavePackIsBoundByTheAppsData) {
  fill_android_app(app_data_);
  service_->timings.app_state_device_tar_timeout = 500ms;
  service_->timings.app_state_unpack_bytes_per_second = 1024;
  service_->timings.app_state_push_base = 500ms;
  service_->timings.app_state_push_bytes_per_second = 1024;
  scenario(android_rules(false, json::array({adb_shell("run-as 'com.example.app' du -s -k " + kDataDir,
                                                       "64\t/data/data/com.example.app\n"),
                                             device_shell_rule({{"args_regex", " tar czf "}}, "sleep 2; " + kSucceed)})));
  select_fresh(kEmulator);
  std::string archive = host_.file("slow-pack.tar.gz");
  ActionResponse saved = save(archive);
  ASSERT_TRUE(saved.success()) << saved.error_message();
  EXPECT_TRUE(listing(archive).contains("./files/notes.txt"));
}

// The unpack and the fixes after it get more time for each member: a device
// slower than their base is not cut off (the fakes take 2 s, the bases 1 s).
TEST_F(AppState, AndroidUnpackAndFixesAreBoundByTheirWork) {
  fill_android_app(app_data_);
  TarBuilder forty = TarBuilder().dir("./files/");
  for (int i = 0; i < 40; ++i) forty.file(fmt::format("./files/f{}", i), "x");
  std::string archive = host_.file("forty.tar.gz");
  write_file(archive, forty.end().gzipped());
  auto& t = service_->timings;
  t.app_state_device_tar_timeout = 1s;
  t.app_state_fix_timeout = 1s;
  t.app_state_members_per_second = 1;  // 41 s more for 41 members
  const std::string slow = "sleep 2; " + kSucceed;
  scenario(android_rules(true, json::array({device_shell_rule({{"args_regex", "shell tar xozf "}}, slow),
                                            {{"tool", "adb"}, {"args_regex", "^-s \\S+ shell cd .* chown -R "},
                                             {"exec", Argv{"/bin/sh", "-c", "PATH=/usr/bin:/bin; sleep 2"}}},
                                            {{"tool", "adb"}, {"args_regex", "^-s \\S+ shell restorecon "},
                                             {"exec", Argv{"/bin/sh", "-c", "PATH=/usr/bin:/bin; sleep 2"}}}})));
  select_fresh(kEmulator);
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  EXPECT_EQ(read_file((app_data_ / "files" / "f39").string()), "x");
}

// A restore that the shutdown's end of device calls cuts after "pm clear"
// is named by the shutdown's clean-up, which is then not clean; its archive
// is still removed (an undo's calls are left be) and struck out.
TEST_F(AppState, ARestoreCutAfterTheClearIsNamedAtShutdown) {
  const std::string archive = restore_held_at_unpack("cut.tar.gz");
  LogCapture log("brevanto_core::grpc_server=warn");
  EXPECT_TRUE(service_->cleanup_app_state());
  auto running = std::async(std::launch::async, [&] { return restore(archive); });
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("tar xozf "); }));
  EXPECT_FALSE(fs::exists(app_data_ / "files" / "notes.txt"));  // cleared
  adb::end_device_calls();
  ActionResponse cut = running.get();
  adb::allow_device_calls();
  env_.release("unpack");
  EXPECT_THAT(cut.error_message(), StartsWith("Failed to extract app state archive: "));
  EXPECT_TRUE(device_scratch_empty());
  // The clear again is an undo, which the end of device calls leaves be.
  EXPECT_THAT(cut.error_message(), ::testing::EndsWith("; the app's data was cleared and not restored"));
  EXPECT_TRUE(service_->journal->held(kEmulator).empty());
  EXPECT_FALSE(service_->cleanup_app_state());
  EXPECT_TRUE(log.has_message("The app state restore of com.example.app on " + kEmulator +
                              " was cut after `pm clear`: the app's data was cleared and not restored"));
}

// A restore whose entry another road struck out (the shutdown's clean-up
// cleared the app) and whose own step then fails leaves the app to that
// clean-up: its entry is not written again, nor the app cleared twice.
TEST_F(AppState, AFailedRestoreWhoseEntryWasStruckOutLeavesTheAppAsTheCleanUpLeftIt) {
  const std::string archive = restore_held_at_unpack("struck.tar.gz", {{"exit", 1}, {"stderr", "tar: cut\n"}});
  auto running = std::async(std::launch::async, [&] { return restore(archive); });
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("tar xozf "); }));
  auto held = service_->journal->held(kEmulator);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(held[1].kind, adb::ChangeKind::AppStateRestore);
  service_->journal->forget(kEmulator, held[1]);
  env_.release("unpack");
  ActionResponse failed = running.get();
  EXPECT_THAT(failed.error_message(), StartsWith("Failed to extract app state archive: "));
  EXPECT_THAT(failed.error_message(), ::testing::EndsWith("; the daemon's clean-up already put the app's data right"));
  EXPECT_TRUE(service_->journal->held(kEmulator).empty());
  const auto lines = env_.shell_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("pm clear "); }),
            1);
}

// A root restore is journaled from before "pm clear" as cleared, and noted
// unpacked once the device's tar has finished, before the owner and labels
// are fixed; the entry goes when the restore is whole.
TEST_F(AppState, ARootRestoreIsJournaledClearedThenUnpackedUntilItIsWhole) {
  fill_android_app(app_data_);
  std::string archive = host_.file("noted.tar.gz");
  write_file(archive, TarBuilder().dir("./files/").file("./files/notes.txt", "restored").end().gzipped());
  scenario(android_rules(true, json::array({{{"tool", "adb"},
                                             {"args", Argv{"-s", kEmulator, "shell", "pm clear 'com.example.app'"}},
                                             {"hold_until_released", "clear"},
                                             {"stdout", "Success\n"}},
                                            {{"tool", "adb"},
                                             {"args_regex", "^-s \\S+ shell cd '[^']*' && for f in "},
                                             {"hold_until_released", "chown"}}})));
  select_fresh(kEmulator);
  auto running = std::async(std::launch::async, [&] { return restore(archive); });
  auto held_at = [&](const std::string& line, const std::string& hold) {
    EXPECT_TRUE(env_.wait_for_call("adb", [&](const Argv& argv) { return argv.back().starts_with(line); }));
    auto held = service_->journal->held(kEmulator);
    env_.release(hold);
    return held;
  };
  auto at_clear = held_at("pm clear ", "clear");
  ASSERT_EQ(env_.adb_calls("push").size(), 1u);
  // Both name the archive: what still works on it is ended first.
  const std::string pushed = env_.adb_calls("push")[0].back();
  // The restore's entry names the installation it works on: a recovery
  // tells an app installed again since by it.
  EXPECT_EQ(at_clear,
            (std::vector<adb::DeviceChange>{adb::app_state_archive_change(pushed),
                                            adb::app_state_restore_change(kPackage, kAppUid, false, pushed,
                                                                          kInstallation)}));
  auto at_chown = held_at("cd ", "chown");
  ASSERT_EQ(at_chown.size(), 2u);
  EXPECT_EQ(at_chown[1], adb::app_state_restore_change(kPackage, kAppUid, true, pushed, kInstallation));
  ActionResponse restored = running.get();
  ASSERT_TRUE(restored.success()) << restored.error_message();
  EXPECT_TRUE(service_->journal->held(kEmulator).empty());
  EXPECT_EQ(read_file((app_data_ / "files" / "notes.txt").string()), "restored");
}

TEST(AppStateTimings, DefaultsAreTheRealValues) {
  Timings t;
  EXPECT_EQ(t.app_state_restore_wait, 15min);
  // The push of a large archive is not cut at a command's 30 s.
  EXPECT_EQ(app_state_push_bound(t, 0), 300s);
  EXPECT_EQ(app_state_push_bound(t, uint64_t{4} << 30), 300s + 4096s);
  EXPECT_EQ(t.app_state_device_tar_timeout, 300s);
  EXPECT_EQ(t.app_state_fix_timeout, 60s);
  // The unpack: a second more for each MiB of the tree and each thousand
  // members; the fixes for each thousand members.
  EXPECT_EQ(app_state_unpack_bound(t, 0, 0), 300s);
  EXPECT_EQ(app_state_unpack_bound(t, uint64_t{15} << 30, 60'000), 300s + 15360s + 60s);
  EXPECT_EQ(app_state_fix_bound(t, 0), 60s);
  EXPECT_EQ(app_state_fix_bound(t, 60'000), 120s);
  // The pack: a second more for each MiB of the app's data.
  EXPECT_EQ(app_state_pack_bound(t, 0), 300s);
  EXPECT_EQ(app_state_pack_bound(t, uint64_t{200} << 20), 500s);
  EXPECT_EQ(t.app_state_owner_lookup_timeout, 30s);
  EXPECT_EQ(t.app_state_host_tar_timeout, 300s);
  EXPECT_EQ(t.reinstall_settle, 1500ms);
}

}  // namespace
}  // namespace brevanto::grpc_server
