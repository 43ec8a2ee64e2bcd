// Child processes: one way to start a tool, read its output whole with a
// deadline, and never leave a zombie or an orphan behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/platform/platform.h"

namespace brevanto::process {

using Clock = std::chrono::steady_clock;

struct Command {
  std::string program{};  // a bare name is looked up on PATH
  std::vector<std::string> args{};
  // Written to the child's stdin, which is then closed. Without it the
  // child's stdin is /dev/null: a tool never reads what the daemon was
  // started with (a terminal, or whatever descriptor 0 happens to be).
  std::optional<std::string> stdin_data{};
  // Whole environment ("NAME=value"); without it the child inherits ours.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::string> cwd{};
};

struct Output {
  int wait_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const;
  // "exit status: 1" / "signal: 9 (SIGKILL)"
  std::string status_text() const;
  std::string stdout_text() const;  // lossy UTF-8
  std::string stderr_text() const;  // lossy UTF-8
};

// Starts the command, feeds stdin, reads stdout and stderr to the end and waits
// for the exit. With a timeout, a child still running at the deadline is killed
// (with its process group) and reaped, and the error has kind Timeout. A start
// failure has kind Spawn and the OS error text.
Result<Output> run(const Command& command, std::optional<Clock::duration> timeout = std::nullopt);

// Starts the command with its stdin a pipe and its stdout and stderr shared
// with the daemon, writes `input` whole, closes stdin and waits for the exit.
// A write the child does not take (it exited, it closed its stdin) fails with
// the OS error; the child is then still awaited, never left as a zombie. With
// a timeout, a child still running at the deadline is killed with its process
// group and reaped, and the error has kind Timeout.
Result<int> run_with_input(const Command& command, std::string_view input,
                           std::optional<Clock::duration> timeout = std::nullopt);

// Writes all of `bytes` to a pipe on a short-lived thread that blocks SIGPIPE,
// so a reader that has gone gives EPIPE instead of ending the daemon. 0 after
// a whole write, else the errno (EPIPE for a write that took nothing).
int write_all_blocking_sigpipe(int fd, std::string_view bytes);

// Runs `which {tool}`: the trimmed path, "Failed to execute `which {tool}`"
// over the OS error when `which` cannot run, or `not_found_text` when it fails.
Result<std::string> which(const std::string& tool, std::string not_found_text);

enum class Stdio { Inherit, Null, Pipe, File };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  std::string stdout_path{};  // for Stdio::File (truncated)
  std::string stderr_path{};  // for Stdio::File (truncated)
};

// Every child that Child::spawn started is known here with its process
// group, whoever owns its handle (a thread the exit will not wait for
// included), and its group stays known after the child was reaped for as long
// as something is left in it (a grandchild it started in the background).
// Kills each group, reaps each child until the deadline, and makes every
// later spawn fail: what the daemon does last, on every road to its exit. A
// process that left its group (a tool that starts its own session, as adb's
// server does) is out of its reach.
void end_all_children(std::chrono::milliseconds limit);
// The process ids of the children not yet reaped, for tests.
std::vector<pid_t> live_children();
// The process groups that end_all_children would kill now, for tests.
std::vector<pid_t> remembered_groups();

// A running child that this handle owns. Destroying the handle kills the
// child's process group and reaps the child.
class Child {
 public:
  static Result<Child> spawn(const Command& command, const SpawnOptions& options = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // 0 once the child has been reaped.
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Reaps the child if it has exited; returns its wait status.
  std::optional<int> try_wait();
  // Waits for the exit until the deadline; nullopt when still running.
  std::optional<int> wait_until(Clock::time_point deadline);
  int wait();
  // Wait status of a child reaped earlier.
  std::optional<int> exit_status() const { return status_; }

  // Sends a signal to the child alone.
  Result<void> signal(int sig);
  // SIGKILL to the child's process group, then reap. No-op once reaped.
  void kill_and_reap();
  // Waits for the exit until the deadline, then kill_and_reap; true when the
  // child had to be killed. The error is the OS error of a wait that failed
  // (the child was reaped elsewhere, so its exit was never seen here).
  Result<bool> wait_or_kill(Clock::time_point deadline);

  // Reads the open stdout/stderr pipes to their end and waits for the exit.
  // At the deadline the child is killed and reaped and the error has kind Timeout.
  // With `stdout_sink`, what comes on stdout goes there as it comes, not into
  // the Output, and no size limit applies to it; an error of the sink kills
  // and reaps the child and is returned.
  Result<Output> collect(std::optional<Clock::time_point> deadline,
                         const std::function<Result<void>(std::string_view)>& stdout_sink = {});

 private:
  bool reap(int options);
  void wait_readable_or_exit(Clock::time_point deadline);

  pid_t pid_ = 0;
  platform::ChildExitWatch exit_watch_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> status_;
  // errno of a waitpid that failed for another reason than a signal.
  std::optional<int> wait_error_;
};

}  // namespace brevanto::process
