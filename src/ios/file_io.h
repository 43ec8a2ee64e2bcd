// Whole-file reads and writes with the OS error text, for the iOS tooling's
// scratch and .xctestrun files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::ios::file_io {

Result<std::string> read_whole_file(const std::string& path);
// Fails with "stream did not contain valid UTF-8" for other bytes.
Result<std::string> read_utf8_file(const std::string& path);
// Creates or truncates the file.
Result<void> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace brevanto::ios::file_io
