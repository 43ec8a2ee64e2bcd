// The absolute-URL parser.
#include "network_proxy/url.h"

#include <arpa/inet.h>

#include <array>

namespace brevanto::network_proxy {

namespace {

// Special schemes treat a backslash as a slash, always have an authority and always get a path
// starting with "/".
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The WHATWG forbidden host code points, and "%" (no percent-decoding here).
bool is_forbidden_in_host(unsigned char c) {
  static constexpr std::string_view kForbidden = "#/:<>?@[\\]^|%";
  return c <= 0x20 || c >= 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Each byte at or below a space, at or above 0x7f, or in `also_encoded` becomes "%" and two
// uppercase hex digits, so byte 0xE9 becomes "%E9". An existing "%" is left as it is.
void percent_encode_into(std::string& out, std::string_view text, std::string_view also_encoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || also_encoded.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // The limit is checked after each digit, so the value stays within uint32_t: "70000" fails at
  // its fifth digit. Empty text gives 0, but the only caller never passes empty text.
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// "host" or "host:port" or "[v6]:port" into the URL; false when invalid.
bool parse_host_and_port(std::string_view text, bool special, ParsedUrl& url) {
  std::string_view host = text;
  std::optional<std::string_view> port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // "[]" leaves the address empty, and inet_pton then rejects it.
    std::string address(text.substr(1, close - 1));
    // inet_pton reads up to a NUL; the literal must be all of it.
    if (address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return false;
    // The host keeps its brackets: "[::1]:8080" gives host "[::1]" and port text "8080".
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    // Only the first colon splits, so "a:b:c" gives port text "b:c", which parse_port rejects.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
    }
    for (char c : host) {
      if (is_forbidden_in_host(static_cast<unsigned char>(c))) return false;
    }
  }
  if (special && host.empty()) return false;
  url.host.clear();
  for (char c : host) url.host += lower(c);
  // "host:" with an empty port text leaves the port unset, so the scheme's default applies.
  if (port_text && !port_text->empty()) {
    url.port = parse_port(*port_text);
    if (!url.port) return false;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string ParsedUrl::target() const { return query ? path + "?" + *query : path; }

std::string ParsedUrl::request_target(std::string_view method) const {
  // The asterisk form is used only for OPTIONS with no path and no query.
  if (method == "OPTIONS" && no_path && !query) return "*";
  return target();
}

std::optional<uint16_t> ParsedUrl::effective_port() const { return port ? port : default_port(scheme); }

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  // An authority is written whenever reading the text back needs one.
  if (!host.empty() || port || is_special(scheme) || path.starts_with("//")) out += "//" + host;
  if (port) out += ":" + std::to_string(*port);
  if (no_path) return query ? out + "?" + *query : out;
  return out + target();
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing controls and spaces go, tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and line breaks are dropped from the whole input, including the middle.
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  ParsedUrl url;
  size_t colon = rest.find(':');
  // The scheme must be non-empty and start with a letter.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front())) return std::nullopt;
  for (char c : rest.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lower(c);
  }
  rest.remove_prefix(colon + 1);
  bool special = is_special(url.scheme);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  // For a special scheme, any run of slashes and backslashes is skipped, including none, so
  // "http:host" still reads "host" as the authority.
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!parse_host_and_port(authority, special, url)) return std::nullopt;
    rest.remove_prefix(end);
  }

  // The fragment is cut before the query is split off, so a "?" after "#" starts no query.
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string normalised_path;
  for (char c : path) normalised_path += is_slash(c) ? '/' : c;
  url.no_path = special && normalised_path.empty();
  if (special && (normalised_path.empty() || normalised_path.front() != '/')) normalised_path.insert(0, "/");
  percent_encode_into(url.path, normalised_path, "\"<>`{}");
  if (question != std::string_view::npos) {
    url.query.emplace();
    // A special scheme's query also percent-encodes the single quote.
    percent_encode_into(*url.query, rest.substr(question + 1), special ? "\"<>'" : "\"<>");
  }
  return url;
}

}  // namespace brevanto::network_proxy
