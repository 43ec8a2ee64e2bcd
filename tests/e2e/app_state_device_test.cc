// SaveAppState and RestoreAppState through the real daemon on a fake
// Android device that runs its own shell and tar as the device's users, on
// files with the device's owners and modes (tests/support/fake_device.h):
// /data/local/tmp is the shell's, mode 0771, an app's data its own, mode
// 0700, and a device command runs on after its adb client is gone. What is
// asserted is the device's state and the host's files, not the calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/device_tar.h"
#include "support/e2e_table.h"
#include "support/fake_device.h"
#include "support/fake_env.h"
#include "support/files_bound.h"
#include "support/grpc_client.h"
#include "support/temp_dir.h"

namespace brevanto::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kSerial = "emulator-5554";
const FakeApp kApp{"com.example.app", 10123};
const FakeApp kOtherApp{"com.other.app", 10124};
constexpr uid_t kShellUid = 2000;
const std::string kAppData = "/data/data/com.example.app";
const std::string kScratch = "/data/local/tmp";

json adb(json rule) {
  rule["tool"] = "adb";
  return rule;
}

// The push of `archive` as the device reads it at the pace the test sets:
// half of it at once, the rest once "feed" is released.
json slow_push(const std::string& archive, const json& more = json::object()) {
  json rule = {{"args_prefix", {"-s", kSerial, "push"}},
               {"on_device", true},
               {"slow_push", {{"first_bytes", std::filesystem::file_size(archive) / 2}, {"release", "feed"}}}};
  rule.update(more);
  return adb(rule);
}

// What adb answers itself, or what the device's system answers that its
// shell does not run: the listing, the properties, the readiness checks.
json listing_rules() {
  return json::array({
      adb({{"args", {"devices", "-l"}}, {"if_marked", "unplugged"}, {"stdout", "List of devices attached\n\n"}}),
      adb({{"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n" + kSerial + " device transport_id:1\n"}}),
      adb({{"args_prefix", {"-s", kSerial}},
           {"if_marked", "unplugged"},
           {"stderr", "error: device '" + kSerial + "' not found\n"},
           {"exit", 1}}),
      adb({{"args_regex", "getprop ro.product.model"}, {"stdout", "sdk\n"}}),
      adb({{"args_regex", "getprop ro.build.version.release"}, {"stdout", "14\n"}}),
      adb({{"args", {"-s", kSerial, "wait-for-device"}}}),
      adb({{"args", {"-s", kSerial, "get-state"}}, {"stdout", "device\n"}}),
      adb({{"args", {"-s", kSerial, "shell", "getprop sys.boot_completed"}}, {"stdout", "1\n"}}),
      adb({{"args", {"-s", kSerial, "shell", "cmd package list packages >/dev/null"}}}),
      adb({{"args", {"-s", kSerial, "exec-out", "screencap", "-p"}}}),
  });
}

