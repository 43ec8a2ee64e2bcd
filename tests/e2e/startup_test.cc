// The daemon binary's start-up, command line and shutdown, seen from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/platform/platform.h"
#include "base/process.h"
#include "base/text.h"

#include "support/daemon_process.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"
#include "support/silent_client.h"
#include "support/throttled_relay.h"

#include <future>
#include <nlohmann/json.hpp>

#include "brevanto.pb.h"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(CommandLine, EndsTheProcessWithTextAndStatus) {
  FakeEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string stderr_starts;
    int status;
  } cases[] = {
      {{"--help"}, "Usage: brevanto-core [--port PORT] [--agent-port PORT] [--platform PLATFORM] [--verbose]\n\nOptions:\n", 0},
      {{"-h"}, "Usage: brevanto-core", 0},
      {{"--frobnicate"}, "Unknown argument: --frobnicate\nRun with --help for usage information.\n", 1},
      {{"--port", "65536"}, "Invalid port number: 65536\n", 1},
      {{"--agent-port", "-1"}, "Invalid agent port number: -1\n", 1},
      {{"--platform", "windows"}, "Invalid platform: windows (expected 'ios' or 'android')\n", 1},
  };
  for (const auto& c : cases) {
    auto out = run_daemon_binary(c.args, env.environment({"NO_COLOR=1"}));
    EXPECT_TRUE(out.stderr_text().starts_with(c.stderr_starts)) << out.stderr_text();
    EXPECT_EQ(out.stdout_bytes, "");
    EXPECT_TRUE(exited_with(out.wait_status, c.status)) << out.status_text();
  }
}

TEST(StartUp, LogsToolsAndStartLineThenAnswersCalls) {
  FakeEnv env({"adb", "xcrun"});
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  // The start line follows the bind, so it may come just after the port answers.
  ASSERT_TRUE(daemon.wait_for_output("Starting Brevanto gRPC server"));
  std::string out = daemon.stdout_text();
  EXPECT_NE(out.find("INFO brevanto_core: Found ADB path=" + env.bin_dir() + "/adb"), std::string::npos) << out;
  EXPECT_NE(out.find("Found xcrun path="), std::string::npos) << out;
  EXPECT_NE(out.find("Starting Brevanto gRPC server addr=" + daemon.address()), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos);  // NO_COLOR

  GrpcClient client(daemon.address());
  auto reply = client.call_raw("/brevanto.BrevantoService/NoSuchMethod", std::string());
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(reply.status.error_message(), "");

  // Both tools were found, so listings that fail (the fakes refuse every
  // call here) are warnings, not debug lines that start-up already explained.
  ListDevicesResponse listed;
  ASSERT_TRUE(client.call("ListDevices", ListDevicesRequest(), listed).ok());
  EXPECT_EQ(listed.devices_size(), 0);
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
  out = daemon.stdout_text();
  EXPECT_NE(out.find(" WARN list_devices: brevanto_core::device: Failed to list Android devices: "), std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN list_devices: brevanto_core::device: Failed to list iOS devices via simctl/devicectl "),
            std::string::npos)
      << out;
}

