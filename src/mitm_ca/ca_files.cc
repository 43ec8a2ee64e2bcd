// The CA's files on disk.
#include "mitm_ca/ca_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/text.h"

namespace brevanto::mitm_ca {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kLockFileMode = 0600;
// flock has no timed wait, so a held lock is retried at these intervals until
// the deadline; the holder needs milliseconds.
constexpr auto kFirstLockRetry = std::chrono::milliseconds(1);
constexpr auto kLongestLockRetry = std::chrono::milliseconds(50);

// What makes a fresh CA: devices then trust a key nobody else has seen.
std::string new_ca_fix(const fs::path& directory) {
  return fmt::format("the safe fix is a new CA: remove {}/ca*.pem, start the capture again and install the new "
                     "ca.pem wherever the old one was trusted",
                     directory.string());
}

// The whole finding is one text, so that a reply showing only the outermost
// message still names the path, the mode and the fix. A key others could
// read, or a file or directory someone else owns, may already be in other
// hands: no change of mode or owner makes it safe again, only a new CA.
Result<void> check_owner_and_mode(const fs::path& path, const struct stat& info, mode_t forbidden_mode) {
  const uid_t me = ::geteuid();
  const unsigned mode = info.st_mode & 07777;
  if (info.st_uid != me) {
    const std::string fix =
        S_ISDIR(info.st_mode)
            ? fmt::format("move it aside, for example sudo mv {0} {0}.old, start the capture again and install the "
                          "new ca.pem wherever the old one was trusted",
                          path.string())
            : new_ca_fix(path.parent_path());
    return fail(fmt::format("Unsafe owner of {}: uid {} owns it, not uid {} (mode {:04o}); the MITM CA is not used "
                            "from there ({})",
                            path.string(), info.st_uid, me, mode, fix));
  }
  if ((mode & forbidden_mode) != 0) {
    // Bits beyond writing are forbidden on the key alone: any of them lets
    // others read it.
    const bool exposed = (mode & forbidden_mode & ~kGroupOtherWrite) != 0;
    const std::string fix =
        exposed ? fmt::format("others may have copied the key already: {}", new_ca_fix(path.parent_path()))
                : fmt::format("chmod go-{} {} fixes it", forbidden_mode == kGroupOtherWrite ? "w" : "rwx",
                              path.string());
    return fail(fmt::format("Unsafe permissions {:04o} on {}: group or others can {} it, so the MITM CA is not used "
                            "({})",
                            mode, path.string(), exposed ? "read" : "write to", fix));
  }
  return ok();
}

}  // namespace

Result<UniqueFd> open_private_directory(const fs::path& directory) {
  auto opened = open_folder(directory);
  if (!opened) {
    const std::string why = opened.error().outer();
    if (why.ends_with("is not a directory")) {
      return fail(fmt::format("{} is a symbolic link or not a directory: the MITM CA is not used from there (a link "
                              "there is never followed)",
                              directory.string()));
    }
    return fail(Error(why).context(fmt::format("Failed to inspect {}", directory.string())));
  }
  if (auto safe = check_owner_and_mode(directory, opened->info, kGroupOtherWrite); !safe) {
    return fail(std::move(safe.error()));
  }
  return std::move(opened->fd);
}

Result<UniqueFd> open_private_file_in(int directory, const std::string& name, const fs::path& shown,
                                      mode_t forbidden_mode) {
  UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(fmt::format("{} is not a regular file", shown.string()));
    return fail(Error(os_error_text(errno)).context(fmt::format("Failed to inspect {}", shown.string())));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(Error(os_error_text(errno)).context(fmt::format("Failed to inspect {}", shown.string())));
  }
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", shown.string()));
  if (auto safe = check_owner_and_mode(shown, info, forbidden_mode); !safe) return fail(std::move(safe.error()));
  return fd;
}

Result<FileLock> FileLock::acquire(int directory, const std::string& name, const fs::path& path,
                                   std::chrono::nanoseconds wait) {
  UniqueFd fd(::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
  if (!fd) return fail(Error(os_error_text(errno)).context(fmt::format("Failed to open {}", path.string())));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("Failed to open {}: not a regular file", path.string()));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::nanoseconds retry = kFirstLockRetry;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(Error(os_error_text(errno)).context(fmt::format("Failed to lock {}", path.string())));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return fail(fmt::format("Timed out after {} ms waiting for the lock on {}: another daemon is creating or "
                              "loading the MITM CA",
                              std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), path.string()));
    }
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(retry, deadline - now));
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kLongestLockRetry);
  }
  return FileLock(std::move(fd));
}

}  // namespace brevanto::mitm_ca
