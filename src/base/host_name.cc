// Host names into their canonical form: Punycode (RFC 3492) and the label
// rules of IDNA as far as they need no Unicode tables.
#include "base/host_name.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace brevanto {

namespace {

constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kMaxNameBytes = 253;
constexpr std::string_view kAcePrefix = "xn--";
// What a refusal quotes of a name: more than any name may have, but not a
// log line of tens of kilobytes for a name that is mostly one letter.
constexpr size_t kQuotedNameBytes = 256;

// Punycode's parameters (RFC 3492 section 5).
constexpr uint64_t kBase = 36;
constexpr uint64_t kTmin = 1;
constexpr uint64_t kTmax = 26;
constexpr uint64_t kSkew = 38;
constexpr uint64_t kDamp = 700;
constexpr uint64_t kInitialBias = 72;
constexpr char32_t kInitialN = 0x80;
constexpr uint64_t kMaxDelta = 0xFFFFFFFF;
// Past every code point.
constexpr char32_t kNoPoint = 0x110000;

char digit(uint64_t value) { return static_cast<char>(value < 26 ? 'a' + value : '0' + (value - 26)); }

uint64_t adapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint64_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// The code points of UTF-8 text; none when it is not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string points;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    points.push_back(point);
    i += length;
  }
  return points;
}

// The full stops that separate labels: ASCII's, and those of CJK scripts.
bool is_label_separator(char32_t point) {
  return point == '.' || point == 0x3002 || point == 0xFF0E || point == 0xFF61;
}

// A character no international label may hold, whatever the tables say:
// controls, white space, and the punctuation and symbols of ASCII, Latin-1
// and the general punctuation block (zero-width characters, directional
// marks and special spaces among them), and the byte order mark.
bool refused_in_a_label(char32_t point) {
  if (point < 0x80) {
    const bool letter_or_digit =
        (point >= 'a' && point <= 'z') || (point >= 'A' && point <= 'Z') || (point >= '0' && point <= '9');
    return !letter_or_digit && point != '-' && point != '_';
  }
  return point <= 0xBF || point == 0xD7 || point == 0xF7 || (point >= 0x2000 && point <= 0x206F) ||
         point == 0x3000 || point == 0xFEFF || (point >= 0xFFF0 && point <= 0xFFFF);
}

// The ASCII and Latin-1 capitals, made small; other characters as they are.
char32_t small_letter(char32_t point) {
  if (point >= 'A' && point <= 'Z') return point + 0x20;
  if (point >= 0xC0 && point <= 0xDE && point != 0xD7) return point + 0x20;
  return point;
}

std::string encode_utf8(char32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII a name may hold outside an IP literal: letters, digits, "-",
// "_" (which hosts files and service names use) and the dots between
// labels. Anything else would be read one way here and another by a name
// server, a URL parser or a log reader: a NUL ends the name c-ares is asked
// for, a blank or "@" splits it, a line break starts a log line of its own.
bool is_host_name_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The name as a refusal quotes it: at most its first kQuotedNameBytes.
std::string quoted_name(std::string_view host) {
  if (host.size() <= kQuotedNameBytes) return debug_quote(host);
  return fmt::format("{}... ({} bytes)", debug_quote(host.substr(0, kQuotedNameBytes)), host.size());
}

// "[v6]": brackets around an IPv6 address alone, as a URL writes one (no
// zone, which no URL may carry).
std::optional<std::string> ip_literal_error(std::string_view host) {
  std::string_view inside = host.substr(1, host.size() > 1 ? host.size() - 2 : 0);
  if (host.size() < 2 || host.back() != ']' || inside.empty() || inside.size() >= INET6_ADDRSTRLEN ||
      inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return fmt::format("the host name {} is no IPv6 address in brackets", quoted_name(host));
  }
  const std::string address(inside);
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) {
    return fmt::format("the host name {} is no IPv6 address in brackets", quoted_name(host));
  }
  return std::nullopt;
}

