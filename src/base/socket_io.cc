// Deadline-bound socket steps shared by the agent links: the persistent
// stream, the liveness pings and the reachability probe.
#include "base/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/name_lookup.h"
#include "base/platform/platform.h"
#include "base/text.h"

namespace brevanto::net {

int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

namespace {

// Waits until `events` are ready on fd. False when the deadline passes first.
std::expected<bool, IoFailure> wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, poll_timeout(deadline));
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(IoFailure{.error = errno});
  }
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  auto now = Clock::now();
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// How far a connected socket's peer has taken what was written to it:
// what it acknowledged where the system counts that, else the send queue
// (which shrinks as it takes); nothing where neither can be had.
struct PeerTaking {
  std::optional<uint64_t> acknowledged;
  std::optional<size_t> unsent;

  static PeerTaking now(int fd) {
    PeerTaking taking{platform::acknowledged_bytes(fd), std::nullopt};
    if (!taking.acknowledged) taking.unsent = platform::unsent_bytes(fd);
    return taking;
  }
  bool known() const { return acknowledged || unsent; }
  // The peer took bytes between `earlier` and this.
  bool took_since(const PeerTaking& earlier) const {
    if (acknowledged && earlier.acknowledged) return *acknowledged > *earlier.acknowledged;
    return unsent && earlier.unsent && *unsent < *earlier.unsent;
  }
};

// Waits until `fd` has room to write (true), or `wait_until` passes (false)
// without the peer taking a byte: the send buffer gives its room back only
// in steps (once a good part of it has gone), which a slow reader takes
// seconds for, so while it is full what the peer takes is looked at between
// short waits, and each byte taken moves `wait_until` on by `idle`, within
// `deadline`.
std::expected<bool, IoFailure> wait_for_room(int fd, Clock::time_point& wait_until, Clock::time_point deadline,
                                             std::chrono::nanoseconds idle) {
  constexpr auto kLook = std::chrono::milliseconds(200);
  PeerTaking taken = PeerTaking::now(fd);
  if (!taken.known()) return wait_ready(fd, POLLOUT, wait_until);
  while (true) {
    auto ready = wait_ready(fd, POLLOUT, std::min(wait_until, Clock::now() + kLook));
    if (!ready || *ready) return ready;
    const PeerTaking now = PeerTaking::now(fd);
    if (now.took_since(taken)) {
      taken = now;
      wait_until = std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(idle));
    }
    if (Clock::now() >= wait_until) return false;
  }
}

// The end signal has come (a descriptor that reads as ready for good).
bool signalled(int end_signal) {
  if (end_signal < 0) return false;
  pollfd pfd{end_signal, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

// Waits until the connect on `fd` has an answer (or failed), the end signal
// comes (ECANCELED), or the deadline passes (false).
std::expected<bool, IoFailure> wait_connected(int fd, int end_signal, Clock::time_point deadline) {
  if (end_signal < 0) return wait_ready(fd, POLLOUT, deadline);
  while (true) {
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {end_signal, POLLIN, 0}};
    int rc = ::poll(pfds, 2, poll_timeout(deadline));
    if (rc > 0 && pfds[1].revents != 0) return std::unexpected(IoFailure{.error = ECANCELED});
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(IoFailure{.error = errno});
  }
}

std::expected<UniqueFd, IoFailure> connect_to(const sockaddr* address, socklen_t length, Clock::time_point deadline,
                                              const ConnectWatch* watch = nullptr,
                                              std::shared_ptr<void>* kept = nullptr) {
  auto made = platform::make_socket(address->sa_family, SOCK_STREAM, /*nonblocking=*/true);
  if (!made) return std::unexpected(IoFailure{.error = made.error()});
  UniqueFd fd = std::move(*made);
  // Declared after the socket, so dropped before it closes.
  std::shared_ptr<void> watched;
  const int end_signal = watch != nullptr ? watch->end_signal : -1;
  if (watch != nullptr && watch->on_socket) {
    bool abandon = false;
    watched = watch->on_socket(fd.get(), abandon);
    if (abandon) return std::unexpected(IoFailure{.error = ECANCELED});
  }
  if (signalled(end_signal)) return std::unexpected(IoFailure{.error = ECANCELED});
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(IoFailure{.error = errno});
    auto ready = wait_connected(fd.get(), end_signal, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(IoFailure{.timed_out = true});
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return std::unexpected(IoFailure{.error = errno});
    }
    if (error != 0) return std::unexpected(IoFailure{.error = error});
  }
  // Back to a plain blocking socket; reads and writes poll before each step.
  platform::set_nonblocking(fd.get(), false);
  if (kept != nullptr) *kept = std::move(watched);
  return fd;
}

