// Name lookups on c-ares, driven by the thread that asks.
#include "base/name_lookup.h"

#include <ares.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/text.h"

namespace brevanto::net {

namespace {

// What one lookup's sockets met: c-ares reports a socket it could not make
// as a name server it could not contact, which would blame the name server
// for the process's own want of descriptors.
struct SocketTrouble {
  int open_error = 0;  // the errno of the last socket that could not be made
  // Whether a query went out: an answer without one came from the hosts
  // file (or the name was an address).
  bool asked_server = false;
};

// c-ares's sockets are made the way every descriptor of ours is: closed on
// exec on both roads, and sending without SIGPIPE. c-ares expects them not
// to block.
ares_socket_t open_socket(int domain, int type, int, void* trouble) {
  auto made = platform::make_socket(domain, type, /*nonblocking=*/true);
  if (!made) {
    if (trouble != nullptr) static_cast<SocketTrouble*>(trouble)->open_error = made.error();
    errno = made.error();
    return ARES_SOCKET_BAD;
  }
  return made->release();
}

int close_socket(ares_socket_t fd, void*) { return ::close(fd); }

int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return ::connect(fd, address, length);
}

ares_ssize_t receive_from(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                          ares_socklen_t* from_length, void*) {
  return ::recvfrom(fd, buffer, size, flags, from, from_length);
}

// A query is a few hundred bytes: gathered, it goes out in one send.
ares_ssize_t send_gathered(ares_socket_t fd, const iovec* pieces, int count, void* trouble) {
  if (trouble != nullptr) static_cast<SocketTrouble*>(trouble)->asked_server = true;
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  return platform::send_no_sigpipe(fd, bytes.data(), bytes.size(), 0);
}

constexpr ares_socket_functions kSocketFunctions = {open_socket, close_socket, connect_socket, receive_from,
                                                    send_gathered};

void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// What a lookup's callback leaves for the thread waiting on it.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ResolvedAddress> addresses;
};

void take_answer(void* argument, int status, int, ares_addrinfo* found) {
  auto* answer = static_cast<Answer*>(argument);
  answer->done = true;
  answer->status = status;
  if (found == nullptr) return;
  for (const ares_addrinfo_node* node = found->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_addr == nullptr || node->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress address;
    std::memcpy(&address.address, node->ai_addr, node->ai_addrlen);
    address.length = node->ai_addrlen;
    answer->addresses.push_back(address);
  }
  ares_freeaddrinfo(found);
}

// Nanoseconds since the epoch, on the clock file times are taken from.
unsigned __int128 wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return count < 0 ? 0 : static_cast<unsigned __int128>(count);
}

IoFailure failed_to_resolve(const std::string& host, std::string_view cause) {
  return IoFailure{.message = fmt::format("failed to resolve '{}': {}", host, cause)};
}

}  // namespace

std::shared_ptr<const NameLookup> NameLookup::system() { return made({}); }

std::shared_ptr<const NameLookup> NameLookup::asking(const std::string& servers) { return made(servers); }

std::shared_ptr<const NameLookup> NameLookup::made(const std::optional<std::string>& servers) {
  initialise_library();
  std::shared_ptr<NameLookup> lookup(new NameLookup());
  ares_channel channel = nullptr;
  if (int made = ares_init(&channel); made != ARES_SUCCESS) {
    lookup->broken_ = ares_strerror(made);
    return lookup;
  }
  lookup->settings_ = channel;
  ares_set_socket_functions(channel, &kSocketFunctions, nullptr);
  if (servers) {
    if (int set = ares_set_servers_ports_csv(channel, servers->c_str()); set != ARES_SUCCESS) {
      lookup->broken_ = fmt::format("the name servers '{}': {}", *servers, ares_strerror(set));
    }
  }
  return lookup;
}

NameLookup::~NameLookup() {
  for (ares_channel channel : pool_) ares_destroy(channel);
  if (settings_ != nullptr) ares_destroy(settings_);
}

ares_channel NameLookup::take_channel(int& status) const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      ares_channel channel = pool_.back();
      pool_.pop_back();
      return channel;
    }
  }
  // Making a copy costs as much as a lookup: made outside the lock.
  ares_channel channel = nullptr;
  status = ares_dup(&channel, settings_);
  return status == ARES_SUCCESS ? channel : nullptr;
}

void NameLookup::give_back(ares_channel channel) const {
  {
    std::lock_guard lock(pool_mutex_);
    if (pool_.size() < kPooledLookupChannels) {
      pool_.push_back(channel);
      return;
    }
  }
  ares_destroy(channel);
}

std::optional<NameLookup::HostsFile> NameLookup::hosts_file() {
  // Where c-ares reads it.
  const char* named = std::getenv("CARES_HOSTS");
  struct stat info {};
  if (::stat(named != nullptr ? named : "/etc/hosts", &info) != 0) return std::nullopt;
  const std::optional<unsigned __int128> modified = platform::modified_time_ns(info);
  const std::optional<unsigned __int128> changed = platform::changed_time_ns(info);
  if (!modified || !changed) return std::nullopt;
  return HostsFile{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                   static_cast<int64_t>(info.st_size), *modified, *changed};
}

std::optional<std::vector<ResolvedAddress>> NameLookup::kept_answer(const std::string& host,
                                                                    const std::string& port,
                                                                    const HostsFile& file) const {
  std::lock_guard lock(answers_mutex_);
  for (const HostsAnswer& kept : answers_) {
    if (kept.host == host && kept.port == port && kept.file == file &&
        Clock::now() - kept.taken < kHostsAnswerLife) {
      return kept.addresses;
    }
  }
  return std::nullopt;
}

