// The byte stream the proxy's readers and flows talk to: a TCP socket, TLS
// over TCP, or a stream that first replays bytes already read. Every call
// takes a deadline, so no peer can hold a connection's thread for ever.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::network_proxy {

using Clock = std::chrono::steady_clock;

// How long a write may wait on its peer. With `idle` set, the write fails
// once that long passes without the peer taking a single byte: a slow reader
// that keeps taking bytes is never cut off, however large the message. `end`
// bounds the whole write (a fixed deadline, which converts implicitly).
struct WriteLimit {
  Clock::time_point end = Clock::time_point::max();
  std::optional<std::chrono::milliseconds> idle;

  WriteLimit(Clock::time_point deadline) : end(deadline) {}  // NOLINT: a deadline is a limit
  static WriteLimit idle_for(std::chrono::milliseconds idle) {
    WriteLimit limit(Clock::time_point::max());
    limit.idle = idle;
    return limit;
  }
  // The deadline of the next wait for the peer, starting now.
  Clock::time_point next_wait() const { return idle ? std::min(end, Clock::now() + *idle) : end; }
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte and at most buffer.size(); 0 means the peer ended
  // the stream. Fails with ErrorKind::Timeout when the deadline passes first.
  virtual Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) = 0;

  // Writes every byte, or fails (ErrorKind::Timeout when the limit passes first).
  virtual Result<void> write_all(std::string_view bytes, const WriteLimit& limit) = 0;

  // write_all that also says how many of the bytes went where the peer can
  // still read them, all of them unless it fails: handed to the system
  // (for TLS, in records handed over whole). This default knows only all or
  // none.
  virtual Result<void> write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) {
    auto written = write_all(bytes, limit);
    delivered = written ? bytes.size() : 0;
    return written;
  }

  // Waits until a read would not wait (bytes, the end or an error are there),
  // holding no buffer meanwhile: an idle connection then costs no memory for
  // the read it waits to make. ErrorKind::Timeout when the deadline passes.
  virtual Result<void> wait_readable(Clock::time_point deadline) {
    (void)deadline;
    return ok();
  }

  // The socket under the stream, so that one thread can wait on several
  // streams at once; -1 when there is none.
  virtual int socket() const { return -1; }
  // A read would get bytes, or the stream's end, without the socket's help
  // (bytes replayed or decrypted already, a close already received).
  virtual bool has_buffered_input() const { return false; }
  // Something to read is there right now (bytes, the stream's end, an
  // error), without waiting: on an idle connection to an origin it means the
  // origin closed it or broke the protocol, and it must not carry another
  // request. What only keeps the stream going (a TLS session ticket) is
  // taken in and does not count.
  virtual bool has_input_now() { return has_buffered_input(); }

  // Ends the sending side politely before the stream is dropped (TLS sends
  // its close_notify, so a client reading a response until the end of the
  // stream sees a clean end). Best effort: failures are ignored.
  virtual void close(Clock::time_point deadline) { (void)deadline; }

  // Waits, before what ends the stream goes out, until the peer has
  // acknowledged every byte handed to it, or has reset the connection, or
  // its close's own bounds give up (a client's connection: see TcpStream).
  // A peer that closes its socket with bytes unread resets the connection,
  // and a reset may overtake the acknowledgements of what it had taken: a
  // close_notify it never reads must not reach it before they come back.
  // Nothing for a stream that cannot tell.
  virtual void wait_until_taken() {}

  // The response written last runs until the stream's end (no length, not
  // chunked): its reader reads on until it meets the close, close_notify
  // included, so nothing it took is at risk from its own close, and close()
  // sends the end without waiting for acknowledgements (wait_until_taken),
  // which would only hold back the end that reader waits for.
  virtual void response_ends_at_close() {}

  // The side that never waits, for one thread that serves two streams at
  // once (an upgraded connection's relay), polling their sockets itself.
  //
  // What a read takes without waiting: bytes (at most buffer.size()), 0 at
  // the stream's end, nothing (std::nullopt) while no byte is there. What
  // only keeps the stream going (a TLS key update or session ticket) is
  // taken in and gives nothing.
  virtual Result<std::optional<size_t>> read_now(std::span<char> buffer) {
    auto got = read_some(buffer, Clock::time_point{});
    if (!got && got.error().kind() == ErrorKind::Timeout) return std::nullopt;
    if (!got) return fail(std::move(got.error()));
    return *got;
  }
  // Writes what the peer takes without waiting: first what the stream holds
  // from earlier calls (output_held), then of `bytes`; how many of `bytes`
  // it took (0 when the peer has no room).
  virtual Result<size_t> write_now(std::string_view bytes) {
    (void)bytes;
    return fail("this stream cannot write without waiting");
  }
  // Bytes the stream took and holds until its peer has room for them (TLS
  // records: one record of write_now's at most, as it takes more only once
  // they are gone, and a read's own answers, such as a key update's).
  virtual size_t output_held() const { return 0; }
};

inline Clock::time_point deadline_after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// Appends one read of at most `limit` bytes to the buffer (the room for it
// is not filled first: large reads are the proxy's hot path).
inline Result<size_t> read_into(ByteStream& stream, std::string& buffer, size_t limit, Clock::time_point deadline) {
  size_t old_size = buffer.size();
  Result<size_t> got = 0;
  buffer.resize_and_overwrite(old_size + limit, [&](char* data, size_t) {
    got = stream.read_some(std::span<char>(data + old_size, limit), deadline);
    return old_size + (got ? *got : 0);
  });
  return got;
}

}  // namespace brevanto::network_proxy