// An IPv4 or IPv6 address written out, with its port: no name server is
// asked for it.
std::optional<ResolvedAddress> address_written_out(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  if (found->ai_addrlen > sizeof(sockaddr_storage)) return std::nullopt;
  ResolvedAddress address;
  std::memcpy(&address.address, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  return address;
}

}  // namespace

std::string IoFailure::text() const {
  if (timed_out) return "timed out";
  if (!message.empty()) return message;
  if (line_limit != 0) return fmt::format("line longer than the limit of {} bytes", line_limit);
  if (error == 0) return "failed to write whole buffer";
  return os_error_text(error);
}

bool IoFailure::is_connection_drop() const {
  return !timed_out && (error == ECONNRESET || error == ECONNABORTED || error == EPIPE);
}

std::expected<UniqueFd, IoFailure> connect_loopback(uint16_t port, std::chrono::nanoseconds limit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_to(reinterpret_cast<const sockaddr*>(&address), sizeof(address), deadline_after(limit));
}

std::expected<UniqueFd, IoFailure> connect_address(std::string_view address, std::chrono::nanoseconds limit) {
  std::shared_ptr<void> kept;
  return connect_address(address, limit, ConnectWatch{}, kept);
}

std::expected<UniqueFd, IoFailure> connect_address(std::string_view address, std::chrono::nanoseconds limit,
                                                   const ConnectWatch& watch, std::shared_ptr<void>& kept) {
  auto deadline = deadline_after(limit);
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return std::unexpected(IoFailure{.error = EINVAL});
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (signalled(watch.end_signal)) return std::unexpected(IoFailure{.error = ECANCELED});

  Resolution found;
  if (std::optional<ResolvedAddress> written_out = address_written_out(host, port)) {
    found = std::vector<ResolvedAddress>{*written_out};
  } else {
    std::shared_ptr<const NameLookup> system;
    const NameLookup* names = watch.names;
    if (names == nullptr) {
      system = NameLookup::system();
      names = system.get();
    }
    found = names->resolve(host, port, watch.end_signal, deadline);
  }
  if (!found) return std::unexpected(found.error());
  IoFailure last{.error = EINVAL};
  for (const ResolvedAddress& entry : *found) {
    auto connected =
        connect_to(reinterpret_cast<const sockaddr*>(&entry.address), entry.length, deadline, &watch, &kept);
    if (connected) return connected;
    last = connected.error();
    if (last.timed_out || last.error == ECANCELED) break;
  }
  return std::unexpected(last);
}

std::expected<void, IoFailure> write_all(int fd, std::string_view bytes, Clock::time_point deadline,
                                         std::optional<std::chrono::nanoseconds> idle, size_t* written) {
  size_t taken = 0;
  if (written == nullptr) written = &taken;
  *written = 0;
  // Each step tries first and waits only when the socket has no room: most
  // writes go through at once, and a wait would only cost a system call.
  Clock::time_point wait_until = idle ? std::min(deadline, Clock::now() + *idle) : deadline;
  while (!bytes.empty()) {
    ssize_t n = platform::send_no_sigpipe(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      *written += static_cast<size_t>(n);
      // The idle wait restarts after every byte the peer took.
      if (idle) wait_until = std::min(deadline, Clock::now() + *idle);
      continue;
    }
    if (n == 0) return std::unexpected(IoFailure{.error = 0});
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoFailure{.error = errno});
    auto ready = idle ? wait_for_room(fd, wait_until, deadline, *idle) : wait_ready(fd, POLLOUT, wait_until);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(IoFailure{.timed_out = true});
  }
  return {};
}

std::expected<void, IoFailure> wait_readable(int fd, Clock::time_point deadline) {
  auto ready = wait_ready(fd, POLLIN, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(IoFailure{.timed_out = true});
  return {};
}

std::expected<size_t, IoFailure> read_some(int fd, char* buffer, size_t size, Clock::time_point deadline) {
  // As for writes: bytes already there are taken without a wait.
  while (true) {
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoFailure{.error = errno});
    auto ready = wait_ready(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(IoFailure{.timed_out = true});
  }
}

std::expected<std::string, IoFailure> read_line(int fd, std::string& buffered, Clock::time_point deadline,
                                                size_t max_line) {
  size_t searched = 0;
  while (true) {
    size_t newline = buffered.find('\n', searched);
    if (newline != std::string::npos && newline <= max_line) {
      std::string line = buffered.substr(0, newline + 1);
      buffered.erase(0, newline + 1);
      return line;
    }
    if (newline != std::string::npos || buffered.size() > max_line) {
      return std::unexpected(IoFailure{.line_limit = max_line});
    }
    searched = buffered.size();
    char chunk[kReadBufferSize];
    auto got = read_some(fd, chunk, sizeof chunk, deadline);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::exchange(buffered, std::string());
    buffered.append(chunk, *got);
  }
}

}  // namespace brevanto::net
