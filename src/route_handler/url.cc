// A small WHATWG-style URL parse for route overrides.
#include "route_handler/url.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/text.h"

namespace brevanto::route_handler {

namespace {

// Plain ASCII range checks that ignore locale, used for the scheme's characters and for port
// digits.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Special schemes make the parse treat a backslash as a slash, decode and lower-case the host, and
// always normalise the path. "file" is in this list but takes its own authority branch in
// parse_url.
bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  for (auto special : kSpecial) {
    if (scheme == special) return true;
  }
  return false;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Each set adds to the one before: Control encodes only controls and non-ASCII bytes. Query adds
// space, '"', '#', '<' and '>'. SpecialQuery also adds the apostrophe. Path adds '?', '`', '{' and
// '}' to Query's list, but not the apostrophe.
enum class EncodeSet { Control, Path, Query, SpecialQuery };

// Bytes below 0x20 and from 0x7f up are encoded in every set. '%' is never encoded, so escapes
// already in the input pass through unchanged.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::Control) return false;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': return true;
    case '?': case '`': case '{': case '}': return set == EncodeSet::Path;
    case '\'': return set == EncodeSet::SpecialQuery;
    default: return false;
  }
}

// Works byte by byte with upper-case hex, so a space becomes "%20" and each byte of a multi-byte
// UTF-8 character gets its own "%XX".
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (needs_encoding(static_cast<unsigned char>(c), set)) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Returns -1 for anything that is not a hex digit. parse_authority also uses this to check the
// characters of a bracketed IPv6 host.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only '%' followed by two hex digits is decoded, e.g. "a%41b" gives "aAb". A lone or malformed
// escape such as "%zz" or a trailing "%4" is copied literally.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// With domain set, '%', all C0 controls and DEL are also refused. Special hosts are checked after
// decoding, so "ex%2Fample" is refused because it decodes to a '/'.
bool is_forbidden_host_char(unsigned char c, bool domain) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    case '%':
      return domain;
    default:
      return domain && (c < 0x20 || c == 0x7f);
  }
}

// "." and ".." segments resolved the WHATWG way, "%2e" counting as ".".
std::string normalise_path(std::string_view path) {
  // Case is ignored, so "%2E" and ".%2E" count as dot segments. This only works because
  // normalise_path runs before the path is percent-encoded.
  auto is_dot = [](std::string_view segment) { return segment == "." || equals_ignoring_ascii_case(segment, "%2e"); };
  auto is_double_dot = [](std::string_view segment) {
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
           equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
  };
  // The views point into the path argument, which must outlive this vector until the join below.
  std::vector<std::string_view> segments;
  // The path starts with "/" (or is empty); what follows each "/" is a segment.
  std::string_view rest = path.empty() ? path : path.substr(1);
  // Trace "/a/b/../c": the segments a and b are pushed, ".." pops b, and c is pushed, giving
  // "/a/c". A ".." with nothing to pop is ignored, so "/../x" gives "/x".
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A trailing dot segment leaves an empty last segment so the result keeps its trailing
      // slash: "/a/b/.." gives "/a/".
      if (last) segments.push_back("");
    } else if (is_dot(segment)) {
      if (last) segments.push_back("");
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  // Each kept segment is written after a '/', so empty segments from "//" survive as empty path
  // parts.
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Host and port of an authority whose user information is already gone.
bool parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
  // Without a colon, the whole authority is the host and no port is set.
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // A bracketed host is checked only for hex digits, ':' and '.'. It is kept with its brackets and
  // lower-cased. After the ']', only ":port" may follow.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inside = authority.substr(1, close - 1);
    if (inside.empty()) return false;
    for (char c : inside) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return false;
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    url.parts.host = to_lower_ascii(host);
  } else {
    // The first colon splits host from port, so "h:1:2" has the port text "1:2", which the digit
    // check below refuses.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // Special hosts are decoded, checked with domain rules and lower-cased. Other hosts are
    // checked as written and keep their case, and only controls and non-ASCII bytes are encoded.
    if (special) {
      std::string decoded = percent_decode(host);
      for (char c : decoded) {
        if (is_forbidden_host_char(static_cast<unsigned char>(c), true)) return false;
      }
      url.parts.host = to_lower_ascii(decoded);
    } else {
      for (char c : host) {
        if (is_forbidden_host_char(static_cast<unsigned char>(c), false)) return false;
      }
      url.parts.host = percent_encode(host, EncodeSet::Control);
    }
  }
  // An empty port ("h:") means no port. Leading zeros are accepted: "h:0080" gives 80, which http
  // then drops as its default.
  if (port && !port->empty()) {
    uint32_t value = 0;
    for (char c : *port) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after every digit stops the value before it can overflow: "65536" fails on its
      // last digit.
      if (value > 65535) return false;
    }
    // A nullopt default compares unequal to any value, so schemes without a default always store
    // the port.
    if (default_port(url.parts.scheme) != value) url.parts.port = static_cast<uint16_t>(value);
  }
  return true;
}

}  // namespace

// Bytes at or below 0x20 are trimmed from both ends. Bytes from 0x80 up compare above 0x20 through
// the unsigned cast, so they are kept.
std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing controls and spaces are dropped, tabs and line
  // breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  // The scheme must start with a letter and run through letters, digits, '+', '-' and '.' to a
  // ':'. So "/path" and "1x:y" both give none.
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  ParsedUrl url;
  url.parts.scheme = to_lower_ascii(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // When there is no '#', find returns npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('#'));  // the fragment never leaves the client
  const bool special = is_special(url.parts.scheme);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // Consumes the authority from rest up to the first slash or '?'. Everything up to the last '@'
  // is dropped, so "u@p@host" leaves "host".
  auto take_authority = [&]() {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return authority;
  };

  bool has_authority = false;
  // Zero slashes also pass, so "http:example.com" gets the host "example.com". An empty host fails
  // the parse.
  if (special && url.parts.scheme != "file") {
    // Web schemes take any number of slashes before the host, and need one.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    std::string_view authority = take_authority();
    if (!parse_authority(authority, true, url) || url.parts.host.empty()) return std::nullopt;
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    if (!parse_authority(take_authority(), special, url)) return std::nullopt;
    has_authority = true;
  }

  // The query starts at the first '?'. A bare "?" stores an empty but present query.
  size_t question = rest.find('?');
  std::string path(rest.substr(0, question));
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (special) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    url.path = percent_encode(normalise_path(path), EncodeSet::Path);
  } else if (has_authority || (!path.empty() && path.front() == '/')) {
    url.path = path.empty() ? path : percent_encode(normalise_path(path), EncodeSet::Path);
  } else {
    url.path = percent_encode(path, EncodeSet::Control);  // an opaque path ("mailto:x")
  }
  return url;
}

}  // namespace brevanto::route_handler
