// Selector and element mapping: every selector kind and its flags, and the
// type-strict reads of the agent's element records with the awkward values.
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <nlohmann/json.hpp>

#include "grpc_server/handler_support.h"
#include "grpc_server/selectors.h"

namespace brevanto::grpc_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Parses protobuf text format into a fresh message. A parse failure is recorded as a non-fatal
// failure that shows the text, and the message is still returned, so a mistyped table row fails
// loudly instead of quietly comparing against defaults.
template <class Message>
Message from_text(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Each row compares the exact dump() of selector_to_json, so key spelling, nesting and order are
// all checked; nlohmann::json objects keep their keys sorted, hence the byte order in the expected
// strings. The role rows show how flags map: disabled: true becomes "enabled":false and disabled:
// false becomes "enabled":true. An unset flag emits no key, while role always carries both name
// and role, empty when unset. An empty string such as text: "" still emits its key, parent nests
// to any depth, and an empty selector gives {}.
TEST(SelectorToJson, EveryKindFlagAndParent) {
  struct Case {
    std::string selector;  // text format
    std::string expected;  // compact JSON, keys in byte order
  } cases[] = {
      {R"(text: "")", R"({"text":""})"},
      {R"(text: "Log in")", R"({"text":"Log in"})"},
      {R"(text_contains: "Log")", R"({"textContains":"Log"})"},
      {R"(content_desc: "Back")", R"({"contentDesc":"Back"})"},
      {R"(hint: "Email")", R"({"hint":"Email"})"},
      {R"(class_name: "android.widget.Button")", R"({"className":"android.widget.Button"})"},
      {R"(test_id: "submit")", R"({"testId":"submit"})"},
      {R"(resource_id: "com.example:id/ok")", R"({"resourceId":"com.example:id/ok"})"},
      {R"(xpath: "//a[@x='1']")", R"({"xpath":"//a[@x='1']"})"},
      {R"(label: "")", R"({"label":""})"},
      {R"(role {})", R"({"role":{"name":"","role":""}})"},
      {R"(role { role: "button" name: "OK" disabled: true })", R"({"enabled":false,"role":{"name":"OK","role":"button"}})"},
      {R"(role { role: "checkbox" checked: false disabled: false selected: true expanded: false })",
       R"({"checked":false,"enabled":true,"expanded":false,"role":{"name":"","role":"checkbox"},"selected":true})"},
      {R"(role { role: "R" name: "N" disabled: false } parent { test_id: "D" })",
       R"({"enabled":true,"parent":{"testId":"D"},"role":{"name":"N","role":"R"}})"},
      {R"(parent { text: "row" })", R"({"parent":{"text":"row"}})"},
      {R"(hint: "h" parent { parent { xpath: "/x" } })", R"({"hint":"h","parent":{"parent":{"xpath":"/x"}}})"},
      {"", "{}"},
  };
  // The selector text is streamed on failure so the failing row is named.
  for (const auto& c : cases) {
    EXPECT_EQ(selector_to_json(from_text<::brevanto::Selector>(c.selector)).dump(), c.expected) << c.selector;
  }
}

// An empty expected text means a default ElementInfo. Non-objects give defaults. A present
// "element" key replaces the outer record even when it is null or a string, and then every field
// is default. Values of the wrong JSON type are not coerced: "true" and 1 leave enabled and
// visible unset. For bounds, integers that fit int64 keep their low 32 bits (2^32+10 gives 10,
// 2^31 gives -2^31, 2^63-1 gives -1, -2^63+5 gives 5). Anything nlohmann stores as a float (10.0,
// 1e3, beyond ±2^63) reads as 0, as does an unsigned value above 2^63-1.
TEST(ParseElementInfo, TypeStrictReadsWrappersAndBounds) {
  // Sets every mapped field. "extra" has no ElementInfo counterpart and must be dropped, and " OK
  // " checks that text keeps its spaces.
  const std::string full = R"({"elementId":"e1","className":"Button","text":" OK ","contentDescription":"cd",
      "resourceId":"id/ok","enabled":true,"visible":true,"clickable":true,"focusable":true,"scrollable":true,
      "bounds":{"left":1,"top":2,"right":3,"bottom":4},"hint":"h","checked":true,"selected":true,"focused":true,
      "role":"button","viewportRatio":0.5,"extra":[1]})";
  // The name labels a failing row; the value is parsed with json::parse, so each must be valid
  // JSON.
  struct Case {
    std::string name;
    std::string value;     // JSON
    std::string expected;  // ElementInfo in text format
  } cases[] = {
      {"null", "null", ""},
      {"array", "[1,2]", ""},
      {"string", R"("element")", ""},
      {"every field", full,
       R"(element_id: "e1" class_name: "Button" text: " OK " content_description: "cd" resource_id: "id/ok"
          enabled: true visible: true clickable: true focusable: true scrollable: true
          bounds { left: 1 top: 2 right: 3 bottom: 4 } hint: "h" checked: true selected: true focused: true
          role: "button" viewport_ratio: 0.5)"},
      {"the wrapper wins over outer keys", R"({"element":{"text":"inner"},"text":"outer","enabled":true})",
       R"(text: "inner")"},
      {"a wrapper of null gives defaults", R"({"element":null,"text":"outer"})", ""},
      {"a wrapper of a string gives defaults", R"({"element":"x","text":"outer"})", ""},
      {"wrong types read as defaults",
       R"({"text":5,"className":null,"role":["b"],"enabled":"true","visible":1,"clickable":null,"hint":{}})", ""},
      {"bounds: fraction, negative, wrapped, string",
       R"({"bounds":{"left":10.0,"top":-5,"right":4294967306,"bottom":"7"}})", "bounds { top: -5 right: 10 }"},
      {"bounds: 2^31 wraps, 2^63-1 keeps its low bits, 2^63+10 and an exponent are 0",
       R"({"bounds":{"left":2147483648,"top":9223372036854775807,"right":9223372036854775818,"bottom":1e3}})",
       "bounds { left: -2147483648 top: -1 }"},
      {"bounds: -2^63+5 keeps 5, beyond -2^63 is 0, 2^64 is 0",
       R"({"bounds":{"left":-9223372036854775803,"top":-9223372036854775809,"right":18446744073709551616}})",
       "bounds { left: 5 }"},
      {"bounds null is present with zeros", R"({"bounds":null})", "bounds {}"},
      {"bounds of another type is present with zeros", R"({"bounds":[1,2,3,4]})", "bounds {}"},
      {"no bounds key, no bounds", R"({"text":"t"})", R"(text: "t")"},
      {"ratio from an integer", R"({"viewportRatio":1})", "viewport_ratio: 1"},
      {"ratio from a negative integer", R"({"viewportRatio":-2})", "viewport_ratio: -2"},
      {"ratio from an exponent", R"({"viewportRatio":2.5e-1})", "viewport_ratio: 0.25"},
      {"ratio from a huge unsigned", R"({"viewportRatio":18446744073709551615})",
       "viewport_ratio: 1.8446744e+19"},
      {"ratio from a string", R"({"viewportRatio":"0.5"})", ""},
  };
  for (const auto& c : cases) {
    // parse_element_info takes any JSON value, so the non-object rows reach it unchanged.
    auto parsed = parse_element_info(json::parse(c.value));
    // from_text of an empty string yields a default message, matching rows that expect nothing
    // set.
    auto expected = from_text<::brevanto::ElementInfo>(c.expected);
    // Bytes compare presence too: "bounds {}" differs from no bounds.
    EXPECT_EQ(parsed.SerializeAsString(), expected.SerializeAsString())
        << c.name << "\n got: " << parsed.ShortDebugString() << "\nwant: " << expected.ShortDebugString();
  }
  // viewport_ratio is a float, and 0.1 has no exact float form, so this is compared within a few
  // ULPs rather than by bytes. Integers of either sign and exponents convert, and 2^64-1 rounds to
  // 1.8446744e+19. A string leaves the ratio unset.
  EXPECT_FLOAT_EQ(parse_element_info(json::parse(R"({"viewportRatio":0.1})")).viewport_ratio(), 0.1f);
}

