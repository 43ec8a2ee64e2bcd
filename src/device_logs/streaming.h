// Live device log streams. Each stream owns one log child at a time (Android
// `adb logcat -v epoch`, or the simulator's `log stream` in the ndjson style
// with a compact-style fallback), one reader thread that parses the child's
// lines into a bounded queue, and a stream thread that owns the child, the
// Android pid refresh and the fallback. Dropping the handle ends all of it:
// the child is killed with its process group and reaped, the threads joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "device/device_manager.h"
#include "device_logs/parsers.h"

namespace brevanto::device_logs {

struct Timings {
  // How often the Android stream looks up the app's process ids again.
  std::chrono::milliseconds pid_refresh_interval{2000};
  // How long an idle reader waits on its pipe before it checks for a stop.
  std::chrono::milliseconds reader_wake_interval{200};
  // `pidof` through adb and `simctl get_app_container`, each.
  std::chrono::milliseconds lookup_timeout{10000};
};

// Entries parsed but not yet taken by the consumer.
inline constexpr size_t kEntryCapacity = 512;
// One read from a log child's pipe.
inline constexpr size_t kReadChunkBytes = 8192;

using EntryQueue = BoundedQueue<ParsedLogEntry>;

class StreamControl;

class LogStreamHandle {
 public:
  LogStreamHandle(std::shared_ptr<EntryQueue> entries, std::shared_ptr<StreamControl> control, std::thread task);
  ~LogStreamHandle();
  LogStreamHandle(const LogStreamHandle&) = delete;
  LogStreamHandle& operator=(const LogStreamHandle&) = delete;

  // Closed by the stream once its last child has ended (after the entries
  // still held are taken).
  EntryQueue& entries() { return *entries_; }
  // Asks the stream to end, from any thread and without waiting: its child is
  // killed and reaped, and then the entries end. Safe to call after the
  // handle is gone.
  std::function<void()> stopper() const;

 private:
  std::shared_ptr<EntryQueue> entries_;
  std::shared_ptr<StreamControl> control_;
  std::thread task_;
};

// Starts the platform's stream for the package (Android) or bundle id (iOS).
// Never fails: a child that cannot start is logged and the entries end.
// The caller validates the package; it still reaches the device shell quoted.
std::unique_ptr<LogStreamHandle> start(const std::string& serial, const std::string& package,
                                       device::Platform platform, const Timings& timings = {});

// `adb -s serial shell "pidof 'package'"`: the process ids it prints; none
// when adb cannot run or the deadline passes.
std::vector<int32_t> resolve_all_pids(const std::string& serial, const std::string& package,
                                      std::chrono::milliseconds timeout);
// The words of pidof's output that are signed 32-bit numbers, in order.
std::vector<int32_t> parse_pid_list(std::string_view output);

// The app's executable name: the file stem of `simctl get_app_container`'s
// path; nothing when the command fails to run or prints no usable path.
std::optional<std::string> resolve_ios_process_name(const std::string& udid, const std::string& bundle_id,
                                                    std::chrono::milliseconds timeout);
// "/…/MyApp.app" -> "MyApp"; nothing for an empty path, "/", "." or "..".
std::optional<std::string> file_stem(std::string_view path);

// The `log stream` predicate for the app, every value a quoted string literal
// with '\' and '"' escaped.
std::string ios_log_predicate(const std::optional<std::string>& process_name, std::string_view bundle_id);

}  // namespace brevanto::device_logs
