// File metadata whose field names differ between systems.
#include "base/platform/platform.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace brevanto::platform {

namespace {

std::optional<unsigned __int128> nanoseconds(const struct timespec& when) {
  if (when.tv_sec < 0) return std::nullopt;
  // Times before the epoch give nothing, so the unsigned product never wraps; 128 bits hold any
  // 64-bit tv_sec times 10^9, and 2 s with 500 ns gives 2000000500.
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

std::optional<std::vector<gid_t>> groups_of_user(uid_t uid) {
  // sysconf gives -1 when the system sets no bound; the buffer then falls back to 16384 bytes.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A non-zero return is an error; a null result means the database does not name the user.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return std::nullopt;
  }
  // The list grows until it fits: getgrouplist says how many there are.
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
#if defined(__APPLE__)
    // macOS takes and gives the ids as int.
    std::vector<int> groups(static_cast<size_t>(count));
    int wanted = count;
    if (::getgrouplist(found->pw_name, static_cast<int>(found->pw_gid), groups.data(), &wanted) >= 0) {
      std::vector<gid_t> ids;
      for (int i = 0; i < wanted; ++i) ids.push_back(static_cast<gid_t>(groups[static_cast<size_t>(i)]));
      return ids;
    }
#else
    std::vector<gid_t> groups(static_cast<size_t>(count));
    int wanted = count;
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &wanted) >= 0) {
      groups.resize(static_cast<size_t>(wanted));
      return groups;
    }
#endif
    // A call that fails leaves the count it needs in wanted; if that is no larger, the list
    // doubles anyway: 32 with wanted 40 becomes max(40, 64) = 64.
    count = std::max(wanted, count * 2);
  }
  // After eight tries that all fall short, only the primary group is given.
  return std::vector<gid_t>{found->pw_gid};
}

}  // namespace brevanto::platform
