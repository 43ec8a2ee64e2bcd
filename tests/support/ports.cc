#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/platform/platform.h"

namespace brevanto::testing {

namespace {

// A loopback socket bound to `port` (0: any), and the port it was given.
ReservedPort bound_loopback_port(bool share_address, uint16_t port = 0) {
  auto made = platform::make_socket(AF_INET, SOCK_STREAM);
  if (!made) throw std::runtime_error(std::string("a loopback socket: ") + std::strerror(made.error()));
  ReservedPort reserved{std::move(*made), 0};
  const int on = 1;
  if (share_address && ::setsockopt(reserved.socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw std::runtime_error(std::string("a loopback socket: SO_REUSEADDR: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(reserved.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(reserved.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("binding loopback port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  reserved.port = ntohs(address.sin_port);
  return reserved;
}

}  // namespace

uint16_t free_port() { return bound_loopback_port(false).port; }

ReservedPort reserve_port() { return bound_loopback_port(true); }

ReservedPort hold_unanswered_port(uint16_t port) { return bound_loopback_port(false, port); }

bool port_answers(uint16_t port) {
  auto made = platform::make_socket(AF_INET, SOCK_STREAM);
  if (!made) return false;
  int fd = made->release();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

LoopbackListener listen_on_loopback() {
  auto made = platform::make_socket(AF_INET, SOCK_STREAM);
  if (!made) throw std::runtime_error(std::string("listen_on_loopback: socket: ") + std::strerror(made.error()));
  LoopbackListener listener{std::move(*made), {}};
  listener.address.sin_family = AF_INET;
  listener.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof listener.address;
  auto* address = reinterpret_cast<sockaddr*>(&listener.address);
  if (::bind(listener.socket.get(), address, sizeof listener.address) != 0 || ::listen(listener.socket.get(), 1) != 0 ||
      ::getsockname(listener.socket.get(), address, &length) != 0) {
    throw std::runtime_error(std::string("listen_on_loopback: ") + std::strerror(errno));
  }
  return listener;
}

}  // namespace brevanto::testing
