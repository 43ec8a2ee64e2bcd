// The plain byte streams a proxied connection runs over: a TCP socket, and a
// stream that first replays bytes already read from another one (the
// dispatcher reads a connection's first bytes to decide what it carries,
// and the flow that takes it over must see them again).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/name_lookup.h"
#include "base/socket_io.h"
#include "network_proxy/byte_stream.h"
#include "network_proxy/client_delivery.h"

namespace brevanto::network_proxy {

// The sockets of one proxy's connections, both sides of every exchange, so
// that a stop can end them all at once: whatever waits on one (a read, a
// write, a handshake) returns at once. Waits that are on no socket (an
// interceptor's decision) join through on_end().
class ConnectionSockets : public std::enable_shared_from_this<ConnectionSockets> {
 public:
  // Which side a socket is on decides what becomes of the bytes the proxy
  // handed it that its peer has not taken yet.
  enum class Side {
    // They still go, then the end: the client gets what the record says
    // reached it. Only the sending side is shut: a socket shut for reading
    // resets its connection when the client sends more (a pipelined
    // request), and the reset drops what was still on its way. Waits for the
    // client's bytes end through end_signal() instead.
    Client,
    // They are dropped (the connection is reset when it closes): an
    // origin receives nothing of an exchange after the stop.
    Origin,
  };
  ConnectionSockets();
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Knows `fd` until the returned handle is dropped, which its stream does
  // just before it closes the socket (so an end never reaches a number
  // reused meanwhile). Once end_all() has begun, a socket is ended at once
  // and `ended`, when given, is set.
  std::shared_ptr<void> watch(int fd, Side side, bool* ended = nullptr);
  // Runs `wake` once end_all() runs (at once when it has run already),
  // unless the returned handle has been dropped by then. `wake` must not
  // drop such a handle itself.
  std::shared_ptr<void> on_end(std::function<void()> wake);
  // Ends every socket known now, and each one watched from now on, and runs
  // every wake.
  void end_all();
  // end_all() has run.
  bool ended() const { return ended_.load(); }
  // A descriptor that is readable, for good, once end_all() has run; -1
  // when none could be made (client sockets are then shut both ways).
  int end_signal() const { return end_read_.get(); }
  // Where the connects of these connections look names up: set before the
  // first connection; the system's settings, read for each connect, when
  // not.
  void look_up_names_with(std::shared_ptr<const net::NameLookup> names) { names_ = std::move(names); }
  const net::NameLookup* names() const { return names_.get(); }

 private:
  std::mutex mutex_;
  std::map<int, Side> sockets_;  // guarded by mutex_
  bool ending_ = false;          // guarded by mutex_
  std::atomic<bool> ended_{false};
  UniqueFd end_read_;
  UniqueFd end_write_;  // closed by end_all()
  std::shared_ptr<const net::NameLookup> names_;  // set before any connection starts, read only after
  // Wakes run under their own lock, so none runs after its handle is gone.
  std::mutex wake_mutex_;
  std::map<uint64_t, std::function<void()>> wakes_;  // guarded by wake_mutex_
  uint64_t next_wake_ = 0;                           // guarded by wake_mutex_
  bool woken_ = false;                               // guarded by wake_mutex_
};

class TcpStream : public ByteStream {
 public:
  // Takes a connected socket; small writes go out at once (no Nagle delay).
  // `watch`, when given, is dropped just before the socket closes: whoever
  // may shut the socket down from another thread learns that it is gone
  // before its number can be reused.
  explicit TcpStream(UniqueFd fd, std::shared_ptr<void> watch = nullptr);
  // How a client's connection closes (see ~TcpStream).
  struct ClientClose {
    // Outside a stop: how long the close waits for a client that
    // acknowledges no byte of what is still on its way to it.
    std::chrono::milliseconds idle;
    // At a stop (and where the system cannot tell what the client took):
    // how long the close waits in all.
    std::chrono::milliseconds stop_linger;
  };
  // How a client's connection ended with bytes of it that the client never
  // acknowledged.
  enum class Unreached {
    GaveUp,      // the close stopped waiting for the client: they may still reach it
    ClientLeft,  // the client's side closed or reset: they never will
  };
  using UnreachedBytes = std::function<void(Unreached how, uint64_t unacknowledged)>;
  // A client's connection, one of `sockets`: its reads and waits end once
  // they are ended, and it closes without a reset (see ~TcpStream). What its
  // socket takes is counted in `delivery`, which must outlive the stream.
  // `unreached`, when given, is told of the bytes the client had not
  // acknowledged when the connection ended.
  static std::unique_ptr<TcpStream> accepted(UniqueFd fd, const std::shared_ptr<ConnectionSockets>& sockets,
                                             ClientClose close, ClientDelivery& delivery,
                                             UnreachedBytes unreached = nullptr);
  // A client's connection ends with our side's end (after every byte handed
  // over); then the proxy waits until the client has acknowledged every
  // byte (where the system tells), reading and dropping what the client
  // still sends meanwhile. A socket closed with bytes unread, or one that
  // receives bytes once closed, makes the system reset the connection, and
  // the reset drops what was still on its way to the client; once the
  // client has acknowledged everything, nothing it was handed is at risk.
  // Outside a stop the wait gives up only after ClientClose::idle without
  // an acknowledged byte, counted from the last the client took, however
  // much of that a write or wait_until_taken waited already; at a stop,
  // after ClientClose::stop_linger. A
  // client that ends its side goes on being waited for (it may still read),
  // until its socket is reset: a client that closed resets the connection
  // as the next bytes reach it. Bytes still unacknowledged when the wait
  // gives up, or when the connection was reset (before the close too), are
  // told to `unreached`. Where the system cannot tell what is still on its
  // way, the wait ends at the client's end or after the stop's linger, and
  // nothing is told.
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves "host:port" (an IPv6 host in brackets) and connects, all within
  // `limit`, the name's addresses raced (net::connect_address); a late
  // connection fails with ErrorKind::Timeout and the text "connect timed
  // out" (with what became of each address when there were several), or
  // "lookup of NAME timed out after ..." when the lookup took the limit.
  // With `sockets`, the connection is one of them, on the origin's side,
  // from the moment its socket exists: their end ends a connect under way
  // (every attempt of a race, or keeps it from starting), and it fails with
  // the text "the proxy ended the connection". Their end ends a name's
  // lookup too, and no connect follows it.
  static Result<std::unique_ptr<TcpStream>> connect(std::string_view address, std::chrono::milliseconds limit,
                                                    ConnectionSockets* sockets = nullptr);

  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override;
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override;
  Result<void> write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) override;
  Result<void> wait_readable(Clock::time_point deadline) override;
  int socket() const override { return fd_.get(); }
  bool has_input_now() override;
  // Sends FIN; the socket closes when the stream is dropped.
  void close(Clock::time_point deadline) override;
  // A client's connection: waits as its close does (ClientClose::idle
  // without an acknowledged byte outside a stop; not at all once the stop
  // came, which has ended the sending side already), but reads nothing,
  // and ends at the client's reset. What it waited counts towards the
  // close's own wait, and a write that timed out on its idle bound has
  // waited all of it already.
  void wait_until_taken() override;
  Result<size_t> write_now(std::string_view bytes) override;

