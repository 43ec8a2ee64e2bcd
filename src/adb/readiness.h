// Waiting until an Android device is usable again: attached, in the state
// "device", booted, and with a package manager that answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "adb/timings.h"
#include "base/error.h"

namespace brevanto::adb {

// Repeats the readiness cycle until it passes or the total `timeout` is spent.
// Error: "Android device {serial} was not ready after {timeout}: {last error}".
// The last cycle runs to its end, so the call may return somewhat after the
// deadline (each step has its own deadline).
Result<void> wait_for_device_ready(const std::string& serial, Duration timeout);

// Called with the serial each time wait_for_device_ready finds the device
// ready (a call that waited for it to come back); it must not block. One
// hook for the process; nothing clears it.
void on_device_ready(std::function<void(const std::string&)> hook);

// The time the readiness wait reads and the way it pauses: the steady clock
// and a sleep, unless a test installs its own for a while (a clock whose
// pauses pass at once lets a budget run out without real seconds going by).
struct ReadinessClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(Duration)> pause;
};

class ScopedReadinessClock {
 public:
  explicit ScopedReadinessClock(ReadinessClock clock);
  ~ScopedReadinessClock();
  ScopedReadinessClock(const ScopedReadinessClock&) = delete;
  ScopedReadinessClock& operator=(const ScopedReadinessClock&) = delete;

 private:
  std::shared_ptr<const ReadinessClock> previous_;
};

}  // namespace brevanto::adb
