// Bounded JSON parsing of outside data.
#include "base/json.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

TEST(JsonDepth, BracketsInsideStringsDoNotCount) {
  struct Case {
    std::string text;
    size_t depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[["])", 1},
      {R"(["\\", [1]])", 2},  // an escaped backslash ends before the quote
      {"]]]][", 1},            // stray closers never go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonDepth, LimitIsInclusive) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json_bounded(nested(5), 5));
  auto refused = parse_json_bounded(nested(6), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "JSON nesting deeper than 5 levels");
  auto broken = parse_json_bounded("[1,", 5);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().outer().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace brevanto
