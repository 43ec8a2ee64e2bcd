// TCP and prefix-replaying streams over the deadline-bound socket helpers.
#include "network_proxy/streams.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/socket_io.h"

namespace brevanto::network_proxy {

namespace {

Error io_error(const net::IoFailure& failure) {
  return Error(failure.text(), failure.timed_out ? ErrorKind::Timeout : ErrorKind::Other);
}

}  // namespace

TcpStream::TcpStream(UniqueFd fd) : fd_(std::move(fd)) {
  int on = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<std::unique_ptr<TcpStream>> TcpStream::connect(std::string_view address, std::chrono::milliseconds limit) {
  auto connected = net::connect_address(address, limit);
  if (!connected) {
    if (connected.error().timed_out) return fail("connect timed out", ErrorKind::Timeout);
    return fail(io_error(connected.error()));
  }
  return std::make_unique<TcpStream>(std::move(*connected));
}

Result<size_t> TcpStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  auto got = net::read_some(fd_.get(), buffer.data(), buffer.size(), deadline);
  if (!got) return fail(io_error(got.error()));
  return *got;
}

Result<void> TcpStream::write_all(std::string_view bytes, const WriteLimit& limit) {
  auto written = net::write_all(fd_.get(), bytes, limit.end, limit.idle);
  if (!written) return fail(io_error(written.error()));
  return ok();
}

Result<void> TcpStream::wait_readable(Clock::time_point deadline) {
  auto ready = net::wait_readable(fd_.get(), deadline);
  if (!ready) return fail(io_error(ready.error()));
  return ok();
}

void TcpStream::close(Clock::time_point) { ::shutdown(fd_.get(), SHUT_WR); }

Result<size_t> PrefixedStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  if (position_ < prefix_.size()) {
    size_t count = std::min(buffer.size(), prefix_.size() - position_);
    std::memcpy(buffer.data(), prefix_.data() + position_, count);
    position_ += count;
    return count;
  }
  return inner_->read_some(buffer, deadline);
}

}  // namespace brevanto::network_proxy
