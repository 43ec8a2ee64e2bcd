// Giving the allocator's free memory back to the system after a burst of
// work, from a thread of its own: whoever frees the memory never waits for
// the trim, a trim that comes too soon after the last is put off rather than
// dropped, and many requests close together cost one trim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace brevanto {

struct MemoryReleaseTimings {
  // A trim starts at least this long after every request, so that what the
  // requester frees just after asking (a reply on its way out, entries a
  // caller drops after taking them) goes back with it.
  std::chrono::milliseconds settle{500};
  // A trim starts at least this long after the last one ended: each takes
  // the allocator's locks and makes the next allocations fault their pages
  // in again.
  std::chrono::milliseconds interval{1000};
};

class MemoryRelease {
 public:
  using Clock = std::chrono::steady_clock;
  using Timings = MemoryReleaseTimings;

  // `release` hands the free memory back; it runs on this object's thread.
  explicit MemoryRelease(std::function<void()> release, Timings timings = {});
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // Asks for a trim; never blocks on one.
  void request();
  // Trims carried out so far.
  uint64_t releases() const;

  // The process's own, which trims the allocator (platform::release_free_memory).
  static MemoryRelease& process();

 private:
  void run();

  const std::function<void()> release_;
  const Timings timings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Clock::time_point> due_;    // guarded by mutex_; when the next trim starts
  Clock::time_point latest_request_{};      // guarded by mutex_
  std::optional<Clock::time_point> last_end_;  // guarded by mutex_
  uint64_t releases_ = 0;                   // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace brevanto
