// Trims in the background: every request is followed by a trim that starts
// at least the settle time after it, and a trim starts at least an interval
// after the last one ended.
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

struct Trim {
  Clock::time_point start;
  Clock::time_point end;
};

class Trims {
 public:
  void record() {
    const auto start = Clock::now();
    std::this_thread::sleep_for(2ms);  // a trim takes time; the interval runs from its end
    std::lock_guard lock(mutex_);
    all_.push_back({start, Clock::now()});
  }
  std::vector<Trim> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // Waits until a trim has started at least `settle` after `request`.
  bool wait_for_trim_after(Clock::time_point request, std::chrono::milliseconds settle) const {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      auto trims = all();
      if (std::any_of(trims.begin(), trims.end(), [&](const Trim& t) { return t.start >= request + settle; })) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Trim> all_;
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
      // The count goes up once the trim has returned, a moment after it was seen.
      const auto deadline = Clock::now() + 20s;
      while (release.releases() != trims.all().size() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(release.releases(), trims.all().size());
    }
    auto all = trims.all();
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].start - all[i - 1].end, timings.interval);
    EXPECT_LE(all.size(), requests.size());
  }
}

TEST(MemoryRelease, DefaultsAreTheRealValues) {
  const MemoryReleaseTimings defaults;
  EXPECT_EQ(defaults.settle, 500ms);
  EXPECT_EQ(defaults.interval, 1000ms);
}

}  // namespace
}  // namespace brevanto
