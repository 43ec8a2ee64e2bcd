// The daemon's own files under the user's home (~/.brevanto): directories
// only this user can change, files replaced whole with a mode fixed at
// creation, and files opened so that what another user or a planted link or
// FIFO put there is never followed, read or waited on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace brevanto {

// The folder in the user's home that holds the daemon's state: the capture
// CA and the device change journal.
inline constexpr std::string_view kStateDirectoryName = ".brevanto";
// $HOME/.brevanto; an error when HOME is unset or empty.
Result<std::filesystem::path> state_directory();

// Mode bits a private directory or file must not have: whoever can write
// there decides what the daemon reads.
inline constexpr mode_t kGroupOtherWrite = 022;

// Creates `directory` and its missing parents, each with mode 0700
// whatever the umask; an existing directory is left as it is.
Result<void> create_private_directory(const std::filesystem::path& directory);

// Writes `bytes` to a new file beside `path`, created with `mode` (less the
// umask) by the same call that opens it, then renames it over `path`: readers
// never see a partial file, and a private file is never open to others.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The same for `name` in the folder open as `folder` (openat, renameat).
// Without `durable` the bytes are not forced to the disk first: what a killed
// process left is then still whole, what a power cut left may not be.
Result<void> replace_file_at(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                             bool durable = true);

// Opens `path` with `flags` (O_CREAT makes it with `mode` when missing)
// without following a link and without waiting on a FIFO or a device, and
// keeps it only when it is a regular file owned by `owner` (by default this
// process's effective user) that group and others cannot write to. The error
// says which of these failed and names the path.
Result<UniqueFd> open_private_file(const std::filesystem::path& path, int flags, mode_t mode = 0600,
                                   std::optional<uid_t> owner = std::nullopt);
// The same for `name` in the folder open as `folder` (openat): whatever
// that folder's path leads to now, only an entry of the folder checked when
// it was opened is ever opened or made. Errors name `shown`.
Result<UniqueFd> open_private_file_at(int folder, const std::string& name, const std::filesystem::path& shown,
                                      int flags, mode_t mode = 0600, std::optional<uid_t> owner = std::nullopt);

// Opens the folder at `path` without following a link and without waiting
// (a link or anything else but a directory there: "{path} is not a
// directory"); `info` is what the descriptor is. Every later look and change
// in it goes relative to the descriptor (openat, renameat), so that the path
// swapped for a link meanwhile leads nowhere else.
struct OpenFolder {
  UniqueFd fd;
  struct stat info {};
};
Result<OpenFolder> open_folder(const std::filesystem::path& path);

}  // namespace brevanto
