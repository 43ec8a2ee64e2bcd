#include "support/full_backlog.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "base/platform/platform.h"
#include "base/socket_io.h"

namespace brevanto::testing {

FullBacklog::FullBacklog() {
  using namespace std::chrono_literals;
  listener_ = std::move(*platform::make_socket(AF_INET, SOCK_STREAM));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener_.get(), 0);
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  for (int i = 0; i < 8; ++i) {
    auto fd = net::connect_loopback(port_, 200ms);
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
