// Host names in the form they are looked up, certified and recorded under.
#include "base/host_name.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

TEST(CanonicalHostName, OneTrailingDotGoesAndNamesAreReadAsABrowserReadsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"example.com.", "example.com"},
      // One spelling of a host: ASCII capitals made small.
      {"Example.COM.", "example.com"},
      {"FQ.TEST", "fq.test"},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"[2001:DB8::1]", "[2001:db8::1]"},
      {"[::FFFF:A9FE:AB01]", "[::ffff:a9fe:ab01]"},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
      {"2130706433", "2130706433"},
      {"_sip._tcp.example-1.com", "_sip._tcp.example-1.com"},
      // No hyphen rules, as in a browser.
      {"-a-.test", "-a-.test"},
      {"ab--c.test", "ab--c.test"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
      // As long as DNS carries: a label of 63 bytes, a name of 253.
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')},
      {"bücher.example", "xn--bcher-kva.example"},
      {"bücher.example.", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"shop.münchen.de", "shop.xn--mnchen-3ya.de"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"例え。テスト", "xn--r8jz45g.xn--zckzah"},
      {"中国。", "xn--fiqs8s"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      // RFC 3492's samples (A) Arabic, (B) Chinese, (L) Japanese, and a
      // character beyond the basic plane.
      {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F.test",
       "xn--egbpdaj6bu4bxfgehfvwxn.test"},
      {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587.test", "xn--ihqwcrb4cv8a8dqg056pqjye.test"},
      {"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2.test", "xn--2-u9tlzr9756bt3uc0v.test"},
      {"\U0001F600.test", "xn--e28h.test"},
      // What UTS #46 maps: fullwidth letters and full stops, Greek capitals.
      {"\uFF26\uFF31.\uFF54\uFF45\uFF53\uFF54", "fq.test"},
      {"fq\uFF0Etest", "fq.test"},
      {"fq.test\uFF61", "fq.test"},
      {"\u0391\u0392\u0393.test", "xn--mxacd.test"},
      {"\u03B1\u03B2\u03B3.test", "xn--mxacd.test"},
      // Nontransitional: "ß" and final sigma stay what they are.
      {"faß.de", "xn--fa-hia.de"},
      {"\u03C2.test", "xn--3xa.test"},
      // What it ignores is dropped: a soft hyphen, a zero-width space, a
      // variation selector, a byte order mark.
      {"b\u00ADücher.example", "xn--bcher-kva.example"},
      {"bü\u200Bcher.example", "xn--bcher-kva.example"},
      {"fq\uFE0F.test", "fq.test"},
      {"fq\uFEFF.test", "fq.test"},
      // Symbols UTS #46 holds valid, as a browser does.
      {"a\u00A9b.test", "xn--ab-tda.test"},
      // A joiner where the joiner rule allows one (after a virama).
      {"\u0915\u094D\u200D\u0937.test", "xn--11b2ezcw70k.test"},
  };
  for (const auto& [host, canonical] : cases) {
    SCOPED_TRACE(host);
    auto made = canonical_host_name(host);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, canonical);
  }
}

