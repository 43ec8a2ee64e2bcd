#include "support/throttled_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/platform/platform.h"

namespace brevanto::testing {

namespace {

// The relay's receive buffer toward the server: small, so that the server's
// bytes wait in the server's socket rather than in the relay's.
constexpr int kServerSideBuffer = 16 * 1024;
// How often a relay looks at its pace, its pause and its stop.
constexpr int kTickMs = 5;
constexpr size_t kChunk = 16 * 1024;
// A side that takes nothing for this long ends the connection.
constexpr timeval kSendLimit{60, 0};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of it, waiting while the peer's buffer is full; false once the
// peer has gone.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = platform::send_no_sigpipe(fd, data, size);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

ThrottledRelay::ThrottledRelay(uint16_t server_port, size_t bytes_per_second)
    : server_port_(server_port), bytes_per_second_(bytes_per_second) {
  auto made = platform::make_socket(AF_INET, SOCK_STREAM);
  if (!made) return;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(made->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(made->get(), 16) != 0 ||
      ::getsockname(made->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  listener_ = std::move(*made);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledRelay::~ThrottledRelay() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.join();
}

void ThrottledRelay::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void ThrottledRelay::pause_after(size_t bytes) {
  std::lock_guard lock(mutex_);
  pause_at_ = bytes;
}

void ThrottledRelay::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  pause_at_.reset();
}

size_t ThrottledRelay::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

bool ThrottledRelay::wait_delivered(size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return delivered_ >= bytes; });
}

void ThrottledRelay::count_delivered(size_t bytes) {
  std::lock_guard lock(mutex_);
  delivered_ += bytes;
  changed_.notify_all();
}

size_t ThrottledRelay::allowance(std::chrono::steady_clock::time_point& last_tick, double& tokens) const {
  auto now = std::chrono::steady_clock::now();
  // At most a tenth of a second's worth saved up, so the pace holds in bursts too.
  tokens = std::min(tokens + std::chrono::duration<double>(now - last_tick).count() * double(bytes_per_second_),
                    std::max(double(bytes_per_second_) / 10, 1024.0));
  last_tick = now;
  std::lock_guard lock(mutex_);
  if (paused_) return 0;
  size_t allowed = std::min(static_cast<size_t>(tokens), kChunk);
  if (pause_at_) allowed = std::min(allowed, *pause_at_ > delivered_ ? *pause_at_ - delivered_ : 0);
  return allowed;
}

void ThrottledRelay::accept_loop() {
  while (!stopping_) {
    pollfd listening{listener_.get(), POLLIN, 0};
    if (::poll(&listening, 1, 20) <= 0) continue;
    auto client = platform::accept_connection(listener_.get());
    if (!client) continue;
    connections_.emplace_back([this, fd = std::move(*client)]() mutable { relay(std::move(fd)); });
  }
}

void ThrottledRelay::relay(UniqueFd client) {
  (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendLimit, sizeof kSendLimit);
  auto server = platform::make_socket(AF_INET, SOCK_STREAM);
  if (server) {
    (void)::setsockopt(server->get(), SOL_SOCKET, SO_SNDTIMEO, &kSendLimit, sizeof kSendLimit);
    (void)::setsockopt(server->get(), SOL_SOCKET, SO_RCVBUF, &kServerSideBuffer, sizeof kServerSideBuffer);
    sockaddr_in address = loopback(server_port_);
    if (::connect(server->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) server->reset();
  }
  bool client_open = server && server->valid();  // the client still sends
  bool server_open = client_open;                // the server still sends
  auto last_tick = std::chrono::steady_clock::now();
  double tokens = 0;
  char buffer[kChunk];
  while (!stopping_ && (client_open || server_open)) {
    const size_t allowed = server_open ? allowance(last_tick, tokens) : 0;
    pollfd fds[2] = {{client_open ? client.get() : -1, POLLIN, 0}, {server_open ? server->get() : -1, POLLIN, 0}};
    // While nothing may pass, the server's side is left unread (and so is a
    // reset it sent, until its bytes have been passed on).
    if (allowed == 0) fds[1].fd = -1;
    if (::poll(fds, 2, kTickMs) <= 0) continue;
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      ssize_t got = ::read(client.get(), buffer, sizeof buffer);
      if (got > 0 && server_open && send_all(server->get(), buffer, static_cast<size_t>(got))) continue;
      if (got < 0 && errno == EINTR) continue;
      // The client is done sending (or the server takes nothing more).
      client_open = false;
      if (server_open) ::shutdown(server->get(), SHUT_WR);
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      ssize_t got = ::read(server->get(), buffer, std::min(allowed, sizeof buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        tokens -= double(got);
        if (send_all(client.get(), buffer, static_cast<size_t>(got))) {
          count_delivered(static_cast<size_t>(got));
          continue;
        }
        client_open = false;  // the client has gone
      }
      // The server has ended (closed, or reset after the bytes read above):
      // the client gets an orderly end after everything that came before it.
      server_open = false;
      ::shutdown(client.get(), SHUT_WR);
    }
  }
}

}  // namespace brevanto::testing
