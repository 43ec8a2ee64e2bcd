// The plain byte streams a proxied connection runs over: a TCP socket, and a
// stream that first replays bytes already read from another one (the
// dispatcher reads a connection's first bytes to decide what it carries,
// and the flow that takes it over must see them again).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "network_proxy/byte_stream.h"

namespace brevanto::network_proxy {

class TcpStream : public ByteStream {
 public:
  // Takes a connected socket; small writes go out at once (no Nagle delay).
  explicit TcpStream(UniqueFd fd);

  // Resolves "host:port" (an IPv6 host in brackets) and connects, all within
  // `limit`; a late connection fails with the text "connect timed out" and
  // ErrorKind::Timeout.
  static Result<std::unique_ptr<TcpStream>> connect(std::string_view address, std::chrono::milliseconds limit);

  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override;
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override;
  Result<void> wait_readable(Clock::time_point deadline) override;
  // Sends FIN; the socket closes when the stream is dropped.
  void close(Clock::time_point deadline) override;

 private:
  UniqueFd fd_;
};

class PrefixedStream : public ByteStream {
 public:
  PrefixedStream(std::unique_ptr<ByteStream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  // Prefix bytes first, then the inner stream's; one read never mixes the two.
  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override;
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override {
    return inner_->write_all(bytes, limit);
  }
  Result<void> wait_readable(Clock::time_point deadline) override {
    if (position_ < prefix_.size()) return ok();
    return inner_->wait_readable(deadline);
  }
  void close(Clock::time_point deadline) override { inner_->close(deadline); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string prefix_;
  size_t position_ = 0;  // the next prefix byte to hand out
};

}  // namespace brevanto::network_proxy
