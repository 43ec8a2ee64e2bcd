// SaveAppState and RestoreAppState through the real daemon on a rooted
// Android device over fake adb: the archive on the device is in the daemon's
// journal while it is there, and so is a restore from "pm clear" until its
// files are the app's, so that a daemon killed during the pack or the unpack
// leaves them for the next one to remove or to clear, and a shutdown that
// cuts a restore after "pm clear" says whose data went. No child of the
// daemon outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/e2e_table.h"
#include "support/fake_env.h"
#include "base/platform/platform.h"
#include "base/process.h"
#include "support/grpc_client.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace brevanto::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

const std::string kSerial = "emulator-5554";
const std::string kArchivePrefix = "'/data/local/tmp/brevanto-app-state-";
// The files of a root restore get the app's owner (but the system's link to
// the app's libraries): the command's start, as a pattern.
const std::string kOwnerFix = "cd '/data/data/com\\.example\\.app' && for f in .* chown -R '10123:10123' ";
// The installation of the app a restore's entry names.
const std::string kInstallationWord = " installation=10123/2026-12-16T04:35:53";

json shell(const std::string& line, const std::string& out = "") {
  return {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", line}}, {"stdout", out}};
}
json shell_regex(const std::string& pattern) {
  return {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell " + pattern}};
}
json with(json rule, const json& more) {
  rule.update(more);
  return rule;
}

// A rooted device with room for the app's data. Its state is kept as marks:
// "archive" from the push until the archive's removal,
// "root-files" while the app's data directory holds files the unpack wrote
// as root (until `pm clear` or `chown`), "unplugged" while it is not listed.
// The unpack and the pack run until the test releases them.
json rooted_device() {
  return json::array({
      {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"if_marked", "unplugged"}, {"stdout", "List of devices attached\n\n"}},
      {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n" + kSerial + " device transport_id:1\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.product.model"}, {"stdout", "sdk\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.build.version.release"}, {"stdout", "14\n"}},
      {{"tool", "adb"}, {"args", {"-s", kSerial, "wait-for-device"}}},
      {{"tool", "adb"}, {"args", {"-s", kSerial, "get-state"}}, {"stdout", "device\n"}},
      shell("getprop sys.boot_completed", "1\n"),
      shell("cmd package list packages >/dev/null"),
      shell("id", "uid=0(root) gid=0(root)\n"),
      shell("stat -c '%u' '/data/data/com.example.app'", "10123\n"),
      shell("stat -f -c '%a %S %d %c' '/data/data/com.example.app'", "1000000 4096 100000 200000\n"),
      shell("am force-stop 'com.example.app'"),
      shell("pm path 'com.example.app'", "package:/data/app/com.example.app-1/base.apk\n"),
      shell("dumpsys package 'com.example.app'",
            "Packages:\n  Package [com.example.app] (7c1a5f3):\n    userId=10123\n"
            "    firstInstallTime=2026-12-16 04:35:53\n"),
      {{"tool", "adb"}, {"args_prefix", {"-s", kSerial, "push"}}, {"mark", "archive"}},
      with(shell("pm clear 'com.example.app'", "Success\n"), {{"unmark", "root-files"}}),
      with(shell_regex("tar xozf " + kArchivePrefix), {{"hold_until_released", "unpack"}, {"mark", "root-files"}}),
      with(shell_regex(kOwnerFix), {{"unmark", "root-files"}}),
      with(shell("ls -A '/data/data/com.example.app'", "cache\nshared_prefs\n"), {{"if_marked", "root-files"}}),
      shell("ls -A '/data/data/com.example.app'", "cache\ncode_cache\n"),
      shell("du -s -k '/data/data/com.example.app'", "2048\t/data/data/com.example.app\n"),
      // Nothing on this device outlives its adb call: no command is left to end.
      with(shell_regex("p(kill -l KILL|grep) -f '\\[b\\]revanto-app-state-"), {{"exit", 1}}),
      with(shell_regex("rm -f " + kArchivePrefix), {{"unmark", "archive"}}),
      with(shell_regex("\\[ -e " + kArchivePrefix), {{"if_marked", "archive"}, {"stdout", "present\n"}}),
      with(shell_regex("\\[ -e "), {{"stdout", "absent\n"}}),
      {{"tool", "adb"}, {"args", {"-s", kSerial, "exec-out", "screencap", "-p"}}},
  });
}

class AppStateRestore : public ::testing::Test {
 protected:
  AppStateRestore() {
    env_.set_scenario({{"rules", rooted_device()}});
    write_file(archive_, TarBuilder().dir("./files/").file("./files/notes.txt", "saved").end().gzipped());
  }
  ~AppStateRestore() override {
    env_.release("unpack");
    env_.release("pack");
  }

  void start_daemon() {
    daemon_ = std::make_unique<DaemonProcess>(env_.environment({"NO_COLOR=1"}));
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
  }
  // A restore of the app on its way, answered when the device lets it.
  std::future<grpc::Status> restore_in_background() {
    return std::async(std::launch::async, [this] {
      RestoreAppStateRequest request;
      request.set_package_name("com.example.app");
      request.set_path(archive_);
      ActionResponse ignored;
      return client_->call("RestoreAppState", request, ignored, 120s);
    });
  }
  // A restore on its way, held in the device's unpack once the app's data is cleared.
  std::future<grpc::Status> restore_until_the_unpack() {
    auto reply = restore_in_background();
    EXPECT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("tar xozf "); }));
    return reply;
  }
  std::string journal_path() const { return env_.home() + "/.brevanto/journal/emulator-5554.journal"; }
  // Gone, or a zombie left for whoever reaps orphans (as `ps` tells).
  static bool process_ended(pid_t pid) {
    auto listed = process::run(process::Command{.program = "ps", .args = {"-o", "stat=", "-p", std::to_string(pid)}},
                               30s);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().outer());
    if (!listed) return false;
    const std::string state = listed->stdout_text();
    return state.find_first_not_of(" \n") == std::string::npos || state.find('Z') != std::string::npos;
  }
  static bool exited_zero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

  FakeEnv env_{{"adb"}};
  TempDir host_;
  std::string archive_ = host_.file("state.tar.gz");
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
};

