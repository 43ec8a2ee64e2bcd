// StartVideoRecording and StopVideoRecording in process: the one-recording
// slot, the lower-case codes, the in-band failures, and a start that arrives
// during a stop waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service_fixture.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using namespace std::chrono_literals;
using fixture::json;
using fixture::rules;

// Every request goes to this one emulator serial, which the fixture's device listing also reports.
const std::string& kSerial = fixture::kEmulator;

// Four fake adb answers for a full recording cycle: the recorder, which is held for hold_ms before
// it ends by itself; the interrupt that stops it; the pull, which writes an mp4 to its last
// argument; and the removal of the device file. The failing-pull test replaces index 2, so the
// pull rule must stay third.
json recorder_rules(int hold_ms) {
  return json::array({
      {{"tool", "adb"}, {"args_regex", "shell screenrecord"}, {"hold_ms", hold_ms}},
      {{"tool", "adb"}, {"args_regex", "shell kill -INT"}},
      {{"tool", "adb"}, {"args_contains", {"pull"}}, {"write_last_arg", "mp4"}},
      {{"tool", "adb"}, {"args_regex", "shell rm -f"}},
  });
}

class VideoRpcs : public fixture::ServiceTest {
 protected:
  VideoRpcs() {
    // Keeps the stop's wait on the recorder short, so each stop in these tests ends quickly.
    service_->timings.video.stop_grace = 300ms;
    scenario(rules({fixture::android_listing({kSerial}), recorder_rules(100)}));
    select(kSerial);
  }
  // Width and height of 0 mean no size is given. A start that fails still returns an OK status,
  // and the failure is carried in the reply.
  ActionResponse start(uint32_t width = 0, uint32_t height = 0) {
    StartVideoRecordingRequest request;
    request.set_request_id("v-1");
    request.set_size_width(width);
    request.set_size_height(height);
    ActionResponse reply;
    EXPECT_TRUE(service_->start_video_recording(kCall, request, reply).ok());
    return reply;
  }
  StopVideoRecordingResponse stop() {
    StopVideoRecordingRequest request;
    StopVideoRecordingResponse reply;
    EXPECT_TRUE(service_->stop_video_recording(kCall, request, reply).ok());
    return reply;
  }
};

TEST_F(VideoRpcs, OneRecordingAtATime) {
  // With nothing started, the stop fails in band with zeroed fields. A 36-character request id is
  // filled in because this request carries none.
  auto nothing = stop();
  EXPECT_FALSE(nothing.success());
  EXPECT_EQ(nothing.error_message(), "No active recording \u2014 did you call StartVideoRecording?");
  EXPECT_TRUE(nothing.video_path().empty());
  EXPECT_EQ(nothing.duration_ms(), 0u);
  EXPECT_EQ(nothing.request_id().size(), 36u);

  auto first = start(100, 0);
  EXPECT_TRUE(first.success()) << first.error_message();
  EXPECT_EQ(first.request_id(), "v-1");
  // The slot already holds the first recording, so the second start is refused with a lower-case
  // code and no screenshot.
  auto second = start();
  EXPECT_FALSE(second.success());
  EXPECT_EQ(second.error_code(), "already_recording");
  EXPECT_EQ(second.error_message(),
            "A video recording is already in progress. Call StopVideoRecording before starting a new one.");
  EXPECT_TRUE(second.screenshot().empty());

  // A stop before the fake recorder has started would end it unrecorded.
  ASSERT_TRUE(env_.wait_for_call(
      "adb", [](const auto& argv) { return argv.size() > 3 && argv[3].starts_with("screenrecord"); }));
  auto stopped = stop();
  // Exactly one recorder was spawned, since the refused second start spawned nothing.
  EXPECT_EQ(calls_matching("adb", "screenrecord '/sdcard/"), 1u);
  // A size needs both dimensions.
  EXPECT_EQ(calls_matching("adb", "--size"), 0u);
  EXPECT_TRUE(stopped.success()) << stopped.error_message();
  EXPECT_TRUE(stopped.video_path().find("brevanto-recording-") != std::string::npos);
  EXPECT_TRUE(stopped.error_message().empty());
  // The successful stop emptied the slot, so another stop fails and a new start-stop cycle
  // succeeds.
  EXPECT_FALSE(stop().success());
  EXPECT_TRUE(start().success());
  EXPECT_TRUE(stop().success());
}

