// Pure HTTP/1.1 parsing over byte buffers: header blocks, header lookups,
// URLs, Host and CONNECT targets, status lines, request heads and their body
// framing, and where a response ends. No I/O, no locks, no logging, so all of
// it can be fuzzed without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network_proxy/chunked.h"
#include "network_proxy/http_message.h"

namespace brevanto::network_proxy {

struct HeaderBlock {
  HeaderList headers;
  size_t length = 0;  // of the header block, its blank line included
};

// The block ends after the first "\r\n\r\n", else after the first "\n\n",
// else with the input. The first line (request or status line) is skipped,
// lines without ":" are passed over, the first empty line ends the list.
// Bytes are decoded as lossy UTF-8; names and values are trimmed.
HeaderBlock parse_headers(std::string_view bytes);

// The value of the first header with this name (ASCII case ignored).
std::optional<std::string_view> get_header(const HeaderList& headers, std::string_view name);

struct HostAndPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const HostAndPort&) const = default;
};
// A port is decimal digits only, 1-65535, wherever the proxy reads one (a
// CONNECT target, a forward URL, a Host header): no sign, no blank, no 0.
//
// Port 80 when the value has no ":"; none for an empty value or a bad port.
std::optional<HostAndPort> parse_host_header(std::string_view value);
// A CONNECT target: "host:port" or "[v6]:port", port 443 when there is
// none, the host in its canonical form (canonical_host_name: no trailing
// dot, an international name in ASCII); otherwise why it is malformed (no
// host, an IPv6 literal without its "]", a port that is not 1-65535, a
// host no name may be).
std::expected<HostAndPort, std::string> parse_connect_target(std::string_view target);
// A request target in absolute form, taken apart: the origin it names and
// the target in origin form that goes to that origin.
struct AbsoluteTarget {
  Origin origin;
  // The path and query ("/" when the URL has neither); "*" for OPTIONS of a
  // URL with neither, which names the server as a whole (RFC 9112 §3.2.4).
  std::string target;
};
// "http://" or "https://" (the scheme in any case), then a host as
// canonical_host_name reads it and an optional port (1-65535, as for
// CONNECT), up to the first "/" or "?". User information (an "@" before the
// path) is refused, as RFC 9110 §4.2.4 bids: what it hides is another host
// to a reader that skips it. Otherwise why the target is none a proxy may
// serve.
std::expected<AbsoluteTarget, std::string> parse_absolute_target(std::string_view method, std::string_view target);

// The target a request on a connection for `origin` is served with, in
// origin form: a path ("/..." as it stands), "*" for OPTIONS alone, or an
// absolute URL (parse_absolute_target) naming that very origin, which
// gives its path. Anything else would name another host once written after
// the connection's (an "@", a ".", a ":" or a second URL in front of it),
// and is refused with the reason.
std::expected<std::string, std::string> origin_form_target(std::string_view method, std::string_view target,
                                                           const Origin& origin);

// A request's bytes with the target of its request line replaced, the rest
// (method, version, headers, body) as they were.
std::string with_request_target(std::string_view raw, std::string_view target);

// The request carries more than one Host header, which no server may take
// (RFC 9112 §3.2): two readers could each pick another.
bool has_several_hosts(const HeaderList& headers);

// "host", "host:port" or "[v6]" / "[v6]:port" (the brackets kept in the host);
// `default_port` when there is no port; none for an empty host or a bad port.
std::optional<HostAndPort> split_authority(std::string_view authority, uint16_t default_port);
// The host of a Host header value, any port left out: up to the first ":",
// or up to the closing "]" of an IPv6 literal.
std::string_view host_without_port(std::string_view value);

// The status of the status line within the first 256 bytes; 0 when none.
int32_t parse_status_code(std::string_view bytes);

// The reason phrase of a status line ("Partial Content" of
// "HTTP/1.1 206 Partial Content"): what follows the code, trimmed, lossy
// UTF-8; empty when there is none.
std::string parse_reason_phrase(std::string_view bytes);

// An unsigned decimal number with an optional single leading "+"; none for
// anything else, an empty text or an overflow. The value is not trimmed here.
std::optional<uint64_t> parse_decimal(std::string_view text);

// Some header with this name lists `item` among its comma-separated values
// (ASCII case ignored).
bool header_lists_item(const HeaderList& headers, std::string_view name, std::string_view item);
// The non-empty comma-separated items of every header with this name,
// trimmed, in order.
std::vector<std::string_view> header_items(const HeaderList& headers, std::string_view name);

bool has_content_length(const HeaderList& headers);
// Some Transfer-Encoding header lists "chunked" among its comma-separated items.
bool is_chunked_transfer_encoding(const HeaderList& headers);
// Some Connection header lists "close".
bool has_connection_close(const HeaderList& headers);
// A method whose request may be sent again without changing its effect
// (RFC 9110 §9.2.2): GET, HEAD, OPTIONS, TRACE, PUT and DELETE.
bool is_idempotent(std::string_view method);
// Some Expect header lists "100-continue".
bool expects_continue(const HeaderList& headers);

// The index just past the first blank line at or after `from`, whatever its
// line endings (a line end, then "\n" or "\r\n"), or npos: a head written
// with bare LFs is found whole, to be refused by head_syntax_error, rather
// than waited on for a CRLF blank line that never comes.
size_t find_head_end(std::string_view buffer, size_t from = 0);

// True for RFC 7230 token characters, the only ones a header name may hold.
bool is_token(std::string_view name);

// Why a message head (start line, header lines, blank line) could be read
// one way here and another way by the peer it is forwarded to, or nothing.
// Lines must end in CRLF (no bare LF, no CR inside a line), no header line
// may be folded (begin with white space), and each must be a token name
// directly followed by ":" (so no white space before the colon). A proxy
// that let such a head through would show routes and records one message
// while a strict origin acts on another.
std::optional<std::string_view> head_syntax_error(std::string_view head);

