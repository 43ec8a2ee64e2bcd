/*
 * Appends one line per message to the file that BREVANTO_TIMING_LOG names, opening and closing the
 * file on each call. The path is read, and its parent directories created, only on first use.
 */
#include "base/timing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/text.h"

namespace brevanto::timing {

const std::optional<std::string>& timing_path() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* value = std::getenv("BREVANTO_TIMING_LOG");
    // An unset or non-UTF-8 value turns logging off for the whole process.
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    std::string path = value;
    std::error_code ignored;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    return path;
  }();
  return path;
}

void log(std::string_view message) {
  const auto& path = timing_path();
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write of the whole line: O_APPEND keeps concurrent writers' lines whole.
  std::string line = fmt::format("[TIMING] pid={} {}\n", getpid(), message);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t written = ::write(fd, line.data() + done, line.size() - done);
    // A failed or zero-length write drops the rest of the line.
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  ::close(fd);
}

}  // namespace brevanto::timing