// SIGKILL during a restore's unpack: the archive stays on the device, and
// the journal holds it, with the restore cut after "pm clear". The next
// daemon removes the archive and clears the app again (naming it) at
// start-up, or, for a device not connected then, once SetDevice finds it.
// (A save writes nothing on the device: tests/e2e/app_state_device_test.cc.)
TEST_F(AppStateRestore, WhatAKilledDaemonLeftIsPutRightByTheNext) {
  for (bool unplugged : {false, true}) {
    {
      SCOPED_TRACE(unplugged ? "seen at SetDevice" : "seen at start-up");
      // A device afresh: the last round's release would not hold this round's call.
      env_.set_scenario({{"rules", rooted_device()}});
      ASSERT_NO_FATAL_FAILURE(start_daemon());
      select_device(*client_, kSerial);
      auto reply = restore_until_the_unpack();
      const std::vector<std::string> left = {"archive", "root-files"};
      EXPECT_EQ(env_.marks(), left);
      const std::string journal = read_file(journal_path());
      EXPECT_TRUE(std::regex_search(journal, std::regex("\napp-state-archive /data/local/tmp/brevanto-app-state-"
                                                        "[0-9a-f-]{36}\\.tar\\.gz\n")))
          << journal;
      EXPECT_TRUE(std::regex_search(journal, std::regex("\napp-state-restore com.example.app 10123 cleared "
                                                        "/data/local/tmp/brevanto-app-state-[0-9a-f-]{36}\\.tar\\.gz" +
                                                        kInstallationWord + "\n")))
          << journal;
      ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
      ASSERT_TRUE(daemon_->wait_exit(30s));
      env_.release("unpack");
      EXPECT_FALSE(reply.get().ok());
      EXPECT_EQ(env_.marks(), left);

      env_.set_mark("unplugged", unplugged);
      env_.forget_calls();
      ASSERT_NO_FATAL_FAILURE(start_daemon());
      if (unplugged) {
        ASSERT_TRUE(daemon_->wait_for_output(
            "What an earlier run left on this device is undone once it is connected serial=emulator-5554"));
        std::vector<std::string> still = left;
        still.push_back("unplugged");
        EXPECT_EQ(env_.marks(), still);
        env_.set_mark("unplugged", false);
        select_device(*client_, kSerial);
      }
      ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s))
          << daemon_->stdout_text();
      const std::string out = daemon_->stdout_text();
      EXPECT_NE(out.find("Undoing what an earlier run left on emulator-5554: the app state archive "
                         "/data/local/tmp/brevanto-app-state-"),
                std::string::npos)
          << out;
      const std::string cleared_again =
          "WARN brevanto_core::adb: The app state restore of com.example.app on emulator-5554 was cut before its "
          "unpack was known to have finished: the app's data was cleared again and not restored";
      EXPECT_NE(out.find(cleared_again), std::string::npos) << out;
      // The app's files are no longer root's: cleared, and read back so.
      EXPECT_EQ(env_.marks(), std::vector<std::string>{});
      const auto lines = env_.shell_lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "pm clear 'com.example.app'"), 1);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "ls -A '/data/data/com.example.app'"), 1);
      EXPECT_FALSE(std::filesystem::exists(journal_path()));
      EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
      EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
      daemon_.reset();
      env_.forget_calls();
    }
  }
}

