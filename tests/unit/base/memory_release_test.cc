// Trims in the background: every request is followed by a trim that starts
// at least the settle time after it, and trims stay an interval apart.
#include "base/memory_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryRelease::Clock;

class Trims {
 public:
  void record() {
    std::lock_guard lock(mutex_);
    starts_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // Waits until a trim has started at least `settle` after `request`.
  bool wait_for_trim_after(Clock::time_point request, std::chrono::milliseconds settle) const {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      auto all = starts();
      if (std::any_of(all.begin(), all.end(), [&](auto start) { return start >= request + settle; })) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> starts_;
};

// A request that comes while the last trim is recent is put off to the end
// of the interval, never dropped: the memory a burst freed goes back even
// when a trim ran just before it.
TEST(MemoryRelease, EveryRequestGetsATrimAfterItAndTrimsStayApart) {
  const MemoryReleaseTimings timings{.settle = 30ms, .interval = 150ms};
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> pauses;  // before each request after the first
  };
  const Case cases[] = {
      {"one request", {}},
      {"a second request within the interval of the first trim", {60ms}},
      {"a burst within the settle time", {0ms, 5ms, 5ms}},
      {"requests spread over several intervals", {100ms, 100ms, 100ms, 100ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trims trims;
    std::vector<Clock::time_point> requests;
    {
      MemoryRelease release([&] { trims.record(); }, timings);
      requests.push_back(Clock::now());
      release.request();
      for (auto pause : c.pauses) {
        std::this_thread::sleep_for(pause);
        requests.push_back(Clock::now());
        release.request();
      }
      for (auto request : requests) EXPECT_TRUE(trims.wait_for_trim_after(request, timings.settle));
      EXPECT_EQ(release.releases(), trims.starts().size());
    }
    auto starts = trims.starts();
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], timings.interval);
    EXPECT_LE(starts.size(), requests.size());
  }
}

TEST(MemoryRelease, DefaultsAreTheRealValues) {
  const MemoryReleaseTimings defaults;
  EXPECT_EQ(defaults.settle, 500ms);
  EXPECT_EQ(defaults.interval, 1000ms);
}

}  // namespace
}  // namespace brevanto
