// Screen capture of an iOS simulator through `xcrun simctl io`, read back
// from a scratch file of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::ios::screenshot {

inline constexpr std::string_view kLogTarget = "brevanto_core::ios::screenshot";

struct Timings {
  // simctl may wedge; a failed action's reply waits for this capture.
  std::chrono::milliseconds capture_timeout{60'000};
};

// "/tmp/brevanto_ios_screenshot_{uuid}.png" with a fresh UUID v4, so
// concurrent captures never share a file.
std::string scratch_path();

// PNG bytes of the simulator's screen. Physical devices are out of simctl's
// reach and fail with the simulator error text.
Result<std::string> capture(const std::string& udid, const Timings& timings = {});

}  // namespace brevanto::ios::screenshot
