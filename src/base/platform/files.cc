// File metadata whose field names differ between systems.
#include "base/platform/platform.h"

namespace brevanto::platform {

std::optional<unsigned __int128> modified_time_ns(const struct stat& info) {
#if defined(__APPLE__)
  const struct timespec& when = info.st_mtimespec;
#else
  const struct timespec& when = info.st_mtim;
#endif
  if (when.tv_sec < 0) return std::nullopt;
  return static_cast<unsigned __int128>(when.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(when.tv_nsec);
}

}  // namespace brevanto::platform
