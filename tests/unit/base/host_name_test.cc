// Host names in the form they are looked up, certified and recorded under.
#include "base/host_name.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

// RFC 3492's own samples, and names everyone knows the A-labels of.
TEST(Punycode, EncodesAsTheRfcDoes) {
  const std::pair<std::u32string, std::string> cases[] = {
      {U"bücher", "bcher-kva"},
      {U"münchen", "mnchen-3ya"},
      {U"ü", "tda"},
      {U"中国", "fiqs8s"},
      {U"рф", "p1ai"},
      // (A) Arabic (Egyptian), (B) Chinese (simplified), (L) Japanese.
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      // Characters beyond the basic plane.
      {U"\U0001F600", "e28h"},
  };
  for (const auto& [points, encoded] : cases) {
    EXPECT_EQ(punycode(points), encoded);
  }
  // Past the 32-bit counts every decoder keeps: refused, not wrapped.
  EXPECT_EQ(punycode(std::u32string(4000, U'a') + U"\U0010FFFF"), std::nullopt);
}

TEST(CanonicalHostName, OneTrailingDotAndInternationalLabelsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"example.com.", "example.com"},
      {"Example.COM.", "Example.COM"},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"[2001:DB8::1]", "[2001:DB8::1]"},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
      {"2130706433", "2130706433"},
      {"_sip._tcp.example-1.com", "_sip._tcp.example-1.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      // As long as DNS carries: a label of 63 bytes, a name of 253.
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')},
      {".", "."},
      {"", ""},
      {"bücher.example", "xn--bcher-kva.example"},
      {"bücher.example.", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"shop.münchen.de", "shop.xn--mnchen-3ya.de"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"例え。テスト", "xn--r8jz45g.xn--zckzah"},
      {"中国。", "xn--fiqs8s"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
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
  const std::pair<std::string, std::string> cases[] = {
      // The reason shows what could not be read as U+FFFD.
      {"b\xFC" "cher.example", "the host name \"b\uFFFDcher.example\" is not valid UTF-8"},
      {"\xC0\xAE.example", "the host name \"\uFFFD\uFFFD.example\" is not valid UTF-8"},
      {"bü cher.example", "the host name \"bü cher.example\" holds U+0020 \" \", which no name may hold"},
      {"bü\u00A0cher.example",
       "the host name \"bü\u00A0cher.example\" holds U+00A0 \"\u00A0\", which no name may hold"},
      {"bü\u200Bcher.example",
       "the host name \"bü\\u{200b}cher.example\" holds U+200B \"\\u{200b}\", which no name may hold"},
      {"bü/cher.example", "the host name \"bü/cher.example\" holds U+002F \"/\", which no name may hold"},
      // U+0080, the first code point past ASCII, is judged as those beyond it are.
      {"a\u0080b.example",
       "the host name \"a\\u{80}b.example\" holds U+0080 \"\\u{80}\", which no name may hold"},
      {std::string(60, 'a') + "ü.example", "the host name \"" + std::string(60, 'a') +
                                               "ü.example\" has a label longer than 63 bytes in its ASCII form (xn--" +
                                               std::string(60, 'a') + "-3hg)"},
      // As long as a label may be in code points: encoded, and refused for
      // its ASCII form.
      {label_of_63 + ".example", "the host name \"" + label_of_63 +
                                     ".example\" has a label longer than 63 bytes in its ASCII form (xn--tda" +
                                     std::string(62, 'a') + ")"},
      // Longer than any label in code points alone: refused before it is encoded.
      {long_label + ".example",
       "the host name \"" + long_label + ".example\" has a label longer than 63 bytes in its ASCII form"},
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
