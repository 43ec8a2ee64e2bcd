// Blocking TCP helpers with deadlines for the agent links: connect with a time
// limit, write a whole buffer, read some bytes or one line through a buffer.
// Every wait is a poll() bounded by the caller's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/fd.h"

namespace brevanto::net {

using Clock = std::chrono::steady_clock;

// The size of one read from the socket, the line reader's buffer.
inline constexpr size_t kReadBufferSize = 8192;
// The longest line a reader keeps: a larger reply could never be answered
// over the RPC anyway, and an endless one must not exhaust memory.
inline constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

// Why a socket step did not finish: its deadline passed, a line outgrew its
// limit, or the system reported an error (errno; 0 stands for a write that
// accepted no bytes).
struct IoFailure {
  bool timed_out = false;
  int error = 0;
  size_t line_limit = 0;  // set when a line grew past this many bytes
  // Set when the failure is not (only) an errno: the resolver's own words,
  // or what became of each address a connect tried.
  std::string message{};

  // The system's text, "Connection refused (os error 111)".
  std::string text() const;
  bool is_connection_drop() const;  // reset, aborted or broken pipe
};

// Milliseconds for poll() until `deadline` (-1 for none), rounded up so that
// a poll never ends before the deadline.
int poll_timeout(Clock::time_point deadline);

// A TCP connection to 127.0.0.1:port.
std::expected<UniqueFd, IoFailure> connect_loopback(uint16_t port, std::chrono::nanoseconds limit);

// How long a connect gives an address before it starts the next one beside
// it (RFC 8305's connection attempt delay).
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{250};

// A TCP connection to "host:port" (a name looked up, NameLookup::system(),
// within the limit too). A name's addresses race: they start in the
// lookup's order with the families taking turns, each kConnectAttemptDelay
// after the one before it (at once when an earlier one fails) while the
// earlier ones still wait, and the first that connects wins; the limit
// bounds the whole race. An unparsable address fails with EINVAL; a name
// that does not resolve fails with the resolver's text in `message`, and a
// lookup that takes the whole limit with "lookup of NAME timed out after
// ..." (timed out). With several addresses, a failure's `message` names
// what became of each ("every address failed (...)", "connect timed out
// after ... (...)").
std::expected<UniqueFd, IoFailure> connect_address(std::string_view address, std::chrono::nanoseconds limit);

// The addresses a name resolves to, in the order to try them.
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
using Resolution = std::expected<std::vector<ResolvedAddress>, IoFailure>;

// Puts a lookup's addresses in the order a connect's race starts them: the
// lookup's order within each family, the two families taking turns, the
// first address's family first (RFC 8305), so that a family that cannot be
// reached costs one attempt delay, not one per address of it.
void put_in_racing_order(std::span<ResolvedAddress> addresses);

class NameLookup;

// A connect that another thread can end while it is under way.
struct ConnectWatch {
  // Told of each socket the moment it exists, before its connect starts;
  // what it returns is held until just before that socket closes (or, for
  // the socket that connects, handed to the caller). Setting `abandon`
  // ends the connect there, before anything is sent.
  std::function<std::shared_ptr<void>(int fd, bool& abandon)> on_socket;
  // A descriptor that becomes readable once the connect is to end (-1 for
  // none): every wait of the connect ends then, the name's lookup included,
  // which leaves nothing behind.
  int end_signal = -1;
  // Where names are looked up; the system's settings, read for this
  // connect, when none.
  const NameLookup* names = nullptr;
};

// connect_address, watched: a connect ended through `watch` fails with
// ECANCELED. On success `kept` holds what on_socket returned for the socket,
// to be dropped just before it closes.
std::expected<UniqueFd, IoFailure> connect_address(std::string_view address, std::chrono::nanoseconds limit,
                                                   const ConnectWatch& watch, std::shared_ptr<void>& kept);

// Writes every byte or fails: at `deadline`, or with `idle` once that long
// passes without the peer taking a byte. With `written`, how many bytes the
// system took, a failed write's included.
std::expected<void, IoFailure> write_all(int fd, std::string_view bytes, Clock::time_point deadline,
                                         std::optional<std::chrono::nanoseconds> idle = std::nullopt,
                                         size_t* written = nullptr);

// Waits until a read would not wait; the deadline passing is `timed_out`.
std::expected<void, IoFailure> wait_readable(int fd, Clock::time_point deadline);

// Up to `size` bytes as soon as any are there; 0 at the end of the stream.
std::expected<size_t, IoFailure> read_some(int fd, char* buffer, size_t size, Clock::time_point deadline);

// One line: the bytes up to and including the next newline, or up to the end of
// the stream (empty when it ends before any byte). Bytes read past the newline
// stay in `buffered` for the next call. A line longer than `max_line` bytes
// fails; the buffer then holds a partial line and the stream is unusable.
std::expected<std::string, IoFailure> read_line(int fd, std::string& buffered, Clock::time_point deadline,
                                                size_t max_line = kMaxLineBytes);

}  // namespace brevanto::net