TEST(CanonicalHostName, WhatNoNameMayHoldIsRefusedWithTheReason) {
  std::string long_label;
  for (int i = 0; i < 64; ++i) long_label += "ü";
  std::string label_of_63;
  for (int i = 0; i < 63; ++i) label_of_63 += "ü";
  // 600 soft hyphens, quoted as far as the quote's 256 bytes hold whole ones.
  std::string padded = "a";
  std::string padded_quoted = "a";
  for (int i = 0; i < 600; ++i) padded += "\u00AD";
  for (int i = 0; i < 127; ++i) padded_quoted += "\\u{ad}";
  const std::pair<std::string, std::string> cases[] = {
      // The reason shows what could not be read as U+FFFD.
      {"b\xFC" "cher.example", "the host name \"b\uFFFDcher.example\" is not valid UTF-8"},
      {"\xC0\xAE.example", "the host name \"\uFFFD\uFFFD.example\" is not valid UTF-8"},
      {"bü cher.example", "the host name \"bü cher.example\" holds U+0020 \" \", which no name may hold"},
      {"bü/cher.example", "the host name \"bü/cher.example\" holds U+002F \"/\", which no name may hold"},
      // Mapped to ASCII no name may hold: a blank, "!", "/".
      {"bü\u00A0cher.example",
       "the host name \"bü\u00A0cher.example\" holds U+00A0 \"\u00A0\", which no name may hold"},
      {"a\uFF01b.test", "the host name \"a\uFF01b.test\" holds U+FF01 \"\uFF01\", which no name may hold"},
      {"a\uFF0Fb.test", "the host name \"a\uFF0Fb.test\" holds U+FF0F \"\uFF0F\", which no name may hold"},
      // What UTS #46 disallows: controls, spaces, fillers, format and tag
      // characters. U+0080, the first code point past ASCII, among them.
      {"a\u0080b.example", "the host name \"a\\u{80}b.example\" holds U+0080 \"\\u{80}\", which no name may hold"},
      {"a\u0085b.test", "the host name \"a\\u{85}b.test\" holds U+0085 \"\\u{85}\", which no name may hold"},
      {"a\u1680b.test", "the host name \"a\u1680b.test\" holds U+1680 \"\u1680\", which no name may hold"},
      {"a\u180Eb.test",
       "the host name \"a\\u{180e}b.test\" holds U+180E \"\\u{180e}\", which no name may hold"},
      {"a\u3164b.test", "the host name \"a\u3164b.test\" holds U+3164 \"\u3164\", which no name may hold"},
      {"a\u115Fb.test", "the host name \"a\u115Fb.test\" holds U+115F \"\u115F\", which no name may hold"},
      {"a\U000E0041b.test",
       "the host name \"a\U000E0041b.test\" holds U+E0041 \"\U000E0041\", which no name may hold"},
      {"a\u200Eb.test",
       "the host name \"a\\u{200e}b.test\" holds U+200E \"\\u{200e}\", which no name may hold"},
      {"a\u202Eb.test",
       "the host name \"a\\u{202e}b.test\" holds U+202E \"\\u{202e}\", which no name may hold"},
      {"a\u2028b.test",
       "the host name \"a\\u{2028}b.test\" holds U+2028 \"\\u{2028}\", which no name may hold"},
      {"a\u3000b.test", "the host name \"a\u3000b.test\" holds U+3000 \"\u3000\", which no name may hold"},
      // Empty labels, which DNS cannot carry (one trailing dot is the
      // fully qualified form, not an empty label).
      {"", "the host name \"\" is empty"},
      {".", "the host name \".\" has an empty label"},
      {"..", "the host name \"..\" has an empty label"},
      {".fq.test", "the host name \".fq.test\" has an empty label"},
      {"fq..test", "the host name \"fq..test\" has an empty label"},
      {"fq.test..", "the host name \"fq.test..\" has an empty label"},
      {"fq.test.\u3002", "the host name \"fq.test.\u3002\" has an empty label"},
      {"f\u00ADq.\u00AD.test", "the host name \"f\\u{ad}q.\\u{ad}.test\" has an empty label"},
      {"\u3002", "the host name \"\u3002\" has an empty label"},
      // The label rules of IDNA: right-to-left labels, joiners, combining
      // marks, and "xn--" labels that must decode to a valid label.
      {"\u05D0a.test", "the host name \"\u05D0a.test\" breaks IDNA's rule for right-to-left labels"},
      {"a\u200Cb.test",
       "the host name \"a\\u{200c}b.test\" holds a zero-width joiner or non-joiner where IDNA allows none"},
      {"\u0301a.test", "the host name \"\u0301a.test\" has a label that begins with a combining mark"},
      {"xn--a.test", "the host name \"xn--a.test\" has an \"xn--\" label that stands for no valid label"},
      {"xn--bcher-kva!.test", "the host name \"xn--bcher-kva!.test\" holds U+0021 \"!\", which no name may hold"},
      {std::string(60, 'a') + "ü.example", "the host name \"" + std::string(60, 'a') +
                                               "ü.example\" has a label longer than 63 bytes in its ASCII form (xn--" +
                                               std::string(60, 'a') + "-3hg)"},
      {label_of_63 + ".example", "the host name \"" + label_of_63 +
                                     ".example\" has a label longer than 63 bytes in its ASCII form (xn--tda" +
                                     std::string(62, 'a') + ")"},
      {long_label + ".example", "the host name \"" + long_label +
                                    ".example\" has a label longer than 63 bytes in its ASCII form (xn--tda" +
                                    std::string(63, 'a') + ")"},
      // Longer than any name that converts can be written: refused before
      // its conversion, however much of it would be dropped.
      {padded, "the host name \"" + padded_quoted + "\"... (" + std::to_string(padded.size()) +
                   " bytes) is longer than 1016 bytes, more than any name of 253 bytes in its ASCII form takes"},
  };
  for (const auto& [host, reason] : cases) {
    SCOPED_TRACE(host);
    auto made = canonical_host_name(host);
    ASSERT_FALSE(made) << *made;
    EXPECT_EQ(made.error(), reason);
  }
}

