// Whole-file reads and writes with the OS error text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::file_io {

// With `max_bytes`, a file that holds more fails with "file is larger than
// {max_bytes} bytes".
Result<std::string> read_whole_file(const std::string& path, std::optional<size_t> max_bytes = std::nullopt);
// The same from an open descriptor, read from where it stands to its end.
Result<std::string> read_all(int fd, std::optional<size_t> max_bytes = std::nullopt);
// Fails with "stream did not contain valid UTF-8" for other bytes.
Result<std::string> read_utf8_file(const std::string& path);
// Creates or truncates the file.
Result<void> write_whole_file(const std::string& path, std::string_view bytes);
// Writes every byte to the descriptor.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace brevanto::file_io
