// Fuzz target for the absolute-URL parser. A URL that parses must have a
// well-formed scheme, a host without forbidden bytes, a path and query free
// of bytes that could break a request line, and must read back the same
// after it is written out; nothing may crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_proxy/url.h"

using namespace brevanto::network_proxy;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// No control byte, space, DEL or non-ASCII byte: safe in a request line.
bool printable(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<ParsedUrl> url = parse_url(text);
  if (!url) return 0;
  check(!url->scheme.empty());
  for (char c : url->scheme) check(c != ':' && !(c >= 'A' && c <= 'Z'));
  check(printable(url->host) || url->host.empty());
  check(url->host.find_first_of("/?#@\\") == std::string::npos);
  if (is_special(url->scheme)) {
    check(!url->host.empty());
    check(!url->path.empty() && url->path.front() == '/');
    check(url->effective_port().has_value());
  }
  check(printable(url->path) || url->path.empty());
  check(url->path.find('?') == std::string::npos && url->path.find('#') == std::string::npos);
  if (url->query) check((printable(*url->query) || url->query->empty()) && url->query->find('#') == std::string::npos);
  std::optional<ParsedUrl> again = parse_url(url->serialize());
  check(again && *again == *url);
  return 0;
}
