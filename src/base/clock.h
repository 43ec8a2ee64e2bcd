// Wall-clock time as the records and log entries carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace brevanto {

// Milliseconds since the UNIX epoch; 0 when the clock is before it.
inline uint64_t unix_time_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace brevanto