// Only a top-level "elements" array is read. Each member goes through the element parse, so null
// and 7 become default entries that keep their slot: 4 members in, 4 out, in order. An object,
// null, a missing key, a bare array, a null document, or elements nested under an "element"
// wrapper all yield an empty list.
TEST(ParseElementList, EveryMemberInOrderOrNothing) {
  auto list = parse_element_list(json::parse(R"({"elements":[{"text":"a"},null,{"element":{"text":"b"}},7]})"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].text(), "a");
  EXPECT_EQ(list[1].SerializeAsString(), "");
  EXPECT_EQ(list[2].text(), "b");
  EXPECT_EQ(list[3].SerializeAsString(), "");

  for (const char* value : {R"({"elements":{}})", R"({"elements":null})", "{}", R"([{"text":"a"}])", "null",
                            R"({"element":{"elements":[{"text":"a"}]}})"}) {
    EXPECT_TRUE(parse_element_list(json::parse(value)).empty()) << value;
  }
}

// typing_timeout_ms gives the budget minus whole elapsed milliseconds, floored at 1000. For
// example, 10000 - 2500 = 7500. Leaving 500, or overrunning by 2000, gives 1000 rather than a
// wrapped unsigned value. An elapsed 1999us truncates to 1ms, so 30000 gives 29999, and a budget
// of 0 still gives 1000.
TEST(ClearAndTypeBudget, WhatIsLeftButAtLeastOneSecond) {
  struct Case {
    uint64_t budget_ms;
    std::chrono::nanoseconds elapsed;
    uint64_t expected;
  } cases[] = {
      {10000, 2500ms, 7500}, {10000, 9500ms, 1000}, {10000, 12000ms, 1000}, {10000, 10000ms, 1000},
      {30000, 1999us, 29999}, {1001, 0ms, 1001},  {1000, 0ms, 1000},      {0, 0ms, 1000},
  };
  for (const auto& c : cases) {
    // Budget and elapsed nanoseconds name the failing row.
    EXPECT_EQ(typing_timeout_ms(c.budget_ms, c.elapsed), c.expected) << c.budget_ms << " " << c.elapsed.count();
  }
}

}  // namespace
}  // namespace brevanto::grpc_server