// Random bytes: gzip keeps their size, so that a stream cut part-way is
// cut within the app's data.
std::string noise(size_t bytes, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

class AppStateOnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = FakeDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (const char* name : {"transfer", "feed", "pack"}) env_.release(name);
  }

  // A device afresh, with the app's data in it (and another app beside);
  // `android`: the release whose `dumpsys package` it prints.
  void make_device(bool rooted, const std::string& toybox = "", int android = 11) {
    daemon_.reset();
    device_.reset();
    env_.forget_calls();
    device_ = std::make_unique<FakeDevice>(rooted, std::vector<FakeApp>{kApp, kOtherApp}, toybox, android);
    device_->write_app_file(kApp, "files/notes.txt", "saved notes");
    device_->write_app_file(kApp, "shared_prefs/prefs.xml", "<map/>", 0660);
    // More than the host keeps in memory to find the pack's end.
    device_->write_app_file(kApp, "databases/app.db", noise(3 * 1024 * 1024, 1));
    device_->write_app_file(kApp, "cache/c.tmp", "cache");
  }
  // The device's rules: `first`, then adb's own answers, then the device.
  void use_rules(const json& first = json::array()) {
    json rules = first;
    for (const auto& rule : listing_rules()) rules.push_back(rule);
    rules.push_back(adb({{"args_prefix", {"-s", kSerial}}, {"on_device", true}}));
    env_.set_scenario({{"rules", rules}, {"device", device_->config()}});
  }
  // `extra`: more of the daemon's environment; `wrapper`: what starts it
  // (by default a shell that sets the umask and becomes it).
  void start_daemon(const std::vector<std::string>& extra = {}, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> env = {"NO_COLOR=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    // With the umask most users' shells have: what it would leave open to
    // others the daemon closes itself.
    daemon_ = std::make_unique<DaemonProcess>(
        env_.environment(env), std::vector<std::string>{}, std::nullopt, std::nullopt,
        wrapper.empty() ? std::vector<std::string>{"/bin/sh", "-c", "umask 022; exec \"$@\"", "sh"} : wrapper);
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
  }
  // A save or a restore of the app to or from `path`: its status, and its
  // reply in `reply`.
  template <class Request>
  grpc::Status app_state_call(const std::string& method, const std::string& path, ActionResponse& reply) {
    Request request;
    request.set_package_name(kApp.package);
    request.set_path(path);
    return client_->call(method, request, reply, 300s);
  }
  ActionResponse save(const std::string& path) {
    ActionResponse reply;
    EXPECT_TRUE(app_state_call<SaveAppStateRequest>("SaveAppState", path, reply).ok());
    return reply;
  }
  ActionResponse restore(const std::string& path) {
    ActionResponse reply;
    EXPECT_TRUE(app_state_call<RestoreAppStateRequest>("RestoreAppState", path, reply).ok());
    return reply;
  }
  // A save or a restore of the app on its way, answered when the device lets it.
  template <class Request>
  std::future<ActionResponse> in_background(const std::string& method, const std::string& path) {
    return std::async(std::launch::async, [this, method, path] {
      ActionResponse reply;
      (void)app_state_call<Request>(method, path, reply);
      return reply;
    });
  }
  std::future<ActionResponse> save_in_background(const std::string& path) {
    return in_background<SaveAppStateRequest>("SaveAppState", path);
  }
  std::future<ActionResponse> restore_in_background(const std::string& path) {
    return in_background<RestoreAppStateRequest>("RestoreAppState", path);
  }
  // A daemon started afresh whose restore of `archive` is cut by its kill
  // once the device's shell runs the command that holds `cut_at`.
  void restore_killed_at(const std::string& archive, const std::string& cut_at = "tar xozf ") {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    auto reply = restore_in_background(archive);
    ASSERT_TRUE(waits_for(cut_at));
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    EXPECT_FALSE(reply.get().success());
  }
  // Kills the daemon at once, as a crash or a supervisor would.
  void kill_daemon() {
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->wait_exit(60s));
  }
  // Stops it as a supervisor asks: its last line says whether all is put back.
  std::string stop_daemon() {
    EXPECT_TRUE(daemon_->stop(SIGTERM, 120s));
    return daemon_->stdout_text();
  }
  bool waits_for(const std::string& text) {
    return env_.wait_for_call("adb", [&](const Argv& argv) { return argv.back().find(text) != std::string::npos; });
  }
  std::string journal_path() const { return env_.home() + "/.brevanto/journal/" + kSerial + ".journal"; }
  static constexpr std::string_view kKept = "the journal keeps it for the next time the device is seen";
  // Waits until the daemon's output from `from` on holds one of `texts`.
  bool wait_for_either(size_t from, const std::vector<std::string_view>& texts) {
    const auto end = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      const std::string out = daemon_->stdout_text();
      for (auto text : texts) {
        if (out.find(text, from) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  // What a recovery could not check it keeps for the next time the device
  // is seen, and a listing tries again. On a device slowed down by the
  // machine's load a command may run out of its time: that alone may keep
  // the journal, and only for a few rounds.
  void list_until_put_right(size_t from) {
    for (int round = 0; fs::exists(journal_path()); ++round) {
      const std::string out = daemon_->stdout_text();
      for (size_t at = out.find(kKept, from); at != std::string::npos; at = out.find(kKept, at + 1)) {
        const size_t newline = out.rfind('\n', at);
        const size_t start = newline == std::string::npos ? 0 : newline + 1;
        const std::string line = out.substr(start, at - start);
        ASSERT_NE(line.find("timed out after"), std::string::npos) << out;
      }
      ASSERT_LT(round, 5) << out;
      from = out.size();
      ListDevicesResponse listed;
      ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed, 300s).ok());
    }
  }
  // The members of an archive on the host as `tar -tv` lists them, with
  // their owners as numbers ("-rw------- 10123/10123 11 ... ./files/notes.txt").
  static std::vector<std::string> archive_members(const std::string& archive) {
    auto listing = process::run({.program = "tar", .args = {"--numeric-owner", "-tvzf", archive},
                                 .env = {{"PATH=/usr/bin:/bin"}}},
                                120s);
    EXPECT_TRUE(listing && listing->success());
    std::vector<std::string> members;
    if (!listing) return members;
    for (std::string_view line : split_lines(listing->stdout_text())) {
      if (!line.empty()) members.emplace_back(line);
    }
    return members;
  }
  // The first few of `lines` that hold `text`, and how many more.
  static std::vector<std::string> lines_holding(const std::vector<std::string>& lines, std::string_view text) {
    std::vector<std::string> found;
    size_t more = 0;
    for (const auto& line : lines) {
      if (line.find(text) == std::string::npos) continue;
      if (found.size() < 3) {
        found.push_back(line);
      } else {
        ++more;
      }
    }
    if (more > 0) found.push_back(fmt::format("and {} more", more));
    return found;
  }
  // What calls that launch the app get: the launcher intent, which the
  // device's shell does not model, answered as `monkey` does.
  static json launcher_intent() {
    return adb({{"args_regex", "shell monkey -p 'com\\.example\\.app' "}, {"stdout", "Events injected: 1\n"}});
  }
  // The host folder's entries, by name.
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The app's data as `pm clear` leaves it.
  std::vector<std::string> cleared() const {
    const std::string uid = std::to_string(kApp.uid);
    return {"0771 " + uid + ":" + uid + " cache/", "0771 " + uid + ":" + uid + " code_cache/",
            "0777 1000:1000 lib -> /data/app/com.example.app-1/lib/x86_64"};
  }
  // An archive of 400 files of noise: a stream of about 400 KiB, which a
  // device reading half of it has unpacked in part.
  std::string big_archive() {
    TempDir tree;
    fs::create_directories(tree.path() / "files");
    for (int i = 0; i < 400; ++i) write_file(tree.file("files/f" + std::to_string(i)), noise(1024, 100 + i));
    const std::string archive = host_.file("big.tar.gz");
    auto packed = process::run(process::Command{.program = "/bin/tar",
                                                .args = {"czf", archive, "-C", tree.path().string(), "."},
                                                .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(packed && packed->success());
    return archive;
  }

  FakeEnv env_{{"adb"}};
  TempDir host_;
  std::unique_ptr<FakeDevice> device_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
};

// One device for each toybox release and each of root and run-as, a test
// each, so that no test carries all four.
class AppStateOnEachDevice : public AppStateOnDevice,
                             public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
 protected:
  void SetUp() override {
    AppStateOnDevice::SetUp();
    if (IsSkipped()) return;
    const auto tars = device_tars();
    if (tars.empty()) GTEST_SKIP() << device_tars_missing();
    if (std::get<0>(GetParam()) >= tars.size()) GTEST_SKIP() << "only " << tars.size() << " toybox builds here";
    toybox_ = tars[std::get<0>(GetParam())];
  }
  bool rooted() const { return std::get<1>(GetParam()); }

  std::string toybox_;
};

std::string device_name(const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
  return fmt::format("Toybox{}{}", std::get<0>(info.param), std::get<1>(info.param) ? "Root" : "RunAs");
}

INSTANTIATE_TEST_SUITE_P(Devices, AppStateOnEachDevice,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{1}), ::testing::Bool()), device_name);

