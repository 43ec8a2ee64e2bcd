// The process-wide timings, swapped atomically.
#include "adb/timings.h"

#include <atomic>
#include <memory>

namespace brevanto::adb {

namespace {

// Holds the process-wide Timings behind an atomic shared pointer, so each reader copies one whole
// snapshot while set_timings swaps in a new one.
std::atomic<std::shared_ptr<const Timings>>& current() {
  static std::atomic<std::shared_ptr<const Timings>> value{std::make_shared<const Timings>()};
  return value;
}

}  // namespace

Timings timings() { return *current().load(); }

void set_timings(const Timings& timings) { current().store(std::make_shared<const Timings>(timings)); }

// The current values are copied before the new ones are stored, so the destructor can put them
// back.
ScopedTimings::ScopedTimings(const Timings& timings) : previous_(adb::timings()) { set_timings(timings); }

ScopedTimings::~ScopedTimings() { set_timings(previous_); }

}  // namespace brevanto::adb
