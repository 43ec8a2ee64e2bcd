// The one active video recording: the recorder child behind it (Android's
// screenrecord through adb, the simulator's recordVideo, or ffmpeg for a
// physical iOS device), the host file it ends up in, and how each recorder is
// started and asked to finish.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adb/change_journal.h"
#include "adb/operations.h"
#include "base/error.h"
#include "base/process.h"
#include "device/device_manager.h"
#include "ios/device.h"

namespace brevanto::video {

inline constexpr std::string_view kLogTarget = "brevanto_core::video";

struct Timings {
  // How long a recorder gets to finish its file once asked to stop, before it is killed.
  std::chrono::milliseconds stop_grace{5000};
  // How long a simulator start waits for the recorder's file, and how often it looks.
  std::chrono::milliseconds simulator_file_wait{5000};
  std::chrono::milliseconds simulator_file_poll{50};
  // ffmpeg's device listing for a physical iOS device.
  std::chrono::milliseconds catalogue_timeout{30000};
};

// screenrecord ends a recording on its own after three minutes.
inline constexpr std::chrono::seconds kScreenrecordLimit{180};

using Size = adb::ScreenSize;

struct AndroidBackend {
  process::Child child;  // the local `adb shell screenrecord`
  std::string serial;
  std::string device_path;
  // Holds the device file from before the recorder starts until it is removed.
  std::shared_ptr<adb::ChangeJournal> journal;
};
struct IosSimulatorBackend {
  process::Child child;  // `xcrun simctl io … recordVideo`
};
struct IosPhysicalBackend {
  process::Child child;  // ffmpeg, standard input piped
};
using Backend = std::variant<AndroidBackend, IosSimulatorBackend, IosPhysicalBackend>;

// Dropping the handle kills the recorder (with its process group) and reaps it.
struct RecordingHandle {
  Backend backend;
  std::string local_path;
  std::chrono::steady_clock::time_point started_at;
};

struct StoppedRecording {
  std::string local_path;
  std::chrono::nanoseconds elapsed;  // from the start to the moment the stop began
};

// "{temporary directory}/brevanto-recording-{id}.mp4" and "/sdcard/brevanto-recording-{id}.mp4".
std::string host_recording_path(std::string_view id);
std::string device_recording_path(std::string_view id);

// The iOS device records a recording start looks up, kept from the last
// listing that a lookup needed. One lookup at a time (the lock is held across
// the listing).
class IosDeviceCache {
 public:
  using Lister = std::function<Result<std::vector<ios::device::IosDevice>>()>;

  // The cached record for the udid; otherwise a fresh listing (which replaces
  // the cache even when the udid is missing from it).
  Result<ios::device::IosDevice> lookup(const std::string& udid, const Lister& list_devices);

 private:
  std::mutex mutex_;
  std::vector<ios::device::IosDevice> cached_;  // guarded by mutex_
};

// What iOS starts share for the life of the process: the device cache and
// whether the size warning was logged.
struct IosRecordingState {
  IosDeviceCache devices;
  std::atomic<bool> size_warning_logged{false};
  IosDeviceCache::Lister list_devices = [] { return ios::device::list_all_devices(); };
};
IosRecordingState& process_ios_recording_state();

// Android to start_android, iOS to start_ios. The Android device file is
// journaled before the recorder starts.
Result<RecordingHandle> start(const std::string& serial, device::Platform platform, std::optional<Size> size,
                              const Timings& timings = {},
                              std::shared_ptr<adb::ChangeJournal> journal = adb::ChangeJournal::in_memory());
Result<RecordingHandle> start_android(const std::string& serial, std::optional<Size> size,
                                      std::shared_ptr<adb::ChangeJournal> journal = adb::ChangeJournal::in_memory());
Result<RecordingHandle> start_ios(const std::string& udid, std::optional<Size> size, const Timings& timings = {},
                                  IosRecordingState& state = process_ios_recording_state());

// Logs the warning that iOS ignores the size, once per state.
void warn_size_ignored_on_ios_once(IosRecordingState& state);

// Ends the recorder, gets the file onto the host (Android: pull, then the
// device file is removed) and checks that it is there. Consumes the handle:
// the recorder is gone when this returns, whatever the outcome.
Result<StoppedRecording> stop(RecordingHandle handle, const Timings& timings = {});

// Ends a recording nobody will take (the daemon shuts down): the recorder is
// asked to finish and killed after the grace, and on Android the device file
// is removed, each device command within `command_timeout`. The error names
// the device file that is or may still be there, and how to remove it by hand. iOS recordings keep their host
// file, as every recording does.
Result<void> discard(RecordingHandle handle, const Timings& timings, std::chrono::nanoseconds command_timeout);

}  // namespace brevanto::video