TEST(StartUp, MissingToolsWarnOnceEachInOneSentence) {
  struct Case {
    std::vector<std::string> args;
    std::string xcrun_line;
  } cases[] = {
      {{"--platform", "android"},
       "WARN brevanto_core: xcrun not found on PATH. Xcode Command Line Tools are required for iOS support. iOS device "
       "operations will not be available.\n"},
      {{},
       "WARN brevanto_core: xcrun not found on PATH. Xcode Command Line Tools are required for iOS support. iOS device "
       "operations will not be available. Start with --platform android to skip iOS discovery.\n"},
  };
  for (const auto& c : cases) {
    FakeEnv env(std::vector<std::string>{});
    DaemonProcess daemon(env.environment({"NO_COLOR=1"}), c.args);
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
    // Listing devices again and again adds no warning of its own.
    GrpcClient client(daemon.address());
    for (int i = 0; i < 2; ++i) {
      ListDevicesResponse listed;
      ASSERT_TRUE(client.call("ListDevices", ListDevicesRequest(), listed).ok());
    }
    EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
    std::string out = daemon.stdout_text();
    EXPECT_NE(out.find("WARN brevanto_core: adb not found on PATH. Android device operations will not be available.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.xcrun_line), std::string::npos) << out;
    size_t warnings = 0;
    for (size_t at = out.find(" WARN "); at != std::string::npos; at = out.find(" WARN ", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 2u) << out;
  }
}

TEST(StartUp, WithoutWhichTheDiscoveryFailureIsNamed) {
  FakeEnv env(std::vector<std::string>{});
  std::filesystem::remove(std::filesystem::path(env.bin_dir()) / "which");
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  EXPECT_NE(daemon.stdout_text().find("ADB not found on PATH: Failed to execute `which adb`. Android"),
            std::string::npos)
      << daemon.stdout_text();
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
}

TEST(StartUp, ColoursUnlessNoColorIsSet) {
  FakeEnv env;
  DaemonProcess daemon(env.environment({"NO_COLOR="}));
  ASSERT_TRUE(daemon.wait_until_serving());
  EXPECT_NE(daemon.stdout_text().find("\x1b["), std::string::npos);
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
}

TEST(StartUp, VerboseAndEnvironmentFilters) {
  FakeEnv env;
  {
    // The environment's filter replaces the default, even with --verbose.
    DaemonProcess daemon(env.environment({"NO_COLOR=1", "BREVANTO_LOG=brevanto_core=warn"}), {"--verbose"});
    ASSERT_TRUE(daemon.wait_until_serving());
    EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
    EXPECT_EQ(daemon.stdout_text().find("Starting Brevanto gRPC server"), std::string::npos);
  }
  {
    DaemonProcess daemon(env.environment({"NO_COLOR=1", "BREVANTO_LOG=not valid!"}));
    ASSERT_TRUE(daemon.wait_until_serving());
    EXPECT_TRUE(daemon.wait_for_output("Starting Brevanto gRPC server"));
    EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
  }
}

// However quiet the log, the daemon serves until it is told to stop, and ends
// as it always does: a filter that drops a line drops nothing else.
TEST(StartUp, EveryDocumentedFilterServesUntilTheSignal) {
  FakeEnv env;
  for (const char* filter :
       {"trace", "debug", "info", "warn", "error", "off", "brevanto_core=warn", "brevanto_core::adb=debug,off"}) {
    SCOPED_TRACE(filter);
    DaemonProcess daemon(env.environment({"NO_COLOR=1", std::string("BREVANTO_LOG=") + filter}));
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stdout_text() << daemon.stderr_text();
    GrpcClient client(daemon.address());
    ListDevicesResponse listed;
    EXPECT_TRUE(client.call("ListDevices", ListDevicesRequest(), listed).ok());
    // Still there after the call, not on its way out of its own accord.
    EXPECT_FALSE(daemon.wait_exit(300ms)) << daemon.stdout_text();
    EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0)) << daemon.stdout_text();
  }
}

// A tool never reads what the daemon was started with, and a daemon started
// without a standard input has /dev/null there, not the first descriptor it
// opens.
TEST(StartUp, ChildrenReadNothingOfTheDaemonsStandardInput) {
  namespace fs = std::filesystem;
  FakeEnv env({"adb"});
  const std::string input = env.dir().file("daemon-input");
  write_file(input, "what the daemon was started with");
  const std::string read = env.dir().file("read-by-adb");
  env.set_scenario({{"rules",
                     {{{"tool", "adb"},
                       {"args", {"devices", "-l"}},
                       {"exec", {"/bin/sh", "-c", "/bin/cat >> \"$0\" 2>&1; echo 'List of devices attached'", read}}}}}});
  struct Case {
    std::string name;
    std::string redirection;
    std::string daemon_input;  // where the daemon's own descriptor 0 leads
  } cases[] = {
      {"a file", "exec 0<\"$0\" \"$@\"", input},
      {"closed", "exec 0<&- \"$@\"", "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> wrapper = {"/bin/sh", "-c", c.redirection};
    wrapper.push_back(c.daemon_input == input ? input : "sh");
    DaemonProcess daemon(env.environment({"NO_COLOR=1"}), {"--platform", "android"}, std::nullopt, std::nullopt,
                         wrapper);
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
    write_file(read, "");
    GrpcClient client(daemon.address());
    ListDevicesResponse listed;
    ASSERT_TRUE(client.call("ListDevices", ListDevicesRequest(), listed).ok());
    EXPECT_EQ(read_file(read), "");
    const fs::path descriptors = fs::path("/") / "proc" / std::to_string(daemon.pid()) / "fd";
    // Where libraries open descriptors before the daemon's own code runs,
    // only a road that fills the gaps first keeps them from number 0.
    if (fs::exists(descriptors) && (c.daemon_input == input || platform::fills_standard_streams_first())) {
      EXPECT_EQ(fs::read_symlink(descriptors / "0").string(), c.daemon_input);
    }
    EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
  }
}

TEST(StartUp, RepeatedPortTakesTheLastAndTrailingOptionIsIgnored) {
  FakeEnv env;
  uint16_t port = free_port();
  // DaemonProcess passes "--port {first}"; the later one wins, the trailing one is ignored.
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}), {"--port", std::to_string(port), "--port"});
  ASSERT_TRUE(port_answers(port) || [&] {
    for (int i = 0; i < 500 && !port_answers(port); ++i) std::this_thread::sleep_for(20ms);
    return port_answers(port);
  }());
  EXPECT_TRUE(daemon.wait_for_output("addr=127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
}

TEST(Shutdown, EachSignalEndsWithTheCleanLineAndStatusZero) {
  FakeEnv env;
  // SIGHUP is what a closed terminal or a dropped ssh session sends.
  for (auto [sig, line] : {std::pair{SIGTERM, "Received SIGTERM, shutting down"},
                           std::pair{SIGINT, "Received Ctrl+C, shutting down"},
                           std::pair{SIGHUP, "Received SIGHUP, shutting down"}}) {
    SCOPED_TRACE(line);
    DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
    ASSERT_TRUE(daemon.wait_until_serving());
    EXPECT_TRUE(exited_with(daemon.stop(sig), 0));
    std::string out = daemon.stdout_text();
    size_t received = out.find(line);
    size_t clean = out.find("Brevanto daemon shut down cleanly");
    EXPECT_NE(received, std::string::npos) << out;
    EXPECT_NE(clean, std::string::npos) << out;
    EXPECT_LT(received, clean);
    // No device command runs when nothing was captured or forwarded.
    EXPECT_TRUE(env.argv_of("adb").empty());
  }
}

// Scratch of a run that was killed (an archive half re-packed) goes at the
// next start; a live run's stays where it is; a shutdown takes its own along.
TEST(Shutdown, ScratchOfARunThatWasKilledIsGoneAfterTheNextStart) {
  namespace fs = std::filesystem;
  FakeEnv env({"adb", "xcrun"});
  const fs::path temp = env.home();  // the daemons' TMPDIR
  auto run_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp)) {
      if (entry.path().filename().string().starts_with("brevanto-")) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  auto killed = std::make_unique<DaemonProcess>(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(killed->wait_until_serving()) << killed->stderr_text();
  auto first = run_folders();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].filename().string().starts_with("brevanto-run-")) << first[0];
  const fs::path repack = first[0] / "brevanto-app-state-archive-Xy12Ab";
  fs::create_directories(repack);
  write_file((repack / "archive.tar.gz.tar").string(), std::string(1 << 20, 'x'));
  ASSERT_TRUE(killed->stop(SIGKILL));
  killed.reset();
  ASSERT_TRUE(fs::exists(repack));

  DaemonProcess next(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(next.wait_until_serving()) << next.stderr_text();
  ASSERT_TRUE(next.wait_for_output("Removed the scratch folder of a run that was killed"));
  EXPECT_NE(next.stdout_text().find("path=" + first[0].string()), std::string::npos) << next.stdout_text();
  auto now = run_folders();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);

  DaemonProcess beside(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(beside.wait_until_serving()) << beside.stderr_text();
  EXPECT_EQ(run_folders().size(), 2u);
  EXPECT_EQ(beside.stdout_text().find("Removed the scratch folder"), std::string::npos);
  EXPECT_TRUE(exited_with(beside.stop(SIGTERM), 0));
  EXPECT_EQ(run_folders(), now);
  EXPECT_TRUE(exited_with(next.stop(SIGTERM), 0));
  EXPECT_TRUE(run_folders().empty());
  EXPECT_NE(next.stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos) << next.stdout_text();
}