// Without root the app's own user packs its data, and may write nowhere
// outside it: the archive streams to the host, is checked there and
// restores the app byte for byte, owners and modes included. Nothing is
// left on the device. As root the same road is taken.
TEST_F(AppStateOnDevice, ASaveReachesTheHostWithoutWritingOnTheDeviceAndRestoresByteForByte) {
  for (bool rooted : {false, true}) {
    SCOPED_TRACE(rooted ? "root" : "run-as");
    make_device(rooted);
    use_rules();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    const auto before = device_->tree(kAppData);
    const std::string archive = host_.file(rooted ? "root/app.tar.gz" : "run-as/app.tar.gz");

    ActionResponse saved = save(archive);
    ASSERT_TRUE(saved.success()) << saved.error_message();
    EXPECT_TRUE(device_->tree(kScratch).empty());
    EXPECT_EQ(names_in(fs::path(archive).parent_path()), std::vector<std::string>{"app.tar.gz"});
    // The app's private data is the host user's alone.
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    device_->write_app_file(kApp, "files/notes.txt", "changed");
    device_->write_app_file(kApp, "files/new.txt", "new");
    ActionResponse restored = restore(archive);
    ASSERT_TRUE(restored.success()) << restored.error_message();
    // The cache is not saved: `pm clear` left it empty. Nor is the link to
    // the app's libraries, which stays the device's, and the system's own
    // (the owner fix passes over it).
    auto expected = before;
    std::erase_if(expected, [](const std::string& line) { return line.ends_with(" cache/c.tmp: cache"); });
    EXPECT_EQ(device_->tree(kAppData), expected);
    EXPECT_TRUE(device_->tree(kScratch).empty());
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// A new user's first run, where the temporary directory cannot hold run
// folders (one open to all, one on a read-only mount) and the home is new,
// under a umask that opens what it makes to others (000, 002): the daemon
// makes its folders its user's alone itself (its state directory, the place
// of its run folders and the run's folder in it, the journal's), says where
// run folders go instead, and saves and restores as always. Nothing goes to
// the temporary directory, and the shutdown leaves no run folder.
TEST_F(AppStateOnDevice, AFirstRunUnderAUmaskThatOpensItsFoldersSavesAndRestores) {
  struct Case {
    const char* what;
    const char* umask;
    bool read_only;
  };
  const Case cases[] = {
      {"a temporary directory open to all, umask 000", "000", false},
      {"a temporary directory on a read-only mount, umask 002", "002", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    const fs::path tmp = place.path() / "tmp";
    const fs::path home = place.path() / "home";
    fs::create_directory(tmp);
    fs::create_directory(home);
    fs::permissions(tmp, c.read_only ? fs::perms::owner_all : fs::perms::all);
    std::vector<std::string> wrapper;
    if (c.read_only) {
      if (auto why = folder_read_only_unavailable(tmp.string()); !why.empty()) GTEST_SKIP() << why;
      wrapper = with_folder_read_only(tmp.string());
    }
    wrapper.insert(wrapper.end(), {"/bin/sh", "-c", fmt::format("umask {}; exec \"$@\"", c.umask), "sh"});
    make_device(false);
    use_rules();
    ASSERT_NO_FATAL_FAILURE(start_daemon({"HOME=" + home.string(), "TMPDIR=" + tmp.string()}, wrapper));
    const fs::path state = home / ".brevanto";
    const fs::path runs = state / "runs";
    const std::string why =
        c.read_only ? fmt::format("cannot create a folder in {}: {}", tmp.string(), os_error_text(EROFS))
                    : fmt::format("owner uid {}, mode 0777: another user can change what lies in it, and could "
                                  "swap a run's folder there for one of their own",
                                  ::geteuid());
    EXPECT_TRUE(daemon_->wait_for_output(fmt::format("The temporary directory {} does not hold the run's folder "
                                                     "({}): run folders go to {} instead",
                                                     tmp.string(), why, runs.string())))
        << daemon_->stdout_text();
    select_device(*client_, kSerial);
    const auto before = device_->tree(kAppData);
    const std::string archive = host_.file(fmt::format("{}/app.tar.gz", c.umask));

    ActionResponse saved = save(archive);
    ASSERT_TRUE(saved.success()) << saved.error_message();
    device_->write_app_file(kApp, "files/notes.txt", "changed");
    ActionResponse restored = restore(archive);
    ASSERT_TRUE(restored.success()) << restored.error_message();
    auto expected = before;
    std::erase_if(expected, [](const std::string& line) { return line.ends_with(" cache/c.tmp: cache"); });
    EXPECT_EQ(device_->tree(kAppData), expected);

    std::vector<fs::path> folders = {state};
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
    }
    const auto run_folders = names_in(runs.string());
    ASSERT_EQ(run_folders.size(), 1u);
    EXPECT_TRUE(run_folders[0].starts_with("brevanto-run-")) << run_folders[0];
    EXPECT_NE(std::find(folders.begin(), folders.end(), state / "journal"), folders.end());
    EXPECT_NE(std::find(folders.begin(), folders.end(), runs / run_folders[0]), folders.end());
    for (const auto& folder : folders) {
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
    EXPECT_TRUE(fs::is_empty(runs));
  }
}

// The device's tar complains and fails (files the app's user cannot read):
// the save fails with its words, and the earlier archive stays. Complaints
// past what one argument of the device's may hold (128 KiB) still end the
// pack as tar ended it, cut.
TEST_F(AppStateOnDevice, ASaveWhoseTarFailsSaysWhyAndKeepsTheEarlierArchive) {
  for (size_t locked : {size_t{1}, size_t{800}}) {
    SCOPED_TRACE(fmt::format("{} unreadable files", locked));
    make_device(false);
    for (size_t i = 0; i < locked; ++i) {
      const std::string name = fmt::format("files/locked-{:04}-{}", i, std::string(200, 'x'));
      device_->write_app_file(kApp, name, "root's", 0);
      ASSERT_EQ(::chown(device_->host(kAppData + "/" + name).c_str(), 0, 0), 0);
    }
    use_rules();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    const std::string archive = host_.file(fmt::format("{}/app.tar.gz", locked));
    fs::create_directories(fs::path(archive).parent_path());
    write_file(archive, "the earlier archive");
    ActionResponse saved = save(archive);
    EXPECT_FALSE(saved.success());
    const std::string& said = saved.error_message();
    EXPECT_TRUE(said.starts_with("Failed to archive app data (waited ")) << said.substr(0, 2000);
    EXPECT_NE(said.find("): the device's tar failed (exit status: 1): "), std::string::npos) << said.substr(0, 2000);
    EXPECT_NE(said.find("/locked-"), std::string::npos) << said.substr(0, 2000);
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << said.substr(0, 2000);
    EXPECT_EQ(said.ends_with(" [cut]"), locked > 1) << said.substr(said.size() > 200 ? said.size() - 200 : 0);
    EXPECT_LT(said.size(), 16u * 1024);
    EXPECT_EQ(read_file(archive), "the earlier archive");
    EXPECT_EQ(names_in(fs::path(archive).parent_path()), std::vector<std::string>{"app.tar.gz"});
    stop_daemon();
  }
}

// Sockets and FIFOs in the app's data (which the device's tar stops on, and
// a restore refuses) are left out of the save, named in a WARN; the rest
// is saved and restored as always.
TEST_P(AppStateOnEachDevice, ASaveLeavesOutSocketsAndFifosAndSaysSo) {
  make_device(rooted(), toybox_);
  device_->write_app_file(kApp, "files/keep[1]*", "kept");
  for (const auto& [name, type] : std::vector<std::pair<std::string, mode_t>>{
           {"files/control.sock", S_IFSOCK}, {"files/pipe [1]*", S_IFIFO}, {"cache/../pipe2", S_IFIFO}}) {
    const std::string host = device_->host(kAppData + "/" + name).string();
    ASSERT_EQ(::mknod(host.c_str(), type | 0600, 0), 0) << host << ": " << std::strerror(errno);
    ASSERT_EQ(::chown(host.c_str(), kApp.uid, kApp.uid), 0);
  }
  use_rules();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  select_device(*client_, kSerial);
  const std::string archive = host_.file("app.tar.gz");
  ActionResponse saved = save(archive);
  ASSERT_TRUE(saved.success()) << saved.error_message();
  const std::string out = daemon_->stdout_text();
  const size_t warned = out.find("Left out of the app state archive of com.example.app: ");
  ASSERT_NE(warned, std::string::npos) << out;
  const std::string line = out.substr(warned, out.find('\n', warned) - warned);
  for (const char* name : {"./files/control.sock", "./files/pipe [1]*", "./pipe2"}) {
    EXPECT_NE(line.find(name), std::string::npos) << line;
  }
  // What the host's tar lists of it: the app's files, and none of those.
  auto listing = process::run({.program = "tar", .args = {"tzf", archive}, .env = {{"PATH=/usr/bin:/bin"}}}, 120s);
  ASSERT_TRUE(listing && listing->success());
  const std::string listed = listing->stdout_text();
  EXPECT_EQ(listed.find("sock"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("pipe"), std::string::npos) << listed;
  EXPECT_NE(listed.find("./files/keep[1]*"), std::string::npos) << listed;

  device_->write_app_file(kApp, "files/notes.txt", "changed");
  ActionResponse restored = restore(archive);
  ASSERT_TRUE(restored.success()) << restored.error_message();
  const auto after = device_->tree(kAppData);
  EXPECT_NE(std::find_if(after.begin(), after.end(),
                         [](const std::string& l) { return l.ends_with(" files/keep[1]*: kept"); }),
            after.end())
      << ::testing::PrintToString(after);
  EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
}

// A second save to the same path that fails, or whose daemon is killed,
// while its archive comes to the host: the first archive stays byte for
// byte, and nothing else is left beside it (the next daemon removes what
// the killed one was writing).
TEST_F(AppStateOnDevice, ASaveThatFailsOrIsCutLeavesTheEarlierArchiveAsItWas) {
  auto transfer = [](json more) {
    // The archive's own transfer, not the look for sockets before it.
    more.update(
        {{"args_regex", "^-s \\S+ (exec-out (?!find )|pull )"}, {"if_marked", "second"}, {"on_device", true}});
    return adb(more);
  };
  struct Row {
    std::string name;
    json rule;
    bool killed;
  };
  const std::vector<Row> table = {
      {"the connection drops part-way", transfer({{"cut_after_bytes", 64 * 1024}}), false},
      {"the daemon is killed", transfer({{"hold_until_released", "transfer"}}), true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_device(true);
    use_rules(json::array({row.rule}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    const std::string archive = host_.file(row.killed ? "killed/app.tar.gz" : "dropped/app.tar.gz");
    ActionResponse first = save(archive);
    ASSERT_TRUE(first.success()) << first.error_message();
    const std::string saved = read_file(archive);

    device_->write_app_file(kApp, "databases/app.db", noise(512 * 1024, 2));
    env_.set_mark("second", true);
    if (row.killed) {
      auto reply = save_in_background(archive);
      // The second save's archive on its way to the host.
      ASSERT_TRUE(env_.wait_for_call(
          "adb",
          [](const Argv& argv) {
            return argv.size() > 3 && ((argv[2] == "exec-out" && !argv[3].starts_with("find ")) || argv[2] == "pull");
          },
          2));
      ASSERT_NO_FATAL_FAILURE(kill_daemon());
      EXPECT_FALSE(reply.get().success());
      EXPECT_EQ(read_file(archive), saved);
      EXPECT_EQ(names_in(fs::path(archive).parent_path()).size(), 2u);
      env_.set_mark("second", false);
      ASSERT_NO_FATAL_FAILURE(start_daemon());
    } else {
      ActionResponse second = save(archive);
      EXPECT_FALSE(second.success());
      EXPECT_EQ(second.error_code(), "APP_STATE_SAVE_FAILED");
    }
    EXPECT_EQ(read_file(archive), saved);
    EXPECT_EQ(names_in(fs::path(archive).parent_path()), std::vector<std::string>{"app.tar.gz"});
    env_.release("transfer");
    EXPECT_TRUE(device_->wait_until_idle(300s));
    EXPECT_TRUE(device_->tree(kScratch).empty());
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// The device's tar runs on after the daemon that started it was killed (its
// adbd does not end a command when its client goes). The next daemon ends
// it before it clears the app or removes the archive, so the restore's tar
// never refills the app once it is cleared; a save's pack, which writes
// nothing on the device, leaves nothing there to refill.
TEST_F(AppStateOnDevice, ADeviceCommandThatOutlivesItsClientIsEndedBeforeTheRecoveryActs) {
  struct Row {
    std::string name;
    bool rooted;
    bool restoring;
  };
  const std::vector<Row> table = {
      {"a root restore", true, true},
      {"a restore through run-as", false, true},
      {"a save", true, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_device(row.rooted);
    const std::string archive = row.restoring ? big_archive() : host_.file("save/saved.tar.gz");
    if (!row.restoring) {
      fs::create_directories(host_.file("save"));
      write_file(archive, "the earlier archive");
    }
    use_rules(json::array({slow_push(archive),
                           adb({{"args_regex", "tar czf"}, {"on_device", true}, {"hold_until_released", "pack"}})}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    auto reply = row.restoring ? restore_in_background(archive) : save_in_background(archive);
    ASSERT_TRUE(waits_for(row.restoring ? "tar xozf" : "tar czf"));
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    EXPECT_FALSE(reply.get().success());

    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    if (row.restoring) {
      ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept}))
          << daemon_->stdout_text();
      ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
      EXPECT_NE(daemon_->stdout_text().find("Undid what an earlier run left on the device"), std::string::npos);
    }
    // What the killed daemon's command would still do, it may do now.
    env_.release("feed");
    env_.release("pack");
    ASSERT_TRUE(device_->wait_until_idle(300s));
    EXPECT_TRUE(device_->processes_naming("brevanto-app-state") == 0);
    if (row.restoring) {
      EXPECT_EQ(device_->tree(kAppData), cleared());
    }
    EXPECT_TRUE(device_->tree(kScratch).empty());
    if (!row.restoring) {
      EXPECT_EQ(read_file(archive), "the earlier archive");
      EXPECT_EQ(names_in(host_.file("save")), std::vector<std::string>{"saved.tar.gz"});
    }
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// A restore cut because the device went away cannot clear the app then: it
// is put right (its tar ended, its archive removed, the app cleared) within
// the first SetDevice or listing that finds the device again, as its reply
// says.
TEST_F(AppStateOnDevice, ARestoreCutByALostDeviceIsPutRightWhenTheDeviceIsFoundAgain) {
  for (bool by_listing : {false, true}) {
    SCOPED_TRACE(by_listing ? "ListDevices" : "SetDevice");
    make_device(true);
    const std::string archive = big_archive();
    use_rules(json::array({slow_push(archive)}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    auto reply = restore_in_background(archive);
    ASSERT_TRUE(waits_for("tar xozf"));
    env_.set_mark("unplugged", true);
    ActionResponse cut = reply.get();
    EXPECT_FALSE(cut.success());
    EXPECT_TRUE(cut.error_message().ends_with(
        "; the app's data may be partly gone and was not restored: it is cleared once the device answers"))
        << cut.error_message();

    env_.set_mark("unplugged", false);
    const size_t from = daemon_->stdout_text().size();
    if (by_listing) {
      ListDevicesResponse listed;
      ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed, 300s).ok());
    } else {
      select_device(*client_, kSerial);
    }
    // Within the call: nothing is waited for (but a device too slow to answer in time).
    ASSERT_NO_FATAL_FAILURE(list_until_put_right(from));
    EXPECT_EQ(device_->tree(kAppData), cleared());
    EXPECT_TRUE(device_->tree(kScratch).empty());
    EXPECT_TRUE(device_->processes_naming("brevanto-app-state") == 0);
    EXPECT_FALSE(fs::exists(journal_path()));
    env_.release("feed");
    ASSERT_TRUE(device_->wait_until_idle(300s));
    EXPECT_EQ(device_->tree(kAppData), cleared());
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// The clean-up ends exactly the processes that name the run's archive. The
// device's pkill is toybox, which would read `pkill -9 -f PATTERN` as two
// patterns and end every process whose command line holds "-9" (and the
// shell that runs it): processes of the app, of another app, of the shell
// and of root whose command lines hold "-9" and the apps' names run on after
// a restore and after the recovery of a cut one, with both toybox releases.
TEST_P(AppStateOnEachDevice, TheCleanUpEndsOnlyItsOwnProcesses) {
  make_device(rooted(), toybox_);
  std::vector<std::pair<uid_t, std::string>> bystanders = {
      {kApp.uid, "bystander-of-the-app"}, {kOtherApp.uid, "bystander-of-another-app"},
      {kShellUid, "bystander-of-the-shell"}};
  if (rooted()) bystanders.push_back({0, "bystander-of-root"});
  int length = 600;
  for (const auto& [uid, name] : bystanders) {
    const std::string sleep = "sleep " + std::to_string(++length);
    device_->start(uid, sleep + "; : -9 " + kApp.package + " " + kOtherApp.package + " " + name);
    // Once its shell has forked the sleep and the sleep runs: until then the
    // forked child still shows the shell's line, and the bystander counts twice.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Both counts from one look: two looks may straddle the fork.
    auto settled = [&] {
      const auto commands = device_->process_commands();
      return FakeDevice::naming(commands, name) == 1 && FakeDevice::naming(commands, sleep) == 2;
    };
    while (!settled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  }
  auto all_run = [&] {
    for (const auto& [uid, name] : bystanders) EXPECT_EQ(device_->processes_naming(name), 1u) << name;
  };
  all_run();
  const std::string archive = big_archive();
  use_rules(json::array({slow_push(archive, {{"if_marked", "slow"}})}));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  select_device(*client_, kSerial);
  // A restore that ends well ends what may still name its archive.
  ActionResponse restored = restore_in_background(archive).get();
  ASSERT_TRUE(restored.success()) << restored.error_message();
  all_run();
  // One cut in its unpack, put right by the next daemon.
  env_.set_mark("slow", true);
  env_.forget_calls();
  auto reply = restore_in_background(archive);
  ASSERT_TRUE(waits_for("tar xozf"));
  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  EXPECT_FALSE(reply.get().success());
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept})) << daemon_->stdout_text();
  ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
  EXPECT_EQ(device_->processes_naming("brevanto-app-state"), 0u);
  all_run();
  env_.release("feed");
  env_.set_mark("slow", false);
  EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
}

// A restore cut while its push is on the way: where the push's adb client
// outlives the daemon that was killed (children do not end with it on the
// plain-POSIX road, as on macOS), the next daemon ends that client before it
// removes what was pushed, so nothing arrives on the device after the
// recovery. The app's data was not touched yet.
// The daemons' zone is not the system's (here UTC) in one round: a start
// time is never read as one zone's clock in another's.
TEST_F(AppStateOnDevice, APushWhoseClientOutlivesTheDaemonLeavesNothingAfterTheRecovery) {
  // Tokyo's zone, written so that it needs no zone files.
  for (const std::string zone : {"", "TZ=JST-9"}) {
    SCOPED_TRACE(zone.empty() ? "the system's zone" : zone);
    make_device(false);
    const auto before = device_->tree(kAppData);
    const std::string archive = big_archive();
    use_rules(json::array({adb({{"args_prefix", {"-s", kSerial, "push"}},
                                {"on_device", true},
                                {"hold_until_released", "push"}})}));
    const std::vector<std::string> env = zone.empty() ? std::vector<std::string>{} : std::vector<std::string>{zone};
    ASSERT_NO_FATAL_FAILURE(start_daemon(env));
    select_device(*client_, kSerial);
    auto reply = restore_in_background(archive);
    ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.size() > 2 && argv[2] == "push"; }));
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    EXPECT_FALSE(reply.get().success());

    ASSERT_NO_FATAL_FAILURE(start_daemon(env));
    ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept})) << daemon_->stdout_text();
    ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
    // What the killed daemon's push would still send, it may send now.
    env_.release("push");
    ASSERT_TRUE(device_->wait_until_idle(300s));
    EXPECT_TRUE(device_->tree(kScratch).empty()) << ::testing::PrintToString(device_->tree(kScratch));
    EXPECT_EQ(device_->tree(kAppData), before);
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// A cut restore of an app that was uninstalled meanwhile: run-as knows the
// app no more, and `pm clear` fails, but nothing of the app is left to put
// right. Its pushed archive goes as the shell's user, the journal strikes
// the restore out naming the app, and the shutdown is clean.
TEST_F(AppStateOnDevice, ACutRestoreOfAnAppUninstalledSinceIsStruckOut) {
  make_device(false);
  const std::string archive = big_archive();
  use_rules(json::array({slow_push(archive)}));
  ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive));
  device_->uninstall(kApp);
  env_.release("feed");

  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept})) << daemon_->stdout_text();
  ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
  const std::string out = daemon_->stdout_text();
  EXPECT_NE(out.find("The app state restore of com.example.app on emulator-5554 was cut, and the app is no longer "
                     "installed: nothing is left to put right"),
            std::string::npos)
      << out;
  ASSERT_TRUE(device_->wait_until_idle(300s));
  EXPECT_TRUE(device_->tree(kScratch).empty()) << ::testing::PrintToString(device_->tree(kScratch));
  EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
}

// A cut restore of an app that was uninstalled and installed again since:
// the data the restore worked on went with the uninstall, whatever user id
// the new installation has. Nothing is given the owner the journal names
// (which may since be another app's), nothing of the new app's is cleared,
// and the archive goes as the shell's user, even where run-as may not enter
// the new build. An INFO line names the reinstall.
TEST_F(AppStateOnDevice, AnAppInstalledAgainSinceItsCutRestoreIsANewApp) {
  const FakeApp third_app{"com.third.app", kApp.uid};
  const FakeApp reinstalled{kApp.package, 10200};
  struct Row {
    std::string name;
    bool rooted;
    FakeApp installed_again;
    bool debuggable;
  };
  const std::vector<Row> table = {
      // Cut while its files get their owner, noted unpacked; the old user id
      // then goes to another app.
      {"a root restore cut after its unpack, the app under another user", true, reinstalled, true},
      {"a run-as restore cut in its unpack, the app a build run-as may not enter", false, kApp, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_device(row.rooted);
    const std::string archive = big_archive();
    use_rules(json::array({adb({{"args_regex", " for f in "}, {"on_device", true}, {"if_marked", "cut"},
                                {"hold_until_released", "owners"}}),
                           slow_push(archive, {{"if_marked", "slow"}})}));
    env_.set_mark(row.rooted ? "cut" : "slow", true);
    ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive, row.rooted ? " for f in " : "tar xozf "));
    // The journal named the installation the restore worked on.
    const std::string journal = read_file(journal_path());
    EXPECT_NE(journal.find(" installation=10123/"), std::string::npos) << journal;
    env_.set_mark("cut", false);
    env_.set_mark("slow", false);

    device_->uninstall(kApp);
    env_.release("feed");
    device_->install(row.installed_again, row.debuggable);
    if (row.rooted) {
      device_->install(third_app);
      device_->write_app_file(third_app, "files/own.txt", "the third app's");
    }
    const auto fresh = device_->tree(kAppData);
    const auto third = row.rooted ? device_->tree("/data/data/com.third.app") : std::vector<std::string>{};

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept})) << daemon_->stdout_text();
    ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
    const std::string out = daemon_->stdout_text();
    EXPECT_NE(out.find(fmt::format("The app state restore of com.example.app on emulator-5554 was cut, and the app "
                                   "was installed again since (now user {}, data directory inode ",
                                   row.installed_again.uid)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("its data went with the uninstall, and nothing is left to put right"), std::string::npos);
    // The new app's data as its install left it, its own.
    EXPECT_EQ(device_->tree(kAppData), fresh);
    struct stat info {};
    ASSERT_EQ(::stat(device_->host(kAppData).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, row.installed_again.uid);
    if (row.rooted) {
      EXPECT_EQ(device_->tree("/data/data/com.third.app"), third);
    }
    EXPECT_TRUE(device_->tree(kScratch).empty()) << ::testing::PrintToString(device_->tree(kScratch));
    EXPECT_EQ(device_->processes_naming("brevanto-app-state"), 0u);
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// A start-up undo of a cut restore that fails (the device's package manager
// does not answer in time) leaves the app half restored: the call that
// selects the device says so, a save of the app tries the undo again and is
// refused with the reason while it fails, and goes on once the device
// answers again, saving the app as the undo left it (cleared).
TEST_F(AppStateOnDevice, ASaveOfAnAppLeftHalfRestoredIsRefusedUntilItIsPutRight) {
  make_device(true);
  const std::string archive = big_archive();
  use_rules(json::array({adb({{"args_regex", "dumpsys package"}, {"on_device", true}, {"if_marked", "stuck"},
                              {"hold_until_released", "never"}}),
                         slow_push(archive)}));
  ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive));
  // The killed daemon's unpack runs on to its end, as root.
  env_.release("feed");

  env_.set_mark("stuck", true);
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_TRUE(wait_for_either(0, {kKept})) << daemon_->stdout_text();
  select_device(*client_, kSerial);

  EXPECT_NE(daemon_->stdout_text().find("The data of the app com.example.app on emulator-5554 is half-restored: an "
                                        "app state restore of it was cut, and putting it right failed"),
            std::string::npos)
      << daemon_->stdout_text();

  const std::string saved = host_.file("saved/app.tar.gz");
  ActionResponse refused;
  const grpc::Status status = app_state_call<SaveAppStateRequest>("SaveAppState", saved, refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(status.error_message().starts_with(
      "The data of the app com.example.app on emulator-5554 is half-restored (an app state restore of it was cut, "
      "and putting it right failed again), so it is not used: "))
      << status.error_message();
  EXPECT_NE(status.error_message().find("`dumpsys package 'com.example.app'` failed: adb command timed out after"),
            std::string::npos)
      << status.error_message();
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::exists(journal_path()));

  env_.set_mark("stuck", false);
  ActionResponse taken = save(saved);
  ASSERT_TRUE(taken.success()) << taken.error_message();
  EXPECT_EQ(device_->tree(kAppData), cleared());
  auto listing = process::run({.program = "tar", .args = {"tzf", saved}, .env = {{"PATH=/usr/bin:/bin"}}}, 120s);
  ASSERT_TRUE(listing && listing->success());
  EXPECT_EQ(listing->stdout_text().find("files/"), std::string::npos) << listing->stdout_text();
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
}

