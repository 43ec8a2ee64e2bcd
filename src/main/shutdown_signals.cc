#include "main/shutdown_signals.h"

#include <pthread.h>

#include "base/text.h"

namespace brevanto::main {

namespace {

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // What a closed terminal or a dropped ssh session sends: the device must
  // be put back then too.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<void> block_shutdown_signals() {
  sigset_t set = shutdown_signals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return fail(os_error_text(rc));
  return ok();
}

void deliver_signals_received_during_startup() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return;
  if (sigismember(&pending, SIGTERM) != 1 && sigismember(&pending, SIGINT) != 1 &&
      sigismember(&pending, SIGHUP) != 1) {
    return;
  }
  sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int wait_for_shutdown_signal() {
  sigset_t set = shutdown_signals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  return received;
}

const char* shutdown_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "Ctrl+C";
  }
}

NextShutdownSignal::NextShutdownSignal(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  thread_ = std::thread([this] {
    int received = wait_for_shutdown_signal();
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
    }
    if (!stopping_.load()) on_signal_(received);
  });
}

void NextShutdownSignal::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  {
    // sigwait cannot be interrupted otherwise: a signal aimed at the waiting
    // thread wakes it, and the flag tells it that nobody sent it from outside.
    std::lock_guard lock(mutex_);
    if (waiting_) pthread_kill(thread_.native_handle(), SIGTERM);
  }
  thread_.join();
}

NextShutdownSignal::~NextShutdownSignal() { stop(); }

}  // namespace brevanto::main
