// A private scratch directory on the host: made with mkdtemp (mode 0700)
// under the daemon run's own folder (or the system's temporary directory
// before there is one), and removed with everything in it when its owner
// goes, on every path. The run's folder outlives no run: one that was
// killed leaves it unlocked, and the next run removes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto {

// The system's temporary directory, or "/tmp" when it cannot be told.
std::filesystem::path temp_directory();

// What the start-up removed of runs that were killed: their folders, the
// pending files (see PendingFile) they named, and the children they left
// running ("adb (process 4242)"), ended or not.
struct RunFolderSweep {
  std::vector<std::string> folders;
  std::vector<std::string> pending_files;
  std::vector<std::string> children_ended;
  std::vector<std::string> children_left;
};
// The run's folder, "{temporary directory}/brevanto-run-XXXXXX": made at
// start-up with a lock file this process holds locked while it runs (fcntl
// locks go with the process, however it ends). Folders of that form whose
// lock nobody holds are removed first, with the pending files they name,
// once the children they name are ended (see note_child_group); a folder
// whose children could not be ended stays, for the next start.
Result<RunFolderSweep> claim_run_folder();

// Each child's process group, named in the run's folder while something may
// be left in it: where children do not end with the daemon (macOS), those
// of a killed run run on (an adb push that would finish after the next run
// removed what it pushed), and the next run ends them before it acts on
// anything. A child is known by its group (it leads one of its own), the
// program it runs and the moment it started, within the window given, so
// that a process that merely took its number later is never ended. Nothing
// is noted before a run's folder is claimed.
void note_child_group(pid_t group, std::string_view program, std::chrono::system_clock::time_point started_after,
                      std::chrono::system_clock::time_point started_before);
// Once nothing is left in the group.
void forget_child_group(pid_t group);
// The children of killed runs that the start-up could not end: what works
// on a device waits for them.
std::vector<std::string> children_left_by_killed_runs();
// At shutdown: the run's folder goes with whatever is still in it, and so do
// the pending files it names. True when a look afterwards finds the folder
// gone (or none was claimed); scratch directories made after this go to the
// system's temporary directory.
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

// A new file that takes the place of `target` only once it is whole: written
// beside it under a name of its own (".{name}.brevanto-partial-{random}", in
// the same directory, so that the rename is one step), and named in the
// run's folder before it exists, so that a run cut while writing it leaves
// nothing nobody finds: the next run removes it with the folder of the run
// that was killed, and a shutdown with its own. Until it is placed, the
// target is untouched; removed on every way out unless placed.
class PendingFile {
 public:
  // Made with mode 0600 whatever the umask: what it holds (an app's data)
  // is this user's alone, and so is the target once it is placed.
  static Result<PendingFile> create_beside(const std::filesystem::path& target);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Written to the disk, then renamed over the target; the record goes.
  Result<void> place();
  // The file and its record go. Errors are ignored.
  void remove() noexcept;

 private:
  PendingFile(std::filesystem::path path, std::filesystem::path target, std::filesystem::path record, int fd)
      : path_(std::move(path)), target_(std::move(target)), record_(std::move(record)), fd_(fd) {}
  std::filesystem::path path_;
  std::filesystem::path target_;
  std::filesystem::path record_;
  int fd_ = -1;
};

}  // namespace brevanto
