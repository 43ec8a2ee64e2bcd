// Fuzz target for host names into their canonical form. A name that
// converts comes out as ASCII a host may hold, in lower case (letters,
// digits, "-", "_", dots; brackets, colons and hex digits only as an IPv6
// literal), each label within DNS's 63 bytes and none empty, a canonical
// name is its own canonical form, and a name of ASCII alone comes out as it
// went in but for its case and one trailing dot; nothing may crash or read
// out of bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/host_name.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool host_name_characters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view host(reinterpret_cast<const char*>(data), size);
  auto canonical = brevanto::canonical_host_name(host);
  if (!canonical) {
    check(!canonical.error().empty());
    return 0;
  }
  check(ascii(*canonical));
  if (canonical->starts_with('[')) {
    check(canonical->ends_with(']') && *canonical == lower(host));
    check(canonical->find_first_not_of("[]0123456789abcdef:.") == std::string::npos);
    return 0;
  }
  check(host_name_characters(*canonical));
  if (ascii(host)) {
    std::string_view expected = host;
    if (expected.ends_with('.')) expected.remove_suffix(1);
    check(*canonical == lower(expected));
  }
  for (size_t start = 0; start <= canonical->size();) {
    size_t end = canonical->find('.', start);
    if (end == std::string::npos) end = canonical->size();
    std::string_view label = std::string_view(*canonical).substr(start, end - start);
    check(!label.empty() && label.size() <= 63);
    start = end + 1;
  }
  check(canonical->size() <= 253);
  auto again = brevanto::canonical_host_name(*canonical);
  check(again && *again == *canonical);
  return 0;
}
