// The CA's files on disk: the checks that refuse a directory or file others
// could have swapped, and the lock that makes one process at a time create or
// load the CA. Creating the directory and replacing a file whole are the
// state directory's helpers (base/private_files.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/private_files.h"

namespace brevanto::mitm_ca {

// A CA directory or certificate must not have kGroupOtherWrite: whoever can
// write there can put in a CA of their own, and devices would trust it.
using brevanto::kGroupOtherWrite;
// Mode bits the CA key must not have: whoever can read it can intercept every
// device that trusts the CA.
inline constexpr mode_t kGroupOtherAccess = 077;

// Fails unless `directory` is a directory owned by this process's effective
// user and not writable by group or others. The error names the path and the
// mode, and is meant to be shown as it is.
Result<void> check_private_directory(const std::filesystem::path& directory);

// Fails unless `path` is a regular file owned by this process's effective
// user whose mode has none of `forbidden_mode`; the error names the path and
// the mode. Sound once its directory passed check_private_directory: nobody
// else can then swap the file after the check.
Result<void> check_private_file(const std::filesystem::path& path, mode_t forbidden_mode);

// An exclusive advisory lock (flock) on a file, held until the object goes;
// the kernel drops it when its holder dies. It serialises threads too, since
// each acquire opens the file anew.
class FileLock {
 public:
  // Creates the file (0600) when missing and waits up to `wait` for the lock.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::nanoseconds wait);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace brevanto::mitm_ca
