// The CA's files on disk: a private directory, and writes that replace a file
// whole with a mode fixed at creation.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brevanto::mitm_ca {

// Creates `directory` (mode 0700) and its missing parents; an existing
// directory is left as it is.
Result<void> create_private_directory(const std::filesystem::path& directory);

// Writes `bytes` to a new file beside `path`, created with `mode` (less the
// umask) by the same call that opens it, then renames it over `path`: readers
// never see a partial file, and a private file is never open to others.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace brevanto::mitm_ca
