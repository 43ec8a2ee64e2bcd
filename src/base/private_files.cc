// Private directories and files of the daemon's state.
#include "base/private_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"

namespace brevanto {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateDirectoryMode = 0700;
// Name collisions of the scratch file are retried with a fresh name this often.
constexpr int kScratchNameAttempts = 16;

Result<void> os_failure(int error_number) { return fail(os_error_text(error_number)); }

}  // namespace

Result<fs::path> state_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("Could not determine home directory");
  return fs::path(home) / kStateDirectoryName;
}

Result<void> create_private_directory(const fs::path& directory) {
  // Each missing level is made here, the parents too: one made with the
  // mode less the umask would be open to others under a umask of 002 or 000
  // (and then refused as not private by whoever checks it), or closed to its
  // owner under 0277. Only what is missing is made: an existing level may lie
  // where nothing can be made (a read-only root).
  std::vector<fs::path> missing;
  for (fs::path level = directory; !level.empty(); level = level.parent_path()) {
    struct stat info {};
    if (::stat(level.c_str(), &info) == 0) break;
    if (errno != ENOENT) return os_failure(errno);
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (::mkdir(level->c_str(), kPrivateDirectoryMode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile, as it is
      return os_failure(errno);
    }
    // The mode is set again on the folder just made, by its descriptor, and
    // only while it is this user's.
    UniqueFd made(::open(level->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return os_failure(errno);
    struct stat info {};
    if (::fstat(made.get(), &info) != 0) return os_failure(errno);
    if (info.st_uid != ::geteuid()) {
      return fail(fmt::format("{} belongs to uid {}, not to this user (uid {})", level->string(), info.st_uid,
                              ::geteuid()));
    }
    if (::fchmod(made.get(), kPrivateDirectoryMode) != 0) return os_failure(errno);
  }
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return os_failure(errno);
  if (!S_ISDIR(info.st_mode)) return os_failure(EEXIST);
  return ok();
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace_file_at(AT_FDCWD, path.string(), bytes, mode);
}

Result<void> replace_file_at(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                             bool durable) {
  std::random_device random;
  std::string scratch;
  UniqueFd fd;
  for (int attempt = 0; attempt < kScratchNameAttempts && !fd; ++attempt) {
    scratch = fmt::format("{}.tmp-{}-{:08x}", name, ::getpid(), random());
    fd.reset(::openat(folder, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return os_failure(errno);
  }
  if (!fd) return os_failure(EEXIST);
  auto written = file_io::write_all(fd.get(), bytes);
  if (written && durable && ::fsync(fd.get()) != 0) written = os_failure(errno);
  if (written && ::close(fd.release()) != 0) written = os_failure(errno);
  if (written && ::renameat(folder, scratch.c_str(), folder, name.c_str()) != 0) written = os_failure(errno);
  if (!written) ::unlinkat(folder, scratch.c_str(), 0);
  return written;
}

Result<UniqueFd> open_private_file(const fs::path& path, int flags, mode_t mode, std::optional<uid_t> owner) {
  return open_private_file_at(AT_FDCWD, path.string(), path, flags, mode, owner);
}

Result<UniqueFd> open_private_file_at(int folder, const std::string& name, const fs::path& shown, int flags,
                                      mode_t mode, std::optional<uid_t> owner) {
  // O_NONBLOCK: opening a FIFO or a device never waits for a peer; a read of
  // the regular file kept below never waits anyway.
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == ELOOP) return fail(fmt::format("{} is a symbolic link", shown.string()));
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", shown.string()));
  if (const uid_t expected = owner.value_or(::geteuid()); info.st_uid != expected) {
    return fail(fmt::format("{} belongs to uid {}, not to {} (uid {})", shown.string(), info.st_uid,
                            owner ? "the user whose journal it is" : "this user", expected));
  }
  if ((info.st_mode & kGroupOtherWrite) != 0) {
    return fail(fmt::format("{} can be written by group or others (mode {:04o})", shown.string(),
                            info.st_mode & 07777));
  }
  return fd;
}

Result<OpenFolder> open_folder(const fs::path& path) {
  OpenFolder folder{.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))};
  if (!folder.fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(fmt::format("{} is not a directory", path.string()));
    return fail(os_error_text(errno));
  }
  if (::fstat(folder.fd.get(), &folder.info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(folder.info.st_mode)) return fail(fmt::format("{} is not a directory", path.string()));
  return folder;
}

}  // namespace brevanto