// A daemon killed while idle after a save leaves the record of its last
// child, long ended. On a host without `ps` (a slim container's) the next
// daemon still tells that child gone: its restores undo what they push, and
// its shutdown is clean.
TEST_F(AppStateOnDevice, AKilledRunsRecordsHoldNothingBackOnAHostWithoutPs) {
  make_device(false);
  use_rules();
  // `ps` is no program in the daemon's view of the host: an empty file lies
  // over it, in a mount namespace of the daemon's own.
  write_file(host_.file("no-ps"), "");
  const std::vector<std::string> without_ps = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "for p in /bin/ps /usr/bin/ps; do [ ! -e \"$p\" ] || /bin/mount --bind \"$0\" \"$p\" || exit 1; done; "
      "umask 022; exec \"$@\"",
      host_.file("no-ps")};
  ASSERT_NO_FATAL_FAILURE(start_daemon({}, without_ps));
  select_device(*client_, kSerial);
  const std::string archive = host_.file("app.tar.gz");
  ActionResponse saved = save(archive);
  ASSERT_TRUE(saved.success()) << saved.error_message();
  ASSERT_NO_FATAL_FAILURE(kill_daemon());

  ASSERT_NO_FATAL_FAILURE(start_daemon({}, without_ps));
  select_device(*client_, kSerial);
  ActionResponse restored = restore(archive);
  EXPECT_TRUE(restored.success()) << restored.error_message();
  EXPECT_TRUE(device_->tree(kScratch).empty()) << ::testing::PrintToString(device_->tree(kScratch));
  EXPECT_FALSE(fs::exists(journal_path()));
  const std::string out = stop_daemon();
  EXPECT_EQ(out.find("could not be ended"), std::string::npos) << out;
  EXPECT_NE(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
}

