// Waking a child's waiter when the child exits: a pidfd on Linux; on the
// plain road, SIGCHLD's self-pipe read by one notifier thread that passes a
// byte to every registered watch.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "base/platform/pidfd.h"
#include "base/platform/platform.h"
#include "base/platform/road.h"

namespace brevanto::platform {

namespace {

#if !BREVANTO_LINUX_ROAD
// Never closed: the handler may run at any moment, the process's whole life.
volatile sig_atomic_t g_sigchld_write_fd = -1;

void on_sigchld(int) {
  int saved = errno;
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(g_sigchld_write_fd, &byte, 1);
  errno = saved;
}

// The write ends of every live watch; the notifier writes one byte to each
// after every SIGCHLD.
class SigchldNotifier {
 public:
  static SigchldNotifier& instance() {
    static auto* notifier = new SigchldNotifier();  // never destroyed: its thread outlives main
    return *notifier;
  }

  void add(int fd) {
    std::lock_guard lock(mutex_);
    watchers_.insert(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mutex_);
    watchers_.erase(fd);
  }

 private:
  SigchldNotifier() {
    auto pipe = make_pipe();
    if (!pipe) return;  // watches then fall back to brief polls
    set_nonblocking(pipe->second.get(), true);
    int read_fd = pipe->first.release();
    g_sigchld_write_fd = pipe->second.release();
    struct sigaction action {};
    action.sa_handler = on_sigchld;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) return;
    ready_ = true;
    std::thread([this, read_fd] { run(read_fd); }).detach();
  }

  void run(int read_fd) {
    char buffer[64];
    while (true) {
      ssize_t got = ::read(read_fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::lock_guard lock(mutex_);
      for (int fd : watchers_) {
        char byte = 0;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe already says "look again"
      }
    }
  }

 public:
  bool ready_ = false;

 private:
  std::mutex mutex_;
  std::set<int> watchers_;  // guarded by mutex_
};
#endif

}  // namespace

ChildExitWatch ChildExitWatch::prepare() {
  ChildExitWatch watch;
#if !BREVANTO_LINUX_ROAD
  auto& notifier = SigchldNotifier::instance();
  if (!notifier.ready_) return watch;
  auto pipe = make_pipe();
  if (!pipe) return watch;
  set_nonblocking(pipe->first.get(), true);
  set_nonblocking(pipe->second.get(), true);
  watch.fd_ = std::move(pipe->first);
  watch.write_end_ = std::move(pipe->second);
  notifier.add(watch.write_end_.get());
#endif
  return watch;
}

ChildExitWatch::ChildExitWatch(ChildExitWatch&& other) noexcept
    : fd_(std::move(other.fd_)), write_end_(std::move(other.write_end_)) {}

ChildExitWatch& ChildExitWatch::operator=(ChildExitWatch&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::move(other.fd_);
    write_end_ = std::move(other.write_end_);
  }
  return *this;
}

ChildExitWatch::~ChildExitWatch() { reset(); }

void ChildExitWatch::attach(pid_t pid) {
#if BREVANTO_LINUX_ROAD
  fd_.reset(linux_pidfd::open_pidfd(pid));
  if (fd_) ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
#else
  (void)pid;
#endif
}

int ChildExitWatch::fd() const { return fd_.get(); }

void ChildExitWatch::consume() {
#if !BREVANTO_LINUX_ROAD
  char buffer[64];
  while (fd_ && ::read(fd_.get(), buffer, sizeof buffer) > 0) {
  }
#endif
}

void ChildExitWatch::reset() {
#if !BREVANTO_LINUX_ROAD
  if (write_end_) SigchldNotifier::instance().remove(write_end_.get());
#endif
  write_end_.reset();
  fd_.reset();
}

}  // namespace brevanto::platform
