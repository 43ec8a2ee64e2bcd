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

// The directory opened once, without following a link (see open_folder),
// and kept only when it is owned by this process's effective user and not
// writable by group or others: every file of the CA is then looked at,
// read, locked and written relative to the descriptor, so that nothing
// another user swaps into the path meanwhile (a link put in place of the
// folder) is ever followed. The error names the path and the mode, and is
// meant to be shown as it is.
Result<UniqueFd> open_private_directory(const std::filesystem::path& directory);

// Opens the file `name` of the directory open as `directory` for reading,
// without following a link and without waiting, and keeps it only when it
// is a regular file owned by this process's effective user whose mode has
// none of `forbidden_mode`; the error names the file (`shown`) and the mode.
Result<UniqueFd> open_private_file_in(int directory, const std::string& name, const std::filesystem::path& shown,
                                      mode_t forbidden_mode);

// An exclusive advisory lock (flock) on a file, held until the object goes;
// the kernel drops it when its holder dies. It serialises threads too, since
// each acquire opens the file anew.
class FileLock {
 public:
  // Creates the file `name` of the directory open as `directory` (0600)
  // when missing, never following a link, and waits up to `wait` for the
  // lock; errors name `shown`.
  static Result<FileLock> acquire(int directory, const std::string& name, const std::filesystem::path& shown,
                                  std::chrono::nanoseconds wait);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace brevanto::mitm_ca
