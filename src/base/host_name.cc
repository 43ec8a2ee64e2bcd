// Host names into their canonical form: UTS #46 processing by ICU, the
// ASCII a name may hold, and the lengths DNS carries.
#include "base/host_name.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace brevanto {

namespace {

constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kMaxNameBytes = 253;
// Every code point of a name that UTS #46 does not drop gives its ASCII
// form at least one byte and takes at most four in UTF-8: a name longer
// than this can only be padded with dropped ones, and is refused before
// its conversion (whose Punycode step grows with the square of a label's
// length).
constexpr size_t kMaxWrittenNameBytes = 4 * (kMaxNameBytes + 1);
// What a refusal quotes of a name: more than any name may have, but not a
// log line of tens of kilobytes for a name that is mostly one letter.
constexpr size_t kQuotedNameBytes = 256;

// What a browser's URL parser asks of UTS #46: nontransitional processing,
// CheckBidi and CheckJoiners; UseSTD3ASCIIRules off (the ASCII a name may
// hold is judged below, before and after mapping).
constexpr uint32_t kUts46Options = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                   UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
// Errors ICU reports that the URL parser does not act on (CheckHyphens and
// VerifyDnsLength off), or that are judged here with a reason of their own
// (empty labels, lengths).
constexpr uint32_t kErrorsJudgedElsewhere = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                            UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                            UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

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

// The name as a refusal quotes it: at most its first kQuotedNameBytes, cut
// where a character begins.
std::string quoted_name(std::string_view host) {
  if (host.size() <= kQuotedNameBytes) return debug_quote(host);
  size_t cut = kQuotedNameBytes;
  while (cut > 0 && !is_char_boundary(host, cut)) --cut;
  return fmt::format("{}... ({} bytes)", debug_quote(host.substr(0, cut)), host.size());
}

// `character` is the UTF-8 of `point`.
std::string holds_error(std::string_view host, uint32_t point, std::string_view character) {
  return fmt::format("the host name {} holds U+{:04X} {}, which no name may hold", quoted_name(host), point,
                     debug_quote(character));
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

// Why a name's ASCII characters and, for a name of ASCII alone, its lengths
// are none a host may have, or nothing; what lies beyond ASCII is UTS #46's
// to judge.
std::optional<std::string> ascii_error(std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || is_host_name_ascii(c)) continue;
    return holds_error(host, static_cast<unsigned char>(c), std::string_view(&c, 1));
  }
  if (!is_ascii(host)) return std::nullopt;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > kMaxNameBytes) {
    return fmt::format("the host name {} is longer than {} bytes", quoted_name(host), kMaxNameBytes);
  }
  for (size_t start = 0; start < name.size();) {
    const size_t dot = std::min(name.find('.', start), name.size());
    if (dot - start > kMaxLabelBytes) {
      return fmt::format("the host name {} has a label longer than {} bytes", quoted_name(host), kMaxLabelBytes);
    }
    start = dot + 1;
  }
  return std::nullopt;
}

// The one UTS #46 processor: ICU's is immutable once made, and safe to use
// from every thread at once.
const UIDNA* uts46() {
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(kUts46Options, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return processor;
}

struct Converted {
  std::string ascii;
  uint32_t errors = 0;
  // ICU could not run at all (no processor, no memory).
  bool failed = false;
};

// UTS #46's ToASCII of `name`.
Converted to_ascii(std::string_view name) {
  Converted converted;
  const UIDNA* processor = uts46();
  if (processor == nullptr) {
    converted.failed = true;
    return converted;
  }
  // Mapping may lengthen a name (one code point can become eighteen).
  std::string out(name.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(processor, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<size_t>(length));
    converted.ascii = std::move(out);
    converted.errors = info.errors;
    return converted;
  }
  converted.failed = true;
  return converted;
}

// The refusal naming the first character of `host` (valid UTF-8) that no
// name may hold whatever stands beside it: one UTS #46 disallows, or one it
// maps to ASCII no name may hold (U+00A0 to a blank, U+FF01 to "!"); none
// when it holds no such character.
std::optional<std::string> refused_character_error(std::string_view host) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(host.data());
  const auto length = static_cast<int32_t>(host.size());
  for (int32_t offset = 0; offset < length;) {
    const int32_t start = offset;
    UChar32 point = 0;
    U8_NEXT(bytes, offset, length, point);
    if (point < 0x80) continue;
    const std::string_view character = host.substr(start, offset - start);
    const Converted alone = to_ascii(character);
    if (alone.failed) continue;
    if ((alone.errors & UIDNA_ERROR_DISALLOWED) != 0 ||
        !std::all_of(alone.ascii.begin(), alone.ascii.end(), is_host_name_ascii)) {
      return holds_error(host, static_cast<uint32_t>(point), character);
    }
  }
  return std::nullopt;
}