// A new daemon's start-up undo of a restore a killed one cut is still
// clearing the app when SetDevice comes: the call waits for it, so that the
// device it says may be used is one put right, never half restored.
TEST_F(AppStateOnDevice, SetDeviceWaitsForTheStartUpUndoOfTheDevice) {
  make_device(true);
  const std::string archive = big_archive();
  use_rules(json::array({adb({{"args_regex", "pm clear"}, {"if_marked", "slow-undo"}, {"on_device", true},
                              {"hold_until_released", "undo"}}),
                         slow_push(archive)}));
  ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive));

  env_.forget_calls();
  env_.set_mark("slow-undo", true);
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // The start-up undo clears the app again, held there.
  ASSERT_TRUE(waits_for("pm clear"));
  auto selected = std::async(std::launch::async, [this] {
    SetDeviceRequest request;
    request.set_serial(kSerial);
    ActionResponse answer;
    grpc::Status status = client_->call("SetDevice", request, answer, 300s);
    return std::pair{status, answer};
  });
  EXPECT_EQ(selected.wait_for(500ms), std::future_status::timeout)
      << "SetDevice answered beside the undo: " << daemon_->stdout_text();
  env_.release("undo");
  const auto [status, answer] = selected.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(answer.success()) << answer.error_message();
  // Said once the undo is over: the app is cleared, the journal empty.
  EXPECT_EQ(device_->tree(kAppData), cleared());
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_NE(daemon_->stdout_text().find("Waiting for the undo of what an earlier run left on the device before acting "
                                        "on it"),
            std::string::npos)
      << daemon_->stdout_text();
  env_.release("feed");
  EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
}

