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
#include "base/file_io.h"
#include "base/text.h"

namespace brevanto::mitm_ca {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
// Name collisions of the scratch file are retried with a fresh name this often.
constexpr int kScratchNameAttempts = 16;

Result<void> os_failure(int error_number) { return fail(os_error_text(error_number)); }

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
  auto written = file_io::write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = os_failure(errno);
  if (written && ::close(fd.release()) != 0) written = os_failure(errno);
  if (written && ::rename(scratch.c_str(), path.c_str()) != 0) written = os_failure(errno);
  if (!written) ::unlink(scratch.c_str());
  return written;
}

}  // namespace brevanto::mitm_ca