// The Content-Length a header list declares. Copies that all agree count as
// one; a value that is no number, or copies that differ, leave the length
// unknown (`valid` false, `detail` the offending value).
struct DeclaredLength {
  bool valid = true;
  std::optional<uint64_t> length;  // valid: none when there is no header
  std::string detail;
};
DeclaredLength declared_length(const HeaderList& headers);

struct RequestHead {
  std::string method;
  std::string target;
  HeaderList headers;
  // The request ends its connection after its response: it says
  // "Connection: close", or it is HTTP/1.0 without "Connection: keep-alive".
  bool ends_connection = false;
};
// The request line (up to the first "\n", trimmed) must have three words:
// method, target and version. One with more has a blank inside its target,
// which no origin would read as this proxy did.
std::optional<RequestHead> parse_request_head(std::string_view head);
// The request line as the refusal log shows it.
std::string request_line_text(std::string_view head);

// How a request's body is delimited, decided from its headers alone. Every
// kind but Length, Chunked and None leaves the body's end unknown, so the
// request must be refused: guessing would let body bytes be read as the next
// request on the connection.
struct RequestFraming {
  enum class Kind {
    None,                      // no body
    Length,                    // `length` bytes
    Chunked,                   // chunked coding
    LengthAndChunked,          // both Transfer-Encoding chunked and Content-Length
    UnsupportedTransferEncoding,  // a coding other than chunked comes last
    InvalidLength,             // a Content-Length that is no number, or two that differ
    LengthTooLarge,            // more than kMaxProxyBody
  };
  Kind kind = Kind::None;
  uint64_t length = 0;
  std::string detail;  // the offending header value
};
RequestFraming request_framing(const HeaderList& headers);

// The status codes whose responses never carry a body.
bool is_bodiless_status(int32_t status);

// Finds where a response ends in a buffer that grows as it is read. Interim
// 1xx responses (all but 101) are passed over: the response found is the one
// after them. Every head must pass head_syntax_error, and the final one must
// declare one valid Content-Length at most. Responses to HEAD and 1xx, 204 and 304 responses end with their
// head; a chunked body ends by the chunk state machine; a length ends the body
// after that many bytes; anything else runs to the end of the stream.
class ResponseFramer {
 public:
  enum class Status { NeedMore, Complete, Failed };
  enum class Failure { None, LengthAndChunked, LengthTooLarge, BadChunkedBody, InvalidHead, InvalidLength };
  enum class BodyKind { None, Length, Chunked, UntilClose };

  // `limit`: the largest body, framing included (kUnlimitedBody: no limit).
  static constexpr size_t kUnlimitedBody = std::numeric_limits<size_t>::max() / 2;
  explicit ResponseFramer(bool head_request, size_t limit = kMaxProxyBody);

  // Looks at the buffer again; between calls it may only have grown at its end.
  Status advance(std::string_view buffer);

  Status status() const { return status_; }
  Failure failure() const { return failure_; }
  // BadChunkedBody: the chunk parser's text.
  std::string_view chunk_error() const { return chunked_ ? chunked_->error() : std::string_view(); }
  // InvalidHead: what head_syntax_error found; InvalidLength: the value.
  std::string_view head_error() const { return head_error_; }

  // Where the final response (after any interim ones) starts.
  size_t message_start() const { return message_start_; }
  bool head_complete() const { return head_complete_; }
  // Once the head is complete:
  size_t head_end() const { return head_end_; }
  int32_t status_code() const { return status_code_; }
  HeaderList& headers() { return headers_; }
  BodyKind body_kind() const { return body_kind_; }
  uint64_t content_length() const { return content_length_; }
  // The response ends its connection: it says "Connection: close", it is
  // HTTP/1.0 without "Connection: keep-alive", or its body runs until the
  // connection ends.
  bool ends_connection() const { return ends_connection_; }
  // Complete: the index just past the response.
  size_t end() const { return end_; }
  // What counts against the size limit: the body once the head is complete,
  // everything before that (interim responses included).
  size_t counted_bytes(std::string_view buffer) const;
  // The payload up to `end` (Complete) or up to the end of the buffer: chunk
  // data decoded so far, or the raw bytes after the head.
  std::string take_body(std::string_view buffer);
  // Chunked: the parser of the body, to follow the rest of it without the buffer.
  ChunkedBodyParser* chunked_parser() { return chunked_ ? &*chunked_ : nullptr; }

 private:
  Status finish(size_t end);
  Status fail(Failure failure);

  bool head_request_;
  size_t limit_;
  Status status_ = Status::NeedMore;
  Failure failure_ = Failure::None;
  size_t message_start_ = 0;
  size_t searched_ = 0;
  bool head_complete_ = false;
  size_t head_end_ = 0;
  int32_t status_code_ = 0;
  HeaderList headers_;
  BodyKind body_kind_ = BodyKind::None;
  uint64_t content_length_ = 0;
  bool ends_connection_ = false;
  std::optional<ChunkedBodyParser> chunked_;
  size_t end_ = 0;
  std::string head_error_;
};

// The buffered response is whole by its framing (see ResponseFramer); a
// response whose framing is contradictory or broken is never whole here.
bool response_complete(std::string_view buffer, std::string_view request_method);
// The buffered response's head is whole and ends its connection (see
// ResponseFramer::ends_connection).
bool response_ends_connection(std::string_view buffer, std::string_view request_method);
// The buffered response's head is whole and its body runs until the
// connection ends (no length, not chunked): its reader learns where it ends
// only from the close.
bool response_runs_until_close(std::string_view buffer, std::string_view request_method);

}  // namespace brevanto::network_proxy
