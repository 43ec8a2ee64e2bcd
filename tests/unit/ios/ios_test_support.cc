// Shared kit of the iOS tooling tests.
#include "ios_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/platform/platform.h"

namespace brevanto::ios::testing {

// Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back
// into port_; the thread starts last because serve() uses listen_fd_ from the moment it runs.
FakeAgentListener::FakeAgentListener(std::function<std::optional<std::string>(int)> reply) : reply_(std::move(reply)) {
  auto made = platform::make_socket(AF_INET, SOCK_STREAM);
  listen_fd_ = made ? made->release() : -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// serve() looks at stop_ only between polls of at most 20 ms, so join returns soon after; held_ is
// closed only once the thread has ended and can no longer add to it.
FakeAgentListener::~FakeAgentListener() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (int fd : held_) ::close(fd);
}

std::vector<std::string> FakeAgentListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeAgentListener::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    auto accepted = platform::accept_connection(listen_fd_);
    if (!accepted) continue;
    int fd = accepted->release();
    // connections_ counts accepted sockets from 0, so the third connection is answered with
    // reply_(2).
    int index = connections_++;
    std::string request;
    char buffer[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads until a newline arrives, the peer closes or errors, or five seconds pass; the whole
    // text read so far, newline included, is what gets recorded.
    while (request.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 50) <= 0) continue;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    // reply_ runs before mutex_ is taken, so a callback that calls requests() does not deadlock;
    // an empty reply closes the socket without writing.
    auto reply = reply_(index);
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!reply) {
      held_.push_back(fd);
      continue;
    }
    if (!reply->empty()) (void)!::write(fd, reply->data(), reply->size());
    ::close(fd);
  }
}

}  // namespace brevanto::ios::testing
