// Host names as clients write them, made into the one form they are looked
// up, certified and recorded under: the form a browser's URL parser gives
// them (UTS #46 processing as the URL standard asks for it, through ICU),
// so that one host has one spelling whoever names it. One trailing dot (a
// fully qualified name, as Python's client sends it in its TLS server name)
// names the same host as the name without it, and an international name
// goes on in the ASCII form the name servers know (IDNA's "xn--" labels).
// Pure, so it can be tested and fuzzed alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brevanto {

// `host` in its canonical form, or why no host may have it.
//
// A name is read as a browser's URL parser reads it: UTS #46 processing,
// nontransitional (so "ß" stays "ß"), with the bidi and joiner checks on
// and the hyphen checks off; what UTS #46 maps is mapped (ASCII capitals,
// fullwidth letters, Greek capitals, the full stops of CJK scripts), what
// it ignores is dropped (a soft hyphen, a variation selector), and a code
// point it disallows (a control, a space, a format character, a filler)
// refuses the name. Beyond that, of ASCII a name holds letters, digits,
// "-", "_" and the dots between its labels, before and after mapping, so
// no NUL, blank, "@", "%", quote or control reaches a name server, a URL
// or a log line. One trailing dot goes; a name then empty, or with an
// empty label (".", ".a", "a..b", "a.."), is refused, as DNS carries none.
// A label over 63 bytes or a name over 253 once converted is refused, as
// is text that is not UTF-8. "[...]" must be an IPv6 address in brackets,
// which comes back with its letters in lower case.
std::expected<std::string, std::string> canonical_host_name(std::string_view host);

}  // namespace brevanto
