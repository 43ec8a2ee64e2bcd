// Scratch directories and pending files in the run's folder, and the removal
// of a tree through descriptors that every one of them goes by.
#include "base/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/scratch_dir_internal.h"
#include "base/text.h"

namespace brevanto {

namespace scratch_internal {

namespace {

// Directories open at once while a tree is emptied, one per level below the
// folder being emptied: a directory at that depth is moved up into the
// folder and emptied from there. A tree of any depth goes, however deep
// whoever made it made it, with no more descriptors open, and no deeper
// recursion, than this.
constexpr int kMaxOpenLevels = 32;
// A name taken where a directory is moved up is tried again with another.
constexpr int kMoveUpAttempts = 8;
constexpr std::string_view kMovedUpPrefix = ".brevanto-deeper-";

std::mt19937_64& name_generator() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Gives the owner back what a directory's mode took away, so that
// everything in it can go: by descriptor, or by name never followed.
void make_removable(int parent, const char* name, const struct stat& info) {
  if ((info.st_mode & S_IRWXU) == S_IRWXU || info.st_uid != ::geteuid()) return;
  (void)::fchmodat(parent, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool name_gone(int parent, const std::string& name) {
  struct stat info {};
  return ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Moves the directory `name` of the folder open as `folder` into the one
// open as `top`, under a name of its own; true when it moved. Whatever holds
// the name by now moves instead, into a folder that is being emptied too.
bool move_up(int folder, const std::string& name, int top) {
  for (int attempt = 0; attempt < kMoveUpAttempts; ++attempt) {
    const std::string moved = std::string(kMovedUpPrefix) + random_hex(16);
    if (::renameat(folder, name.c_str(), top, moved.c_str()) == 0) return true;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) return false;
  }
  return false;
}

// Empties the folder open as `folder`, `depth` levels below the one open as
// `top`; a directory at the last level that may be opened is moved up into
// `top` instead. True when one was: `top` then holds more to empty.
bool empty_levels(int top, int folder, int depth) {
  bool moved_up = false;
  for (const auto& name : names_in(folder)) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      (void)::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    // Moving a directory writes its "..", which its mode may forbid too.
    make_removable(folder, name.c_str(), info);
    if (depth + 1 >= kMaxOpenLevels) {
      if (move_up(folder, name, top)) moved_up = true;
      continue;
    }
    UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // Only the directory just looked at: nothing that took its name since.
    if (!inner || ::fstat(inner.get(), &opened) != 0 || !same_file(info, opened)) continue;
    if (empty_levels(top, inner.get(), depth + 1)) moved_up = true;
    (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
  return moved_up;
}

}  // namespace

std::vector<std::string> names_in(int folder, const std::function<bool(std::string_view)>& wanted, size_t limit) {
  std::vector<std::string> names;
  // A listing of its own: the folder's descriptor stays as it was.
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (directory == nullptr) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  ::rewinddir(directory);
  while (names.size() < limit) {
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && (!wanted || wanted(name))) names.emplace_back(name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

std::string random_hex(size_t n) {
  std::string text;
  while (text.size() < n) text += fmt::format("{:016x}", name_generator()());
  return text.substr(0, n);
}

void seed_random_names(uint64_t seed) { name_generator().seed(seed); }

void empty_folder(int folder) {
  // Each round empties what it moved up in the round before, to the same
  // depth: the deepest level left rises by that much a round.
  while (empty_levels(folder, folder, 0)) {
  }
}

bool remove_opened_folder(int parent, const std::string& name, int folder) {
  empty_folder(folder);
  struct stat opened {}, now {};
  if (::fstat(folder, &opened) == 0 && ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(opened, now)) {
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  return name_gone(parent, name);
}

bool remove_tree_at(int parent, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) {
    (void)::unlinkat(parent, name.c_str(), 0);
    return name_gone(parent, name);
  }
  make_removable(parent, name.c_str(), info);
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return name_gone(parent, name);
  return remove_opened_folder(parent, name, folder.get());
}

bool remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno == ENOENT;
  return remove_tree_at(folder.get(), path.filename().string());
}

}  // namespace scratch_internal

using namespace scratch_internal;

namespace {
constexpr mode_t kPendingMode = 0600;
}  // namespace

std::filesystem::path temp_directory() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  std::string pattern = (scratch_root() / (std::string(prefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) return fail(os_error_text(errno));
  ScratchDir dir{std::filesystem::path(pattern)};
  // mkdtemp's 0700 less the umask: one of 0277 would leave even its owner
  // unable to write there.
  UniqueFd made(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made || ::fchmod(made.get(), 0700) != 0) return fail(os_error_text(errno));
  return dir;
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() { remove(); }

std::string ScratchDir::text() const { return lossy_utf8(path_.native()); }

std::string ScratchDir::file(std::string_view name) const { return lossy_utf8((path_ / name).native()); }

void ScratchDir::remove() noexcept {
  if (path_.empty()) return;
  (void)remove_tree(path_);
  path_.clear();
}

Result<PendingFile> PendingFile::create_beside(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // The name keeps the target's for a person who sees it, short enough to
  // stay within a file name's limit.
  // Absolute, so that the record means the same to the next run.
  std::error_code ec;
  const fs::path whole = fs::absolute(target, ec);
  if (ec) return fail(fmt::format("cannot tell where {} is: {}", target.string(), ec.message()));
  std::string stem = whole.filename().string().substr(0, 160);
  const std::string record_name = std::string(kPendingRecordPrefix) + random_hex(16);
  fs::path record = scratch_root() / record_name;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = whole.parent_path() / fmt::format(".{}{}{}", stem, kPendingMark, random_hex(12));
    // Named before it may exist.
    auto noted = note_in_run_folder(record_name, path.string());
    if (!noted) {
      return fail(fmt::format("cannot note the pending file in {}: {}", record.string(), noted.error().outer()));
    }
    record = *noted;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPendingMode);
    if (fd >= 0) {
      // An app's private data (tokens, databases) is its user's alone,
      // whatever the umask left: the rename keeps the mode.
      PendingFile pending(std::move(path), whole, record, fd);
      if (::fchmod(fd, kPendingMode) != 0) {
        return fail(fmt::format("cannot make {} private: {}", pending.path().string(), os_error_text(errno)));
      }
      return pending;
    }
    const int error = errno;
    if (error != EEXIST) {
      std::error_code ignored;
      fs::remove(record, ignored);
      return fail(fmt::format("cannot create {}: {}", path.string(), os_error_text(error)));
    }
  }
  std::error_code ignored;
  fs::remove(record, ignored);
  return fail(fmt::format("cannot find a free name beside {}", target.string()));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      target_(std::exchange(other.target_, {})),
      record_(std::exchange(other.record_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    target_ = std::exchange(other.target_, {});
    record_ = std::exchange(other.record_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PendingFile::~PendingFile() { remove(); }

Result<void> PendingFile::place() {
  // On the disk before it takes the target's name: a crash after the rename
  // must not leave an empty file where the earlier one was.
  if (::fsync(fd_) != 0) return fail(fmt::format("cannot write {} to the disk: {}", path_.string(), os_error_text(errno)));
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return fail(fmt::format("cannot rename {} to {}: {}", path_.string(), target_.string(), os_error_text(errno)));
  }
  ::close(std::exchange(fd_, -1));
  path_.clear();
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
  record_.clear();
  return ok();
}

void PendingFile::remove() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove(path_, ignored);
  if (!record_.empty()) std::filesystem::remove(record_, ignored);
  path_.clear();
  record_.clear();
}

}  // namespace brevanto
