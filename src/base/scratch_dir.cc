#include "base/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <utility>

#include "base/file_io.h"
#include "base/text.h"

namespace brevanto {

namespace {

// Whatever was unpacked inside may have taken away its own write or search
// permission; give it back so everything can go.
void make_removable(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

constexpr std::string_view kRunPrefix = "brevanto-run-";
// In a run's folder, one record per pending file: its path.
constexpr std::string_view kPendingRecordPrefix = "pending-";
// Only a file so named is removed for a record: never one a user made.
constexpr std::string_view kPendingMark = ".brevanto-partial-";
constexpr mode_t kPendingMode = 0600;
constexpr size_t kMaxPendingRecordBytes = 16 * 1024;
// A run's folder is made under this name and renamed once its lock is held,
// so that no other run ever sees it unlocked.
constexpr std::string_view kStartingPrefix = "brevanto-starting-";
constexpr std::string_view kLockName = "lock";

struct RunFolder {
  std::mutex mutex;
  std::filesystem::path path;  // empty: none
  int lock_fd = -1;
};
RunFolder& run_folder() {
  static RunFolder folder;
  return folder;
}

// Takes the write lock of the lock file at `path` without waiting: -1 when
// another process holds it (or it cannot be opened), else the descriptor.
int lock_file(const std::filesystem::path& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_tree(const std::filesystem::path& path) {
  make_removable(path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// "{n} random lower-case hex digits".
std::string random_hex(size_t n) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string text;
  while (text.size() < n) text += fmt::format("{:016x}", generator());
  return text.substr(0, n);
}

// Removes each pending file the folder's records name that is still there
// (a regular file of this user's, named as PendingFile names them); their
// paths.
std::vector<std::string> remove_pending_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kPendingRecordPrefix)) continue;
    auto text = file_io::read_whole_file(it->path().string(), kMaxPendingRecordBytes);
    if (!text) continue;
    const fs::path pending(*text);
    struct stat info {};
    if (pending.filename().string().find(kPendingMark) == std::string::npos ||
        ::lstat(pending.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(pending.c_str()) == 0) removed.push_back(*text);
  }
  return removed;
}

}  // namespace

Result<RunFolderSweep> claim_run_folder() {
  namespace fs = std::filesystem;
  const fs::path temp = temp_directory();
  RunFolderSweep removed;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRunPrefix)) continue;
    // Only a folder a run of this user made: private, and its own. Another
    // user's could be changed under the removal (a folder swapped for a link).
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      continue;
    }
    // Only this process's descriptor to the file is closed, never another's:
    // the lock of a live run stays.
    int fd = lock_file(it->path() / kLockName, false);
    if (fd < 0) continue;  // a live run's, or not ours to judge
    for (auto& pending : remove_pending_files(it->path())) removed.pending_files.push_back(std::move(pending));
    remove_tree(it->path());
    ::close(fd);
    removed.folders.push_back(it->path().string());
  }

  std::string pattern = (temp / (std::string(kStartingPrefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) return fail(os_error_text(errno));
  const fs::path starting(pattern);
  int fd = lock_file(starting / kLockName, true);
  const fs::path claimed = temp / (std::string(kRunPrefix) + pattern.substr(pattern.size() - 6));
  if (fd < 0 || ::rename(starting.c_str(), claimed.c_str()) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    remove_tree(starting);
    return fail(os_error_text(error));
  }
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  folder.path = claimed;
  folder.lock_fd = fd;
  return removed;
}

bool release_run_folder() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (folder.path.empty()) return true;
  // A save cut at the exit leaves no partial file beside its target.
  (void)remove_pending_files(folder.path);
  remove_tree(folder.path);
  struct stat info {};
  const bool gone = ::lstat(folder.path.c_str(), &info) != 0 && errno == ENOENT;
  if (gone) {
    ::close(folder.lock_fd);
    folder.lock_fd = -1;
    folder.path.clear();
  }
  return gone;
}

std::filesystem::path scratch_root() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  return folder.path.empty() ? temp_directory() : folder.path;
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  std::string pattern = (scratch_root() / (std::string(prefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) return fail(os_error_text(errno));
  return ScratchDir(std::filesystem::path(pattern));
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
  make_removable(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace brevanto

namespace brevanto {

Result<PendingFile> PendingFile::create_beside(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // The name keeps the target's for a person who sees it, short enough to
  // stay within a file name's limit.
  // Absolute, so that the record means the same to the next run.
  std::error_code ec;
  const fs::path whole = fs::absolute(target, ec);
  if (ec) return fail(fmt::format("cannot tell where {} is: {}", target.string(), ec.message()));
  std::string stem = whole.filename().string().substr(0, 160);
  const fs::path record = scratch_root() / (std::string(kPendingRecordPrefix) + random_hex(16));
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = whole.parent_path() / fmt::format(".{}{}{}", stem, kPendingMark, random_hex(12));
    // Named before it may exist.
    if (auto noted = file_io::write_whole_file(record.string(), path.string()); !noted) {
      return fail(fmt::format("cannot note the pending file in {}: {}", record.string(), noted.error().outer()));
    }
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
