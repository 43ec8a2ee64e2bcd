// WorkerPool: runs each submitted job on a thread of its own. Idle threads
// are reused and end after a while without work, so a burst of slow calls
// never waits for a free thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace brevanto {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30))
      : idle_timeout_(idle_timeout) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws std::system_error, with the job dropped, when no thread can start.
  void submit(std::function<void()> job);

  // The process-wide pool: RPC handlers, proxy connections, interceptor calls.
  static WorkerPool& shared();

  size_t thread_count() const;

 private:
  void run();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  size_t idle_ = 0;                          // guarded by mutex_
  size_t threads_ = 0;                       // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

}  // namespace brevanto