// ASCII no host may hold, each of which a name server, a URL parser or a
// log reader would take otherwise: a NUL ends the C string c-ares is
// given, a blank or "@" splits the name, a line break starts a log line.
TEST(CanonicalHostName, AsciiNoHostMayHoldIsRefusedWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\0b.test", 8), "the host name \"a\\0b.test\" holds U+0000 \"\\0\", which no name may hold"},
      {"a b.test", "the host name \"a b.test\" holds U+0020 \" \", which no name may hold"},
      {"a\tb.test", "the host name \"a\\tb.test\" holds U+0009 \"\\t\", which no name may hold"},
      {"a\nb.test", "the host name \"a\\nb.test\" holds U+000A \"\\n\", which no name may hold"},
      {"a\x01" "b.test", "the host name \"a\\u{1}b.test\" holds U+0001 \"\\u{1}\", which no name may hold"},
      {"a\x7f" "b.test", "the host name \"a\\u{7f}b.test\" holds U+007F \"\\u{7f}\", which no name may hold"},
      {"user@fq.test", "the host name \"user@fq.test\" holds U+0040 \"@\", which no name may hold"},
      {"a<b>.test", "the host name \"a<b>.test\" holds U+003C \"<\", which no name may hold"},
      {"a\"b.test", "the host name \"a\\\"b.test\" holds U+0022 \"\\\"\", which no name may hold"},
      {"a!b.test", "the host name \"a!b.test\" holds U+0021 \"!\", which no name may hold"},
      {"a%62.test", "the host name \"a%62.test\" holds U+0025 \"%\", which no name may hold"},
      {"a:b", "the host name \"a:b\" holds U+003A \":\", which no name may hold"},
      // Beside characters beyond ASCII, the ASCII ones are judged the same.
      {"bü.a!b.test", "the host name \"bü.a!b.test\" holds U+0021 \"!\", which no name may hold"},
      {"[zz::1]", "the host name \"[zz::1]\" is no IPv6 address in brackets"},
      {"[::1", "the host name \"[::1\" is no IPv6 address in brackets"},
      {"[fe80::1%25eth0]", "the host name \"[fe80::1%25eth0]\" is no IPv6 address in brackets"},
      {"[1:2:3]", "the host name \"[1:2:3]\" is no IPv6 address in brackets"},
      {"[]", "the host name \"[]\" is no IPv6 address in brackets"},
      // The address is read as a C string: what a NUL would hide is judged too.
      {std::string("[::1\0]", 6), "the host name \"[::1\\0]\" is no IPv6 address in brackets"},
      {std::string(64, 'a') + ".example",
       "the host name \"" + std::string(64, 'a') + ".example\" has a label longer than 63 bytes"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       "the host name \"" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd') + "\" is longer than 253 bytes"},
      // A name of tens of kilobytes is quoted by its start.
      {std::string(40 * 1024, 'a'),
       "the host name \"" + std::string(256, 'a') + "\"... (40960 bytes) is longer than 253 bytes"},
  };
  for (const auto& [host, reason] : cases) {
    SCOPED_TRACE(host);
    auto made = canonical_host_name(host);
    ASSERT_FALSE(made) << *made;
    EXPECT_EQ(made.error(), reason);
  }
}

}  // namespace
}  // namespace brevanto
