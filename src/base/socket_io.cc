// Deadline-bound socket steps shared by the agent links: the persistent
// stream, the liveness pings and the reachability probe.
#include "base/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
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

// "127.0.0.1", "[::1]": an address of a race, without its port (the
// connect's address names that).
std::string address_text(const ResolvedAddress& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&entry.address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]", text);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&entry.address);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return text;
}

// One address's connect under way. The watch's hold is declared after the
// socket, so it is dropped before the socket closes.
struct Attempt {
  UniqueFd fd;
  std::shared_ptr<void> watched;
  size_t index = 0;  // in the race's order
};

// What became of an address in a race, when not an errno: its turn never
// came, or its attempt was still waiting at the end.
constexpr int kNotTried = 0;
constexpr int kNoAnswer = -1;

// Connects to one of `addresses`, raced in the order put_in_racing_order
// gives them (they are left in it): each starts kConnectAttemptDelay after
// the one before it, or as soon as an earlier one fails, while the earlier
// ones still wait; the first to connect wins and the others are closed.
// `deadline` bounds the whole race, and the watch's end ends every attempt
// at once. A race of a few addresses allocates little: what a connection's
// thread frees stays in its allocator's cache for as long as it lives.
std::expected<UniqueFd, IoFailure> race_addresses(std::span<ResolvedAddress> addresses, Clock::time_point deadline,
                                                  std::chrono::nanoseconds limit, const ConnectWatch& watch,
                                                  std::shared_ptr<void>& kept) {
  put_in_racing_order(addresses);
  const size_t count = addresses.size();
  // What became of each address, by its place in the race: an errno,
  // kNotTried or kNoAnswer.
  std::array<int, 8> few{};
  std::vector<int> many(count > few.size() ? count : 0, kNotTried);
  const std::span<int> outcomes = count > few.size() ? std::span<int>(many) : std::span<int>(few).first(count);
  std::vector<Attempt> running;
  std::vector<pollfd> waits;
  size_t next = 0;
  Clock::time_point next_start = Clock::now();
  int last_error = EINVAL;
  auto won = [&kept](Attempt& attempt) -> std::expected<UniqueFd, IoFailure> {
    // Back to a plain blocking socket; reads and writes poll before each step.
    platform::set_nonblocking(attempt.fd.get(), false);
    kept = std::move(attempt.watched);
    return std::move(attempt.fd);
  };
  // An address that failed has had its turn: the next need not wait for
  // the delay, whether it failed at once (no route to it) or later.
  auto failed = [&](size_t index, int error) {
    outcomes[index] = error;
    last_error = error;
    next_start = Clock::now();
  };
  // Each address with what became of it: "[::1]: Connection refused (os
  // error 111); 127.0.0.1: no answer".
  auto outcome_list = [&] {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) list += "; ";
      const int outcome = outcomes[i];
      const std::string what = outcome == kNotTried   ? "not tried"
                               : outcome == kNoAnswer ? "no answer"
                                                      : os_error_text(outcome);
      list += fmt::format("{}: {}", address_text(addresses[i]), what);
    }
    return list;
  };
  while (true) {
    if (signalled(watch.end_signal)) return std::unexpected(IoFailure{.error = ECANCELED});
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (next < count && (running.empty() || now >= next_start)) {
      const size_t index = next++;
      next_start = now + kConnectAttemptDelay;
      const ResolvedAddress& entry = addresses[index];
      auto made = platform::make_socket(entry.address.ss_family, SOCK_STREAM, /*nonblocking=*/true);
      if (!made) {
        failed(index, made.error());
        continue;
      }
      Attempt attempt{std::move(*made), nullptr, index};
      if (watch.on_socket) {
        bool abandon = false;
        attempt.watched = watch.on_socket(attempt.fd.get(), abandon);
        if (abandon) return std::unexpected(IoFailure{.error = ECANCELED});
      }
      if (signalled(watch.end_signal)) return std::unexpected(IoFailure{.error = ECANCELED});
      if (::connect(attempt.fd.get(), reinterpret_cast<const sockaddr*>(&entry.address), entry.length) == 0) {
        return won(attempt);
      }
      if (errno != EINPROGRESS) {
        failed(index, errno);
        continue;
      }
      outcomes[index] = kNoAnswer;
      running.push_back(std::move(attempt));
      continue;
    }
    if (running.empty()) break;
    waits.clear();
    for (const Attempt& attempt : running) waits.push_back({attempt.fd.get(), POLLOUT, 0});
    if (watch.end_signal >= 0) waits.push_back({watch.end_signal, POLLIN, 0});
    const Clock::time_point wake = next < count ? std::min(deadline, next_start) : deadline;
    const int ready = ::poll(waits.data(), waits.size(), poll_timeout(wake));
    if (ready < 0 && errno != EINTR) return std::unexpected(IoFailure{.error = errno});
    if (ready <= 0) continue;
    if (watch.end_signal >= 0 && waits.back().revents != 0) return std::unexpected(IoFailure{.error = ECANCELED});
    for (size_t i = running.size(); i-- > 0;) {
      if (waits[i].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(running[i].fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) return won(running[i]);
      failed(running[i].index, error);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  const bool timed_out = !running.empty() || next < count;
  if (count == 1) {
    if (timed_out) return std::unexpected(IoFailure{.timed_out = true});
    return std::unexpected(IoFailure{.error = last_error});
  }
  if (timed_out) {
    return std::unexpected(IoFailure{
        .timed_out = true,
        .message = fmt::format("connect timed out after {} ({})", format_duration(limit), outcome_list())});
  }
  return std::unexpected(
      IoFailure{.error = last_error, .message = fmt::format("every address failed ({})", outcome_list())});
}

}  // namespace

void put_in_racing_order(std::span<ResolvedAddress> addresses) {
  if (addresses.empty()) return;
  const sa_family_t first = addresses.front().address.ss_family;
  for (size_t place = 1; place < addresses.size(); ++place) {
    // The family this place takes: the other one than its predecessor's.
    const bool wants_first = addresses[place - 1].address.ss_family != first;
    size_t found = place;
    while (found < addresses.size() && (addresses[found].address.ss_family == first) != wants_first) ++found;
    // Only one family left: the rest stay as they are.
    if (found == addresses.size()) return;
    std::rotate(addresses.begin() + static_cast<std::ptrdiff_t>(place),
                addresses.begin() + static_cast<std::ptrdiff_t>(found),
                addresses.begin() + static_cast<std::ptrdiff_t>(found) + 1);
  }
}

std::string IoFailure::text() const {
  if (!message.empty()) return message;
  if (timed_out) return "timed out";
  if (line_limit != 0) return fmt::format("line longer than the limit of {} bytes", line_limit);
  if (error == 0) return "failed to write whole buffer";
  return os_error_text(error);
}

bool IoFailure::is_connection_drop() const {
  return !timed_out && (error == ECONNRESET || error == ECONNABORTED || error == EPIPE);
}

std::expected<UniqueFd, IoFailure> connect_loopback(uint16_t port, std::chrono::nanoseconds limit) {
  ResolvedAddress loopback{.length = sizeof(sockaddr_in)};
  auto* address = reinterpret_cast<sockaddr_in*>(&loopback.address);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::shared_ptr<void> kept;
  return race_addresses(std::span(&loopback, 1), deadline_after(limit), limit, ConnectWatch{}, kept);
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

  // An address written out needs no lookup, nor room of its own.
  if (std::optional<ResolvedAddress> written_out = address_written_out(host, port)) {
    return race_addresses(std::span(&*written_out, 1), deadline, limit, watch, kept);
  }
  Resolution found;
  {
    std::shared_ptr<const NameLookup> system;
    const NameLookup* names = watch.names;
    if (names == nullptr) {
      system = NameLookup::system();
      names = system.get();
    }
    found = names->resolve(host, port, watch.end_signal, deadline);
    if (!found && found.error().timed_out) {
      // The lookup used the whole of the connect's time: said as what it
      // is, not as a connect that got no answer.
      return std::unexpected(IoFailure{
          .timed_out = true, .message = fmt::format("lookup of {} timed out after {}", host, format_duration(limit))});
    }
  }
  if (!found) return std::unexpected(found.error());
  return race_addresses(*found, deadline, limit, watch, kept);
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
