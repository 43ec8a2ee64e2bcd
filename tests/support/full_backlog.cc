#include "support/full_backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/platform/platform.h"

namespace brevanto::testing {

FullBacklog::FullBacklog(const std::string& ip, uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  const bool v6 = ip.find(':') != std::string::npos;
  if (v6) {
    auto* v6_address = reinterpret_cast<sockaddr_in6*>(&address);
    v6_address->sin6_family = AF_INET6;
    v6_address->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6_address->sin6_addr) != 1) return;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4_address = reinterpret_cast<sockaddr_in*>(&address);
    v4_address->sin_family = AF_INET;
    v4_address->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &v4_address->sin_addr) != 1) return;
    length = sizeof(sockaddr_in);
  }
  auto made = platform::make_socket(address.ss_family, SOCK_STREAM);
  if (!made) return;
  listener_ = std::move(*made);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 0) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Connects of its own, not the connects under test: one whose deadline
  // failed would hang here for the kernel's whole SYN retries and then read
  // as a queue that never fills, skipping the very test that should fail.
  for (int i = 0; i < 8; ++i) {
    auto fd = platform::make_socket(address.ss_family, SOCK_STREAM, /*nonblocking=*/true);
    if (!fd) return;
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      if (errno != EINPROGRESS) return;
      // Answered at once on loopback, unless the SYN was dropped.
      pollfd connected{fd->get(), POLLOUT, 0};
      if (::poll(&connected, 1, 200) == 0) {
        full_ = true;
        return;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return;
    }
    held_.push_back(std::move(*fd));
  }
}

size_t FullBacklog::take_queued() {
  size_t taken = 0;
  while (true) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) return taken;
    auto accepted = platform::accept_connection(listener_.get());
    if (!accepted) return taken;
    ++taken;
  }
}

}  // namespace brevanto::testing
