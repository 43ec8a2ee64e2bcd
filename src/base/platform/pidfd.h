// Linux's process descriptors, shared by the platform files that wait for a
// child or act on a process found by its id. Linux road only.
#pragma once

#include "base/platform/road.h"

#if BREVANTO_LINUX_ROAD

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brevanto::platform::linux_pidfd {

// glibc 2.36 declares pidfd_open without C linkage; the system call is stable.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signals the process group whose id is the process's own (Linux 6.9 on:
// older kernels refuse the flag with EINVAL). The group is the one that
// process's id names, never one that took the number since.
inline constexpr unsigned kSignalProcessGroup = 1U << 2;

inline int send_signal(int pidfd, int signal, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// Whether the process has ended: its pidfd turns readable once it has
// exited, before it is reaped.
inline bool has_ended(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace brevanto::platform::linux_pidfd

#endif
