#include "base/memory_release.h"

#include <algorithm>

#include "base/platform/platform.h"

namespace brevanto {

namespace {

// With nothing to do the thread still looks up this often; a request wakes it at once.
constexpr auto kIdleWait = std::chrono::seconds(60);

}  // namespace

MemoryRelease::MemoryRelease(std::function<void()> release, Timings timings)
    : release_(std::move(release)), timings_(timings), thread_([this] { run(); }) {}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

MemoryRelease& MemoryRelease::process() {
  // Never destroyed: connection threads of the shared pool may ask at exit.
  static MemoryRelease* release = new MemoryRelease(platform::release_free_memory);
  return *release;
}

void MemoryRelease::request() {
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    latest_request_ = now;
    if (due_) return;  // the trim already waiting follows this request too (see run)
    due_ = now + timings_.settle;
    if (last_end_) due_ = std::max(*due_, *last_end_ + timings_.interval);
  }
  wake_.notify_all();
}

uint64_t MemoryRelease::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

void MemoryRelease::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!due_) {
      wake_.wait_for(lock, kIdleWait);
      continue;
    }
    if (Clock::now() < *due_) {
      wake_.wait_until(lock, *due_);
      continue;
    }
    const Clock::time_point start = Clock::now();
    due_.reset();
    lock.unlock();
    release_();
    // The interval runs from the trim's end: a trim held up (a busy allocator,
    // a thread not scheduled) still leaves a whole interval before the next.
    const Clock::time_point end = Clock::now();
    lock.lock();
    last_end_ = end;
    ++releases_;
    // A request that came less than `settle` before this trim started may
    // have freed its memory after it: it gets a trim of its own.
    if (latest_request_ + timings_.settle > start) {
      due_ = std::max(latest_request_ + timings_.settle, end + timings_.interval);
    }
  }
}

}  // namespace brevanto
