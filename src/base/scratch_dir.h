// A private scratch directory on the host: made with mkdtemp (mode 0700)
// under the system's temporary directory, and removed with everything in it
// when its owner goes, on every path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto {

// The system's temporary directory, or "/tmp" when it cannot be told.
std::filesystem::path temp_directory();

class ScratchDir {
 public:
  // "{temporary directory}/{prefix}XXXXXX". The error is the OS error text.
  static Result<ScratchDir> create(std::string_view prefix);

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // The path as text (invalid UTF-8 replaced), for a tool's argv.
  std::string text() const;
  std::string file(std::string_view name) const;
  // Links inside are removed, never followed. Errors are ignored.
  void remove() noexcept;

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace brevanto
