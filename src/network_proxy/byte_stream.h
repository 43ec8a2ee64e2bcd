// The byte stream the proxy's readers and flows talk to: a TCP socket, TLS
// over TCP, or a stream that first replays bytes already read. Every call
// takes a deadline, so no peer can hold a connection's thread for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::network_proxy {

using Clock = std::chrono::steady_clock;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte and at most buffer.size(); 0 means the peer ended
  // the stream. Fails with ErrorKind::Timeout when the deadline passes first.
  virtual Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) = 0;

  // Writes every byte, or fails (ErrorKind::Timeout when the deadline passes first).
  virtual Result<void> write_all(std::string_view bytes, Clock::time_point deadline) = 0;

  // Ends the sending side politely before the stream is dropped (TLS sends
  // its close_notify, so a client reading a response until the end of the
  // stream sees a clean end). Best effort: failures are ignored.
  virtual void close(Clock::time_point deadline) { (void)deadline; }
};

inline Clock::time_point deadline_after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// Appends one read of at most `limit` bytes to the buffer.
inline Result<size_t> read_into(ByteStream& stream, std::string& buffer, size_t limit, Clock::time_point deadline) {
  size_t old_size = buffer.size();
  buffer.resize(old_size + limit);
  Result<size_t> got = stream.read_some(std::span<char>(buffer.data() + old_size, limit), deadline);
  buffer.resize(old_size + (got ? *got : 0));
  return got;
}

}  // namespace brevanto::network_proxy
