// The CA's files on disk: a private directory that only this user can change,
// reads that refuse files others could have swapped, writes that replace a
// file whole with a mode fixed at creation, and the lock that makes one
// process at a time create or load the CA.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace brevanto::mitm_ca {

// Mode bits a CA directory or certificate must not have: whoever can write
// there can put in a CA of their own, and devices would trust it.
inline constexpr mode_t kGroupOtherWrite = 022;
// Mode bits the CA key must not have: whoever can read it can intercept every
// device that trusts the CA.
inline constexpr mode_t kGroupOtherAccess = 077;

// Creates `directory` (mode 0700) and its missing parents; an existing
// directory is left as it is.
Result<void> create_private_directory(const std::filesystem::path& directory);

// Fails unless `directory` is a directory owned by this process's effective
// user and not writable by group or others. The error names the path and the
// mode, and is meant to be shown as it is.
Result<void> check_private_directory(const std::filesystem::path& directory);

// Fails unless `path` is a regular file owned by this process's effective
// user whose mode has none of `forbidden_mode`; the error names the path and
// the mode. Sound once its directory passed check_private_directory: nobody
// else can then swap the file after the check.
Result<void> check_private_file(const std::filesystem::path& path, mode_t forbidden_mode);

// Writes `bytes` to a new file beside `path`, created with `mode` (less the
// umask) by the same call that opens it, then renames it over `path`: readers
// never see a partial file, and a private file is never open to others.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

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
