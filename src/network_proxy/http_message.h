// The HTTP/1.1 records the capture proxy passes around (requests, responses,
// header lists, override origins) and the size limits every reader applies.
// Kept free of I/O and of std::expected so the parsers built on it can be
// fuzzed with clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::network_proxy {

// The size of each read from a client or an upstream.
inline constexpr size_t kReadBufferSize = 8192;
// A request head still without its blank line beyond this size is refused.
inline constexpr size_t kMaxHeadSize = 65536;
// Largest request body, chunked body (framing included), chunk control line
// and buffered response the proxy accepts.
inline constexpr size_t kMaxProxyBody = 10485760;
// Each recorded body keeps at most this many bytes; the full size is kept
// beside it. Also what is kept of a response too large to hold.
inline constexpr size_t kCapturedBodyLimit = 1048576;

// One header as it arrived: the name and the value, both trimmed text. A
// HeaderList keeps the order of arrival, duplicates included. Converted to the
// RPC's header record only at the RPC boundary (rpc_headers.h).
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// What a standard URL parser gives for the parts an override origin needs.
struct UrlParts {
  std::string scheme;  // lower case, without ":"
  std::string host;    // IPv6 hosts in brackets; empty when the URL has none
  std::optional<uint16_t> port;  // only an explicit port
};

// An origin requests go to: the one a connection or an absolute target
// names (its host in its canonical form, canonical_host_name), or the one
// the interceptor sends a request to instead of its own.
struct Origin {
  std::string host;
  uint16_t port = 0;
  bool tls = false;

  // The origin a parsed URL names (the scheme's default port when it gives
  // none); none when the URL has no host.
  static std::optional<Origin> from_parsed_url(const UrlParts& url);

  // The Host header for this origin: the host alone on the default port of
  // its kind (443 with TLS, 80 without), else "host:port"; how URLs, routes
  // and records name the origin.
  std::string host_header_value() const;
  // "{scheme}://{host}:{port}{path}", the port always written; the path
  // "*" gives the URL with none.
  std::string url(std::string_view path) const;
  bool operator==(const Origin&) const = default;
};

// A request as the proxy holds it.
struct ParsedRequest {
  std::string method;
  std::string target;  // as in the request line
  HeaderList headers;
  // The payload: chunk framing is removed when the request came chunked, so
  // handlers and records see the bytes the client meant to send.
  std::string body;
  // The request exactly as read from the client (empty when the flow holds no
  // copy): what a pass-through forwards unchanged.
  std::string raw;
  std::optional<Origin> override_origin;
};

// A response as the proxy holds it: upstream answers, fulfilments, aborts and
// the 502 reply alike.
struct ProxyResponse {
  HeaderList headers;
  std::string body;  // the payload, chunk framing removed
  // The response as sent or received on the wire; empty means not encoded yet.
  std::string raw;
  // 0 in an interceptor's answer means abort.
  int32_t status = 0;
  // The reason phrase of the status line as the origin wrote it; empty for a
  // response the proxy or a test made, which gets the standard phrase.
  std::string reason{};
  // Empty for a whole message. Otherwise why it ended before its framing said
  // it would (the origin closed, failed or went silent mid-message, a limit
  // stopped the read): such a message reaches the client only as the bytes
  // that came, then the connection's end, never re-framed as if whole.
  std::string cut{};
};

}  // namespace brevanto::network_proxy
