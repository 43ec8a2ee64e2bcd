#include "video/recording.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <thread>

#include "adb/runner.h"
#include "agent_comms/request_id.h"
#include "base/log.h"
#include "base/scratch_dir.h"
#include "base/text.h"
#include "ios/recording.h"

namespace brevanto::video {

namespace {

// Sends SIGINT to every screenrecord on the device, which then finishes its file.
constexpr std::string_view kInterruptScreenrecord = "kill -INT $(pidof screenrecord)";

// A file at the path, following links; any size counts.
bool file_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The Android stop: the device's recorder is interrupted so that it closes
// the MP4, the local adb given a grace period, the file pulled and removed.
Result<void> stop_android(AndroidBackend& backend, const std::string& local_path, const Timings& timings) {
  // Whatever happens here, the pull below says whether a file came out.
  (void)adb::shell(backend.serial, std::string(kInterruptScreenrecord));
  // A failed wait is ignored like a failed kill: the pull decides.
  if (backend.child.wait_or_kill(process::Clock::now() + timings.stop_grace).value_or(false)) {
    BLOG_WARN(kLogTarget, "screenrecord did not exit after remote SIGINT; escalating to kill");
  }
  if (!is_valid_utf8(local_path)) return fail("recording path must be valid UTF-8");
  auto pulled = adb::pull_file(backend.serial, backend.device_path, local_path);
  // A file left on the device stays in the journal, for the next start to remove.
  if (auto removed = backend.journal->undo(backend.serial, adb::recording_change(backend.device_path),
                                           adb::timings().command_timeout);
      !removed) {
    BLOG_WARN(kLogTarget, removed.error().outer(), log::text("serial", backend.serial));
  }
  if (!pulled) {
    return fail(std::move(pulled.error()).context(fmt::format("Failed to pull screenrecord MP4 from {}",
                                                              backend.device_path)));
  }
  return ok();
}

}  // namespace

std::string host_recording_path(std::string_view id) {
  return (temp_directory() / fmt::format("brevanto-recording-{}.mp4", id)).string();
}

std::string device_recording_path(std::string_view id) {
  return fmt::format("{}{}{}", adb::kDeviceRecordingPrefix, id, adb::kDeviceRecordingSuffix);
}

Result<ios::device::IosDevice> IosDeviceCache::lookup(const std::string& udid, const Lister& list_devices) {
  std::lock_guard lock(mutex_);
  auto find = [&](const std::vector<ios::device::IosDevice>& devices) -> const ios::device::IosDevice* {
    for (const auto& device : devices) {
      if (device.udid == udid) return &device;
    }
    return nullptr;
  };
  if (const auto* device = find(cached_)) return *device;
  auto listed = list_devices();
  if (!listed) return fail(std::move(listed.error()).context("Failed to list iOS devices for recording"));
  std::optional<ios::device::IosDevice> found;
  if (const auto* device = find(*listed)) found = *device;
  cached_ = std::move(*listed);
  if (!found) return fail(fmt::format("iOS device with UDID '{}' not found in simctl/devicectl listing", udid));
  return std::move(*found);
}

IosRecordingState& process_ios_recording_state() {
  static IosRecordingState state;
  return state;
}

void warn_size_ignored_on_ios_once(IosRecordingState& state) {
  bool expected = false;
  if (state.size_warning_logged.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
    BLOG_WARN(kLogTarget,
              "video.size is honoured on Android only \u2014 iOS records at native resolution. Resizing iOS "
              "recordings post-process is on the roadmap.");
  }
}

Result<RecordingHandle> start(const std::string& serial, device::Platform platform, std::optional<Size> size,
                              const Timings& timings, std::shared_ptr<adb::ChangeJournal> journal) {
  if (platform == device::Platform::Android) return start_android(serial, size, std::move(journal));
  return start_ios(serial, size, timings);
}

Result<RecordingHandle> start_android(const std::string& serial, std::optional<Size> size,
                                      std::shared_ptr<adb::ChangeJournal> journal) {
  const std::string id = agent_comms::new_request_id();
  std::string device_path = device_recording_path(id);
  std::string local_path = host_recording_path(id);
  // No file is made on the device unless its removal is on disk.
  if (auto recorded = journal->record(serial, adb::recording_change(device_path)); !recorded) {
    return fail(std::move(recorded.error()));
  }
  auto child = adb::screenrecord_spawn(serial, device_path, size);
  if (!child) {
    // No recorder ran, so no file was made.
    journal->forget(serial, adb::recording_change(device_path));
    return fail(std::move(child.error()));
  }
  BLOG_INFO(kLogTarget, "Started Android screenrecord", log::text("serial", serial),
            log::text("device_path", device_path));
  return RecordingHandle{AndroidBackend{std::move(*child), serial, std::move(device_path), std::move(journal)},
                         std::move(local_path), std::chrono::steady_clock::now()};
}

Result<RecordingHandle> start_ios(const std::string& udid, std::optional<Size> size, const Timings& timings,
                                  IosRecordingState& state) {
  if (size) warn_size_ignored_on_ios_once(state);
  auto device = state.devices.lookup(udid, state.list_devices);
  if (!device) return fail(std::move(device.error()));
  std::string local_path = host_recording_path(agent_comms::new_request_id());

  if (device->is_simulator) {
    auto child = ios::recording::recordvideo_sim_spawn(udid, local_path);
    if (!child) return fail(std::move(child.error()));
    // The recorder creates its file once it runs; the first check is at once.
    auto deadline = std::chrono::steady_clock::now() + timings.simulator_file_wait;
    while (!file_exists(local_path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(timings.simulator_file_poll);
    }
    if (!file_exists(local_path)) {
      BLOG_WARN(kLogTarget, "Recorder did not create output file within 5s", log::text("path", local_path));
    }
    BLOG_INFO(kLogTarget, "Started iOS sim recordVideo", log::text("udid", udid), log::text("path", local_path));
    return RecordingHandle{IosSimulatorBackend{std::move(*child)}, std::move(local_path),
                           std::chrono::steady_clock::now()};
  }

  auto child = ios::recording::recordvideo_physical_spawn(device->name, local_path, timings.catalogue_timeout);
  if (!child) return fail(std::move(child.error()));
  BLOG_INFO(kLogTarget, "Started iOS physical ffmpeg recording", log::text("udid", udid),
            log::text("device_name", device->name), log::text("path", local_path));
  return RecordingHandle{IosPhysicalBackend{std::move(*child)}, std::move(local_path),
                         std::chrono::steady_clock::now()};
}

Result<StoppedRecording> stop(RecordingHandle handle, const Timings& timings) {
  // Measured before the stop: the time spent stopping and pulling is not video.
  const auto elapsed = std::chrono::steady_clock::now() - handle.started_at;
  const bool android = std::holds_alternative<AndroidBackend>(handle.backend);
  if (android && elapsed >= kScreenrecordLimit) {
    BLOG_WARN(kLogTarget,
              "Recording exceeded `adb shell screenrecord` 3-min cap; the resulting video has been truncated by the "
              "device-side encoder. Chained-segment recording is not yet supported.",
              log::number("elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  }
  Result<void> stopped = std::visit(
      [&](auto& backend) -> Result<void> {
        using B = std::decay_t<decltype(backend)>;
        if constexpr (std::is_same_v<B, AndroidBackend>) {
          return stop_android(backend, handle.local_path, timings);
        } else if constexpr (std::is_same_v<B, IosSimulatorBackend>) {
          return ios::recording::stop_simctl_recording(backend.child, timings.stop_grace);
        } else {
          return ios::recording::stop_ffmpeg_recording(backend.child, timings.stop_grace);
        }
      },
      handle.backend);
  if (!stopped) return fail(std::move(stopped.error()));
  if (!file_exists(handle.local_path)) {
    return fail(fmt::format(
        "Recording file {} is missing after stop \u2014 the recorder may have been killed before writing any frames",
        handle.local_path));
  }
  return StoppedRecording{std::move(handle.local_path), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

Result<void> discard(RecordingHandle handle, const Timings& timings, std::chrono::nanoseconds command_timeout) {
  auto* android = std::get_if<AndroidBackend>(&handle.backend);
  // An iOS recorder ends with its handle, killed with its process group.
  if (!android) return ok();
  (void)adb::shell_with_timeout(android->serial, std::string(kInterruptScreenrecord), command_timeout);
  (void)android->child.wait_or_kill(process::Clock::now() + timings.stop_grace);
  return android->journal->undo(android->serial, adb::recording_change(android->device_path), command_timeout);
}

}  // namespace brevanto::video