// SIGKILL after the unpack finished, while the files get their owner: the
// next daemon finishes the fix (owner and labels, read back) instead of
// clearing the app, and says so.
TEST_F(AppStateRestore, ARestoreKilledAfterItsUnpackIsFinishedByTheNext) {
  json device = json::array({
      with(shell_regex("tar xozf " + kArchivePrefix), {{"mark", "root-files"}}),
      with(shell_regex(kOwnerFix),
           {{"hold_until_released", "chown"}, {"unless_marked", "restarted"}}),
      shell("restorecon -R '/data/data/com.example.app'"),
      with(shell("find '/data/data/com.example.app' ! -user 10123 -o ! -group 10123 | head -n 2",
                 "/data/data/com.example.app/shared_prefs\n"),
           {{"if_marked", "root-files"}}),
      // The system's link to the app's libraries keeps its owner.
      shell("find '/data/data/com.example.app' ! -user 10123 -o ! -group 10123 | head -n 2",
            "/data/data/com.example.app/lib\n"),
      shell("restorecon -R -n -v '/data/data/com.example.app' | head -n 1"),
  });
  for (const auto& rule : rooted_device()) device.push_back(rule);
  env_.set_scenario({{"rules", device}});
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  select_device(*client_, kSerial);
  auto reply = restore_in_background();
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("cd "); }));
  EXPECT_TRUE(std::regex_search(read_file(journal_path()),
                                std::regex("\napp-state-restore com.example.app 10123 unpacked /data/local/tmp/")))
      << read_file(journal_path());
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  ASSERT_TRUE(daemon_->wait_exit(30s));
  env_.release("chown");
  EXPECT_FALSE(reply.get().ok());
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"archive", "root-files"}));

  env_.set_mark("restarted", true);
  env_.forget_calls();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  const std::string out = daemon_->stdout_text();
  EXPECT_NE(out.find("WARN brevanto_core::adb: The app state restore of com.example.app on emulator-5554 was cut "
                     "after its unpack had finished: its files were given the app's owner and labels, and the app "
                     "holds the restored data"),
            std::string::npos)
      << out;
  // Whole, not cleared: the files are the app's and nothing cleared them.
  EXPECT_EQ(env_.marks(), std::vector<std::string>{"restarted"});
  const auto lines = env_.shell_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pm clear 'com.example.app'"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "restorecon -R '/data/data/com.example.app'"), 1);
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
}

// A daemon killed while its adb child runs takes the child with it: the
// child's parent-death signal ends it, in its own process group or not.
TEST_F(AppStateRestore, NoChildOutlivesAKilledDaemon) {
  if (!platform::children_end_with_the_daemon()) GTEST_SKIP() << "this road has no parent-death signal";
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  select_device(*client_, kSerial);
  auto reply = restore_until_the_unpack();
  pid_t unpack = 0;
  for (const auto& call : env_.invocations()) {
    if (call.tool == "adb" && !call.argv.empty() && call.argv.back().starts_with("tar xozf ")) unpack = call.pid;
  }
  ASSERT_GT(unpack, 0);
  ASSERT_FALSE(process_ended(unpack));
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  ASSERT_TRUE(daemon_->wait_exit(30s));
  // The kernel sends the signal as the daemon ends; nothing waits on the child.
  const auto limit = std::chrono::steady_clock::now() + 1s;
  while (!process_ended(unpack) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(unpack));
  EXPECT_FALSE(reply.get().ok());
}

// A second signal during the unpack ends the restore after "pm clear": the
// shutdown still removes the archive, names the app whose data was cleared
// and not restored, and does not call itself clean.
TEST_F(AppStateRestore, AShutdownThatCutsARestoreAfterTheClearSaysWhoseDataWent) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  select_device(*client_, kSerial);
  auto reply = restore_until_the_unpack();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon_->wait_for_output("Received SIGTERM, shutting down"));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_zero(daemon_->wait_exit(60s)));
  env_.release("unpack");
  EXPECT_FALSE(reply.get().ok());
  const std::string out = daemon_->stdout_text();
  EXPECT_NE(out.find("WARN brevanto_core::grpc_server: The app state restore of com.example.app on emulator-5554 was "
                     "cut after `pm clear`: the app's data was cleared and not restored"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
  EXPECT_NE(out.find("Brevanto daemon shut down, but its clean-up could not undo everything"), std::string::npos);
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(journal_path())) << read_file(journal_path()) << out;
}

}  // namespace
}  // namespace brevanto::testing