TEST_F(VideoRpcs, AFailedStartLeavesTheSlotEmpty) {
  ::brevanto::testing::LogCapture logs("brevanto_core::grpc_server=error");
  {
    ::brevanto::testing::FakeEnv bare(std::vector<std::string>{});
    ::brevanto::testing::FakeEnv::Activation without_adb(bare);
    // With no tools available under the bare environment, spawning adb fails and the start reports
    // start_failed.
    auto failed = start();
    EXPECT_FALSE(failed.success());
    EXPECT_EQ(failed.error_code(), "start_failed");
    EXPECT_EQ(failed.error_message(), "Failed to spawn adb screenrecord");
    EXPECT_TRUE(failed.screenshot().empty());
  }
  // The failure is logged once at error level, with the same text as the reply.
  auto logged = logs.with_message("StartVideoRecording failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), "Failed to spawn adb screenrecord");
  // The failed start took no slot, so the stop still finds no recording.
  EXPECT_EQ(stop().error_message(), "No active recording \u2014 did you call StartVideoRecording?");

  json failing_pull = recorder_rules(100);
  failing_pull[2] = {{"tool", "adb"}, {"args_contains", {"pull"}}, {"exit", 1}};
  scenario(rules({fixture::android_listing({kSerial}), failing_pull}));
  ASSERT_TRUE(start().success());
  auto failed_stop = stop();
  EXPECT_FALSE(failed_stop.success());
  // When the pull exits 1, the stop fails in band and reports no duration and no path.
  EXPECT_TRUE(failed_stop.error_message().starts_with("Failed to pull screenrecord MP4 from /sdcard/"));
  EXPECT_EQ(failed_stop.duration_ms(), 0u);
  EXPECT_TRUE(failed_stop.video_path().empty());
  EXPECT_EQ(logs.with_message("StopVideoRecording failed").size(), 1u);
  // A failed stop does not bring the recording back.
  EXPECT_TRUE(start().success());
}

TEST_F(VideoRpcs, AStartDuringAStopWaitsForIt) {
  // A 30-second hold keeps the recorder running until the stop interrupts it.
  scenario(rules({fixture::android_listing({kSerial}), recorder_rules(30000)}));
  ASSERT_TRUE(start().success());
  auto is_recorder = [](const auto& argv) { return argv.size() > 3 && argv[3].starts_with("screenrecord"); };
  // A stop before the fake recorder has started would end it unrecorded.
  ASSERT_TRUE(env_.wait_for_call("adb", is_recorder));
  std::thread stopper([&] { EXPECT_TRUE(stop().success()); });
  // The stop has taken the recording out and is waiting out the recorder's grace.
  while (service_->recording.read()->has_value()) std::this_thread::sleep_for(5ms);
  auto started = start();
  stopper.join();
  EXPECT_TRUE(started.success()) << started.error_message();
  // The new recorder was spawned only after the stop had removed the old file.
  auto steps = [&] {
    std::vector<std::string> found;
    for (const auto& call : env_.invocations()) {
      // Only adb shell calls with at least four arguments count. The fourth argument tells a
      // recorder from a removal.
      if (call.tool != "adb" || call.argv.size() < 4 || call.argv[2] != "shell") continue;
      if (call.argv[3].starts_with("screenrecord")) found.push_back("record");
      if (call.argv[3].starts_with("rm -f")) found.push_back("remove");
    }
    return found;
  };
  // The new recorder writes its call down once it runs.
  ASSERT_TRUE(env_.wait_for_call("adb", is_recorder, 2));
  // The order record, remove, record shows that the second recorder call came after the first
  // stop's removal.
  EXPECT_EQ(steps(), (std::vector<std::string>{"record", "remove", "record"}));
  EXPECT_TRUE(stop().success());
}

TEST_F(VideoRpcs, NoDeviceIsAStatus) {
  // A registry with no device, so this service has nothing to record on.
  auto registry = std::make_shared<RwLocked<device::DeviceManager>>(device::DeviceManager(std::nullopt));
  scenario(json::array());
  BrevantoServiceImpl empty(registry, std::make_shared<RwLocked<agent_comms::AgentConnection>>(),
                            daemon_log_bus::DaemonLogBus(4));
  StartVideoRecordingRequest request;
  ActionResponse reply;
  auto status = empty.start_video_recording(kCall, request, reply);
  // Without a device, the start fails as a gRPC status rather than in band, and it spawns no
  // recorder.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(calls_matching("adb", "screenrecord '/sdcard/"), 0u);
}

}  // namespace
}  // namespace brevanto::grpc_server
