// TCP and prefix-replaying streams over the deadline-bound socket helpers.
#include "network_proxy/streams.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform/platform.h"
#include "base/socket_io.h"
#include "base/text.h"
#include "network_proxy/http_codec.h"

namespace brevanto::network_proxy {

namespace {

Error io_error(const net::IoFailure& failure) {
  return Error(failure.text(), failure.timed_out ? ErrorKind::Timeout : ErrorKind::Other);
}

// poll() until something is ready or the deadline passes; the count ready
// (0: the deadline), or -1 with errno.
int poll_until(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  while (true) {
    int ready = ::poll(fds, count, net::poll_timeout(deadline));
    if (ready > 0) return ready;
    if (ready == 0 && Clock::now() >= deadline) return 0;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// After the client's socket showed an event: true when the client has gone
// (closed its side, reset, or failed), false when it only sent more bytes.
bool client_left(int fd, short events) {
  if ((events & (POLLHUP | POLLERR | platform::peer_close_poll_events())) != 0) return true;
  char byte;
  ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// How often a close looks at what the client acknowledged (neither the
// count nor the send queue gives an event): soon after it starts or after
// progress, more rarely while nothing moves.
constexpr auto kFirstLook = std::chrono::milliseconds(10);
constexpr auto kLongestLook = std::chrono::milliseconds(100);

// What a closing connection reads and drops at once. The room is made only
// when there is something to read, never on the stack: a connection's
// thread goes on to serve others, and keeps every stack page it once
// touched for as long as it lives.
constexpr size_t kDiscardSize = 16384;

// The text of a client's read or wait that the stop ended.
constexpr const char* kConnectionsEnded = "the proxy ended the connection";

// Wakes whatever waits on the socket. An origin's is reset when it closes
// (SO_LINGER with no time), so that what is still queued for the origin is
// dropped, not delivered after the end. A client's is only shut for sending
// (see ConnectionSockets::Side), unless there is no end signal to wake its
// readers.
void end_socket(int fd, ConnectionSockets::Side side, bool client_readers_woken) {
  if (side == ConnectionSockets::Side::Client && client_readers_woken) {
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (side == ConnectionSockets::Side::Origin) {
    linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

ConnectionSockets::ConnectionSockets() {
  if (auto pipe = platform::make_pipe()) {
    end_read_ = std::move(pipe->first);
    end_write_ = std::move(pipe->second);
  }
}

std::shared_ptr<void> ConnectionSockets::watch(int fd, Side side, bool* ended) {
  std::lock_guard lock(mutex_);
  if (ending_) {
    end_socket(fd, side, end_read_.get() >= 0);
    if (ended != nullptr) *ended = true;
    return nullptr;
  }
  sockets_.emplace(fd, side);
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), fd](void*) {
    std::lock_guard lock(self->mutex_);
    self->sockets_.erase(fd);
  });
}

std::shared_ptr<void> ConnectionSockets::on_end(std::function<void()> wake) {
  std::unique_lock lock(wake_mutex_);
  if (woken_) {
    lock.unlock();
    wake();
    return nullptr;
  }
  const uint64_t key = next_wake_++;
  wakes_.emplace(key, std::move(wake));
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    std::lock_guard lock(self->wake_mutex_);
    self->wakes_.erase(key);
  });
}

void ConnectionSockets::end_all() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    // Said before any socket is ended: whoever meets a failure the end made
    // finds ended() true, and does not take it for its peer's.
    ended_ = true;
    for (const auto& [fd, side] : sockets_) end_socket(fd, side, end_read_.get() >= 0);
  }
  // The read end now reads as ended, for every poll of it.
  end_write_.reset();
  std::lock_guard lock(wake_mutex_);
  if (std::exchange(woken_, true)) return;
  for (auto& [key, wake] : wakes_) wake();
  wakes_.clear();
}

TcpStream::TcpStream(UniqueFd fd, std::shared_ptr<void> watch) : fd_(std::move(fd)), watch_(std::move(watch)) {
  int on = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::unique_ptr<TcpStream> TcpStream::accepted(UniqueFd fd, const std::shared_ptr<ConnectionSockets>& sockets,
                                               ClientClose close, ClientDelivery& delivery, UnreachedBytes unreached) {
  std::shared_ptr<void> watch = sockets->watch(fd.get(), ConnectionSockets::Side::Client);
  auto stream = std::make_unique<TcpStream>(std::move(fd), std::move(watch));
  stream->sockets_ = sockets;
  stream->close_ = close;
  stream->delivery_ = &delivery;
  stream->unreached_ = std::move(unreached);
  return stream;
}

void TcpStream::wait_until_taken() {
  if (!close_ || !fd_ || dropped_ || sockets_->ended()) return;
  std::optional<uint64_t> left = unacknowledged();
  // Nothing tells what the client took: the close's own wait is all there is.
  if (!left) return;
  // A write that met the idle bound has used it up since the client's last
  // progress: the wait does not start it again.
  Clock::time_point quiet_since = quiet_since_.value_or(Clock::now());
  auto look = kFirstLook;
  while (*left > 0) {
    // Only the reset is waited on (always reported): what the client sends
    // meanwhile stays unread, for the stream's reader or the close.
    pollfd fds[2] = {{fd_.get(), 0, 0}, {sockets_->end_signal(), POLLIN, 0}};
    const nfds_t count = sockets_->end_signal() >= 0 ? 2 : 1;
    const Clock::time_point give_up = quiet_since + close_->idle;
    if (poll_until(fds, count, std::min(give_up, Clock::now() + look)) < 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
      dropped_ = true;
      return;
    }
    // The stop shut the sending side: nothing more goes out to overtake.
    if (sockets_->ended()) return;
    const std::optional<uint64_t> left_now = unacknowledged();
    if (!left_now) return;
    if (*left_now < *left) {
      quiet_since = Clock::now();
      look = kFirstLook;
    } else {
      look = std::min(look * 2, kLongestLook);
    }
    left = left_now;
    // From the last progress: a client that took bytes just now has its
    // whole bound again.
    if (*left > 0 && Clock::now() >= quiet_since + close_->idle) {
      quiet_since_ = quiet_since;
      return;
    }
  }
  // A client quiet before that took bytes meanwhile: its bound counts from then.
  if (quiet_since_) quiet_since_ = quiet_since;
}

void TcpStream::note_failure() {
  // At a stop, our own end of the client's side fails the writes.
  if (sockets_ && !sockets_->ended()) dropped_ = true;
}

std::optional<uint64_t> TcpStream::unacknowledged() const {
  if (std::optional<uint64_t> acknowledged = platform::acknowledged_bytes(fd_.get()); acknowledged && delivery_) {
    const uint64_t sent = delivery_->socket_bytes();
    return sent - std::min(*acknowledged, sent);
  }
  return platform::unsent_bytes(fd_.get());
}

TcpStream::~TcpStream() {
  if (!close_ || !fd_) return;
  const int fd = fd_.get();
  auto tell = [&](Unreached how, std::optional<uint64_t> left) {
    if (left && *left > 0 && unreached_) unreached_(how, *left);
  };
  // Reset already: nothing more reaches the client, and nothing is waited for.
  if (dropped_) {
    tell(Unreached::ClientLeft, unacknowledged());
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // Only the client's side having taken everything, its reset, or a give-up
  // ends this. Outside a stop the client is given as long as a write gives
  // it: it may go close_->idle without acknowledging a byte. Acknowledged
  // bytes are counted where the system counts them, since the send queue
  // shrinks only when the client's window opens again, in steps a slow
  // reader takes seconds for. The stop gives it close_->stop_linger in all.
  std::optional<uint64_t> left = unacknowledged();
  // Where nothing tells what the client took, its end ends the wait.
  if (!left && peer_ended_) return;
  bool stopped = sockets_->ended();
  // A client whose progress cannot be told gets only the stop's linger;
  // one that went quiet before the end went out has had part of its bound.
  Clock::time_point give_up = deadline_after(stopped || !left ? close_->stop_linger : close_->idle);
  if (!stopped && left && quiet_since_) give_up = *quiet_since_ + close_->idle;
  auto look = kFirstLook;
  // Once the client has ended its side, its socket reads as ready for good:
  // only the looks tell what happens then.
  bool client_ended = peer_ended_;
  bool reset = false;
  std::unique_ptr<char[]> discard;
  while (!left || *left > 0) {
    const Clock::time_point wait_until = left ? std::min(give_up, Clock::now() + look) : give_up;
    // What the client sends is read and dropped: a socket that receives
    // bytes once closed resets its connection, and the reset drops what was
    // still on its way to the client.
    pollfd fds[2];
    nfds_t count = 0;
    if (!client_ended) fds[count++] = {fd, POLLIN, 0};
    const bool watch_stop = !stopped && sockets_->end_signal() >= 0;
    if (watch_stop) fds[count++] = {sockets_->end_signal(), POLLIN, 0};
    if (poll_until(fds, count, wait_until) < 0) return;
    if (!client_ended && fds[0].revents != 0) {
      if (!discard) discard = std::make_unique_for_overwrite<char[]>(kDiscardSize);
      auto got = net::read_some(fd, discard.get(), kDiscardSize, Clock::now());
      client_ended = got && *got == 0;
      reset = !got && !got.error().timed_out;
    }
    // A client that closed resets the connection as our next bytes reach it.
    if (client_ended && !reset) {
      int error = 0;
      socklen_t size = sizeof error;
      reset = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0;
    }
    if (reset || (client_ended && !left)) break;
    if (!stopped && sockets_->ended()) {
      stopped = true;
      give_up = std::min(give_up, deadline_after(close_->stop_linger));
    }
    const std::optional<uint64_t> left_now = unacknowledged();
    const bool progress = left && left_now && *left_now < *left;
    left = left_now;
    if (progress) {
      look = kFirstLook;
      if (!stopped) give_up = deadline_after(close_->idle);
    } else {
      look = std::min(look * 2, kLongestLook);
    }
    if (Clock::now() >= give_up) break;
  }
  if (reset) {
    tell(Unreached::ClientLeft, unacknowledged());
  } else {
    tell(Unreached::GaveUp, left);
  }
}

Result<std::unique_ptr<TcpStream>> TcpStream::connect(std::string_view address, std::chrono::milliseconds limit,
                                                      ConnectionSockets* sockets) {
  net::ConnectWatch watch;
  if (sockets != nullptr) {
    watch.on_socket = [sockets, address](int fd, bool& abandon) {
      BLOG_DEBUG(kLogTarget, fmt::format("Connecting to {}", address));
      return sockets->watch(fd, ConnectionSockets::Side::Origin, &abandon);
    };
    watch.end_signal = sockets->end_signal();
    watch.names = sockets->names();
  }
  std::shared_ptr<void> kept;
  auto connected = net::connect_address(address, limit, watch, kept);
  if (!connected) {
    if (connected.error().timed_out) {
      // A lookup's own time-out, or several addresses, are said in words of their own.
      const std::string& said = connected.error().message;
      return fail(said.empty() ? "connect timed out" : said, ErrorKind::Timeout);
    }
    if (connected.error().error == ECANCELED) return fail(kConnectionsEnded);
    return fail(io_error(connected.error()));
  }
  return std::make_unique<TcpStream>(std::move(*connected), std::move(kept));
}

Result<void> TcpStream::wait_for_client(Clock::time_point deadline) {
  // The stop is looked at first: a client that keeps sending must not keep
  // its reads going past it.
  if (sockets_->ended()) return fail(kConnectionsEnded);
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {sockets_->end_signal(), POLLIN, 0}};
  int ready = poll_until(fds, sockets_->end_signal() >= 0 ? 2 : 1, deadline);
  if (ready < 0) return fail(io_error(net::IoFailure{.error = errno}));
  if (ready == 0) return fail(io_error(net::IoFailure{.timed_out = true}));
  if (fds[1].revents != 0 || sockets_->ended()) return fail(kConnectionsEnded);
  return ok();
}

Result<size_t> TcpStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  if (sockets_) {
    // Bytes already there are taken without a wait, unless the stop came.
    while (true) {
      if (sockets_->ended()) return fail(kConnectionsEnded);
      ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        peer_ended_ = peer_ended_ || n == 0;
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        note_failure();
        return fail(io_error(net::IoFailure{.error = errno}));
      }
      if (auto ready = wait_for_client(deadline); !ready) return fail(std::move(ready.error()));
    }
  }
  auto got = net::read_some(fd_.get(), buffer.data(), buffer.size(), deadline);
  if (!got) return fail(io_error(got.error()));
  peer_ended_ = peer_ended_ || *got == 0;
  return *got;
}

