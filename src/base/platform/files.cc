// File metadata whose field names differ between systems.
#include "base/platform/platform.h"

namespace brevanto::platform {

namespace {

std::optional<unsigned __int128> nanoseconds(const struct timespec& when) {
  if (when.tv_sec < 0) return std::nullopt;
  return static_cast<unsigned __int128>(when.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(when.tv_nsec);
}

}  // namespace

std::optional<unsigned __int128> modified_time_ns(const struct stat& info) {
#if defined(__APPLE__)
  return nanoseconds(info.st_mtimespec);
#else
  return nanoseconds(info.st_mtim);
#endif
}

std::optional<unsigned __int128> changed_time_ns(const struct stat& info) {
#if defined(__APPLE__)
  return nanoseconds(info.st_ctimespec);
#else
  return nanoseconds(info.st_ctim);
#endif
}

}  // namespace brevanto::platform