// A change of the device's time zone is no reinstall: the system prints
// the first-install time in the zone it has when it is asked, and a
// restore cut before the change is put right as the same app's, whichever
// release's `dumpsys package` the device prints. A root restore cut after
// its unpack gets its files' owner back: none of the app's data is root's,
// and a later save holds no member of root's. One cut in its unpack
// through run-as (Android 6, whose dumpsys names no inode: the shell's
// `stat` reads it) is cleared. No line speaks of a reinstall.
TEST_F(AppStateOnDevice, AZoneChangeOnTheDeviceIsNoReinstall) {
  struct Row {
    std::string name;
    bool rooted;
    int android;
    std::string before, after;
  };
  const std::vector<Row> table = {
      {"root, cut after its unpack, Android 11, UTC to Tokyo", true, 11, "UTC", "Asia/Tokyo"},
      {"root, cut after its unpack, Android 13, Berlin to London", true, 13, "Europe/Berlin", "Europe/London"},
      {"root, cut after its unpack, Android 14, Los Angeles to Kolkata", true, 14, "America/Los_Angeles",
       "Asia/Kolkata"},
      {"root, cut after its unpack, Android 15, UTC to Kathmandu", true, 15, "UTC", "Asia/Kathmandu"},
      {"run-as, cut in its unpack, Android 6, Tokyo to UTC", false, 6, "Asia/Tokyo", "UTC"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_device(row.rooted, "", row.android);
    device_->set_zone(row.before);
    const std::string archive = big_archive();
    use_rules(json::array({adb({{"args_regex", " for f in "}, {"on_device", true}, {"if_marked", "cut"},
                                {"hold_until_released", "owners"}}),
                           slow_push(archive, {{"if_marked", "slow"}})}));
    env_.set_mark(row.rooted ? "cut" : "slow", true);
    ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive, row.rooted ? " for f in " : "tar xozf "));
    env_.set_mark("cut", false);
    env_.set_mark("slow", false);
    // The killed daemon's unpack runs on to its end.
    env_.release("feed");
    device_->set_zone(row.after);

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept})) << daemon_->stdout_text();
    ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
    const std::string out = daemon_->stdout_text();
    EXPECT_EQ(out.find("installed again"), std::string::npos) << out;
    const auto data = device_->tree(kAppData);
    if (row.rooted) {
      EXPECT_NE(out.find("The app state restore of com.example.app on emulator-5554 was cut after its unpack had "
                         "finished: its files were given the app's owner and labels, and the app holds the restored "
                         "data"),
                std::string::npos)
          << out;
      EXPECT_EQ(lines_holding(data, " 0:0 "), std::vector<std::string>{});
      EXPECT_GT(data.size(), 400u);
      select_device(*client_, kSerial);
      const std::string saved = host_.file(row.name + "/saved.tar.gz");
      ActionResponse taken = save(saved);
      ASSERT_TRUE(taken.success()) << taken.error_message();
      const auto members = archive_members(saved);
      EXPECT_GT(members.size(), 400u);
      EXPECT_EQ(lines_holding(members, " 0/0 "), std::vector<std::string>{});
    } else {
      EXPECT_EQ(data, cleared());
    }
    EXPECT_TRUE(device_->tree(kScratch).empty()) << ::testing::PrintToString(device_->tree(kScratch));
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// A cut restore whose start-up undo fails (the device's package manager
// does not answer within the undo's bound) is put right by a clear that
// worked: ClearAppData, or LaunchApp with clear_data, while the device is
// still slow answers success once the app's data is read back cleared, even
// where putting it right failed on its own read back, and strikes the
// restore out. What the app writes from then on is its own: once the device
// answers again, SaveAppState keeps and archives it, and nothing clears it
// again or takes it for restored data.
TEST_F(AppStateOnDevice, AClearThatWorkedPutsACutRestoreRightAndTheAppsNewDataIsKept) {
  struct Row {
    std::string name;
    bool launch;
    bool unpacked;
  };
  const std::vector<Row> table = {
      {"ClearAppData, the restore cut in its unpack", false, false},
      {"ClearAppData, the restore cut after its unpack", false, true},
      {"LaunchApp with clear_data, the restore cut in its unpack", true, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_device(true);
    const std::string archive = big_archive();
    use_rules(json::array({adb({{"args_regex", "dumpsys package"}, {"on_device", true}, {"if_marked", "stuck"},
                                {"hold_until_released", "never"}}),
                           adb({{"args_regex", "shell ls -A '/data/data/com.example.app'$"}, {"on_device", true},
                                {"if_marked", "slow-read"}, {"times", 1}, {"hold_until_released", "never"}}),
                           adb({{"args_regex", " for f in "}, {"on_device", true}, {"if_marked", "cut"},
                                {"hold_until_released", "owners"}}),
                           launcher_intent(), slow_push(archive, {{"if_marked", "slow"}})}));
    env_.set_mark(row.unpacked ? "cut" : "slow", true);
    ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive, row.unpacked ? " for f in " : "tar xozf "));
    env_.set_mark("cut", false);
    env_.set_mark("slow", false);
    env_.release("feed");

    env_.set_mark("stuck", true);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_for_either(0, {kKept})) << daemon_->stdout_text();
    select_device(*client_, kSerial);
    ASSERT_TRUE(fs::exists(journal_path()));

    env_.set_mark("slow-read", true);
    const size_t from_clear = daemon_->stdout_text().size();
    ActionResponse clear;
    if (row.launch) {
      LaunchAppRequest request;
      request.set_package_name(kApp.package);
      request.set_clear_data(true);
      ASSERT_TRUE(client_->call("LaunchApp", request, clear, 300s).ok());
    } else {
      ClearAppDataRequest request;
      request.set_package_name(kApp.package);
      ASSERT_TRUE(client_->call("ClearAppData", request, clear, 300s).ok());
    }
    EXPECT_TRUE(clear.success()) << clear.error_message();
    EXPECT_NE(daemon_->stdout_text().find("The app state restore of com.example.app on emulator-5554 that was cut is "
                                          "put right: the app's data was cleared and is read back so"),
              std::string::npos)
        << daemon_->stdout_text();
    EXPECT_EQ(device_->tree(kAppData), cleared());
    if (fs::exists(journal_path())) {
      EXPECT_EQ(read_file(journal_path()).find("app-state-restore"), std::string::npos) << read_file(journal_path());
    }
    // The archive's own entry is undone at start-up (or, on a device the
    // machine's load slowed down past the undo's bound, by a listing).
    ASSERT_NO_FATAL_FAILURE(list_until_put_right(from_clear));

    // The app writes new data, and the device answers again.
    device_->write_app_file(kApp, "files/new.txt", "written after the clear");
    env_.set_mark("stuck", false);
    const size_t from = daemon_->stdout_text().size();
    const std::string saved = host_.file(row.name + "/saved.tar.gz");
    ActionResponse taken = save(saved);
    ASSERT_TRUE(taken.success()) << taken.error_message();
    const auto data = device_->tree(kAppData);
    EXPECT_NE(std::find(data.begin(), data.end(), "0600 10123:10123 files/new.txt: written after the clear"),
              data.end())
        << ::testing::PrintToString(data);
    const auto members = archive_members(saved);
    EXPECT_NE(std::find_if(members.begin(), members.end(),
                           [](const std::string& m) { return m.ends_with(" ./files/new.txt"); }),
              members.end())
        << ::testing::PrintToString(members);
    const std::string after = daemon_->stdout_text().substr(from);
    EXPECT_EQ(after.find("cleared again"), std::string::npos) << after;
    EXPECT_EQ(after.find("holds the restored data"), std::string::npos) << after;
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// A restore through run-as cut in its unpack, then the app updated in place
// to a release build, which run-as may not enter (its user, its data and its
// first install stay, as `adb install -r` leaves them): the next daemon puts
// it right through the shell. The shell's own look at the device's
// processes (it sees the app's) finds none working on the archive, the
// archive is the shell's to remove, and the package manager clears the app.
// Nothing of the restore is left on the device, LaunchApp and ClearAppData
// are not refused, and the shutdown is clean; so too where the journal's
// lines are an earlier version's (the installation named by its
// first-install time alone).
TEST_F(AppStateOnDevice, ARunAsRestoreOfAnAppUpdatedToAReleaseBuildIsPutRightThroughTheShell) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier version's journal" : "this version's journal");
    make_device(false);
    const std::string archive = big_archive();
    use_rules(json::array({launcher_intent(), slow_push(archive)}));
    ASSERT_NO_FATAL_FAILURE(restore_killed_at(archive));
    if (earlier) {
      const std::string journal = read_file(journal_path());
      ASSERT_NE(journal.find("/inode:"), std::string::npos) << journal;
      write_file(journal_path(), std::regex_replace(journal, std::regex("/inode:[0-9]+"), ""));
    }
    device_->update(kApp, false);
    // The killed daemon's unpack runs on to its end, as the app's user.
    env_.release("feed");
    ASSERT_TRUE(device_->wait_until_idle(300s));

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_for_either(0, {"Undid what an earlier run left on the device", kKept})) << daemon_->stdout_text();
    ASSERT_NO_FATAL_FAILURE(list_until_put_right(0));
    EXPECT_TRUE(device_->tree(kScratch).empty()) << ::testing::PrintToString(device_->tree(kScratch));
    EXPECT_EQ(device_->processes_naming("brevanto-app-state"), 0u);
    EXPECT_EQ(device_->tree(kAppData), cleared());
    EXPECT_FALSE(fs::exists(journal_path()));

    select_device(*client_, kSerial);
    LaunchAppRequest launch;
    launch.set_package_name(kApp.package);
    ActionResponse launched;
    const grpc::Status status = client_->call("LaunchApp", launch, launched, 300s);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(launched.success()) << launched.error_message();
    device_->write_app_file(kApp, "files/new.txt", "the release build's");
    ClearAppDataRequest clear;
    clear.set_package_name(kApp.package);
    ActionResponse cleared_reply;
    ASSERT_TRUE(client_->call("ClearAppData", clear, cleared_reply, 300s).ok());
    EXPECT_TRUE(cleared_reply.success()) << cleared_reply.error_message();
    EXPECT_EQ(device_->tree(kAppData), cleared());
    EXPECT_NE(stop_daemon().find("Brevanto daemon shut down cleanly"), std::string::npos) << daemon_->stdout_text();
  }
}

// The fake device outlives its clients as a device does: one that the daemon
// ends at its deadline before taking its answer ends only its own call.
TEST(FakeDeviceItself, AClientThatLeavesBeforeItsAnswerLeavesTheDeviceServing) {
  if (auto why = FakeDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeDevice device(true, {kApp});
  for (int i = 0; i < 3; ++i) (void)device.ask("{\"op\": \"ps\"}\n");
  EXPECT_EQ(device.processes_naming("brevanto-app-state"), 0u);
}

}  // namespace
}  // namespace brevanto::testing
