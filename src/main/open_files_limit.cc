// Raising the open-files limit at start-up (plain POSIX: getrlimit and
// setrlimit; OPEN_MAX where the system caps an unlimited hard limit).
#include "main/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace brevanto::main {

namespace {

constexpr const char* kTarget = "brevanto_core";

std::string limit_text(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

}  // namespace

void raise_open_files_limit(size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    BLOG_WARN(kTarget, fmt::format("Could not read the open-files limit: {}", os_error_text(errno)));
    return;
  }
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    int refused = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : errno;
#ifdef OPEN_MAX
    // macOS refuses an unlimited soft limit for files: OPEN_MAX is as far
    // as it goes.
    if (refused == EINVAL && limit.rlim_max == RLIM_INFINITY && limit.rlim_cur < OPEN_MAX) {
      raised.rlim_cur = OPEN_MAX;
      refused = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : errno;
    }
#endif
    if (refused == 0) {
      limit.rlim_cur = raised.rlim_cur;
      BLOG_DEBUG(kTarget, fmt::format("Raised the open-files limit from {} to {}", limit_text(before),
                                      limit_text(limit.rlim_cur)));
    } else {
      BLOG_WARN(kTarget, fmt::format("Could not raise the open-files limit from {} to {}: {}", limit_text(before),
                                     limit_text(raised.rlim_cur), os_error_text(refused)));
    }
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    BLOG_WARN(kTarget,
              fmt::format("The open-files limit is {} (hard limit {}), below the {} descriptors the capture proxy's {} "
                          "connections need: once they are spent, new connections wait and lookups and connects "
                          "fail with \"too many open files\". Raise the hard limit (ulimit -Hn, or LimitNOFILE= for "
                          "a systemd service) to at least {}",
                          limit_text(limit.rlim_cur), limit_text(limit.rlim_max), needed,
                          network_proxy::ProxyOptions{}.max_connections, needed));
  }
}

}  // namespace brevanto::main
