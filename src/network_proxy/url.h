// Absolute URLs as the upstream fetch and the interceptor's override origins
// need them: scheme, host, port, path and query. A small parser after the
// WHATWG rules for what it covers (tabs and line breaks removed, user
// information skipped, "\" as "/" in special schemes, hosts in lower case,
// IPv6 literals in brackets, unsafe bytes of path and query percent-encoded,
// the fragment dropped); it does not map international names to punycode
// (such hosts are refused), decode percent-encoded hosts or resolve "." and
// ".." segments. Pure and free of I/O, so it can be fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/http_message.h"

namespace brevanto::network_proxy {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::string host;    // lower case; IPv6 in brackets; empty when the URL has none
  std::optional<uint16_t> port;    // only an explicit port
  std::string path;                // "/" at least for http, https, ws, wss and ftp
  std::optional<std::string> query;  // without "?"; present (maybe empty) when the URL had "?"
  // A special scheme's URL that gave no path: its path reads as "/".
  bool no_path = false;

  // The request target: the path, then "?" and the query when there is one.
  std::string target() const;
  // The target a request with `method` is sent with: "*" for OPTIONS of a
  // URL with neither path nor query, which names the server as a whole
  // (RFC 9112 §3.2.4), else target().
  std::string request_target(std::string_view method) const;
  // The explicit port, else the scheme's default; none when neither exists.
  std::optional<uint16_t> effective_port() const;
  UrlParts parts() const { return UrlParts{scheme, host, port}; }
  // The URL written back out (without user information or fragment).
  std::string serialize() const;
  bool operator==(const ParsedUrl&) const = default;
};

// http and ws 80, https and wss 443, ftp 21.
std::optional<uint16_t> default_port(std::string_view scheme);

// None for text that is not an absolute URL, or whose host or port is invalid.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace brevanto::network_proxy
