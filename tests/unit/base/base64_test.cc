/*
 * Checks that base64::decode accepts only the standard alphabet with full "=" padding and reports
 * each kind of fault with an exact message, and that base64::encode output decodes back to its
 * input. The first test runs a table of texts against the decoder. The second round-trips random
 * bytes of many lengths.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace brevanto {
namespace {

TEST(Base64, DecodesStrictlyWithItsFourFaultTexts) {
  struct Case {
    std::string text;
    std::string bytes;  // when it decodes
    // An empty error means the case must decode to `bytes`; in a failing case `bytes` stays empty
    // and is never compared.
    std::string error;  // when it does not
  } cases[] = {
      {"", "", ""},
      {"AA==", std::string(1, '\0'), ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"iVBORw0KGgpwaWN0dXJl", std::string("\x89PNG\r\n\x1a\npicture", 15), ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      // the closing "=" missing
      {"AAA", "", "Invalid padding"},
      {"AA=", "", "Invalid padding"},
      {"Zm9vYg", "", "Invalid padding"},
      {"!AAA", "", "Invalid symbol 33, offset 0."},
      {"Zm9v!mFy", "", "Invalid symbol 33, offset 4."},
      // no white space, not even a trailing newline (named before earlier faults)
      {"Zm9v\n", "", "Invalid symbol 10, offset 4."},
      {"!m9v\n", "", "Invalid symbol 10, offset 4."},
      {"Zm 9", "", "Invalid symbol 32, offset 2."},
      {"Zm9v YmFy", "", "Invalid symbol 32, offset 4."},
      // URL-safe symbols are another alphabet
      {"-_8=", "", "Invalid symbol 45, offset 0."},
      // misplaced padding
      {"A===", "", "Invalid symbol 61, offset 1."},
      {"====", "", "Invalid symbol 61, offset 0."},
      {"AA==AAAA", "", "Invalid symbol 61, offset 2."},
      {"AAA=A", "", "Invalid symbol 61, offset 3."},
      {"Zm9vYmFy=", "", "Invalid symbol 61, offset 8."},
      {"AA=A", "", "Invalid symbol 61, offset 2."},
      // a lone symbol after the whole groups
      {"A", "", "Invalid input length: 1"},
      {"Zm9vY", "", "Invalid input length: 5"},
      // bits the last symbol cannot carry
      {"AB==", "", "Invalid last symbol 66, offset 1."},
      {"Zm9=", "", "Invalid last symbol 57, offset 2."},
      {"ZmB=", "", "Invalid last symbol 66, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64::decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().outer();
      EXPECT_EQ(*decoded, c.bytes);
    } else {
      ASSERT_FALSE(decoded);
      // The message text is compared whole, so its wording, symbol code, offset and final period
      // are all part of what decode must keep.
      EXPECT_EQ(decoded.error().outer(), c.error);
    }
  }
}

TEST(Base64, EncodingRoundTripsEveryLength) {
  // A fixed seed makes every run produce the same bytes, so a failing length can be reproduced.
  std::mt19937 random(7);
  // Sizes 0 through 69 cover every remainder modulo 3, so each padding form is written and read
  // back many times: none, one "=", or two "=".
  for (size_t size = 0; size < 70; ++size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::string text = base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().outer();
    EXPECT_EQ(*back, bytes);
  }
  // "foob" leaves one byte after a group of three, so two "=" pad it; a round trip alone would not
  // catch a wrong but self-consistent encoding.
  EXPECT_EQ(base64::encode("foob"), "Zm9vYg==");
}

}  // namespace
}  // namespace brevanto
