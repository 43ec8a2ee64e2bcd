// Starting adb, judging its exit, and retrying after transport failures.
#include "adb/runner.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "adb/readiness.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

// The process environment as POSIX provides it, copied by pin_adb_server with one variable
// replaced.
extern char** environ;

namespace brevanto::adb {

namespace {

// Where adb's children are pointed: set once at start, read by every call.
struct PinnedServer {
  std::mutex mutex;
  std::optional<std::vector<std::string>> environment;  // guarded by mutex
  std::optional<std::string> refusal;                  // guarded by mutex

  static PinnedServer& instance() {
    static auto* pinned = new PinnedServer();  // never destroyed: threads may still run at the exit
    return *pinned;
  }
};

// "-s serial" goes before the command's own arguments, since adb takes its global options first:
// serial "X1" with {"shell", "ls"} gives {"-s", "X1", "shell", "ls"}.
std::vector<std::string> with_serial(const std::optional<std::string>& serial, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  if (serial) {
    argv.push_back("-s");
    argv.push_back(*serial);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A timeout too large to add to the current instant means no deadline.
std::optional<process::Clock::duration> deadline_span(Duration timeout) {
  // A negative timeout becomes zero, so the deadline is the current instant.
  if (timeout < Duration::zero()) return process::Clock::duration::zero();
  // Keeps a day of headroom below the clock's maximum, so adding the span to a slightly later now
  // cannot overflow.
  auto headroom = process::Clock::time_point::max() - process::Clock::now() - std::chrono::hours(24);
  if (timeout >= headroom) return std::nullopt;
  return std::chrono::duration_cast<process::Clock::duration>(timeout);
}

// The per-thread limit set by DeviceCallDeadline; each adb call on the thread is cut to what is
// left of it.
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_deadline;
// Set by UndoCalls: calls on that thread ignore end_device_calls and are not tracked, so they
// still run during shutdown.
thread_local bool t_undo_calls = false;

// The adb calls in flight that the second signal ends.
struct CallsInFlight {
  std::mutex mutex;
  std::set<pid_t> pids;  // guarded by mutex: started, not yet collected
  // Read without the mutex for the quick check, and set under it, so a call that registers
  // afterward sees it.
  std::atomic<bool> ended{false};

  static CallsInFlight& instance() {
    static auto* calls = new CallsInFlight();  // never destroyed: threads may still run at the exit
    return *calls;
  }
};

// Starts adb with `argv` and lets `finish` collect it, with the call known
// to end_device_calls meanwhile; only the timeout and start failures are
// errors here, the exit status is the caller's to judge.
Result<process::Output> execute_with(
    std::vector<std::string> argv, Duration timeout, const process::SpawnOptions& options,
    const std::function<Result<process::Output>(process::Child&, std::optional<process::Clock::time_point>)>& finish) {
  auto& calls = CallsInFlight::instance();
  // An early refusal before any spawn; a signal that lands after this check is handled once the
  // child exists.
  if (!t_undo_calls && calls.ended.load()) {
    return fail("the daemon is shutting down: device calls are ended");
  }
  if (t_call_deadline) {
    const auto left = *t_call_deadline - std::chrono::steady_clock::now();
    // A spent deadline fails as Timeout without starting adb.
    if (left <= Duration::zero()) return fail("adb command not run: no time was left for it", ErrorKind::Timeout);
    timeout = std::min<Duration>(timeout, left);
  }
  auto command = adb_command(std::move(argv));
  // A pinned refusal surfaces here, before any process exists.
  if (!command) return fail(std::move(command.error()));
  // The deadline is fixed just before spawn; without a span the collect has no limit.
  const auto span = deadline_span(timeout);
  std::optional<process::Clock::time_point> deadline;
  if (span) deadline = process::Clock::now() + *span;
  auto child = process::Child::spawn(*command, options);
  if (!child) return fail(std::move(child.error()).context("Failed to execute adb"));
  const pid_t pid = child->pid();
  if (!t_undo_calls) {
    std::lock_guard lock(calls.mutex);
    // A signal between the check above and the spawn ends this call too.
    if (calls.ended.load()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    } else {
      calls.pids.insert(pid);
    }
  }
  // The pid stays registered for the whole collect, so end_device_calls can kill it while `finish`
  // waits.
  auto output = finish(*child, deadline);
  if (!t_undo_calls) {
    std::lock_guard lock(calls.mutex);
    calls.pids.erase(pid);
  }
  if (!output) {
    // The message names the timeout actually applied, which the thread's deadline may have
    // shortened.
    if (output.error().kind() == ErrorKind::Timeout) {
      return fail(fmt::format("adb command timed out after {}", format_duration(timeout)), ErrorKind::Timeout);
    }
    return fail(std::move(output.error()).context("Failed to execute adb"));
  }
  return output;
}

Result<process::Output> execute(std::vector<std::string> argv, Duration timeout) {
  return execute_with(std::move(argv), timeout, {},
                      [](process::Child& child, std::optional<process::Clock::time_point> deadline) {
                        return child.collect(deadline);
                      });
}

}  // namespace

// A nonzero exit becomes an error carrying stderr; on success only stdout is returned, as raw
// bytes.
Result<std::string> run_adb(const std::optional<std::string>& serial, const std::vector<std::string>& args,
                            Duration timeout) {
  auto argv = with_serial(serial, args);
  if (serial) {
    BLOG_DEBUG(kLogTarget, "Running adb command", log::text("serial", *serial), log::display("args", debug_list(args)));
  } else {
    BLOG_DEBUG(kLogTarget, "Running adb command", log::display("args", debug_list(args)));
  }
  auto output = execute(std::move(argv), timeout);
  if (!output) return fail(std::move(output.error()));
  if (!output->success()) {
    return fail(fmt::format("adb command failed (exit {}): {}", output->status_text(), output->stderr_text()));
  }
  return std::move(output->stdout_bytes);
}

// The exit status is ignored: stdout and stderr are joined, with a newline between when both have
// text; only a start failure or a timeout fails.
Result<std::string> run_adb_lenient(const std::string& serial, const std::vector<std::string>& args) {
  auto argv = with_serial(serial, args);
  BLOG_DEBUG(kLogTarget, "Running adb command (lenient)", log::text("serial", serial),
             log::display("args", debug_list(args)));
  auto output = execute(std::move(argv), timings().command_timeout);
  if (!output) return fail(std::move(output.error()));
  std::string combined = std::move(output->stdout_bytes);
  if (!output->stderr_bytes.empty()) {
    if (!combined.empty()) combined += '\n';
    combined += output->stderr_bytes;
  }
  return combined;
}

Result<std::string> shell_with_timeout(const std::string& serial, const std::string& command, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "shell_with_timeout",
                 {log::text("serial", serial), log::text("command", command), log::duration("timeout", timeout)});
  auto bytes = run_adb(serial, {"shell", command}, timeout);
  if (!bytes) return fail(std::move(bytes.error()));
  return lossy_utf8(*bytes);
}

// Returns the whole output with its status unjudged, without retries.
Result<process::Output> shell_output_with_timeout(const std::string& serial, const std::string& command,
                                                  Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "shell_output_with_timeout",
                 {log::text("serial", serial), log::text("command", command), log::duration("timeout", timeout)});
  return execute({"-s", serial, "shell", command}, timeout);
}

Result<process::Output> exec_out_streaming(const std::string& serial, const std::string& command, Duration timeout,
                                           const std::function<Result<void>(std::string_view)>& sink) {
  log::Span span(log::Level::Info, kLogTarget, "exec_out_streaming",
                 {log::text("serial", serial), log::text("command", command), log::duration("timeout", timeout)});
  // adb forwards what it reads on its standard input to the command.
  const process::SpawnOptions options{.stdin_mode = process::Stdio::Null};
  // Each chunk of output goes to `sink` during the collect rather than after it.
  return execute_with({"-s", serial, "exec-out", command}, timeout, options,
                      [&](process::Child& child, std::optional<process::Clock::time_point> deadline) {
                        return child.collect(deadline, sink);
                      });
}

Result<std::string> shell(const std::string& serial, const std::string& command) {
  log::Span span(log::Level::Info, kLogTarget, "shell", {log::text("serial", serial), log::text("command", command)});
  // Runs through transport recovery, so a transport error waits for the device and runs the
  // command again.
  auto bytes = run_adb_with_transport_recovery(serial, {"shell", command}, timings().command_timeout, "adb shell");
  if (!bytes) return fail(std::move(bytes.error()));
  return lossy_utf8(*bytes);
}

Result<std::string> shell_lenient_with_timeout(const std::string& serial, const std::string& command,
                                               Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "shell_lenient_with_timeout",
                 {log::text("serial", serial), log::text("command", command), log::duration("timeout", timeout)});
  std::vector<std::string> argv{"-s", serial, "shell", command};
  BLOG_DEBUG(kLogTarget, "Running adb shell (lenient)", log::text("serial", serial), log::text("command", command));
  auto output = execute(std::move(argv), timeout);
  if (!output) return fail(std::move(output.error()));
  // The exit status is ignored and stderr is dropped; only stdout is returned.
  return output->stdout_text();
}

