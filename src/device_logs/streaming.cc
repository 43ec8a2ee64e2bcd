#include "device_logs/streaming.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "adb/operations.h"
#include "adb/runner.h"
#include "base/clock.h"
#include "base/locked.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "device_logs/line_splitter.h"

namespace brevanto::device_logs {

using Clock = std::chrono::steady_clock;

// What the stream thread, its reader and the pid refresh tell each other.
class StreamControl {
 public:
  void request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  void reader_started() {
    std::lock_guard lock(mutex_);
    reader_done_ = false;
  }
  void reader_ended() {
    std::lock_guard lock(mutex_);
    reader_done_ = true;
    changed_.notify_all();
  }
  // Until a stop or the end of the current reader; true for a stop. The
  // handle's destructor always requests the stop, so this cannot outlive it.
  bool wait_stop_or_reader_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || reader_done_; });
    return stop_;
  }
  // Sleeps until the deadline; true (at once) when the stream stops or its reader ends.
  bool wait_ended_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return stop_ || reader_done_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;         // guarded by mutex_
  bool reader_done_ = false;  // guarded by mutex_
};

namespace {

enum class LineStyle { Logcat, Ndjson, Compact };

using PidList = RwLocked<std::vector<int32_t>>;

std::optional<ParsedLogEntry> parse_line(LineStyle style, std::string_view line) {
  switch (style) {
    case LineStyle::Logcat:
      return parse_logcat_line(line);
    case LineStyle::Ndjson:
      // The tool also prints a heading line before the objects.
      if (!line.starts_with('{')) return std::nullopt;
      return parse_ios_ndjson_line(line, unix_time_ms());
    case LineStyle::Compact:
      return parse_ios_compact_line(line, unix_time_ms());
  }
  return std::nullopt;
}

// The reader thread: lines from the pipe, parsed (bytes that are not UTF-8
// replaced, never fatal), filtered by pid when a list is given, into the
// queue. Ends at the end of the output, on a read error, when the queue is
// closed or when the stream is stopped.
void read_lines(UniqueFd pipe, LineStyle style, std::shared_ptr<EntryQueue> entries, std::shared_ptr<PidList> pids,
                std::shared_ptr<StreamControl> control, std::chrono::milliseconds wake_interval) {
  LineSplitter splitter;
  auto on_line = [&](std::string_view raw) {
    std::string repaired;
    std::string_view line = raw;
    if (!is_valid_utf8(raw)) {
      repaired = lossy_utf8(raw);
      line = repaired;
    }
    auto entry = parse_line(style, line);
    if (!entry) return true;
    if (pids) {
      auto list = pids->read();
      if (std::find(list->begin(), list->end(), entry->pid) == list->end()) return true;
    }
    return entries->push(std::move(*entry));
  };
  char buffer[kReadChunkBytes];
  const int wake_ms = static_cast<int>(std::max<int64_t>(1, wake_interval.count()));
  while (!control->stop_requested() && !entries->closed()) {
    pollfd ready{pipe.get(), POLLIN, 0};
    int polled = poll(&ready, 1, wake_ms);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    ssize_t got = read(pipe.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) {
      splitter.finish(on_line);
      break;
    }
    if (!splitter.feed(std::string_view(buffer, static_cast<size_t>(got)), on_line)) break;
  }
  control->reader_ended();
}

Result<process::Child> spawn_log_child(const process::Command& command) {
  return process::Child::spawn(command,
                               process::SpawnOptions{.stdin_mode = process::Stdio::Null,
                                                     .stdout_mode = process::Stdio::Pipe,
                                                     .stderr_mode = process::Stdio::Null});
}

// Runs one child's reader until the stream stops or the output ends; the
// child is then killed with its process group and reaped. True for a stop.
bool follow_child(process::Child& child, LineStyle style, const std::shared_ptr<EntryQueue>& entries,
                  std::shared_ptr<PidList> pids, const std::shared_ptr<StreamControl>& control,
                  const Timings& timings) {
  control->reader_started();
  std::thread reader(read_lines, std::move(child.stdout_pipe()), style, entries, std::move(pids), control,
                     timings.reader_wake_interval);
  bool stopped = control->wait_stop_or_reader_end();
  child.kill_and_reap();
  reader.join();
  return stopped || control->stop_requested();
}

void refresh_pids(std::string serial, std::string package, std::shared_ptr<PidList> pids,
                  std::shared_ptr<StreamControl> control, Timings timings) {
  // The first refresh comes one interval after the start; a lookup that runs
  // past the next tick makes that tick come at once.
  auto next = Clock::now() + timings.pid_refresh_interval;
  while (!control->wait_ended_until(next)) {
    auto fresh = resolve_all_pids(serial, package, timings.lookup_timeout);
    *pids->write() = std::move(fresh);
    next += timings.pid_refresh_interval;
  }
}

std::string pid_list_text(const std::vector<int32_t>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

void stream_android(std::string serial, std::string package, std::shared_ptr<EntryQueue> entries,
                    std::shared_ptr<StreamControl> control, Timings timings) {
  auto pids = resolve_all_pids(serial, package, timings.lookup_timeout);
  BLOG_INFO(kLogTarget, "Starting logcat stream", log::text("serial", serial), log::text("package", package),
            log::display("pids", pid_list_text(pids)));
  if (control->stop_requested()) return;
  auto command = adb::adb_command({"-s", serial, "logcat", "-v", "epoch"});
  auto child = command ? spawn_log_child(std::move(*command)) : Result<process::Child>(fail(std::move(command.error())));
  if (!child) {
    BLOG_WARN(kLogTarget, fmt::format("Failed to spawn logcat: {}", child.error().outer()));
    return;
  }
  auto pid_list = std::make_shared<PidList>(std::move(pids));
  std::thread refresher(refresh_pids, serial, package, pid_list, control, timings);
  follow_child(*child, LineStyle::Logcat, entries, pid_list, control, timings);
  refresher.join();
}

std::vector<std::string> ios_log_args(const std::string& udid, std::string_view style, const std::string& predicate) {
  return {"simctl", "spawn", udid, "log", "stream", "--style", std::string(style), "--predicate", predicate};
}

void stream_ios_compact(const std::string& udid, const std::string& predicate,
                        const std::shared_ptr<EntryQueue>& entries, const std::shared_ptr<StreamControl>& control,
                        const Timings& timings) {
  auto child = spawn_log_child({.program = "xcrun", .args = ios_log_args(udid, "compact", predicate)});
  if (!child) {
    BLOG_WARN(kLogTarget, fmt::format("Failed to spawn iOS log stream (compact fallback): {}", child.error().outer()));
  } else {
    follow_child(*child, LineStyle::Compact, entries, nullptr, control, timings);
  }
}

void stream_ios(std::string udid, std::string bundle_id, std::shared_ptr<EntryQueue> entries,
                std::shared_ptr<StreamControl> control, Timings timings) {
  auto process_name = resolve_ios_process_name(udid, bundle_id, timings.lookup_timeout);
  if (!process_name) {
    BLOG_WARN(kLogTarget, "Could not resolve iOS app binary name, using bundle ID as fallback",
              log::text("bundle_id", bundle_id));
  }
  std::string predicate = ios_log_predicate(process_name, bundle_id);
  BLOG_INFO(kLogTarget, "Starting iOS log stream", log::text("udid", udid), log::text("bundle_id", bundle_id),
            log::display("process_name", process_name ? debug_quote(*process_name) : "none"));
  if (control->stop_requested()) return;
  auto child = spawn_log_child({.program = "xcrun", .args = ios_log_args(udid, "ndjson", predicate)});
  if (!child) {
    BLOG_WARN(kLogTarget, fmt::format("Failed to spawn iOS log stream: {}", child.error().outer()));
  } else if (follow_child(*child, LineStyle::Ndjson, entries, nullptr, control, timings)) {
    return;
  }
  // The ndjson style is missing on older runtimes, or its child ended: the
  // compact style keeps the client's stream going.
  stream_ios_compact(udid, predicate, entries, control, timings);
}

std::string escape_predicate_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

LogStreamHandle::LogStreamHandle(std::shared_ptr<EntryQueue> entries, std::shared_ptr<StreamControl> control,
                                 std::thread task)
    : entries_(std::move(entries)), control_(std::move(control)), task_(std::move(task)) {}

std::function<void()> LogStreamHandle::stopper() const {
  return [control = control_] { control->request_stop(); };
}

LogStreamHandle::~LogStreamHandle() {
  control_->request_stop();
  entries_->close();  // a reader waiting for room gives up
  if (task_.joinable()) task_.join();
}

std::unique_ptr<LogStreamHandle> start(const std::string& serial, const std::string& package,
                                       device::Platform platform, const Timings& timings) {
  auto entries = std::make_shared<EntryQueue>(kEntryCapacity);
  auto control = std::make_shared<StreamControl>();
  // However the stream ends, its consumer sees the entries end.
  std::thread task([=] {
    if (platform == device::Platform::Android) {
      stream_android(serial, package, entries, control, timings);
    } else {
      stream_ios(serial, package, entries, control, timings);
    }
    entries->close();
  });
  return std::make_unique<LogStreamHandle>(entries, control, std::move(task));
}

std::vector<int32_t> parse_pid_list(std::string_view output) {
  std::vector<int32_t> pids;
  for (std::string_view word : split_white_space(output)) {
    if (auto pid = parse_int32(word)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<int32_t> resolve_all_pids(const std::string& serial, const std::string& package,
                                      std::chrono::milliseconds timeout) {
  auto output = adb::shell_lenient_with_timeout(serial, adb::pidof_command(package), timeout);
  if (!output) return {};
  return parse_pid_list(*output);
}

std::optional<std::string> file_stem(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // ".hidden" is all stem.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::string> resolve_ios_process_name(const std::string& udid, const std::string& bundle_id,
                                                    std::chrono::milliseconds timeout) {
  auto output = process::run(
      process::Command{.program = "xcrun", .args = {"simctl", "get_app_container", udid, bundle_id}}, timeout);
  if (!output) return std::nullopt;
  return file_stem(trim(output->stdout_text()));
}

std::string ios_log_predicate(const std::optional<std::string>& process_name, std::string_view bundle_id) {
  std::string bundle = escape_predicate_text(bundle_id);
  if (process_name) {
    return fmt::format(R"(process == "{}" OR subsystem BEGINSWITH "{}")", escape_predicate_text(*process_name),
                       bundle);
  }
  return fmt::format(R"(processImagePath CONTAINS "{}" OR subsystem BEGINSWITH "{}")", bundle, bundle);
}

}  // namespace brevanto::device_logs
