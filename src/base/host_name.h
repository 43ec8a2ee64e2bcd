// Host names as clients write them, made into the one form they are looked
// up, certified and recorded under: one trailing dot (a fully qualified
// name, as Python's client sends it in its TLS server name) names the same
// host as the name without it, and an international name goes on in the
// ASCII form the name servers know (IDNA's "xn--" labels, RFC 5891).
// Pure, so it can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// `host` without its one trailing dot, and each label holding a non-ASCII
// character as "xn--" and its Punycode. Such a label is taken as its
// characters are, except that upper case letters of ASCII and Latin-1 are
// made lower case, and the full stops of CJK scripts separate labels.
// Anything else no name may hold is refused with the reason: of ASCII,
// anything but letters, digits, "-", "_" and "." (so NUL, controls,
// blanks, "@", "<", quotes, "!"...); beyond it, the controls, spaces,
// symbols and punctuation of Latin-1 and the general punctuation block
// and invalid UTF-8; a label over 63 bytes or a name over 253 once
// converted. "[...]" must be an IPv6 address in brackets. A valid IP
// literal, and a valid name of ASCII alone, comes back as it is (but for
// the dot).
std::expected<std::string, std::string> canonical_host_name(std::string_view host);

// RFC 3492's Punycode of the code points, without the "xn--" prefix; none
// when the encoding would overflow its 32-bit counts.
std::optional<std::string> punycode(std::u32string_view code_points);

}  // namespace brevanto