Result<void> TcpStream::write_all(std::string_view bytes, const WriteLimit& limit) {
  size_t delivered = 0;
  return write_counted(bytes, limit, delivered);
}

Result<void> TcpStream::write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) {
  Clock::time_point end = limit.end;
  // A client that has taken nothing for its idle bound is being let go:
  // what the close still sends (TLS's close_notify) goes only where there
  // is room now, and the close does not wait a whole bound again.
  if (close_ && quiet_since_) end = std::min(end, *quiet_since_ + close_->idle);
  auto written = net::write_all(fd_.get(), bytes, end, limit.idle, &delivered);
  if (delivery_) delivery_->socket_took(delivered);
  if (!written) {
    if (!written.error().timed_out) {
      note_failure();
    } else if (close_ && limit.idle && !quiet_since_ && Clock::now() < end) {
      // The idle bound passed, not the write's end: the client has taken
      // nothing since its last progress, an idle bound ago (or a moment
      // later, as the wait's own look is late).
      quiet_since_ = Clock::now() - *limit.idle;
    }
    return fail(io_error(written.error()));
  }
  return ok();
}

Result<void> TcpStream::wait_readable(Clock::time_point deadline) {
  if (sockets_) return wait_for_client(deadline);
  auto ready = net::wait_readable(fd_.get(), deadline);
  if (!ready) return fail(io_error(ready.error()));
  return ok();
}

