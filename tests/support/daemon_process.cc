/*
 * Starts brevanto-core as a child process for tests, and sends its stdout and stderr to files in
 * the object's temporary folder. It can run the daemon under another uid through setpriv, behind a
 * wrapper command, or both. The constructor settles the port and launches at once.
 * wait_until_serving then polls until the port answers, and relaunches on a newly probed port when
 * the chosen one was taken. stop, wait_exit and the destructor end the child, and stop falls back
 * to a kill when the signal does not end it in time.
 */
#include "support/daemon_process.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace brevanto::testing {

DaemonProcess::DaemonProcess(std::vector<std::string> env, std::vector<std::string> args,
                             std::optional<uint16_t> port, std::optional<uid_t> user,
                             std::vector<std::string> wrapper)
    : env_(std::move(env)), args_(std::move(args)), user_(user), wrapper_(std::move(wrapper)), chosen_port_(!port) {
  // A port is reserved only when the caller gave none, and chosen_port_ records that for the
  // relaunch rule in wait_until_serving.
  if (chosen_port_) reserved_ = reserve_port();
  port_ = port.value_or(reserved_.port);
  launch();
}

// The build folder may lie in a checkout that the other user cannot enter
// (a home directory, a private temporary folder): the daemon runs from this
// object's folder, opened to that user.
std::string DaemonProcess::binary_for_the_user() const {
  namespace fs = std::filesystem;
  const fs::path here = dir_.path() / "brevanto-core";
  // Mode 0755 on the folder lets the other user enter it and run the binary placed there.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::error_code error;
  // On a relaunch the file is already there and is reused.
  if (!fs::exists(here, error)) {
    // A link costs nothing; another file system needs a copy.
    fs::create_hard_link(BREVANTO_CORE_BINARY, here, error);
    // Without an error code, copy_file throws when the copy fails too.
    if (error) fs::copy_file(BREVANTO_CORE_BINARY, here);
  }
  return here.string();
}

namespace {
std::string setpriv_path() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}
}  // namespace

std::string another_user_unavailable() {
  // An empty string means a test may use another user; otherwise the text says why it cannot.
  if (::geteuid() != 0) return "needs root, to run a daemon as another user";
  if (setpriv_path().empty()) return "needs setpriv (util-linux), to run a daemon as another user";
  return "";
}

void DaemonProcess::launch() {
  process::Command command;
  command.program = BREVANTO_CORE_BINARY;
  command.args = {"--port", std::to_string(port_)};
  // With user 1000, the arguments become --reuid=1000 --regid=1000 --clear-groups --
  // <folder>/brevanto-core --port N, and setpriv becomes the program.
  if (user_) {
    // setpriv execs the daemon: the pid is the daemon's.
    command.args.insert(command.args.begin(), {fmt::format("--reuid={}", *user_), fmt::format("--regid={}", *user_),
                                               "--clear-groups", "--", binary_for_the_user()});
    command.program = setpriv_path();
  }
  command.args.insert(command.args.end(), args_.begin(), args_.end());
  if (!wrapper_.empty()) {
    // The program goes in first and the wrapper's own arguments in front of it. With wrapper
    // {"valgrind", "-q"}, the command becomes valgrind -q setpriv … or valgrind -q brevanto-core
    // ….
    command.args.insert(command.args.begin(), command.program);
    command.args.insert(command.args.begin(), wrapper_.begin() + 1, wrapper_.end());
    command.program = wrapper_.front();
  }
  command.env = env_;
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::File;
  options.stdout_path = dir_.file("stdout");
  options.stderr_mode = process::Stdio::File;
  options.stderr_path = dir_.file("stderr");
  auto child = process::Child::spawn(command, options);
  if (!child) throw std::runtime_error("cannot start brevanto-core: " + child.error().outer());
  child_ = std::move(*child);
}

DaemonProcess::~DaemonProcess() {
  // Stop is called only for a child still running; a daemon that is still up gets ten seconds
  // after SIGTERM before stop kills it.
  if (child_.running()) stop(SIGTERM, std::chrono::seconds(10));
}

bool DaemonProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int relaunches = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_.try_wait()) {
      // A system that lets no listener bind beside the hold (BSD's rules for
      // SO_REUSEADDR): try ports merely probed free, which another test may
      // take first, rather than fail.
      if (chosen_port_ && relaunches < 3 && stderr_text().find("Address already in use") != std::string::npos) {
        ++relaunches;
        // The old reservation is dropped before moving to a port that was only probed.
        reserved_ = {};
        port_ = free_port();
        launch();
        continue;
      }
      return false;
    }
    if (port_answers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> DaemonProcess::stop(int sig, std::chrono::milliseconds timeout) {
  // No signal is sent to a child that has already exited; its status is still collected.
  if (child_.running()) child_.signal(sig);
  auto status = wait_exit(timeout);
  // The returned value stays empty even after the kill, so callers can tell that the signal alone
  // did not end the daemon.
  if (!status) child_.kill_and_reap();
  return status;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  return child_.wait_until(std::chrono::steady_clock::now() + timeout);
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole stdout file is searched each time, so text written before this call also counts.
    if (stdout_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs the binary to completion with only the given arguments and environment: no port, user or
// wrapper, and no temporary folder.
process::Output run_daemon_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout) {
  process::Command command{.program = BREVANTO_CORE_BINARY, .args = args, .env = env};
  auto output = process::run(command, timeout);
  if (!output) throw std::runtime_error("brevanto-core did not finish: " + output.error().outer());
  return *output;
}

}  // namespace brevanto::testing
