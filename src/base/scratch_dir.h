// A private scratch directory on the host: made with mkdtemp (mode 0700)
// under the daemon run's own folder (or the system's temporary directory
// before there is one), and removed with everything in it when its owner
// goes, on every path. The run's folder outlives no run: one that was
// killed leaves it unlocked, and the next run removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto {

// The system's temporary directory, or "/tmp" when it cannot be told.
std::filesystem::path temp_directory();

// The run's folder, "{temporary directory}/brevanto-run-XXXXXX": made at
// start-up with a lock file this process holds locked while it runs (fcntl
// locks go with the process, however it ends). Folders of that form whose
// lock nobody holds are removed first; their paths are returned.
Result<std::vector<std::string>> claim_run_folder();
// At shutdown: the run's folder goes with whatever is still in it. True when
// a look afterwards finds it gone (or none was claimed); scratch directories
// made after this go to the system's temporary directory.
bool release_run_folder();
// Where scratch directories are made now.
std::filesystem::path scratch_root();

class ScratchDir {
 public:
  // "{scratch root}/{prefix}XXXXXX". The error is the OS error text.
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
