#include "support/full_backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/socket_io.h"

namespace brevanto::testing {

FullBacklog::FullBacklog(const std::string& ip, uint16_t port) {
  using namespace std::chrono_literals;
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
  const std::string written = v6 ? fmt::format("[{}]:{}", ip, port_) : fmt::format("{}:{}", ip, port_);
  for (int i = 0; i < 8; ++i) {
    auto fd = net::connect_address(written, 200ms);
    if (!fd) {
      full_ = fd.error().timed_out;
      break;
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
