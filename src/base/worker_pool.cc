#include "base/worker_pool.h"

#include <thread>

namespace brevanto {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  all_exited_.wait(lock, [&] { return threads_ == 0; });
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached handler threads may still use it at exit.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > jobs_.size() - 1) {
    // Woken after the unlock, the worker does not at once block on the mutex
    // this thread still holds.
    lock.unlock();
    work_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { run(); }).detach();
  } catch (...) {
    // No thread to run it: the caller gets the error and the job is not left
    // behind to run later as well.
    --threads_;
    jobs_.pop_back();
    throw;
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  all_exited_.notify_all();
}

}  // namespace brevanto
