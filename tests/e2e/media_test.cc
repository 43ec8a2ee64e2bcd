// Media, log streams and web views through the real daemon over fake adb:
// a device log stream whose client cancels (its logcat child is gone within a
// second), the daemon's own log stream, a recording started and stopped, and
// a web view forward closed again. When ffmpeg and ffprobe are installed, the
// fake ffmpeg hands the recording to the real one and the MP4 must probe.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

#include "base/process.h"
#include "brevanto.grpc.pb.h"
#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/e2e_table.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"
#include "support/process_checks.h"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Argv = std::vector<std::string>;

// Serial of the Android device that start selects; the listing rules and the adb argvs in the
// first test use it too.
const std::string kSerial = "emulator-5554";

// Returns rules with the entries of more appended after them. rules is taken by value, so the
// caller's listing rules stay unchanged.
json with(json rules, const json& more) {
  for (const auto& rule : more) rules.push_back(rule);
  return rules;
}

// Each test calls start once with its own fake rules; the members stay null until then.
class Media : public ::testing::Test {
 protected:
  // The fake environment and its scenario are set up before the daemon, because the daemon is
  // launched with the environment the fake builds. The device is selected only once the daemon is
  // serving.
  void start(const json& rules, std::vector<std::string> tools = {"adb", "xcrun"},
             const std::string& log_filter = "") {
    env_ = std::make_unique<FakeEnv>(tools);
    env_->set_scenario({{"rules", rules}});
    // NO_COLOR=1 asks for log output without colour codes, which the plain substring searches in
    // these tests rely on.
    std::vector<std::string> extra = {"NO_COLOR=1"};
    // BREVANTO_LOG is set only when a filter is given, so other tests run with the daemon's
    // default logging.
    if (!log_filter.empty()) extra.push_back("BREVANTO_LOG=" + log_filter);
    daemon_ = std::make_unique<DaemonProcess>(env_->environment(extra),
                                              std::vector<std::string>{"--platform", "android"});
    // Fails with the daemon's stderr when it never starts serving.
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
    // stub_ carries the streaming RPCs; the unary calls go through client_->call.
    stub_ = BrevantoService::NewStub(client_->channel());
    select_device(*client_, kSerial);
  }
  // Stops a daemon that is still held with SIGTERM; when a test has reset daemon_ itself, nothing
  // is left to stop.
  ~Media() override {
    if (daemon_) daemon_->stop(SIGTERM);
  }
  // Returns the pid of the first recorded fake invocation with an argument exactly equal to word,
  // or 0 when none has one, which callers reject with ASSERT_GT.
  pid_t pid_of_call(const std::string& word) const {
    for (const auto& call : env_->invocations()) {
      for (const auto& arg : call.argv) {
        if (arg == word) return call.pid;
      }
    }
    return 0;
  }

  std::unique_ptr<FakeEnv> env_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
  std::unique_ptr<BrevantoService::Stub> stub_;
};

