// Starts the built brevanto-core binary on a free port with a chosen
// environment, waits until it serves, and stops it by signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

class DaemonProcess {
 public:
  // `args` come after "--port {port}"; `env` is the child's whole environment.
  // With `user`, the daemon runs as that user (and group), which a test run
  // as root may choose (setpriv starts it). With `wrapper`, that program and
  // its arguments start it, and must exec it with the arguments that follow
  // them, so that the pid stays the daemon's (a shell that closes a
  // descriptor first: {"/bin/sh", "-c", "exec 0<&- \"$@\"", "sh"}).
  DaemonProcess(std::vector<std::string> env, std::vector<std::string> args = {},
                std::optional<uint16_t> port = std::nullopt, std::optional<uid_t> user = std::nullopt,
                std::vector<std::string> wrapper = {});
  ~DaemonProcess();

  // Polls until the port answers or the process exits; false on either failure.
  // A daemon on a port this object chose that lost the port to another
  // process is started again on another port.
  bool wait_until_serving(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends the signal and waits for the exit; the wait status, or nullopt on timeout.
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Polls stdout until it contains the text.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string stdout_text() const { return read_file(dir_.file("stdout")); }
  std::string stderr_text() const { return read_file(dir_.file("stderr")); }
  pid_t pid() const { return child_.pid(); }

 private:
  void launch();
  std::string binary_for_the_user() const;

  TempDir dir_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::optional<uid_t> user_;
  std::vector<std::string> wrapper_;
  bool chosen_port_;
  // The port this object chose, held until it goes: a port merely probed
  // free can be given to another test's listener before the daemon binds
  // it, which then answers in the daemon's place.
  ReservedPort reserved_;
  uint16_t port_;
  process::Child child_;
};

// Why this test process cannot start a daemon as another user (it is not
// root, or the machine has no setpriv), or empty when it can.
std::string another_user_unavailable();

// Runs the binary to completion (for command lines that end it at once).
process::Output run_daemon_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace brevanto::testing
