// The CA's files on disk: a private directory, size-capped reads, and writes
// that replace a file whole with a mode fixed at creation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::mitm_ca {

// Creates `directory` (mode 0700) and its missing parents; an existing
// directory is left as it is.
Result<void> create_private_directory(const std::filesystem::path& directory);

// The whole file, or an error when it holds more than `max_bytes`.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `bytes` to a new file beside `path`, created with `mode` (less the
// umask) by the same call that opens it, then renames it over `path`: readers
// never see a partial file, and a private file is never open to others.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace brevanto::mitm_ca
