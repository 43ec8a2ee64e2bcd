// Waiting until an Android device is usable again: attached, in the state
// "device", booted, and with a package manager that answers.
#pragma once

#include <string>

#include "adb/timings.h"
#include "base/error.h"

namespace brevanto::adb {

// Repeats the readiness cycle until it passes or the total `timeout` is spent.
// Error: "Android device {serial} was not ready after {timeout}: {last error}".
// The last cycle runs to its end, so the call may return somewhat after the
// deadline (each step has its own deadline).
Result<void> wait_for_device_ready(const std::string& serial, Duration timeout);

}  // namespace brevanto::adb