bool NameLookup::settled(const HostsFile& file, unsigned __int128 seen_ns) {
  constexpr auto kTickNs = static_cast<unsigned __int128>(std::chrono::nanoseconds(kFileTimeTick).count());
  return std::max(file.modified_ns, file.changed_ns) + kTickNs < seen_ns;
}

void NameLookup::keep_answer(const std::string& host, const std::string& port, const HostsFile& file,
                             unsigned __int128 seen_ns, const std::vector<ResolvedAddress>& addresses) const {
  if (!settled(file, seen_ns)) return;
  std::lock_guard lock(answers_mutex_);
  const Clock::time_point now = Clock::now();
  std::erase_if(answers_, [&](const HostsAnswer& kept) {
    return (kept.host == host && kept.port == port) || !(kept.file == file) || now - kept.taken >= kHostsAnswerLife;
  });
  if (answers_.size() >= kKeptHostsAnswers) answers_.erase(answers_.begin());
  answers_.push_back(HostsAnswer{host, port, file, now, addresses});
}

Resolution NameLookup::resolve(const std::string& host, const std::string& port, int end_signal,
                               Clock::time_point deadline) const {
  if (!broken_.empty()) return std::unexpected(failed_to_resolve(host, broken_));
  // Before the file is looked at, so that the read counts as no earlier
  // than it was.
  const unsigned __int128 seen_ns = wall_clock_ns();
  const std::optional<HostsFile> file = hosts_file();
  if (file) {
    if (auto kept = kept_answer(host, port, *file)) return std::move(*kept);
  }
  Answer answer;
  SocketTrouble trouble;
  // The channel goes back to the pool once its lookup is done. One left
  // unfinished (its queries still out) is destroyed instead: its end
  // answers them, into an answer that is still there, and none of them is
  // left to answer into a later lookup's.
  struct HeldChannel {
    const NameLookup& lookup;
    const Answer& answer;
    ares_channel channel;
    ~HeldChannel() {
      if (channel == nullptr) return;
      // Its socket functions must not outlive this lookup's trouble.
      ares_set_socket_functions(channel, &kSocketFunctions, nullptr);
      if (answer.done) {
        lookup.give_back(channel);
      } else {
        ares_destroy(channel);
      }
    }
  };
  int made = ARES_SUCCESS;
  HeldChannel held{*this, answer, take_channel(made)};
  if (held.channel == nullptr) return std::unexpected(failed_to_resolve(host, ares_strerror(made)));
  const ares_channel channel = held.channel;
  ares_set_socket_functions(channel, &kSocketFunctions, &trouble);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  ares_getaddrinfo(channel, host.c_str(), port.c_str(), &hints, take_answer, &answer);
  while (!answer.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int wanted = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd waits[ARES_GETSOCK_MAXNUM + 1];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(wanted, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(wanted, i) ? POLLOUT : 0));
      if (events != 0) waits[count++] = {sockets[i], events, 0};
    }
    const nfds_t sockets_count = count;
    if (end_signal >= 0) waits[count++] = {end_signal, POLLIN, 0};
    // Until c-ares's own next time-out (a retry, another server), within
    // the caller's deadline.
    const int left_ms = poll_timeout(deadline);
    timeval longest{left_ms / 1000, (left_ms % 1000) * 1000};
    timeval next{};
    const timeval* until = ares_timeout(channel, left_ms < 0 ? nullptr : &longest, &next);
    const int wait_ms = until == nullptr
                            ? -1
                            : static_cast<int>(until->tv_sec * 1000 + (until->tv_usec + 999) / 1000);
    const int ready = ::poll(waits, count, wait_ms);
    if (ready < 0 && errno != EINTR) return std::unexpected(IoFailure{.error = errno});
    if (end_signal >= 0 && ready > 0 && waits[count - 1].revents != 0) {
      return std::unexpected(IoFailure{.error = ECANCELED});
    }
    bool processed = false;
    for (nfds_t i = 0; ready > 0 && i < sockets_count; ++i) {
      if (waits[i].revents == 0) continue;
      const bool readable = (waits[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (waits[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, readable ? waits[i].fd : ARES_SOCKET_BAD,
                      writable ? waits[i].fd : ARES_SOCKET_BAD);
      processed = true;
    }
    // Time-outs of its own are c-ares's to act on.
    if (!processed) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (!answer.done && Clock::now() >= deadline) return std::unexpected(IoFailure{.timed_out = true});
  }
  if (answer.status != ARES_SUCCESS) {
    // A name server that could not be asked for want of a socket: the
    // process's own limit is the cause, not the name server.
    if (trouble.open_error != 0 && answer.status == ARES_ECONNREFUSED) {
      return std::unexpected(IoFailure{.error = trouble.open_error,
                                       .message = fmt::format("failed to resolve '{}': {}", host,
                                                              os_error_text(trouble.open_error))});
    }
    return std::unexpected(failed_to_resolve(host, ares_strerror(answer.status)));
  }
  if (answer.addresses.empty()) return std::unexpected(failed_to_resolve(host, "no addresses"));
  if (file && !trouble.asked_server) keep_answer(host, port, *file, seen_ns, answer.addresses);
  return std::move(answer.addresses);
}

}  // namespace brevanto::net
