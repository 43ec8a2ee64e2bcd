#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/scratch_dir.h"
#include "base/text.h"

extern char** environ;

namespace brevanto::process {

namespace {

// After the child has exited, a grandchild may still hold the pipes open; we
// stop reading once nothing arrived for this long.
constexpr auto kLingerAfterExit = std::chrono::milliseconds(500);
// A tool's output is kept in memory; no tool we run writes anywhere near this.
constexpr size_t kMaxCapturedOutput = 256 * 1024 * 1024;

int poll_timeout_ms(std::optional<Clock::time_point> deadline, Clock::duration cap) {
  auto wait = cap;
  if (deadline) wait = std::min(wait, *deadline - Clock::now());
  if (wait <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  auto pipe = platform::make_pipe();
  if (!pipe) return fail(os_error_text(pipe.error()));
  return std::move(*pipe);
}

// Whether anything we may signal is left in the process group. A group whose
// last member has gone may later lend its number to an unrelated group.
bool group_has_members(pid_t group) { return ::kill(-group, 0) == 0; }

// The children started and not yet reaped, and the process groups they lead.
// Each child leads a group of its own, so its pid names the group too.
struct LiveChildren {
  std::mutex mutex;
  std::map<pid_t, int> pids;  // guarded by mutex; a count, in case a pid comes back before its reaper has said so
  // Every group a child was started in, kept after its leader was reaped for
  // as long as anything is left in it (a grandchild started in the
  // background), so that the exit ends that too. Dropped once empty, before
  // its number can name someone else's group.
  std::set<pid_t> groups;  // guarded by mutex
  bool closed = false;     // guarded by mutex: end_all_children ran

  static LiveChildren& instance() {
    // Never destroyed: threads may still start or reap children while the
    // process ends.
    static auto* live = new LiveChildren();
    return *live;
  }
  void forget(pid_t pid) {
    std::lock_guard lock(mutex);
    auto found = pids.find(pid);
    if (found != pids.end() && --found->second == 0) pids.erase(found);
  }
  // Forgets the groups of reaped leaders that have emptied since (before any
  // use of the groups); under the mutex.
  void drop_empty_groups() {
    std::erase_if(groups, [&](pid_t group) {
      if (pids.contains(group) || group_has_members(group)) return false;
      forget_child_group(group);
      return true;
    });
  }
};

// Waits for one child's exit until the deadline, then reaps it; false when
// it is still there. A child reaped elsewhere meanwhile counts as gone.
bool reap_until(pid_t pid, Clock::time_point deadline) {
  auto watch = platform::ChildExitWatch::prepare();
  watch.attach(pid);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    if (watch.fd() >= 0) {
      pollfd p{watch.fd(), POLLIN, 0};
      if (poll(&p, 1, poll_timeout_ms(deadline, std::chrono::milliseconds(50))) > 0) watch.consume();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

void end_all_children(std::chrono::milliseconds limit) {
  auto& live = LiveChildren::instance();
  std::vector<pid_t> pids;
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(live.mutex);
    live.closed = true;
    live.drop_empty_groups();
    for (const auto& [pid, count] : live.pids) pids.push_back(pid);
    groups.assign(live.groups.begin(), live.groups.end());
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  // A child that moved to another group is still ours.
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  const auto deadline = Clock::now() + limit;
  for (pid_t pid : pids) {
    if (reap_until(pid, deadline)) live.forget(pid);
  }
}

std::vector<pid_t> live_children() {
  auto& live = LiveChildren::instance();
  std::lock_guard lock(live.mutex);
  std::vector<pid_t> pids;
  for (const auto& [pid, count] : live.pids) pids.push_back(pid);
  return pids;
}

std::vector<pid_t> remembered_groups() {
  auto& live = LiveChildren::instance();
  std::lock_guard lock(live.mutex);
  live.drop_empty_groups();
  return {live.groups.begin(), live.groups.end()};
}

bool Output::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
std::string Output::status_text() const { return exit_status_text(wait_status); }
std::string Output::stdout_text() const { return lossy_utf8(stdout_bytes); }
std::string Output::stderr_text() const { return lossy_utf8(stderr_bytes); }

Result<Child> Child::spawn(const Command& command, const SpawnOptions& options) {
  platform::SpawnPlan plan;
  Child child;
  UniqueFd child_stdin, child_stdout, child_stderr;

  auto setup = [&](Stdio mode, int target, const std::string& path, UniqueFd& parent_end,
                   UniqueFd& child_end) -> Result<void> {
    platform::ChildStream& stream = plan.streams[target];
    switch (mode) {
      case Stdio::Inherit:
        return ok();
      case Stdio::Null:
        stream = {.kind = platform::ChildStream::Kind::Open, .path = "/dev/null",
                  .flags = target == 0 ? O_RDONLY : O_WRONLY};
        return ok();
      case Stdio::File:
        stream = {.kind = platform::ChildStream::Kind::Open, .path = path.c_str(),
                  .flags = O_WRONLY | O_CREAT | O_TRUNC, .mode = 0644};
        return ok();
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return fail(pipe.error());
        if (target == 0) {
          child_end = std::move(pipe->first);
          parent_end = std::move(pipe->second);
        } else {
          parent_end = std::move(pipe->first);
          child_end = std::move(pipe->second);
        }
        stream = {.kind = platform::ChildStream::Kind::Dup, .fd = child_end.get()};
        return ok();
      }
    }
    return ok();
  };
  if (auto r = setup(options.stdin_mode, 0, "", child.stdin_, child_stdin); !r) return fail(r.error());
  if (auto r = setup(options.stdout_mode, 1, options.stdout_path, child.stdout_, child_stdout); !r)
    return fail(r.error());
  if (auto r = setup(options.stderr_mode, 2, options.stderr_path, child.stderr_, child_stderr); !r)
    return fail(r.error());
  if (command.cwd) plan.cwd = command.cwd->c_str();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  plan.program = command.program.c_str();
  plan.argv = argv.data();
  plan.envp = command.env ? envp.data() : environ;

  // Made before the spawn, so that the child's exit cannot be missed.
  child.exit_watch_ = platform::ChildExitWatch::prepare();
  std::expected<pid_t, int> spawned = std::unexpected(0);
  {
    // Held across the spawn, so that the exit's end_all_children either sees
    // this child or this spawn sees that the exit has begun.
    auto& live = LiveChildren::instance();
    std::lock_guard registered(live.mutex);
    if (live.closed) return fail("the daemon is exiting and starts no more processes", ErrorKind::Spawn);
    live.drop_empty_groups();
    platform::SpawnLock lock;
    // In a process group of its own (see platform::spawn), so a deadline or a
    // dropped handle also ends the grandchildren that would otherwise keep
    // our pipes open.
    const auto started_after = std::chrono::system_clock::now();
    spawned = platform::spawn(plan);
    if (spawned) {
      ++live.pids[*spawned];
      live.groups.insert(*spawned);
      // Named in the run's folder, so that a run killed while it runs
      // leaves it for the next to end.
      note_child_group(*spawned, command.program, started_after, std::chrono::system_clock::now());
    }
  }
  if (!spawned) return fail(os_error_text(spawned.error()), ErrorKind::Spawn);
  child.pid_ = *spawned;
  child.exit_watch_.attach(*spawned);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      exit_watch_(std::move(other.exit_watch_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      wait_error_(other.wait_error_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    exit_watch_ = std::move(other.exit_watch_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = other.status_;
    wait_error_ = other.wait_error_;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

bool Child::reap(int options) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = status;
    LiveChildren::instance().forget(pid_);
    pid_ = 0;
    exit_watch_.reset();
    return true;
  }
  if (r < 0) wait_error_ = errno;
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere; nothing left to wait for
    LiveChildren::instance().forget(pid_);
    pid_ = 0;
    exit_watch_.reset();
    return true;
  }
  return false;
}

std::optional<int> Child::try_wait() {
  reap(WNOHANG);
  if (pid_ == 0) return status_;
  return std::nullopt;
}

void Child::wait_readable_or_exit(Clock::time_point deadline) {
  if (exit_watch_.fd() >= 0) {
    pollfd p{exit_watch_.fd(), POLLIN, 0};
    if (poll(&p, 1, poll_timeout_ms(deadline, std::chrono::hours(1))) > 0) exit_watch_.consume();
  } else {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
  }
}

std::optional<int> Child::wait_until(Clock::time_point deadline) {
  while (pid_ > 0) {
    if (reap(WNOHANG)) break;
    if (Clock::now() >= deadline) return std::nullopt;
    wait_readable_or_exit(deadline);
  }
  return status_;
}

int Child::wait() {
  reap(0);
  return status_.value_or(0);
}

Result<void> Child::signal(int sig) {
  if (pid_ <= 0) return fail("child has no PID; cannot signal");
  if (::kill(pid_, sig) != 0) return fail(os_error_text(errno));
  return ok();
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  if (!reap(WNOHANG)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

Result<bool> Child::wait_or_kill(Clock::time_point deadline) {
  bool killed = false;
  if (!wait_until(deadline) && pid_ > 0) {
    kill_and_reap();
    killed = true;
  }
  if (wait_error_) return fail(os_error_text(*wait_error_));
  return killed;
}

Result<Output> Child::collect(std::optional<Clock::time_point> deadline,
                              const std::function<Result<void>(std::string_view)>& stdout_sink) {
  Output out;
  std::optional<Clock::time_point> exited_at;
  Clock::time_point last_data = Clock::now();
  char buffer[65536];

  while (true) {
    if (pid_ > 0) reap(WNOHANG);
    if (pid_ == 0 && !exited_at) exited_at = Clock::now();
    bool pipes_open = stdout_ || stderr_;
    if (pid_ == 0 && !pipes_open) break;
    if (deadline && Clock::now() >= *deadline) {
      kill_and_reap();
      return fail("deadline exceeded", ErrorKind::Timeout);
    }
    if (pid_ == 0 && Clock::now() - std::max(*exited_at, last_data) >= kLingerAfterExit) break;

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (stdout_) out_i = n, fds[n++] = {stdout_.get(), POLLIN, 0};
    if (stderr_) err_i = n, fds[n++] = {stderr_.get(), POLLIN, 0};
    int watch_i = -1;
    if (pid_ > 0 && exit_watch_.fd() >= 0) watch_i = n, fds[n++] = {exit_watch_.fd(), POLLIN, 0};
    auto cap = pid_ == 0                ? kLingerAfterExit
               : exit_watch_.fd() >= 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1))
                                       : std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(5));
    int ready = poll(fds, static_cast<nfds_t>(n), poll_timeout_ms(deadline, cap));
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (ready <= 0) continue;
    if (watch_i >= 0 && (fds[watch_i].revents & POLLIN)) exit_watch_.consume();

    auto drain = [&](int index, UniqueFd& fd, std::string& sink) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
        last_data = Clock::now();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, stdout_, out.stdout_bytes);
    drain(err_i, stderr_, out.stderr_bytes);
    if (stdout_sink && !out.stdout_bytes.empty()) {
      auto taken = stdout_sink(out.stdout_bytes);
      out.stdout_bytes.clear();
      if (!taken) {
        kill_and_reap();
        return fail(std::move(taken.error()));
      }
    }
    if (out.stdout_bytes.size() > kMaxCapturedOutput || out.stderr_bytes.size() > kMaxCapturedOutput) {
      kill_and_reap();
      return fail(fmt::format("child output exceeded the limit of {} bytes", kMaxCapturedOutput));
    }
  }
  out.wait_status = status_.value_or(0);
  return out;
}

namespace {

// Writes `bytes` whole to `fd` with SIGPIPE blocked on the calling thread,
// which must be one that ends soon after: the signal of a write to a pipe
// nobody reads is directed at the writing thread and, blocked there, is
// discarded when the thread ends. 0 after a whole write, else the errno
// (EPIPE for a write that took nothing).
int write_with_sigpipe_blocked(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EPIPE;
    done += static_cast<size_t>(wrote);
  }
  return 0;
}

// A child's stdin written whole and then closed, on a thread of its own; the
// thread leaves the write's result in `error` before it ends.
std::thread start_stdin_writer(UniqueFd fd, std::string_view bytes, int& error) {
  return std::thread([fd = std::move(fd), bytes, &error]() mutable {
    error = write_with_sigpipe_blocked(fd.get(), bytes);
    fd.reset();
  });
}

}  // namespace

int write_all_blocking_sigpipe(int fd, std::string_view bytes) {
  int error = 0;
  std::thread([&] { error = write_with_sigpipe_blocked(fd, bytes); }).join();
  return error;
}

Result<Output> run(const Command& command, std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  SpawnOptions options;
  options.stdin_mode = command.stdin_data ? Stdio::Pipe : Stdio::Null;
  auto child = Child::spawn(command, options);
  if (!child) return fail(child.error());
  if (command.stdin_data) {
    // Written on a thread of its own so a child that reads slowly cannot make
    // us stop draining its stdout (both pipes full = deadlock). A failed write
    // is no error of run's: the child's status and output tell what happened.
    int write_error = 0;
    std::thread writer = start_stdin_writer(std::move(child->stdin_pipe()), *command.stdin_data, write_error);
    auto result = child->collect(deadline);
    if (!result) child->kill_and_reap();  // unblocks the writer through EPIPE
    writer.join();
    return result;
  }
  return child->collect(deadline);
}

Result<int> run_with_input(const Command& command, std::string_view input, std::optional<Clock::duration> timeout) {
  auto child = Child::spawn(command, SpawnOptions{.stdin_mode = Stdio::Pipe,
                                                  .stdout_mode = Stdio::Inherit,
                                                  .stderr_mode = Stdio::Inherit});
  if (!child) return fail(child.error());
  // Written on a thread of its own, so that a child that never reads its
  // stdin cannot hold the caller past the deadline: killing it ends the write.
  int write_error = 0;
  std::thread writer = start_stdin_writer(std::move(child->stdin_pipe()), input, write_error);
  bool timed_out = false;
  if (timeout) {
    timed_out = !child->wait_until(Clock::now() + *timeout) && child->running();
    if (timed_out) child->kill_and_reap();
  }
  int status = child->wait();
  writer.join();
  if (timed_out) return fail("deadline exceeded", ErrorKind::Timeout);
  if (write_error != 0) return fail(os_error_text(write_error));
  return status;
}

Result<std::string> which(const std::string& tool, std::string not_found_text) {
  auto output = run(Command{.program = "which", .args = {tool}});
  if (!output) return fail(std::move(output.error()).context("Failed to execute `which " + tool + "`"));
  if (!output->success()) return fail(std::move(not_found_text));
  return std::string(trim(output->stdout_text()));
}

}  // namespace brevanto::process
