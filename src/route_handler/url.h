// The URL parse a continue decision's `url` goes through: the WHATWG parts a
// route override needs (scheme, host, explicit port, path, query). A stand-in
// kept behind one function until the proxy's own URL parser replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/http_message.h"

namespace brevanto::route_handler {

struct ParsedUrl {
  // Scheme in lower case; host as serialised (lower case for web schemes,
  // IPv6 in brackets); the port only when written and not the scheme's default.
  network_proxy::UrlParts parts;
  std::string path;                  // "/" at least for web schemes, percent-encoded
  std::optional<std::string> query;  // without "?"; empty but present for a bare "?"
};

// None for what a WHATWG parser refuses without a base URL: no scheme (a bare
// path), a web scheme without a host, a bad port or a forbidden host
// character. Not covered: IDNA mapping of non-ASCII hosts and the numeric
// IPv4 shorthands ("127.1"), which stay as written.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace brevanto::route_handler
