// The CA's files on disk.
#include "mitm_ca/ca_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/fd.h"
#include "base/text.h"

namespace brevanto::mitm_ca {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
// Name collisions of the scratch file are retried with a fresh name this often.
constexpr int kScratchNameAttempts = 16;

Result<void> os_failure(int error_number) { return fail(os_error_text(error_number)); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return os_failure(written < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ok();
}

}  // namespace

Result<void> create_private_directory(const std::filesystem::path& directory) {
  std::error_code error;
  if (directory.has_parent_path()) {
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) return fail(error.message());
  }
  if (::mkdir(directory.c_str(), kPrivateDirectoryMode) == 0) return ok();
  int mkdir_error = errno;
  struct stat info {};
  if (mkdir_error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ok();
  return os_failure(mkdir_error);
}

Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string bytes;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(got) > max_bytes)
      return fail(fmt::format("file is larger than {} bytes", max_bytes));
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::random_device random;
  std::string scratch;
  UniqueFd fd;
  for (int attempt = 0; attempt < kScratchNameAttempts && !fd; ++attempt) {
    scratch = fmt::format("{}.tmp-{}-{:08x}", path.string(), ::getpid(), random());
    fd.reset(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return os_failure(errno);
  }
  if (!fd) return os_failure(EEXIST);
  auto written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = os_failure(errno);
  if (written && ::close(fd.release()) != 0) written = os_failure(errno);
  if (written && ::rename(scratch.c_str(), path.c_str()) != 0) written = os_failure(errno);
  if (!written) ::unlink(scratch.c_str());
  return written;
}

}  // namespace brevanto::mitm_ca
