// Whole-file reads and writes with the OS error text.
#include "base/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/text.h"

namespace brevanto::file_io {

Result<std::string> read_whole_file(const std::string& path, std::optional<size_t> max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // On failure, the error is the OS text for the errno left by open.
  if (!fd) return fail(os_error_text(errno));
  return read_all(fd.get(), max_bytes);
}

Result<std::string> read_all(int fd, std::optional<size_t> max_bytes) {
  std::string bytes;
  // Reads in 64 KiB chunks until read returns 0, retrying when a read is interrupted by EINTR.
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    // The limit is checked before each append, so a file of exactly max_bytes is accepted, and a
    // larger one fails without the buffer ever holding more than max_bytes.
    if (max_bytes && bytes.size() + static_cast<size_t>(got) > *max_bytes) {
      return fail(fmt::format("file is larger than {} bytes", *max_bytes));
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

Result<std::string> read_utf8_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  // A failed read passes through with its own error; only bytes that were read successfully are
  // checked for UTF-8.
  if (bytes && !is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<void> write_whole_file(const std::string& path, std::string_view bytes) {
  // A file that does not exist yet is created with mode 0644, less the process umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error_text(errno));
  return write_all(fd.get(), bytes);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that reports zero bytes is treated as EIO, so the loop cannot spin forever without
    // making progress.
    if (written <= 0) return fail(os_error_text(written < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ok();
}

}  // namespace brevanto::file_io
