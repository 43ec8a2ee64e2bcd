// Starting a child, on each road. Linux vforks on a thread of its own so that
// the child can be given a parent-death signal before it runs the tool: the
// signal follows the thread that forked, and that thread lives as long as the
// daemon. Plain POSIX has no such signal and uses posix_spawnp.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/platform.h"
#include "base/platform/road.h"

#if BREVANTO_LINUX_ROAD
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace brevanto::platform {

namespace {

#if BREVANTO_LINUX_ROAD

// Where execve is tried, in PATH's order, as posix_spawnp would: worked out
// before the vfork, as the child may not allocate.
std::vector<std::string> exec_candidates(const char* program) {
  if (std::strchr(program, '/')) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  while (true) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return candidates;
}

// The child between vfork and exec: only async-signal-safe calls, and
// nothing written that the daemon reads but the report. Failures
// write the errno to `report` and end the child.
[[noreturn]] void run_child(const SpawnPlan& plan, char* const* candidates, size_t count, pid_t parent, int report) {
  auto give_up = [report](int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // Set before anything else, then checked: a daemon that died before the
  // signal was set would otherwise leave the child running.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) give_up(errno);
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = plan.streams[target];
    if (stream.kind == ChildStream::Kind::Dup) {
      // Already in place (the daemon's own stream was closed): dup2 would
      // leave it close-on-exec, and the tool would start without it.
      if (stream.fd == target) {
        const int flags = ::fcntl(target, F_GETFD);
        if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) < 0) give_up(errno);
      } else if (::dup2(stream.fd, target) < 0) {
        give_up(errno);
      }
    } else if (stream.kind == ChildStream::Kind::Open) {
      const int fd = ::open(stream.path, stream.flags, stream.mode);
      if (fd < 0) give_up(errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) give_up(errno);
        ::close(fd);
      }
    }
  }
  // All but the report, which closes itself at exec.
  const unsigned kept = static_cast<unsigned>(report);
  if ((kept > 3 && ::syscall(SYS_close_range, 3U, kept - 1, 0U) != 0) ||
      ::syscall(SYS_close_range, kept + 1, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) give_up(errno);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (size_t i = 0; i < count; ++i) {
    ::execve(candidates[i], plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      break;
    }
  }
  give_up(denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
  ::_exit(127);
}

// The one thread that starts every child. It never ends: the children's
// parent-death signal fires when the thread that forked them does.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: children may be started while the process ends.
    static auto* spawner = new Spawner();
    return *spawner;
  }

  std::expected<pid_t, int> run(const std::function<std::expected<pid_t, int>()>& job) {
    std::unique_lock lock(mutex_);
    // One job at a time, each until it is done.
    turn_.wait(lock, [&] { return !job_; });
    std::expected<pid_t, int> result = std::unexpected(EAGAIN);
    bool done = false;
    job_ = [&] {
      result = job();
      done = true;
    };
    work_.notify_one();
    turn_.wait(lock, [&] { return done; });
    turn_.notify_all();
    return result;
  }

 private:
  Spawner() {
    // Blocked for good on this thread, so that no handler of the daemon's
    // runs in a child before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return static_cast<bool>(job_); });
      job_();
      job_ = nullptr;
      turn_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a job is waiting
  std::condition_variable turn_;  // a job is done, or the slot is free
  std::function<void()> job_;     // guarded by mutex_: the one job, while it is not done
};

std::expected<pid_t, int> fork_child(const SpawnPlan& plan) {
  std::vector<std::string> candidates = exec_candidates(plan.program);
  std::vector<char*> candidate_pointers;
  for (auto& candidate : candidates) candidate_pointers.push_back(candidate.data());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const pid_t parent = ::getpid();
  // The child borrows the daemon's memory until it runs the tool (nothing is
  // copied, so a large daemon starts a child however little memory is left
  // to commit), and this thread waits meanwhile. Its signal handlers are its
  // own, and every signal stays blocked until they are reset.
  const pid_t pid = ::vfork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) run_child(plan, candidate_pointers.data(), candidate_pointers.size(), parent, report->second.get());
  report->second.reset();
  // The report's write end closes at exec: nothing read means the tool runs.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report->first.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

#else

// Descriptors the process was started with (a build tool's job pipes, say)
// are not ours to pass on; everything we open later is close-on-exec already.
void mark_inherited_descriptors_cloexec() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void limit_inherited_descriptors(posix_spawnattr_t* attributes) {
  static std::once_flag once;
  std::call_once(once, mark_inherited_descriptors_cloexec);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // Where the system can close everything else in the child, it does.
  short flags = 0;
  ::posix_spawnattr_getflags(attributes, &flags);
  ::posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
#else
  (void)attributes;
#endif
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

std::expected<pid_t, int> posix_spawn_child(const SpawnPlan& plan) {
  SpawnResources res;
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = plan.streams[target];
    if (stream.kind == ChildStream::Kind::Dup) {
      posix_spawn_file_actions_adddup2(&res.actions, stream.fd, target);
    } else if (stream.kind == ChildStream::Kind::Open) {
      posix_spawn_file_actions_addopen(&res.actions, target, stream.path, stream.flags, stream.mode);
    }
  }
  // Both glibc and macOS's libc offer it, but plain POSIX has no such action.
  if (plan.cwd && ::posix_spawn_file_actions_addchdir_np(&res.actions, plan.cwd) != 0) return std::unexpected(ENOSYS);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&res.attributes, &defaults);
  posix_spawnattr_setsigmask(&res.attributes, &empty);
  posix_spawnattr_setpgroup(&res.attributes, 0);
  posix_spawnattr_setflags(&res.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  limit_inherited_descriptors(&res.attributes);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, plan.program, &res.actions, &res.attributes, plan.argv, plan.envp);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

#endif

}  // namespace

std::expected<pid_t, int> spawn(const SpawnPlan& plan) {
#if BREVANTO_LINUX_ROAD
  return Spawner::instance().run([&] { return fork_child(plan); });
#else
  return posix_spawn_child(plan);
#endif
}

bool children_end_with_the_daemon() { return BREVANTO_LINUX_ROAD; }

}  // namespace brevanto::platform
