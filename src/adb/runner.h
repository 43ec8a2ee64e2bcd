// Running `adb`: the strict, lenient and timed runners, the shell variants and
// the transport-error recovery. The runners keep no state and take no lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/timings.h"
#include "base/error.h"
#include "base/process.h"

namespace brevanto::adb {

inline constexpr const char* kLogTarget = "brevanto_core::adb";
inline constexpr unsigned kMaxTransportAttempts = 3;

// Errors (outermost text):
//   "adb command timed out after {timeout}"          (kind Timeout)
//   "Failed to execute adb" over the OS error         (kind Spawn when adb did not start)
//   "adb command failed (exit {status}): {stderr}"    (strict runners only)
// A child still running at its deadline is killed and reaped before the call returns.

// "-s serial" (when given) then `args`; must exit 0; standard output bytes.
Result<std::string> run_adb(const std::optional<std::string>& serial, const std::vector<std::string>& args,
                            Duration timeout);

// "-s serial" then `args`, with the fixed command timeout; any exit status.
// Standard output, then (when standard error is not empty) "\n" if standard
// output is not empty, then standard error.
Result<std::string> run_adb_lenient(const std::string& serial, const std::vector<std::string>& args);

// `adb -s serial shell command`, strict, no recovery; standard output as text.
Result<std::string> shell_with_timeout(const std::string& serial, const std::string& command, Duration timeout);

// `adb -s serial shell command`, any exit status: what it printed on each
// stream and how it ended (a read-back that must tell "nothing" from a
// failure to look).
Result<process::Output> shell_output_with_timeout(const std::string& serial, const std::string& command,
                                                  Duration timeout);

// `adb -s serial exec-out command`, for output too large to hold (an
// archive): its standard output goes to `sink` as it comes (an error of the
// sink ends the call with that error), and the exit status is the caller's
// to judge. Its standard input is empty.
Result<process::Output> exec_out_streaming(const std::string& serial, const std::string& command, Duration timeout,
                                           const std::function<Result<void>(std::string_view)>& sink);

// `adb -s serial shell command`, strict, with transport-error recovery
// (operation "adb shell"); standard output as text.
Result<std::string> shell(const std::string& serial, const std::string& command);

// `adb -s serial shell command`, any exit status; standard output only, as text.
Result<std::string> shell_lenient_with_timeout(const std::string& serial, const std::string& command,
                                               Duration timeout);
Result<std::string> shell_lenient(const std::string& serial, const std::string& command);

// Up to three attempts of run_adb; after an attempt whose error names a
// transport problem, waits for the device to be ready before the next one.
// When that wait fails: "{operation} failed after retryable ADB transport error
// ({message}); device did not recover: {wait error}".
Result<std::string> run_adb_with_transport_recovery(const std::string& serial, const std::vector<std::string>& args,
                                                    Duration timeout, std::string_view operation);

// Points every adb child started from now on at one server: with `socket`,
// each runs with this process's environment and ADB_SERVER_SOCKET set to
// it; with `refusal`, none starts at all, and each call fails with that
// text. The daemon sets it once, as it starts (see adb_server_at_start);
// until then, and with neither, the children read the environment as it is.
void pin_adb_server(std::optional<std::string> socket, std::optional<std::string> refusal);
// `adb` with `args`, pointed at the pinned server: what every adb child is
// started as, the long-lived ones (a recorder, a log stream) included.
Result<process::Command> adb_command(std::vector<std::string> args);

// Whether an error text names a dropped or missing adb transport (ASCII case ignored).
bool is_retryable_adb_transport_error(std::string_view text);

// While it lives, every adb call of this thread ends by `deadline`, whatever
// its own timeout, and one made after it fails at once (kind Timeout): a
// bound over many commands holds so, each command within it.
class DeviceCallDeadline {
 public:
  explicit DeviceCallDeadline(std::chrono::steady_clock::time_point deadline);
  ~DeviceCallDeadline();
  DeviceCallDeadline(const DeviceCallDeadline&) = delete;
  DeviceCallDeadline& operator=(const DeviceCallDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// While it lives, this thread's adb calls are an undo's: end_device_calls
// leaves them be (each has its own deadline).
class UndoCalls {
 public:
  UndoCalls();
  ~UndoCalls();
  UndoCalls(const UndoCalls&) = delete;
  UndoCalls& operator=(const UndoCalls&) = delete;

 private:
  bool previous_;
};

// The shutdown's second signal: kills every adb call in flight that is not
// an undo's (with its process group), and every later one fails at once
// with "the daemon is shutting down: device calls are ended", so that a
// handler blocked on the device returns and the undo starts.
void end_device_calls();
bool device_calls_ended();
// Lets calls run again (tests).
void allow_device_calls();

}  // namespace brevanto::adb
