// SIGTERM, Ctrl+C and SIGHUP: blocked in every thread from the first line of
// main and taken by one waiter at a time, so that a signal that arrives once
// the port answers always leads to the orderly shutdown and no handler ever
// runs inside another thread's work. SIGQUIT keeps its default.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace brevanto::main {

// Before any thread exists, so that every thread inherits the mask.
Result<void> block_shutdown_signals();

// Until serving begins a signal keeps its default effect: one that came during
// start-up is let through here and ends the process without any clean-up.
void deliver_signals_received_during_startup();

// Blocks until SIGTERM, SIGINT or SIGHUP arrives; returns which.
int wait_for_shutdown_signal();

// "SIGTERM", "Ctrl+C" or "SIGHUP", as the shutdown's log lines name them.
const char* shutdown_signal_name(int signal_number);

// Waits on a thread of its own for one more shutdown signal and then calls
// `on_signal` with it, once. Stopping it before a signal came leaves later
// signals blocked: they change nothing.
class NextShutdownSignal {
 public:
  explicit NextShutdownSignal(std::function<void(int)> on_signal);
  ~NextShutdownSignal();
  NextShutdownSignal(const NextShutdownSignal&) = delete;
  NextShutdownSignal& operator=(const NextShutdownSignal&) = delete;

  // Returns once the callback, if it started, has returned.
  void stop();

 private:
  std::function<void(int)> on_signal_;
  std::mutex mutex_;
  bool waiting_ = true;   // guarded by mutex_: the thread is still in sigwait
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brevanto::main
