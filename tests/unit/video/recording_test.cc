// Video recording in process over fake adb, xcrun and ffmpeg: the exact
// recorder commands, each stop sequence with its escalation, the pull and the
// checks on the host file, the 180 s warning and the iOS device cache.
#include "video/recording.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/text.h"
#include "ios/recording.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/process_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::video {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Argv = std::vector<std::string>;
using ios::device::IosDevice;

const std::string kSerial = "emulator-5554";
const std::string kSimulator = "A1B2C3D4-0000-4000-8000-00000000000A";
const std::string kPhysical = "00008030-001A35E11E88802E";
// Matches a lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
// b. It is used to find the identifier in generated file names.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A real ffmpeg on macOS prints this on standard error for -list_devices.
const std::string kCatalogue =
    "ffmpeg version 6.1 Copyright (c) 2000-2023 the FFmpeg developers\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] [0] not a device before the video heading\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] AVFoundation video devices:\r\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] [0] FaceTime HD Camera\r\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] [1] Capture screen 0\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] [2] Joe\xe2\x80\x99s iPhone\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] AVFoundation audio devices:\n"
    "[AVFoundation indev @ 0x7f8b1c004a00] [0] Joe\xe2\x80\x99s iPhone Microphone\n"
    ": Input/output error\n";

// Shorter waits than the defaults (5 s, 5 s, 50 ms, 30 s) keep the tests quick. A three-second
// grace is still ample for fakes that do obey the stop signal.
Timings fast() {
  Timings t;
  t.stop_grace = 3s;
  t.simulator_file_wait = 3s;
  t.simulator_file_poll = 10ms;
  t.catalogue_timeout = 10s;
  return t;
}

class Recording : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tmp_ exists before tmpdir_ points TMPDIR at it,
  // and every host recording file lands in that directory.
  Recording() : env_({"adb", "xcrun", "ffmpeg"}), active_(env_), tmpdir_("TMPDIR", tmp_.path().string()) {
    // Stands in for the device listing with one simulator and one physical device, and counts each
    // call in listings_.
    ios_state_.list_devices = [this]() -> Result<std::vector<IosDevice>> {
      ++listings_;
      return std::vector<IosDevice>{{.udid = kSimulator, .name = "iPhone 15", .is_simulator = true},
                                    {.udid = kPhysical, .name = "joe\xe2\x80\x99s IPHONE", .is_simulator = false}};
    };
  }
  void scenario(json rules) { env_.set_scenario({{"rules", std::move(rules)}}); }
  // The tool's calls once there are `count` of them (a child just spawned may
  // not have recorded its call yet).
  std::vector<Argv> calls_of(const std::string& tool, size_t count) {
    // Polls every 10 ms for up to 10 s and returns whatever is recorded at the deadline, so
    // callers that need the count still assert the size.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto calls = env_.argv_of(tool);
    while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      calls = env_.argv_of(tool);
    }
    return calls;
  }

  // The device file a recording uses, from the screenrecord command line.
  static std::string device_path_of(const Argv& screenrecord) {
    std::smatch found;
    // Uses EXPECT rather than ASSERT because the helper returns a value; without a match, found[1]
    // is an empty string.
    EXPECT_TRUE(std::regex_search(screenrecord.back(), found, std::regex("'(/sdcard/[^']+)'")));
    return found[1];
  }

  testing::FakeEnv env_;
  testing::FakeEnv::Activation active_;
  testing::TempDir tmp_;
  testing::ScopedEnv tmpdir_;
  testing::LogCapture logs_{"brevanto_core=debug"};
  IosRecordingState ios_state_;
  int listings_ = 0;
};