// Why a name's ASCII characters and lengths are none a host may have, or
// nothing; bytes beyond ASCII are the conversion's to judge.
std::optional<std::string> ascii_error(std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || is_host_name_ascii(c)) continue;
    return fmt::format("the host name {} holds U+{:04X} {}, which no name may hold", quoted_name(host),
                       static_cast<unsigned>(c), debug_quote(std::string_view(&c, 1)));
  }
  // A name with characters beyond ASCII is measured in its ASCII form,
  // once converted.
  if (!is_ascii(host)) return std::nullopt;
  if (host.size() > kMaxNameBytes) {
    return fmt::format("the host name {} is longer than {} bytes", quoted_name(host), kMaxNameBytes);
  }
  for (size_t start = 0; start < host.size();) {
    const size_t dot = std::min(host.find('.', start), host.size());
    if (dot - start > kMaxLabelBytes) {
      return fmt::format("the host name {} has a label longer than {} bytes", quoted_name(host), kMaxLabelBytes);
    }
    start = dot + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> punycode(std::u32string_view input) {
  std::string output;
  for (char32_t point : input) {
    if (point < kInitialN) output += static_cast<char>(point);
  }
  const uint64_t basic = output.size();
  uint64_t handled = basic;
  if (basic > 0) output += '-';
  char32_t n = kInitialN;
  uint64_t delta = 0;
  uint64_t bias = kInitialBias;
  while (handled < input.size()) {
    // Each round handles at least one code point; one that finds none, or
    // a delta past the 32 bits every decoder counts in, is refused (RFC
    // 3492's overflow checks) rather than counted on for ever.
    char32_t next = kNoPoint;
    for (char32_t point : input) {
      if (point >= n) next = std::min(next, point);
    }
    if (next == kNoPoint) return std::nullopt;
    if (next - n > (kMaxDelta - delta) / (handled + 1)) return std::nullopt;
    delta += static_cast<uint64_t>(next - n) * (handled + 1);
    n = next;
    for (char32_t point : input) {
      if (point < n && ++delta > kMaxDelta) return std::nullopt;
      if (point != n) continue;
      uint64_t q = delta;
      for (uint64_t k = kBase;; k += kBase) {
        const uint64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
        if (q < t) break;
        output += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      output += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

std::expected<std::string, std::string> canonical_host_name(std::string_view host) {
  if (host.starts_with('[')) {
    if (auto error = ip_literal_error(host)) return std::unexpected(std::move(*error));
    return std::string(host);
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (auto error = ascii_error(host)) return std::unexpected(std::move(*error));
  if (is_ascii(host)) return std::string(host);
  const std::optional<std::u32string> points = decode_utf8(host);
  if (!points) return std::unexpected(fmt::format("the host name {} is not valid UTF-8", quoted_name(host)));
  std::vector<std::u32string> labels(1);
  for (char32_t point : *points) {
    if (is_label_separator(point)) {
      labels.emplace_back();
    } else {
      labels.back().push_back(point);
    }
  }
  // A dot of another script may have ended the name too.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  std::string name;
  for (const std::u32string& label : labels) {
    if (!name.empty()) name += '.';
    // Each code point takes at least a byte of the ASCII form, so a longer
    // label is refused before its (quadratic) encoding.
    if (label.size() > kMaxLabelBytes) {
      return std::unexpected(fmt::format("the host name {} has a label longer than {} bytes in its ASCII form",
                                         quoted_name(host), kMaxLabelBytes));
    }
    if (std::all_of(label.begin(), label.end(), [](char32_t point) { return point < 0x80; })) {
      for (char32_t point : label) name += static_cast<char>(point);
      continue;
    }
    std::u32string small;
    for (char32_t point : label) {
      if (refused_in_a_label(point)) {
        return std::unexpected(fmt::format("the host name {} holds U+{:04X} {}, which no name may hold",
                                           quoted_name(host), static_cast<uint32_t>(point),
                                           debug_quote(encode_utf8(point))));
      }
      small.push_back(small_letter(point));
    }
    const std::optional<std::string> encoded = punycode(small);
    if (!encoded) {
      return std::unexpected(fmt::format("the host name {} has a label Punycode cannot encode", quoted_name(host)));
    }
    const std::string ascii = fmt::format("{}{}", kAcePrefix, *encoded);
    if (ascii.size() > kMaxLabelBytes) {
      return std::unexpected(fmt::format("the host name {} has a label longer than {} bytes in its ASCII form ({})",
                                         quoted_name(host), kMaxLabelBytes, ascii));
    }
    name += ascii;
  }
  if (name.size() > kMaxNameBytes) {
    return std::unexpected(fmt::format("the host name {} is longer than {} bytes in its ASCII form",
                                       quoted_name(host), kMaxNameBytes));
  }
  return name;
}

}  // namespace brevanto
