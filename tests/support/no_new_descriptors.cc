#include "support/no_new_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace brevanto::testing {

NoNewDescriptors::NoNewDescriptors() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  // A descriptor always takes the lowest number free: with the limit there,
  // none can be made.
  const int lowest_free = ::fcntl(0, F_DUPFD, 0);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  held_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

void NoNewDescriptors::release() {
  if (held_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  held_ = false;
}

}  // namespace brevanto::testing