Result<std::string> shell_lenient(const std::string& serial, const std::string& command) {
  log::Span span(log::Level::Info, kLogTarget, "shell_lenient",
                 {log::text("serial", serial), log::text("command", command)});
  return shell_lenient_with_timeout(serial, command, timings().command_timeout);
}

Result<std::string> run_adb_with_transport_recovery(const std::string& serial, const std::vector<std::string>& args,
                                                    Duration timeout, std::string_view operation) {
  // Attempts count from 1: with kMaxTransportAttempts at N, there are at most N runs with N-1
  // readiness waits between them.
  for (unsigned attempt = 1;; ++attempt) {
    auto result = run_adb(serial, args, timeout);
    if (result) return result;
    // Only the outermost text counts: for a start failure that is "Failed to
    // execute adb", never the OS error below it.
    std::string message = result.error().outer();
    // Any other failure, such as a command's own nonzero exit with unrelated stderr, returns at
    // once.
    if (attempt >= kMaxTransportAttempts || !is_retryable_adb_transport_error(message)) return result;
    BLOG_WARN(kLogTarget, "ADB transport failure; waiting for device and retrying", log::text("serial", serial),
              log::text("operation", operation), log::number("attempt", attempt),
              log::number("max_attempts", kMaxTransportAttempts), log::text("error", message));
    // A full readiness wait between attempts; if it fails, the retries end with both errors in the
    // message.
    auto ready = wait_for_device_ready(serial, timings().recovery_ready_timeout);
    if (!ready) {
      return fail(fmt::format("{} failed after retryable ADB transport error ({}); device did not recover: {}",
                              operation, message, ready.error().outer()));
    }
  }
}