// Five rules, in the order the Android stop issues its commands: recorder, interrupt, pull,
// removal and existence check. The check answers absent, so the file counts as removed. hold_ms is
// how long the fake recorder runs.
json android_rules(int screenrecord_hold_ms, json pull = {{"write_last_arg", "mp4 bytes"}}) {
  json pull_rule = {{"tool", "adb"}, {"args_contains", {"pull"}}};
  // The caller's keys replace the default answer's. An empty object leaves a pull that succeeds
  // without writing the host file.
  pull_rule.update(pull);
  return json::array({
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell screenrecord"}, {"hold_ms", screenrecord_hold_ms}},
      {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", "kill -INT $(pidof screenrecord)"}}},
      pull_rule,
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell rm -f '/sdcard/"}},
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell \\[ -e '/sdcard/"}, {"stdout", "absent\n"}},
  });
}

// The device's check that a file is gone.
std::string file_check(const std::string& path) { return "[ -e '" + path + "' ] && echo present || echo absent"; }

TEST_F(Recording, AndroidRecordsInterruptsPullsAndRemovesTheDeviceFile) {
  scenario(android_rules(300));
  auto handle = start(kSerial, device::Platform::Android, Size{720, 1280}, fast());
  ASSERT_TRUE(handle) << handle.error().outer();
  // Waiting for the recorder's call keeps it first in the recorded order, so calls[0] is the
  // screenrecord command.
  calls_of("adb", 1);  // the recorder's call is on record before the stop's
  auto stopped = stop(std::move(*handle), fast());
  ASSERT_TRUE(stopped) << stopped.error().outer();

  auto calls = env_.argv_of("adb");
  ASSERT_EQ(calls.size(), 5u);
  const std::string device_path = device_path_of(calls[0]);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(device_path, id, kUuid));
  // The device file and the host file share the name brevanto-recording-<uuid>.mp4, one on /sdcard
  // and the other under TMPDIR.
  EXPECT_EQ(device_path, "/sdcard/brevanto-recording-" + id.str() + ".mp4");
  const std::string host_path = (tmp_.path() / ("brevanto-recording-" + id.str() + ".mp4")).string();
  EXPECT_EQ(calls[0], (Argv{"-s", kSerial, "shell", "screenrecord --size 720x1280 '" + device_path + "'"}));
  EXPECT_EQ(calls[1], (Argv{"-s", kSerial, "shell", "kill -INT $(pidof screenrecord)"}));
  EXPECT_EQ(calls[2], (Argv{"-s", kSerial, "pull", device_path, host_path}));
  EXPECT_EQ(calls[3], (Argv{"-s", kSerial, "shell", "rm -f '" + device_path + "'"}));
  EXPECT_EQ(calls[4], (Argv{"-s", kSerial, "shell", file_check(device_path)}));
  EXPECT_EQ(stopped->local_path, host_path);
  EXPECT_EQ(testing::read_file(host_path), "mp4 bytes");
  // The fake recorder runs for only 300 ms, so the stop needs no escalation and elapsed stays
  // under three seconds.
  EXPECT_LT(stopped->elapsed, 3s);
  EXPECT_FALSE(logs_.has_message("screenrecord did not exit after remote SIGINT; escalating to kill"));
  EXPECT_TRUE(logs_.has_message("Started Android screenrecord"));
}

TEST_F(Recording, AndroidRecorderThatIgnoresTheInterruptIsKilledAfterTheGrace) {
  // A 30-second hold stands for a recorder that ignores the remote interrupt. With a 200 ms grace,
  // the stop kills the local adb child and still succeeds.
  scenario(android_rules(30000));
  auto handle = start_android(kSerial, std::nullopt);
  ASSERT_TRUE(handle);
  calls_of("adb", 1);
  pid_t recorder = std::get<AndroidBackend>(handle->backend).child.pid();
  Timings short_grace = fast();
  short_grace.stop_grace = 200ms;
  auto stopped = stop(std::move(*handle), short_grace);
  ASSERT_TRUE(stopped) << stopped.error().outer();
  EXPECT_TRUE(testing::process_gone(recorder));
  EXPECT_TRUE(logs_.has_message("screenrecord did not exit after remote SIGINT; escalating to kill"));
  // No size: no --size.
  EXPECT_EQ(env_.argv_of("adb")[0][3].find("--size"), std::string::npos);
}

// The length reported is the time recorded: the stop's own waits (here a
// whole grace period for a recorder that ignores the interrupt) are not video.
TEST_F(Recording, DurationIsTakenBeforeTheRecorderIsStopped) {
  scenario(android_rules(30000));
  auto handle = start_android(kSerial, std::nullopt);
  ASSERT_TRUE(handle);
  calls_of("adb", 1);
  // Backdating the start by 10 s makes the recording about 10 s long. The 1 s grace the stop sits
  // through must not be added, so elapsed lies in [before - started_at, before - started_at + 1
  // s).
  handle->started_at -= 10s;
  const auto started_at = handle->started_at;
  Timings long_grace = fast();
  long_grace.stop_grace = 1s;
  const auto before = std::chrono::steady_clock::now();
  auto stopped = stop(std::move(*handle), long_grace);
  ASSERT_TRUE(stopped) << stopped.error().outer();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_GE(stopped->elapsed, before - started_at);
  EXPECT_LT(stopped->elapsed, before - started_at + 1s);
}

TEST_F(Recording, AndroidPullFailureStillRemovesTheDeviceFile) {
  // The pull exits 1, so the stop fails and names the device path, yet all five calls still run,
  // with the removal fourth.
  scenario(android_rules(0, {{"exit", 1}, {"stderr", "adb: error: remote object does not exist\n"}}));
  auto handle = start_android(kSerial, std::nullopt);
  ASSERT_TRUE(handle);
  calls_of("adb", 1);
  auto stopped = stop(std::move(*handle), fast());
  ASSERT_FALSE(stopped);
  auto calls = env_.argv_of("adb");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(stopped.error().outer(), "Failed to pull screenrecord MP4 from " + device_path_of(calls[0]));
  EXPECT_EQ(calls[3][3], "rm -f '" + device_path_of(calls[0]) + "'");
}

TEST_F(Recording, HostFileMustBeThereAfterTheStopAnEmptyOneCounts) {
  // First the pull writes nothing, so the host file is missing. Then it writes an empty file,
  // which is accepted because only existence is checked.
  scenario(android_rules(0, json::object()));
  auto handle = start_android(kSerial, std::nullopt);
  ASSERT_TRUE(handle);
  std::string host_path = handle->local_path;
  auto missing = stop(std::move(*handle), fast());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "Recording file " + host_path +
                                         " is missing after stop \u2014 the recorder may have been killed before "
                                         "writing any frames");

  scenario(android_rules(0, {{"write_last_arg", ""}}));
  auto again = start_android(kSerial, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(stop(std::move(*again), fast()));
}

TEST_F(Recording, ThreeMinuteWarningFromExactly180Seconds) {
  scenario(android_rules(0));
  // The boundary is inclusive: exactly 180 s warns and reports elapsed_secs as 180, while 179.9 s
  // does not warn.
  for (auto [age, warned] : {std::pair{180s + 0ms, true}, std::pair{std::chrono::milliseconds(179'900), false}}) {
    // Cleared each round so the count covers this stop alone.
    logs_.clear();
    auto handle = start_android(kSerial, std::nullopt);
    ASSERT_TRUE(handle);
    handle->started_at -= age;
    auto stopped = stop(std::move(*handle), fast());
    ASSERT_TRUE(stopped);
    auto warnings = logs_.with_message(
        "Recording exceeded `adb shell screenrecord` 3-min cap; the resulting video has been truncated by the "
        "device-side encoder. Chained-segment recording is not yet supported.");
    ASSERT_EQ(warnings.size(), warned ? 1u : 0u) << age.count();
    if (warned) {
      EXPECT_EQ(warnings[0].field("elapsed_secs"), "180");
    }
    EXPECT_GE(stopped->elapsed, age);
  }
}

TEST_F(Recording, AndroidSpawnFailure) {
  // An environment with no tools at all is active here, so the recorder cannot be spawned.
  testing::FakeEnv bare(std::vector<std::string>{});
  testing::FakeEnv::Activation without_adb(bare);
  auto handle = start_android(kSerial, std::nullopt);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().outer(), "Failed to spawn adb screenrecord");
}

// An Android recording's device file is in the journal from before the
// recorder starts until the device shows it removed, by the stop or by the
// shutdown's discard; a file that is still there, whatever its removal
// reported, stays in the journal for the next start, and the discard names
// it with how to remove it by hand. A recorder that never started leaves
// nothing.
TEST_F(Recording, TheDeviceFileIsJournaledUntilItIsRemoved) {
  // Six cases cross stop or discard with the removal's outcome: the removal fails, or it reports
  // success while the existence check still answers present. The journal file remains exactly when
  // the check says present.
  testing::TempDir state;
  auto journal = adb::ChangeJournal::open(state.path() / "journal");
  const std::string journal_file = (state.path() / "journal" / adb::journal_file_name(kSerial)).string();
  struct Case {
    std::string name;
    bool discard;
    bool removal_fails;
    bool removed;  // as the device's check tells
  } cases[] = {{"stopped", false, false, true},
               {"stopped, the file stays", false, true, false},
               {"stopped, the removal said it took but the file stays", false, false, false},
               {"discarded", true, false, true},
               {"discarded, the file stays", true, true, false},
               {"discarded, the removal said it took but the file stays", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    json remove = {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell rm -f '/sdcard/"}};
    // A failing removal exits 1 with a read-only error on standard error.
    if (c.removal_fails) remove.update({{"exit", 1}, {"stderr", "rm: Read-only file system\n"}});
    // The device ends its recorder when told to.
    scenario(json::array({{{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell screenrecord"},
                           {"hold_until_released", "recorder"}},
                          {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", "kill -INT $(pidof screenrecord)"}},
                           {"release", "recorder"}},
                          {{"tool", "adb"}, {"args_contains", {"pull"}}, {"write_last_arg", "mp4 bytes"}}, remove,
                          {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell \\[ -e '/sdcard/"},
                           {"stdout", c.removed ? "absent\n" : "present\n"}}}));
    // Passing the journal makes the start enter the device file; the journal text is checked
    // before the stop or discard runs.
    auto handle = start_android(kSerial, std::nullopt, journal);
    ASSERT_TRUE(handle) << handle.error().outer();
    const std::string device_path = std::get<AndroidBackend>(handle->backend).device_path;
    EXPECT_EQ(testing::read_file(journal_file), adb::journal_text(kSerial, {adb::recording_change(device_path)}));
    calls_of("adb", 1);
    // The removal clause either quotes the tool's failure, trailing newline included, or says the
    // removal reported success. Either way it ends up inside the manual-removal message.
    const std::string removal = "`rm -f '" + device_path + "'` " +
                                (c.removal_fails ? "failed: adb command failed (exit exit status: 1): rm: Read-only "
                                                   "file system\n"
                                                 : "reported success");
    const std::string left = "The device emulator-5554 still has the screen recording " + device_path + ": " + removal +
                             ", and the file is still there. Remove it by hand: adb -s emulator-5554 shell rm -f " +
                             device_path;
    if (c.discard) {
      // A discard issues four calls, with no pull between the interrupt and the removal. It
      // returns an error only when the file stays, and that error is the manual-removal message.
      auto discarded = discard(std::move(*handle), fast(), 10s);
      EXPECT_EQ(discarded ? "" : discarded.error().outer(), c.removed ? "" : left);
      auto calls = env_.argv_of("adb");
      ASSERT_EQ(calls.size(), 4u);
      EXPECT_EQ(calls[1].back(), "kill -INT $(pidof screenrecord)");
      EXPECT_EQ(calls[2].back(), "rm -f '" + device_path + "'");
      EXPECT_EQ(calls[3].back(), file_check(device_path));
    } else {
      logs_.clear();
      // A stop succeeds even when the file stays; it logs the same message as a warning instead,
      // with its newline escaped.
      EXPECT_TRUE(stop(std::move(*handle), fast()));
      // The log writes the tool's line break escaped.
      EXPECT_EQ(logs_.messages(log::Level::Warn),
                c.removed ? std::vector<std::string>{} : std::vector<std::string>{escape_controls(left)});
    }
    EXPECT_EQ(std::filesystem::exists(journal_file), !c.removed);
    // Clears the entry this case left, so the next case starts from an empty journal file.
    if (!c.removed) journal->forget(kSerial, adb::recording_change(device_path));
  }
  testing::FakeEnv bare(std::vector<std::string>{});
  testing::FakeEnv::Activation without_adb(bare);
  // When the recorder cannot be spawned, no journal file is left for the serial.
  EXPECT_FALSE(start_android(kSerial, std::nullopt, journal));
  EXPECT_FALSE(std::filesystem::exists(journal_file));
}

json simulator_rule(json extra) {
  // The prefix ends at recordVideo because the remaining arguments include the generated host
  // path.
  json rule = {{"tool", "xcrun"}, {"args_prefix", {"simctl", "io", kSimulator, "recordVideo"}}};
  rule.update(extra);
  return rule;
}

TEST_F(Recording, SimulatorRecorderIsInterruptedAndWritesStraightToTheHost) {
  // The fake writes an empty file at once, which satisfies the start's wait for the output file.
  // On SIGINT it writes movie and exits 0.
  scenario({simulator_rule({{"write_last_arg", ""}, {"on_sigint", {{"write_last_arg", "movie"}, {"exit", 0}}},
                            {"hold_ms", 30000}})});
  auto handle = start_ios(kSimulator, std::nullopt, fast(), ios_state_);
  ASSERT_TRUE(handle) << handle.error().outer();
  const std::string host_path = handle->local_path;
  // The fake makes its output file before it records its call.
  ASSERT_TRUE(env_.wait_for_call("xcrun", [](const Argv&) { return true; }));
  EXPECT_EQ(env_.argv_of("xcrun")[0],
            (Argv{"simctl", "io", kSimulator, "recordVideo", "--codec", "h264", host_path}));
  EXPECT_TRUE(std::regex_search(host_path, kUuid));
  auto stopped = stop(std::move(*handle), fast());
  ASSERT_TRUE(stopped) << stopped.error().outer();
  EXPECT_EQ(testing::read_file(host_path), "movie");
  EXPECT_FALSE(logs_.has_message("simctl recordVideo did not exit on SIGINT; escalating to kill"));
  EXPECT_FALSE(logs_.has_message("Recorder did not create output file within 5s"));
  EXPECT_TRUE(logs_.has_message("Started iOS sim recordVideo"));
}

TEST_F(Recording, SimulatorRecorderWithoutFileOrIgnoringSigint) {
  // This recorder never writes its file and ignores SIGINT. The start still succeeds after waiting
  // out the 200 ms file wait; the stop kills the recorder after its grace and fails because no
  // host file exists.
  scenario({simulator_rule({{"on_sigint", "ignore"}, {"hold_ms", 30000}})});
  Timings short_waits = fast();
  short_waits.simulator_file_wait = 200ms;
  short_waits.stop_grace = 200ms;
  auto started_at = std::chrono::steady_clock::now();
  auto handle = start_ios(kSimulator, std::nullopt, short_waits, ios_state_);
  ASSERT_TRUE(handle);
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 200ms);
  EXPECT_TRUE(logs_.has_message("Recorder did not create output file within 5s"));
  pid_t recorder = std::get<IosSimulatorBackend>(handle->backend).child.pid();
  ASSERT_EQ(calls_of("xcrun", 1).size(), 1u);  // the recorder ignores SIGINT from here on
  auto stopped = stop(std::move(*handle), short_waits);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().outer().starts_with("Recording file ")) << stopped.error().outer();
  EXPECT_TRUE(logs_.has_message("simctl recordVideo did not exit on SIGINT; escalating to kill"));
  EXPECT_TRUE(testing::process_gone(recorder));
}

// The catalogue listing exits 1 with the device list on standard error, so the start must parse
// the output of a failing command. The recorder rule matches any argv that starts with -y.
json ffmpeg_rules(json recorder) {
  json rule = {{"tool", "ffmpeg"}, {"args_prefix", {"-y"}}};
  rule.update(recorder);
  return json::array({
      {{"tool", "ffmpeg"},
       {"args", {"-f", "avfoundation", "-list_devices", "true", "-i", ""}},
       {"stderr", kCatalogue},
       {"exit", 1}},
      rule,
  });
}

TEST_F(Recording, PhysicalDeviceRecordsWithFfmpegAndStopsOnQ) {
  // stdin_until q keeps the fake running until q arrives on its standard input.
  scenario(ffmpeg_rules({{"write_last_arg", "movie"}, {"stdin_until", "q"}}));
  auto handle = start_ios(kPhysical, Size{100, 200}, fast(), ios_state_);
  ASSERT_TRUE(handle) << handle.error().outer();
  const std::string host_path = handle->local_path;
  auto calls = calls_of("ffmpeg", 2);
  ASSERT_EQ(calls.size(), 2u);
  // Index 2 is matched case-insensitively from the listed device name, and the audio side is none.
  // The requested size adds nothing to the argv.
  EXPECT_EQ(calls[1], (Argv{"-y", "-f", "avfoundation", "-framerate", "30", "-i", "2:none", "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", host_path}));
  auto stopped = stop(std::move(*handle), fast());
  ASSERT_TRUE(stopped) << stopped.error().outer();
  EXPECT_FALSE(logs_.has_message("ffmpeg did not exit on 'q'; escalating to kill"));
  EXPECT_FALSE(logs_.has_message("Failed to write 'q' to ffmpeg stdin; falling back to kill"));
  EXPECT_TRUE(logs_.has_message("Started iOS physical ffmpeg recording"));
  EXPECT_EQ(logs_.with_message("Resolved AVFoundation device index").at(0).field("index"), "2");
}

TEST_F(Recording, FfmpegThatIgnoresQIsKilled) {
  // This fake ignores q, so with a 200 ms grace the stop kills it, and the stop still succeeds
  // because the file was already written.
  scenario(ffmpeg_rules({{"write_last_arg", "movie"}, {"hold_ms", 30000}}));
  auto handle = start_ios(kPhysical, std::nullopt, fast(), ios_state_);
  ASSERT_TRUE(handle);
  Timings short_grace = fast();
  short_grace.stop_grace = 200ms;
  ASSERT_EQ(calls_of("ffmpeg", 2).size(), 2u);  // the catalogue, then the recorder with its file written
  EXPECT_TRUE(stop(std::move(*handle), short_grace));
  EXPECT_TRUE(logs_.has_message("ffmpeg did not exit on 'q'; escalating to kill"));
}

// A recorder reaped behind the handle's back: the wait for it fails, and the
// stop says so instead of passing for a recorder that exited.
TEST_F(Recording, AFailedWaitForFfmpegIsTheStopsError) {
  // Spawns a shell that exits at once and reaps it here with waitpid. The stop's own wait then
  // fails with no child processes, and the error chain returns that failure as the stop's outcome.
  auto child = process::Child::spawn(process::Command{.program = "/bin/sh", .args = {"-c", "exit 0"}},
                                     process::SpawnOptions{.stdin_mode = process::Stdio::Null,
                                                           .stdout_mode = process::Stdio::Null,
                                                           .stderr_mode = process::Stdio::Null});
  ASSERT_TRUE(child);
  int status = 0;
  ASSERT_EQ(waitpid(child->pid(), &status, 0), child->pid());
  auto stopped = ios::recording::stop_ffmpeg_recording(*child, 5s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().texts(),
            (std::vector<std::string>{"waiting for ffmpeg to exit", "No child processes (os error 10)"}));
  EXPECT_FALSE(logs_.has_message("ffmpeg did not exit on 'q'; escalating to kill"));
}

TEST_F(Recording, PhysicalDeviceErrors) {
  // No catalogue entry for the device.
  scenario(ffmpeg_rules(json::object()));
  ios_state_.list_devices = [] {
    return Result<std::vector<IosDevice>>(std::vector<IosDevice>{{.udid = kPhysical, .name = "Ann's iPad"}});
  };
  auto unmatched = start_ios(kPhysical, std::nullopt, fast(), ios_state_);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().outer(),
            "Could not find an AVFoundation video device matching iPhone name 'Ann's iPad'. Make sure the device is "
            "plugged in over USB, paired in Xcode, and that you have accepted the 'Trust This Computer' prompt on "
            "the device.");

  // A second environment without ffmpeg gives the not-found error with its install guidance.
  testing::FakeEnv without_ffmpeg({"xcrun"});
  testing::FakeEnv::Activation use(without_ffmpeg);
  auto missing = start_ios(kPhysical, std::nullopt, fast(), ios_state_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(),
            "ffmpeg not found on PATH. Physical iOS recording uses ffmpeg's AVFoundation backend. Install with:\n"
            "  brew install ffmpeg\nThen re-run with `--video on` to verify.");
}

TEST_F(Recording, SizeWarningOnceAndOnlyWithASize) {
  // One scenario serves both recorders: the simulator rule plus the catalogue and recorder rules
  // for ffmpeg.
  scenario({simulator_rule({{"write_last_arg", ""}, {"on_sigint", {{"exit", 0}}}, {"hold_ms", 30000}}),
            ffmpeg_rules({{"write_last_arg", ""}, {"stdin_until", "q"}})[0],
            ffmpeg_rules({{"write_last_arg", ""}, {"stdin_until", "q"}})[1]});
  const std::string warning =
      "video.size is honoured on Android only \u2014 iOS records at native resolution. Resizing iOS recordings "
      "post-process is on the roadmap.";
  auto plain = start_ios(kSimulator, std::nullopt, fast(), ios_state_);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(logs_.has_message(warning));
  EXPECT_TRUE(stop(std::move(*plain), fast()));
  for (const auto& udid : {kSimulator, kPhysical}) {
    auto sized = start_ios(udid, Size{100, 200}, fast(), ios_state_);
    ASSERT_TRUE(sized) << sized.error().outer();
    EXPECT_TRUE(stop(std::move(*sized), fast()));
  }
  // The unsized start logs nothing, and the two sized starts, simulator then physical, log the
  // warning only once between them.
  EXPECT_EQ(logs_.with_message(warning).size(), 1u);
}

// The cache lists only when a UDID is absent. A hit serves the cached entry even after the source
// has renamed it. A miss replaces the cache with the fresh listing, even when the UDID is still
// missing. A failed listing keeps the old cache and wraps the cause.
TEST(IosDeviceCache, ListsOnlyOnAMissAndKeepsTheLatestListing) {
  IosDeviceCache cache;
  int listings = 0;
  std::vector<IosDevice> listing = {{.udid = "A", .name = "first"}};
  Result<std::vector<IosDevice>> answer = listing;
  auto lister = [&] {
    ++listings;
    return answer;
  };
  EXPECT_EQ(cache.lookup("A", lister)->name, "first");
  EXPECT_EQ(listings, 1);
  listing[0].name = "renamed";
  answer = listing;
  EXPECT_EQ(cache.lookup("A", lister)->name, "first");  // served from the cache
  EXPECT_EQ(listings, 1);

  auto missing = cache.lookup("B", lister);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "iOS device with UDID 'B' not found in simctl/devicectl listing");
  EXPECT_EQ(listings, 2);
  EXPECT_EQ(cache.lookup("A", lister)->name, "renamed");  // the miss replaced the cache
  EXPECT_EQ(listings, 2);

  // fail builds an error result from this text, which becomes the innermost entry under the
  // cache's own message.
  answer = fail("xcrun simctl list devices failed: boom");
  auto failed = cache.lookup("C", lister);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "Failed to list iOS devices for recording");
  EXPECT_EQ(failed.error().texts().back(), "xcrun simctl list devices failed: boom");
  EXPECT_EQ(cache.lookup("A", lister)->name, "renamed");  // kept after the failure
  EXPECT_EQ(listings, 3);
}

TEST(AvfoundationCatalogue, ReadsOnlyTheVideoSection) {
  using ios::recording::CatalogueEntry;
  // Only lines between the video and audio headings count. The bracketed line before the heading,
  // the audio entries and the trailing error line are all skipped, and carriage returns are
  // trimmed from headings and names.
  EXPECT_EQ(ios::recording::parse_avfoundation_catalogue(kCatalogue),
            (std::vector<CatalogueEntry>{{0, "FaceTime HD Camera"}, {1, "Capture screen 0"}, {2, "Joe\xe2\x80\x99s iPhone"}}));
  const std::string odd =
      "AVFoundation video devices:\n"
      "[x] [+3] Plus\n[x] [-3] Minus\n[x] [3a] Letters\n[x] [] Empty\n[x] [ 4 ]   Padded  \n[x] [5]\n"
      "no brackets\n[x] [6] \n[x] [18446744073709551616] Too big\n[x] [18446744073709551615] Max\n";
  // Worked cases: +3 is accepted, while -3, 3a and an empty index are rejected. Spaces around the
  // index and the name are trimmed. [5] with nothing after it is dropped, but [6] followed by a
  // space yields an empty name. 2^64 overflows and is dropped; 2^64 - 1 is kept.
  EXPECT_EQ(ios::recording::parse_avfoundation_catalogue(odd),
            (std::vector<CatalogueEntry>{{3, "Plus"}, {4, "Padded"}, {6, ""}, {18446744073709551615u, "Max"}}));
}

TEST(AvfoundationCatalogue, MatchesExactlyThenPartly) {
  using ios::recording::CatalogueEntry;
  testing::LogCapture logs("brevanto_core=debug");
  // A case-insensitive exact match wins. Otherwise a partial match in either direction is taken:
  // iPhone is contained in two entries, and the name at index 2 is contained in the case name that
  // ends in (2).
  std::vector<CatalogueEntry> catalogue = {{0, "FaceTime HD Camera"}, {1, "Joe's iPhone"}, {2, "Ann's iPhone"}};
  struct Case {
    std::string name;
    std::optional<uint64_t> index;
  } cases[] = {
      {"joe's iphone", 1}, {"JOE'S IPHONE", 1}, {"iPhone", 1}, {"Ann's iPhone (2)", 2}, {"Pixel", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = ios::recording::match_avfoundation_device(catalogue, c.name);
    EXPECT_EQ(found ? std::optional<uint64_t>(found->index) : std::nullopt, c.index) << c.name;
  }
  auto ambiguous = logs.with_message(
      "Multiple AVFoundation devices match; using the first. Use the exact device name to avoid ambiguity.");
  // Only the iPhone case is ambiguous, so the warning appears once and lists both candidates in
  // catalogue order before the first is taken.
  ASSERT_EQ(ambiguous.size(), 1u);
  EXPECT_EQ(ambiguous[0].field("candidates"), R"(["Joe's iPhone", "Ann's iPhone"])");
  EXPECT_TRUE(logs.has_message("No matching AVFoundation video device found in catalog"));

  catalogue.push_back({3, "IPHONE"});
  // An exact case-insensitive match at index 3 beats the earlier partial matches.
  EXPECT_EQ(ios::recording::match_avfoundation_device(catalogue, "iPhone")->index, 3u);
  // An empty name is contained in every name.
  EXPECT_EQ(ios::recording::match_avfoundation_device({{7, ""}}, "Pixel")->index, 7u);
}

// The defaults are a five-second grace and file wait, 50 ms polling, a 30 s catalogue timeout and
// the 180 s screenrecord limit behind the warning.
TEST(VideoTimings, DefaultsAreTheRealValues) {
  Timings t;
  EXPECT_EQ(t.stop_grace, 5s);
  EXPECT_EQ(t.simulator_file_wait, 5s);
  EXPECT_EQ(t.simulator_file_poll, 50ms);
  EXPECT_EQ(t.catalogue_timeout, 30s);
  EXPECT_EQ(kScreenrecordLimit, 180s);
}

}  // namespace
}  // namespace brevanto::video
