// Descriptor creation that is close-on-exec on both roads, the spawn lock
// that covers the plain road's non-atomic moments, SIGPIPE-free sends, and
// what the process has open (descriptors, threads) and its sockets have yet
// to send.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <shared_mutex>

#include "base/platform/platform.h"
#include "base/platform/road.h"

#if BREVANTO_LINUX_ROAD
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#endif

namespace brevanto::platform {

namespace {

#if !BREVANTO_LINUX_ROAD
// Spawns take it exclusively; creating a descriptor and then setting its
// close-on-exec flag takes it shared.
std::shared_mutex& spawn_mutex() {
  static auto* mutex = new std::shared_mutex();
  return *mutex;
}

bool set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// Writes to a socket whose peer has gone give EPIPE instead of SIGPIPE where
// the system offers the option; elsewhere send_no_sigpipe and the daemon's
// ignored SIGPIPE do it.
void no_sigpipe_on(int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

// Makes a descriptor pair with `make` and marks both ends close-on-exec, the
// spawn lock held so that no child started meanwhile inherits them.
template <typename Make>
std::expected<std::pair<UniqueFd, UniqueFd>, int> cloexec_pair(Make make) {
  int fds[2];
  std::shared_lock lock(spawn_mutex());
  if (make(fds) != 0) return std::unexpected(errno);
  std::pair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) return std::unexpected(errno);
  return pair;
}

// Makes a socket with `make`, marks it close-on-exec under the spawn lock and
// turns SIGPIPE off on it.
template <typename Make>
std::expected<UniqueFd, int> cloexec_socket(Make make) {
  UniqueFd fd;
  {
    std::shared_lock lock(spawn_mutex());
    fd.reset(make());
    if (!fd || !set_cloexec(fd.get())) return std::unexpected(errno);
  }
  no_sigpipe_on(fd.get());
  return fd;
}
#endif

}  // namespace

std::string_view road() { return BREVANTO_LINUX_ROAD ? "linux" : "posix"; }

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

short peer_close_poll_events() {
#if BREVANTO_LINUX_ROAD
  return POLLRDHUP;
#else
  return 0;
#endif
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
#if BREVANTO_LINUX_ROAD
  // The listing of /proc/self/fd, but for the descriptor that reads it.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
  }
#endif
  // Every number up to the process's limit, each asked whether it is open.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (limit > 0 ? limit : 1024); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

std::optional<size_t> thread_count() {
#if BREVANTO_LINUX_ROAD
  if (DIR* dir = ::opendir("/proc/self/task")) {
    size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return count;
  }
#endif
  return std::nullopt;
}

std::optional<size_t> unsent_bytes(int fd) {
  int queued = 0;
#if BREVANTO_LINUX_ROAD
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
#elif defined(SO_NWRITE)
  socklen_t size = sizeof queued;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &size) != 0) return std::nullopt;
#else
  (void)fd;
  return std::nullopt;
#endif
  return queued < 0 ? 0 : static_cast<size_t>(queued);
}

std::optional<uint64_t> acknowledged_bytes(int fd) {
#if BREVANTO_LINUX_ROAD
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.2 hand back a shorter structure without the count.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
#else
  (void)fd;
  return std::nullopt;
#endif
}

bool knows_unsent_bytes() {
#if BREVANTO_LINUX_ROAD || defined(SO_NWRITE)
  return true;
#else
  return false;
#endif
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
#if BREVANTO_LINUX_ROAD
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  return cloexec_pair([](int fds[2]) { return ::pipe(fds); });
#endif
}

std::expected<UniqueFd, int> make_socket(int domain, int type, bool nonblocking) {
#if BREVANTO_LINUX_ROAD
  UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return std::unexpected(errno);
  return fd;
#else
  auto fd = cloexec_socket([&] { return ::socket(domain, type, 0); });
  if (fd && nonblocking && !set_nonblocking(fd->get(), true)) return std::unexpected(errno);
  return fd;
#endif
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_socket_pair(int domain, int type) {
#if BREVANTO_LINUX_ROAD
  int fds[2];
  if (::socketpair(domain, type | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  auto pair = cloexec_pair([&](int fds[2]) { return ::socketpair(domain, type, 0, fds); });
  if (pair) {
    no_sigpipe_on(pair->first.get());
    no_sigpipe_on(pair->second.get());
  }
  return pair;
#endif
}

std::expected<UniqueFd, int> accept_connection(int listen_fd) {
#if BREVANTO_LINUX_ROAD
  UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
#else
  auto fd = cloexec_socket([&] { return ::accept(listen_fd, nullptr, nullptr); });
  // BSD sockets inherit O_NONBLOCK from the listener; Linux's never do.
  if (fd && !set_nonblocking(fd->get(), false)) return std::unexpected(errno);
  return fd;
#endif
}

ssize_t send_no_sigpipe(int fd, const void* data, size_t size, int flags) {
#if BREVANTO_LINUX_ROAD
  return ::send(fd, data, size, flags | MSG_NOSIGNAL);
#elif defined(MSG_NOSIGNAL)
  // Plain POSIX (2008) knows this flag too; systems without it rely on
  // SO_NOSIGPIPE and the ignored SIGPIPE.
  return ::send(fd, data, size, flags | MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, flags);
#endif
}

void fill_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > 2) ::close(opened);
  }
}

bool fills_standard_streams_first() { return BREVANTO_LINUX_ROAD; }

#if BREVANTO_LINUX_ROAD
namespace {
// The executable's pre-initialisers run before those of the shared
// libraries it loads, which may open descriptors at once.
void fill_before_libraries(int, char**, char**) { fill_missing_standard_streams(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kFillBeforeLibraries)(int, char**, char**) =
    fill_before_libraries;
}  // namespace
#endif

SpawnLock::SpawnLock() {
#if !BREVANTO_LINUX_ROAD
  spawn_mutex().lock();
  held_ = true;
#endif
}

SpawnLock::~SpawnLock() {
#if !BREVANTO_LINUX_ROAD
  if (held_) spawn_mutex().unlock();
#endif
}

}  // namespace brevanto::platform
