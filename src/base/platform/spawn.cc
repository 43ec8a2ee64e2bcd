// What a spawned child inherits, on each road.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/platform/platform.h"
#include "base/platform/road.h"

namespace brevanto::platform {

namespace {

#if !BREVANTO_LINUX_ROAD
// Descriptors the process was started with (a build tool's job pipes, say)
// are not ours to pass on; everything we open later is close-on-exec already.
void mark_inherited_descriptors_cloexec() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
#endif

}  // namespace

void limit_inherited_descriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes) {
#if BREVANTO_LINUX_ROAD
  (void)attributes;
  ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  (void)actions;
  static std::once_flag once;
  std::call_once(once, mark_inherited_descriptors_cloexec);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // Where the system can close everything else in the child, it does.
  short flags = 0;
  ::posix_spawnattr_getflags(attributes, &flags);
  ::posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
#else
  (void)attributes;
#endif
#endif
}

bool add_chdir(posix_spawn_file_actions_t* actions, const char* dir) {
  // Both glibc and macOS's libc offer it, but plain POSIX has no such action.
  return ::posix_spawn_file_actions_addchdir_np(actions, dir) == 0;
}

}  // namespace brevanto::platform
