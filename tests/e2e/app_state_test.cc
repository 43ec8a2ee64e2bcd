// RestoreAppState through the real daemon on a rooted Android device over
// fake adb: the archive pushed to the device is in the daemon's journal while
// it is there, so that a daemon killed during the unpack leaves it for the
// next one to remove, and a shutdown that cuts a restore after "pm clear"
// says whose data went.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <regex>

#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/e2e_table.h"
#include "support/fake_env.h"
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
// "archive" from the push until the archive's removal, "unplugged" while it
// is not listed. The unpack runs until the test releases it.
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
      {{"tool", "adb"}, {"args_prefix", {"-s", kSerial, "push"}}, {"mark", "archive"}},
      shell("pm clear 'com.example.app'", "Success\n"),
      with(shell_regex("tar xozf " + kArchivePrefix), {{"hold_until_released", "unpack"}}),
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
  ~AppStateRestore() override { env_.release("unpack"); }

  void start_daemon() {
    daemon_ = std::make_unique<DaemonProcess>(env_.environment({"NO_COLOR=1"}));
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
  }
  // A restore on its way, held in the device's unpack once the app's data is cleared.
  std::future<grpc::Status> restore_until_the_unpack() {
    auto reply = std::async(std::launch::async, [this] {
      RestoreAppStateRequest request;
      request.set_package_name("com.example.app");
      request.set_path(archive_);
      ActionResponse ignored;
      return client_->call("RestoreAppState", request, ignored, 120s);
    });
    EXPECT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("tar xozf "); }));
    return reply;
  }
  std::string journal_path() const { return env_.home() + "/.brevanto/journal/emulator-5554.journal"; }
  static bool exited_zero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

  FakeEnv env_{{"adb"}};
  TempDir host_;
  std::string archive_ = host_.file("state.tar.gz");
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
};

// SIGKILL during the unpack: the archive stays on the device, and the
// journal holds it. The next daemon removes it at start-up, or, for a device
// not connected then, once SetDevice finds it.
TEST_F(AppStateRestore, AnArchiveAKilledDaemonLeftIsRemovedByTheNext) {
  for (bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "seen at SetDevice" : "seen at start-up");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    select_device(*client_, kSerial);
    auto reply = restore_until_the_unpack();
    EXPECT_EQ(env_.marks(), std::vector<std::string>{"archive"});
    EXPECT_TRUE(std::regex_search(read_file(journal_path()),
                                  std::regex("\napp-state-archive /data/local/tmp/brevanto-app-state-[0-9a-f-]{36}"
                                             "\\.tar\\.gz\n")))
        << read_file(journal_path());
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->wait_exit(30s));
    env_.release("unpack");
    EXPECT_FALSE(reply.get().ok());
    EXPECT_EQ(env_.marks(), std::vector<std::string>{"archive"});

    env_.set_mark("unplugged", unplugged);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    if (unplugged) {
      ASSERT_TRUE(daemon_->wait_for_output(
          "What an earlier run left on this device is undone once it is connected serial=emulator-5554"));
      EXPECT_EQ(env_.marks(), (std::vector<std::string>{"archive", "unplugged"}));
      env_.set_mark("unplugged", false);
      select_device(*client_, kSerial);
    }
    ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
    EXPECT_NE(daemon_->stdout_text().find("Undoing what an earlier run left on emulator-5554: the app state archive "
                                          "/data/local/tmp/brevanto-app-state-"),
              std::string::npos)
        << daemon_->stdout_text();
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
    daemon_.reset();
    env_.forget_calls();
  }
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
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

}  // namespace
}  // namespace brevanto::testing