// The start-up clears only run folders this user's runs made: a folder open
// to others, another user's, or one whose lock is a link is left alone.
TEST(StartUp, ClearsOnlyTheRunFoldersItsOwnUsersRunsMade) {
  namespace fs = std::filesystem;
  FakeEnv env({"adb", "xcrun"});
  const fs::path temp = env.home();  // the daemon's TMPDIR
  auto plant = [&](const std::string& name, fs::perms mode) {
    const fs::path folder = temp / name;
    fs::create_directories(folder);
    write_file((folder / "data").string(), "kept");
    fs::permissions(folder, mode);
    return folder;
  };
  const fs::path killed = plant("brevanto-run-killed", fs::perms::owner_all);
  write_file((killed / "lock").string(), "");
  const fs::path open = plant("brevanto-run-open", fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec);
  write_file((open / "lock").string(), "");
  const fs::path linked = plant("brevanto-run-linked", fs::perms::owner_all);
  write_file((temp / "elsewhere").string(), "");
  fs::create_symlink(temp / "elsewhere", linked / "lock");
  std::vector<fs::path> kept = {open, linked};
  const fs::path others = plant("brevanto-run-others", fs::perms::owner_all);
  write_file((others / "lock").string(), "");
  // Only a run as root can give a folder to another user.
  if (::chown(others.c_str(), 65534, 65534) == 0) kept.push_back(others);

  DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  EXPECT_FALSE(fs::exists(killed));
  for (const auto& folder : kept) EXPECT_TRUE(fs::exists(folder / "data")) << folder;
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
}

