#include "base/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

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

}  // namespace

Result<std::vector<std::string>> claim_run_folder() {
  namespace fs = std::filesystem;
  const fs::path temp = temp_directory();
  std::vector<std::string> removed;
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
    remove_tree(it->path());
    ::close(fd);
    removed.push_back(it->path().string());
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