void TcpStream::close(Clock::time_point) { ::shutdown(fd_.get(), SHUT_WR); }

Result<size_t> TcpStream::write_now(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = platform::send_no_sigpipe(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (sent >= 0) {
      if (delivery_) delivery_->socket_took(static_cast<size_t>(sent));
      return static_cast<size_t>(sent);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) {
      note_failure();
      return fail(io_error(net::IoFailure{.error = errno}));
    }
  }
  return 0;
}

Result<size_t> PrefixedStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  if (position_ < prefix_.size()) {
    size_t count = std::min(buffer.size(), prefix_.size() - position_);
    std::memcpy(buffer.data(), prefix_.data() + position_, count);
    position_ += count;
    return count;
  }
  return inner_->read_some(buffer, deadline);
}

AnswerWait wait_for_answer(ByteStream& origin, ByteStream* client, Clock::time_point deadline) {
  if (origin.has_buffered_input()) return AnswerWait::Ready;
  int client_fd = client != nullptr ? client->socket() : -1;
  if (origin.socket() < 0 || client_fd < 0) {
    auto ready = origin.wait_readable(deadline);
    return ready || ready.error().kind() != ErrorKind::Timeout ? AnswerWait::Ready : AnswerWait::TimedOut;
  }
  const short client_events = static_cast<short>(POLLIN | platform::peer_close_poll_events());
  bool watch_client = true;
  while (true) {
    pollfd fds[2] = {{origin.socket(), POLLIN, 0}, {client_fd, client_events, 0}};
    int ready = poll_until(fds, watch_client ? 2 : 1, deadline);
    // A failed poll leaves the decision to the read that follows.
    if (ready < 0 || fds[0].revents != 0) return AnswerWait::Ready;
    if (ready == 0) return AnswerWait::TimedOut;
    if (client_left(client_fd, fds[1].revents)) return AnswerWait::ClientGone;
    // Bytes of a next request: they wait their turn, and the socket would
    // show them again at every poll.
    watch_client = false;
  }
}

bool TcpStream::has_input_now() {
  pollfd fd{fd_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

void close_after_refusal(ByteStream& client, std::chrono::milliseconds linger) {
  Clock::time_point end = deadline_after(linger);
  client.close(end);
  std::unique_ptr<char[]> discard;
  while (Clock::now() < end) {
    if (!discard) discard = std::make_unique_for_overwrite<char[]>(kDiscardSize);
    auto got = client.read_some(std::span<char>(discard.get(), kDiscardSize), end);
    if (!got || *got == 0) return;
  }
}

}  // namespace brevanto::network_proxy