// A shutdown that leaves scratch behind does not say it ended cleanly.
TEST(Shutdown, ScratchThatStaysIsNoCleanShutdown) {
  namespace fs = std::filesystem;
  FakeEnv env({"adb", "xcrun"});
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  fs::path stuck;
  for (const auto& entry : fs::directory_iterator(env.home())) {
    if (entry.path().filename().string().starts_with("brevanto-run-")) stuck = entry.path() / "stuck";
  }
  ASSERT_FALSE(stuck.empty());
  write_file(stuck.string(), "x");
  // An immutable file stands for one nothing can remove.
  auto chattr = [&](const char* flag) {
    return process::run(process::Command{.program = "chattr", .args = {flag, stuck.string()},
                                         .env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}},
                        10s);
  };
  auto made = chattr("+i");
  if (!made || !made->success()) {
    EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
    GTEST_SKIP() << "no file can be made immutable here";
  }
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
  (void)chattr("-i");
  std::string out = daemon.stdout_text();
  EXPECT_NE(out.find("WARN brevanto_core: The scratch folder of this run could not be removed"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
  EXPECT_NE(out.find("Brevanto daemon shut down, but its clean-up could not undo everything"), std::string::npos);
}

TEST(Shutdown, SignalAsSoonAsThePortAnswersIsStillOrderly) {
  FakeEnv env;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
    ASSERT_TRUE(daemon.wait_until_serving());
    auto status = daemon.stop(SIGTERM);
    ASSERT_TRUE(exited_with(status, 0)) << (status ? exit_status_text(*status) : "still running");
    ASSERT_NE(daemon.stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
  }
}

TEST(Shutdown, IdleClientsDoNotDelayTheExit) {
  FakeEnv env;
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(daemon.wait_until_serving());
  GrpcClient client(daemon.address());
  ASSERT_TRUE(client.call_raw("/brevanto.BrevantoService/Ping", std::string()).status.ok());
  SilentHttp2Client silent(daemon.port());
  ASSERT_TRUE(silent.valid());
  // Loose on purpose: the exit takes milliseconds, and a stalled one took 5 to 20 s.
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM, 1s), 0));
}