TEST_F(Media, DeviceLogStreamEndsItsChildWhenTheClientCancels) {
  // The logcat rule holds the fake process for 60 s after printing, so the stream can only end
  // because the client cancels and not because logcat exits.
  start(with(android_listing_rules(kSerial),
             {{{"tool", "adb"}, {"args", {"-s", kSerial, "shell", "pidof 'com.example.app'"}}, {"stdout", "4242\n"}},
              {{"tool", "adb"},
               {"args", {"-s", kSerial, "logcat", "-v", "epoch"}},
               {"stdout",
                "--------- beginning of main\n"
                "1700000000.100  4242  4250 I App: first\n"
                "1700000000.200  1000  1001 I Other: not the app\n"
                "1700000000.300  4242  4250 E App: second\n"},
               {"hold_ms", 60000}}}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  StreamDeviceLogsRequest request;
  request.set_package_name("com.example.app");
  auto reader = stub_->StreamDeviceLogs(&context, request);
  DeviceLogEntry entry;
  // The two reads return first and then second, both from pid 4242 as returned by pidof, so the
  // header line and the pid 1000 line are never delivered.
  ASSERT_TRUE(reader->Read(&entry));
  EXPECT_EQ(entry.message(), "first");
  ASSERT_TRUE(reader->Read(&entry));
  // 1700000000.300 epoch seconds become timestamp_ms 1700000000300, and level E becomes error; the
  // thread id 4250 appears nowhere in the entry.
  EXPECT_EQ(entry.ShortDebugString(),
            R"(level: "error" message: "second" tag: "App" timestamp_ms: 1700000000300 pid: 4242)");

  pid_t logcat = pid_of_call("logcat");
  ASSERT_GT(logcat, 0);
  // The fake logcat is still alive before the cancel, so its end below comes from the
  // cancellation.
  EXPECT_FALSE(process_gone(logcat));
  context.TryCancel();
  // After the cancel, the logcat child must be gone within one second.
  EXPECT_TRUE(wait_process_gone(logcat, 1s));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(daemon_->wait_for_output("Starting device log stream serial=emulator-5554 platform=android "
                                       "package=com.example.app"));
}

TEST_F(Media, DeviceLogStreamEndsOkWhenLogcatEnds) {
  // Neither rule holds its process open, so logcat's output ends at once and the stream must
  // finish OK after one entry. The output is given as base64 so that it can carry a byte that is
  // not valid UTF-8.
  start(with(android_listing_rules(kSerial),
             {{{"tool", "adb"}, {"args_contains", {"pidof 'com.example.app'"}}, {"stdout", "7\n"}},
              {{"tool", "adb"}, {"args_contains", {"logcat"}}, {"stdout_b64", "MS4wIDcgNyBJIEE6IGNhZv8K"}}}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  StreamDeviceLogsRequest request;
  request.set_package_name("com.example.app");
  auto reader = stub_->StreamDeviceLogs(&context, request);
  DeviceLogEntry entry;
  ASSERT_TRUE(reader->Read(&entry));
  // \xef\xbf\xbd is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(entry.message(), "caf\xef\xbf\xbd");  // "caf\xff", decoded lossily
  EXPECT_FALSE(reader->Read(&entry));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(Media, DaemonLogStreamCarriesLaterEvents) {
  // The screenrecord rule holds for 100 ms, so each started recording is still running when
  // StopVideoRecording arrives.
  start(with(android_listing_rules(kSerial), {{{"tool", "adb"}, {"args_regex", "shell screenrecord"}, {"hold_ms", 100}}}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub_->StreamDaemonLogs(&context, StreamDaemonLogsRequest());
  // The subscription is made when the call reaches the daemon; poll with
  // actions that log until one of their events arrives.
  DaemonLogEntry entry;
  bool seen = false;
  // Read blocks, so it runs on its own thread. The thread stops at the first screenrecord start
  // message, which leaves that entry in entry.
  std::thread reading([&] {
    while (reader->Read(&entry)) {
      if (entry.message().starts_with("Started Android screenrecord")) {
        seen = true;
        break;
      }
    }
  });
  // The loop gives up after 20 s, and ASSERT_TRUE(seen) below then fails.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    ActionResponse started;
    ASSERT_TRUE(client_->call("StartVideoRecording", StartVideoRecordingRequest(), started).ok());
    StopVideoRecordingResponse stopped;
    ASSERT_TRUE(client_->call("StopVideoRecording", StopVideoRecordingRequest(), stopped).ok());
    std::this_thread::sleep_for(50ms);
  }
  // Cancelling ends a Read that is still blocked, so join returns even when no matching entry ever
  // arrived.
  context.TryCancel();
  reading.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(entry.level(), "info");
  EXPECT_EQ(entry.target(), "brevanto_core::video");
  EXPECT_TRUE(entry.message().find(" serial=emulator-5554 device_path=/sdcard/brevanto-recording-") !=
              std::string::npos)
      << entry.message();
  // Checks for milliseconds since the epoch: 1.6e12 is far above any count in seconds, so a
  // timestamp in seconds would fail here.
  EXPECT_GT(entry.timestamp_ms(), 1'600'000'000'000u);
}

TEST_F(Media, AndroidRecordingStartsStopsAndLandsOnTheHost) {
  // The rules cover screenrecord held for 200 ms, the interrupt that stops it, a pull that writes
  // mp4 bytes to its last argument, and the removal of the device file.
  start(with(android_listing_rules(kSerial), {
                                   {{"tool", "adb"}, {"args_regex", "shell screenrecord '/sdcard/"}, {"hold_ms", 200}},
                                   {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", "kill -INT $(pidof screenrecord)"}}},
                                   {{"tool", "adb"}, {"args_contains", {"pull"}}, {"write_last_arg", "mp4 bytes"}},
                                   {{"tool", "adb"}, {"args_regex", "shell rm -f '/sdcard/"}},
                               }));
  StartVideoRecordingRequest request;
  request.set_request_id("rec-1");
  request.set_size_width(720);
  request.set_size_height(1280);
  ActionResponse started;
  ASSERT_TRUE(client_->call("StartVideoRecording", request, started).ok());
  ASSERT_TRUE(started.success()) << started.error_message();
  ActionResponse again;
  // Starting again while recording is refused in the reply and not in the gRPC status, with
  // error_code already_recording.
  ASSERT_TRUE(client_->call("StartVideoRecording", request, again).ok());
  EXPECT_EQ(again.error_code(), "already_recording");
  std::this_thread::sleep_for(100ms);  // a recording with some length
  StopVideoRecordingResponse stopped;
  ASSERT_TRUE(client_->call("StopVideoRecording", StopVideoRecordingRequest(), stopped).ok());
  ASSERT_TRUE(stopped.success()) << stopped.error_message();
  // The 100 ms sleep sets the lower bound on the reported duration.
  EXPECT_GE(stopped.duration_ms(), 100u);
  EXPECT_TRUE(stopped.video_path().starts_with(env_->home() + "/brevanto-recording-")) << stopped.video_path();
  EXPECT_EQ(read_file(stopped.video_path()), "mp4 bytes");
  size_t size_calls = 0;
  // argv.back() is the shell command string, and true adds 1. A count of exactly one sized
  // screenrecord command shows that the refused second start launched nothing.
  for (const auto& argv : env_->argv_of("adb")) size_calls += argv.back().starts_with("screenrecord --size 720x1280 '");
  EXPECT_EQ(size_calls, 1u);
}

// The log filter raises brevanto_core::adb to debug, so the Running adb command lines that the
// checks search for are written to stdout.
TEST_F(Media, WebViewForwardAndClose) {
  // The daemon's own account of the adb commands it started: the removal has
  // a short deadline of its own, which a slow fake may not meet.
  start(with(android_listing_rules(kSerial), {{{"tool", "adb"}, {"args_regex", "forward tcp:[0-9]+ localabstract:webview_devtools_remote_4242"}},
                                {{"tool", "adb"}, {"args_regex", "forward --remove tcp:[0-9]+$"}}}),
        {"adb", "xcrun"}, "brevanto_core=info,brevanto_core::adb=debug");
  ForwardWebViewPortRequest request;
  request.set_socket_name("webview_devtools_remote_4242");
  ForwardWebViewPortResponse forwarded;
  ASSERT_TRUE(client_->call("ForwardWebViewPort", request, forwarded).ok());
  ASSERT_TRUE(forwarded.success()) << forwarded.error_message();
  // The daemon picks the local port, so the expected log lines are built from the port it
  // returned.
  const std::string port = std::to_string(forwarded.local_port());
  CloseWebViewPortRequest close;
  close.set_local_port(forwarded.local_port());
  ActionResponse closed;
  ASSERT_TRUE(client_->call("CloseWebViewPort", close, closed).ok());
  EXPECT_TRUE(closed.success());
  // Log line for the forward removal, matched with its exact quoted argument list.
  const std::string removal = "Running adb command serial=emulator-5554 args=[\"forward\", \"--remove\", \"tcp:" + port + "\"]";
  EXPECT_NE(daemon_->stdout_text().find("Running adb command serial=emulator-5554 args=[\"forward\", \"tcp:" + port +
                                        "\", \"localabstract:webview_devtools_remote_4242\"]"),
            std::string::npos)
      << daemon_->stdout_text();
  EXPECT_NE(daemon_->stdout_text().find(removal), std::string::npos);
  // Closed forwards are not removed again at shutdown.
  ASSERT_TRUE(daemon_->stop(SIGTERM));
  std::string out = daemon_->stdout_text();
  // Searches for a second removal line, starting one character past the first; none may exist.
  EXPECT_EQ(out.find(removal, out.find(removal) + 1), std::string::npos) << out;
  // Resetting daemon_ keeps the destructor from sending SIGTERM a second time.
  daemon_.reset();
}

// ffmpeg on this host, when there is one.
std::optional<std::string> real_tool(const std::string& name) {
  // Looks only in /usr/bin and /usr/local/bin and returns the first path that exists.
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (std::filesystem::exists(path)) return path;
  }
  return std::nullopt;
}

TEST(RealFfmpeg, QEndsTheRecordingWithAFileThatProbes) {
  auto ffmpeg = real_tool("ffmpeg");
  auto ffprobe = real_tool("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  // ffmpeg is faked as well, and its rules hand the recording call over to the real binary.
  FakeEnv env({"adb", "xcrun", "ffmpeg"});
  // Device id used both in the devicectl listing and in select_device.
  const std::string physical = "00008030-001A35E11E88802E";
  json devicectl = {{"result",
                     {{"devices",
                       {{{"deviceProperties", {{"bootState", "booted"}, {"name", "Ada's iPhone"}}},
                         {"hardwareProperties", {{"platform", "iOS"}, {"udid", physical}}}}}}}}};
  // No Android devices or simulators are listed. devicectl writes the device JSON to the file
  // named after --json-output, and the ffmpeg device listing names the same device on stderr with
  // exit status 1.
  env.set_scenario(
      {{"rules",
        {{{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n"}},
         {{"tool", "xcrun"}, {"args", {"simctl", "list", "devices", "--json"}}, {"stdout", R"({"devices":{}})"}},
         {{"tool", "xcrun"},
          {"args_prefix", {"devicectl", "list", "devices"}},
          {"write_arg_files", {{"--json-output", devicectl.dump()}}}},
         {{"tool", "ffmpeg"},
          {"args", {"-f", "avfoundation", "-list_devices", "true", "-i", ""}},
          {"stderr", "[AVFoundation indev @ 0x1] AVFoundation video devices:\n[AVFoundation indev @ 0x1] [1] Ada's "
                     "iPhone\n"},
          {"exit", 1}},
         // The real ffmpeg records a test pattern in place of the device's screen.
         {{"tool", "ffmpeg"},
          {"args_prefix", {"-y", "-f", "avfoundation"}},
          {"exec", {*ffmpeg, "-loglevel", "error", "-y", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                    "-pix_fmt", "yuv420p", "-movflags", "+faststart", "{last}"}}}}}});
  // Unlike the Media fixture, this daemon is started without a --platform argument.
  DaemonProcess daemon(env.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  GrpcClient client(daemon.address());
  ASSERT_NO_FATAL_FAILURE(select_device(client, physical));
  ActionResponse started;
  ASSERT_TRUE(client.call("StartVideoRecording", StartVideoRecordingRequest(), started).ok());
  ASSERT_TRUE(started.success()) << started.error_message();
  // -re makes the real ffmpeg read the test source at its frame rate, so waiting 1.5 s yields
  // about that much video.
  std::this_thread::sleep_for(1500ms);  // a second and a half of video
  StopVideoRecordingResponse stopped;
  ASSERT_TRUE(client.call("StopVideoRecording", StopVideoRecordingRequest(), stopped).ok());
  ASSERT_TRUE(stopped.success()) << stopped.error_message();
  // No kill escalation in the log means the recorder ended on the daemon's stop request and could
  // finish writing the file.
  EXPECT_FALSE(daemon.stdout_text().find("escalating to kill") != std::string::npos) << daemon.stdout_text();
  // ffprobe is given 30 s; its compact output lists the format name and each stream's codec and
  // width.
  auto probe = process::run({.program = *ffprobe,
                             .args = {"-v", "error", "-show_entries", "format=format_name:stream=codec_name,width",
                                      "-of", "compact", stopped.video_path()}},
                            30s);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->success()) << probe->stderr_text();
  // width=320 comes from the testsrc size of 320x240 in the exec rule.
  EXPECT_NE(probe->stdout_text().find("width=320"), std::string::npos) << probe->stdout_text();
  // The mp4 match is found in the reported format name.
  EXPECT_NE(probe->stdout_text().find("mp4"), std::string::npos) << probe->stdout_text();
}

}  // namespace
}  // namespace brevanto::testing