 private:
  // A client's stream: waits until the socket is readable or its
  // connections are ended (a failure); Timeout at the deadline.
  Result<void> wait_for_client(Clock::time_point deadline);

  UniqueFd fd_;
  // A client's: the proxy's connections, whose end ends its waits.
  std::shared_ptr<ConnectionSockets> sockets_;
  // A client's: how long its close waits for the client's side.
  std::optional<ClientClose> close_;
  // Bytes the socket's peer has not acknowledged: counted from what it
  // acknowledged where the system counts that (a reset loses none of the
  // count), else the send queue; nothing where neither can be had.
  std::optional<uint64_t> unacknowledged() const;
  // A read or write failed: a client's connection was reset, unless the
  // stop's own end made it fail.
  void note_failure();

  // A client's: what its socket took, and who is told of bytes it never
  // acknowledged.
  ClientDelivery* delivery_ = nullptr;
  UnreachedBytes unreached_;
  bool peer_ended_ = false;  // a read gave the end of the peer's stream
  bool dropped_ = false;     // a read or write met the connection's reset or failure
  // Since when the client has acknowledged nothing, once a write timed out
  // on its idle bound or wait_until_taken gave up on it: the waits after
  // (wait_until_taken, the close's) count their idle bound from there, and
  // do not start it again.
  std::optional<Clock::time_point> quiet_since_;
  std::shared_ptr<void> watch_;  // after fd_: dropped before the socket closes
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
  Result<void> write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) override {
    return inner_->write_counted(bytes, limit, delivered);
  }
  Result<void> wait_readable(Clock::time_point deadline) override {
    if (position_ < prefix_.size()) return ok();
    return inner_->wait_readable(deadline);
  }
  int socket() const override { return inner_->socket(); }
  bool has_buffered_input() const override { return position_ < prefix_.size() || inner_->has_buffered_input(); }
  bool has_input_now() override { return position_ < prefix_.size() || inner_->has_input_now(); }
  void close(Clock::time_point deadline) override { inner_->close(deadline); }
  void wait_until_taken() override { inner_->wait_until_taken(); }
  void response_ends_at_close() override { inner_->response_ends_at_close(); }
  Result<std::optional<size_t>> read_now(std::span<char> buffer) override {
    if (position_ < prefix_.size()) return read_some(buffer, Clock::time_point{});
    return inner_->read_now(buffer);
  }
  Result<size_t> write_now(std::string_view bytes) override { return inner_->write_now(bytes); }
  size_t output_held() const override { return inner_->output_held(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string prefix_;
  size_t position_ = 0;  // the next prefix byte to hand out
};

// How a wait for an origin's answer ended.
enum class AnswerWait {
  Ready,       // the origin sent something, ended or failed: a read will tell
  ClientGone,  // the client closed its side first
  TimedOut,    // neither before the deadline
};
// Waits for `origin` to become readable, watching `client` (when given) for
// its close meanwhile: a client that leaves stops the wait. A client that
// sends more (a pipelined request) is not watched further.
AnswerWait wait_for_answer(ByteStream& origin, ByteStream* client, Clock::time_point deadline);

// Ends a connection the proxy refused a request on without destroying the
// refusal: our side is closed first (FIN, or close_notify), then what the
// client still sends is read and dropped until it closes too, or `linger`
// passes. Closing with unread input would make the system reset the
// connection, and a client still sending its body would lose the answer.
void close_after_refusal(ByteStream& client, std::chrono::milliseconds linger);

}  // namespace brevanto::network_proxy