TEST(Shutdown, CallInFlightCompletesBeforeTheCleanUp) {
  FakeEnv env;
  env.set_scenario({{"rules",
                     {{{"tool", "adb"},
                       {"args", {"devices", "-l"}},
                       {"hold_until_released", "devices"},
                       {"stdout", "List of devices attached\nemulator-5554 device transport_id:1\n"}},
                      {{"tool", "adb"}, {"args", {"-s", "emulator-5554", "shell", "getprop", "ro.product.model"}},
                       {"stdout", "Pixel 7\n"}},
                      {{"tool", "adb"},
                       {"args", {"-s", "emulator-5554", "shell", "getprop", "ro.build.version.release"}},
                       {"stdout", "14\n"}}}}});
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}), {"--platform", "android", "--verbose"});
  ASSERT_TRUE(daemon.wait_until_serving());
  GrpcClient client(daemon.address());
  auto call = std::async(std::launch::async, [&] {
    ListDevicesResponse reply;
    auto status = client.call("ListDevices", ListDevicesRequest(), reply, 120s);
    return std::pair{status, reply.devices_size()};
  });
  ASSERT_TRUE(env.wait_for_call("adb", [](const auto& argv) { return argv.at(0) == "devices"; }));
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon.wait_for_output("Received SIGTERM, shutting down"));
  EXPECT_FALSE(daemon.wait_exit(300ms));
  env.release("devices");
  auto [status, devices] = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(devices, 1);
  EXPECT_TRUE(exited_with(daemon.wait_exit(30s), 0));
  std::string out = daemon.stdout_text();
  size_t received = out.find("Received SIGTERM, shutting down");
  size_t discovered = out.find("New Android device discovered");
  size_t clean = out.find("Brevanto daemon shut down cleanly");
  ASSERT_NE(discovered, std::string::npos) << out;
  ASSERT_NE(clean, std::string::npos) << out;
  EXPECT_LT(received, discovered);
  EXPECT_LT(discovered, clean);
}

// A ready emulator whose screen capture is `png`.
nlohmann::json device_with_screen(const std::string& png) {
  const std::string serial = "emulator-5554";
  return {{"rules",
           {{{"tool", "adb"},
             {"args", {"devices", "-l"}},
             {"stdout", "List of devices attached\n" + serial + " device transport_id:1\n"}},
            {{"tool", "adb"}, {"args_regex", "getprop ro.product.model"}, {"stdout", "sdk\n"}},
            {{"tool", "adb"}, {"args_regex", "getprop ro.build.version.release"}, {"stdout", "14\n"}},
            {{"tool", "adb"},
             {"args", {"-s", serial, "exec-out", "screencap", "-p"}},
             {"stdout_b64", base64::encode(png)}}}}};
}

// Replies that clients take slowly at the signal: the call ended once its
// reply was in the daemon's socket, and the daemon keeps the connection open
// until the socket has handed it on, before it closes it.
class SlowClientAtShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what a socket has yet to send";
    env_.set_scenario(device_with_screen(png_));
    daemon_ = std::make_unique<DaemonProcess>(env_.environment({"NO_COLOR=1"}),
                                              std::vector<std::string>{"--platform", "android"});
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    relay_ = std::make_unique<ThrottledRelay>(daemon_->port(), kPace);
    ASSERT_TRUE(relay_->valid());
    // A channel as clients make it: its window grows to take a large reply.
    client_ = std::make_unique<GrpcClient>(relay_->address());
    SetDeviceRequest select;
    select.set_serial("emulator-5554");
    ActionResponse selected;
    ASSERT_TRUE(client_->call("SetDevice", select, selected).ok());
    ASSERT_TRUE(selected.success()) << selected.error_message();
  }
  // A screenshot through the relay, started; returns once its reply is on its way.
  std::future<std::pair<grpc::Status, std::string>> screenshot_on_its_way() {
    const size_t before = relay_->delivered();
    auto call = std::async(std::launch::async, [this] {
      ScreenshotResponse reply;
      auto status = client_->call("TakeScreenshot", ScreenshotRequest(), reply, 120s);
      return std::pair{status, reply.data()};
    });
    EXPECT_TRUE(relay_->wait_delivered(before + 64 * 1024, 120s));
    return call;
  }

  // What the daemon logged from the signal on.
  std::string output_after_signal() const {
    std::string out = daemon_->stdout_text();
    size_t signal = out.find("Received SIGTERM, shutting down");
    return signal == std::string::npos ? "" : out.substr(signal);
  }

  static constexpr size_t kPace = 500 * 1000;  // bytes per second
  // Twelve seconds at that pace: more than the sockets on the way hold, so
  // the call ends (its reply handed to the socket) while the client still
  // has megabytes to take.
  const std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(6 * 1024 * 1024, 'p');
  FakeEnv env_{{"adb"}};
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<ThrottledRelay> relay_;
  std::unique_ptr<GrpcClient> client_;
};