// Why UTS #46 refused the name.
std::string idna_error(std::string_view host, uint32_t errors) {
  if ((errors & UIDNA_ERROR_PUNYCODE) != 0) {
    return fmt::format("the host name {} has an \"xn--\" label that is not Punycode", quoted_name(host));
  }
  if ((errors & (UIDNA_ERROR_INVALID_ACE_LABEL | UIDNA_ERROR_LABEL_HAS_DOT)) != 0) {
    return fmt::format("the host name {} has an \"xn--\" label that stands for no valid label", quoted_name(host));
  }
  if ((errors & UIDNA_ERROR_DISALLOWED) != 0) {
    if (auto error = refused_character_error(host)) return std::move(*error);
    return fmt::format("the host name {} holds a character IDNA disallows", quoted_name(host));
  }
  if ((errors & UIDNA_ERROR_LEADING_COMBINING_MARK) != 0) {
    return fmt::format("the host name {} has a label that begins with a combining mark", quoted_name(host));
  }
  if ((errors & UIDNA_ERROR_BIDI) != 0) {
    return fmt::format("the host name {} breaks IDNA's rule for right-to-left labels", quoted_name(host));
  }
  if ((errors & UIDNA_ERROR_CONTEXTJ) != 0) {
    return fmt::format("the host name {} holds a zero-width joiner or non-joiner where IDNA allows none",
                       quoted_name(host));
  }
  return fmt::format("the host name {} is no name IDNA allows (error 0x{:x})", quoted_name(host), errors);
}

}  // namespace

std::expected<std::string, std::string> canonical_host_name(std::string_view host) {
  if (host.starts_with('[')) {
    if (auto error = ip_literal_error(host)) return std::unexpected(std::move(*error));
    return to_lower_ascii(host);
  }
  if (host.empty()) return std::unexpected("the host name \"\" is empty");
  if (auto error = ascii_error(host)) return std::unexpected(std::move(*error));
  const bool ascii = is_ascii(host);
  if (!ascii && host.size() > kMaxWrittenNameBytes) {
    return std::unexpected(fmt::format("the host name {} is longer than {} bytes, more than any name of {} bytes in "
                                       "its ASCII form takes",
                                       quoted_name(host), kMaxWrittenNameBytes, kMaxNameBytes));
  }
  if (!is_valid_utf8(host)) {
    return std::unexpected(fmt::format("the host name {} is not valid UTF-8", quoted_name(host)));
  }

  Converted converted = to_ascii(host);
  if (converted.failed) {
    return std::unexpected(fmt::format("the host name {} could not be converted (ICU failed)", quoted_name(host)));
  }
  if (const uint32_t errors = converted.errors & ~kErrorsJudgedElsewhere; errors != 0) {
    return std::unexpected(idna_error(host, errors));
  }
  std::string& name = converted.ascii;
  if (!std::all_of(name.begin(), name.end(), is_host_name_ascii)) {
    if (auto error = refused_character_error(host)) return std::unexpected(std::move(*error));
    return std::unexpected(fmt::format("the host name {} becomes {}, which no name may be", quoted_name(host),
                                       quoted_name(name)));
  }
  if (name.ends_with('.')) name.pop_back();
  const std::string_view in_ascii_form = ascii ? "" : " in its ASCII form";
  for (size_t start = 0;;) {
    const size_t dot = std::min(name.find('.', start), name.size());
    if (dot == start) return std::unexpected(fmt::format("the host name {} has an empty label", quoted_name(host)));
    if (dot - start > kMaxLabelBytes) {
      return std::unexpected(fmt::format("the host name {} has a label longer than {} bytes{} ({})", quoted_name(host),
                                         kMaxLabelBytes, in_ascii_form, name.substr(start, dot - start)));
    }
    if (dot == name.size()) break;
    start = dot + 1;
  }
  if (name.size() > kMaxNameBytes) {
    return std::unexpected(fmt::format("the host name {} is longer than {} bytes{}", quoted_name(host),
                                       kMaxNameBytes, in_ascii_form));
  }
  return std::move(name);
}

}  // namespace brevanto