DeviceCallDeadline::DeviceCallDeadline(std::chrono::steady_clock::time_point deadline) : previous_(t_call_deadline) {
  // Nested deadlines only tighten: an inner scope cannot extend an outer one.
  t_call_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

DeviceCallDeadline::~DeviceCallDeadline() { t_call_deadline = previous_; }

UndoCalls::UndoCalls() : previous_(t_undo_calls) { t_undo_calls = true; }

UndoCalls::~UndoCalls() { t_undo_calls = previous_; }

void end_device_calls() {
  auto& calls = CallsInFlight::instance();
  // The flag is set under the mutex, so no call can register between setting it and the kills.
  std::lock_guard lock(calls.mutex);
  calls.ended.store(true);
  // A number leaves the set right after its collect reaped it: only in that
  // moment could it already name another process.
  for (pid_t pid : calls.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

bool device_calls_ended() { return CallsInFlight::instance().ended.load(); }

// Clears the flag; calls killed earlier are not restarted.
void allow_device_calls() { CallsInFlight::instance().ended.store(false); }

void pin_adb_server(std::optional<std::string> socket, std::optional<std::string> refusal) {
  // Built outside the lock; only the final swap is guarded.
  std::optional<std::vector<std::string>> environment;
  if (socket) {
    constexpr std::string_view kVariable = "ADB_SERVER_SOCKET=";
    environment.emplace();
    // Copies every variable except an existing ADB_SERVER_SOCKET and then appends the pinned one,
    // so exactly one remains.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with(kVariable)) environment->emplace_back(*entry);
    }
    environment->push_back(fmt::format("{}{}", kVariable, *socket));
  }
  // Without a socket the environment stays unset, and any earlier pinning is replaced.
  auto& pinned = PinnedServer::instance();
  std::lock_guard lock(pinned.mutex);
  pinned.environment = std::move(environment);
  pinned.refusal = std::move(refusal);
}

Result<process::Command> adb_command(std::vector<std::string> args) {
  auto& pinned = PinnedServer::instance();
  std::lock_guard lock(pinned.mutex);
  // A refusal blocks every adb call until pin_adb_server is called again without one.
  if (pinned.refusal) return fail(fmt::format("adb command not run: {}", *pinned.refusal));
  return process::Command{.program = "adb", .args = std::move(args), .env = pinned.environment};
}

bool is_retryable_adb_transport_error(std::string_view text) {
  // The text is lowercased first, so the phrases match whatever the case.
  std::string lower = to_lower_ascii(text);
  auto has = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  // Matches "device 'SERIAL' not found" for any serial by checking both halves.
  if (has("device '") && has("' not found")) return true;
  static constexpr std::string_view kPhrases[] = {
      "device offline",
      "device still connecting",
      "no devices/emulators found",
      "device not found",
      "transport is down",
      "transport endpoint is not connected",
      "failed to read response from server",
      "protocol fault",
      "connection reset",
      "broken pipe",
      "closed",
  };
  // Substring matches, so "closed" also matches any longer message that contains it.
  for (std::string_view phrase : kPhrases) {
    if (has(phrase)) return true;
  }
  return false;
}

}  // namespace brevanto::adb