TEST_F(SlowClientAtShutdown, AReplyOnItsWayReachesItsClientWholeBeforeTheConnectionCloses) {
  auto shot = screenshot_on_its_way();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  auto [status, data] = shot.get();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(data.size(), png_.size());
  EXPECT_TRUE(data == png_);
  EXPECT_TRUE(exited_with(daemon_->wait_exit(60s), 0));
  std::string out = output_after_signal();
  // A channel may hold more than one connection to the daemon: how many
  // wait is not the point.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("INFO brevanto_core::rpc: Waiting for replies on their way to reach their clients "
                      "connections=[0-9]+ ")))
      << out;
  EXPECT_NE(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
}

// A client that stops taking its reply holds the exit only until a second
// signal, which ends the wait at once; the log then says the reply may be cut
// instead of calling the shutdown clean.
TEST_F(SlowClientAtShutdown, ASecondSignalEndsTheWaitForAClientThatStoppedReading) {
  // With a megabyte to go the whole reply is in the daemon's socket (the
  // socket grows to hold megabytes while its client reads steadily).
  relay_->pause_after(relay_->delivered() + png_.size() - 1024 * 1024);
  auto shot = screenshot_on_its_way();
  ASSERT_TRUE(relay_->wait_delivered(png_.size() - 1024 * 1024, 120s));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon_->wait_for_output("Waiting for replies on their way to reach their clients"))
      << daemon_->stdout_text();
  EXPECT_FALSE(daemon_->wait_exit(1s));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(daemon_->wait_exit(30s), 0));
  std::string out = output_after_signal();
  EXPECT_NE(out.find("INFO brevanto_core: Received SIGTERM again, ending every open call"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("WARN brevanto_core::rpc: Replies may be cut off: every open call was "
                                                "ended before their clients had taken them connections=[0-9]+ bytes=")))
      << out;
  EXPECT_NE(out.find("WARN brevanto_core: Brevanto daemon shut down, but replies may not have reached their clients "
                     "(see the warnings above)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
  // Whether the rest still arrives is up to the sockets (a reset drops it,
  // an orderly close may not): the call ends either way.
  relay_->resume();
  shot.get();
}

TEST(StartUp, PortZeroLogsTheBoundAddress) {
  FakeEnv env;
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}), {"--port", "0"});
  ASSERT_TRUE(daemon.wait_for_output("gRPC server bound"));
  std::string out = daemon.stdout_text();
  std::smatch bound;
  std::string rest = out.substr(out.find("gRPC server bound"));
  ASSERT_TRUE(std::regex_search(rest, bound, std::regex("^gRPC server bound addr=127\\.0\\.0\\.1:([0-9]+)\n")))
      << out;
  // The start line names the port the system chose, too.
  EXPECT_NE(out.find("Starting Brevanto gRPC server addr=127.0.0.1:" + bound[1].str() + "\n"), std::string::npos) << out;
  GrpcClient client("127.0.0.1:" + bound[1].str());
  EXPECT_TRUE(client.call_raw("/brevanto.BrevantoService/Ping", std::string()).status.ok());
  EXPECT_TRUE(exited_with(daemon.stop(SIGTERM), 0));
}

TEST(Shutdown, PortInUseExitsOneWithTheErrorChain) {
  FakeEnv env;
  DaemonProcess first(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(first.wait_until_serving());
  auto out = run_daemon_binary({"--port", std::to_string(first.port())}, env.environment({"NO_COLOR=1"}));
  EXPECT_TRUE(exited_with(out.wait_status, 1)) << out.status_text();
  // Nothing claims a start that did not happen, and only our error tells of the failure.
  EXPECT_EQ(out.stdout_text().find("Starting Brevanto gRPC server"), std::string::npos) << out.stdout_text();
  EXPECT_EQ(out.stdout_text().find("ERROR"), std::string::npos) << out.stdout_text();
  EXPECT_EQ(out.stdout_text().find("shut down cleanly"), std::string::npos);
  EXPECT_EQ(out.stderr_text(), "Error: gRPC server failed\n\nCaused by:\n    0: error creating server listener on 127.0.0.1:" +
                                   std::to_string(first.port()) + "\n    1: Address already in use (os error 98)\n");
  EXPECT_TRUE(exited_with(first.stop(SIGTERM), 0));
}

}  // namespace
}  // namespace brevanto::testing
