/*
 * Pins the wire form of agent commands and how agent replies decode. A table holds one command of
 * every kind in variant order, each with the exact params text it must produce. Each command is
 * run through request_line and compared with an envelope built by expected_line. More tables cover
 * optional fields, selector merging, key order, float widening, string escaping and invalid UTF-8.
 * A last table feeds raw reply JSON to AgentResponse::from_json to set which replies count as
 * success and which error fields are kept.
 */
#include "agent_comms/agent_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace brevanto::agent_comms {
namespace {

using C = AgentCommand;

// Builds selectors from JSON text, so each table row reads like the params it expects.
Json sel(std::string_view text) { return Json::parse(text); }

// Pairs a command with the params text request_line must emit for it, byte for byte: keys sorted,
// floats printed as their widened double.
struct LineCase {
  AgentCommand command;
  std::string params;  // the exact params text
};

// Every kind once, in table order.
std::vector<LineCase> all_kinds() {
  // Row i must hold the variant with index i, and the row count must equal kAgentCommandKinds, so
  // a new kind needs a row here and a name in kExpectedMethods. Most kinds merge their selector
  // into params at the top level, while Swipe, Scroll and DragAndDrop nest theirs under their own
  // keys. A float such as 0.1f prints as its widened double 0.10000000149011612, and 100 prints as
  // 100.0.
  return {
      {C::FindElement{.selector = sel(R"({"text":"Login"})"), .timeout = 5000}, R"({"text":"Login","timeout":5000})"},
      {C::FindElements{.selector = sel(R"({"className":"android.widget.Button"})")},
       R"({"className":"android.widget.Button"})"},
      {C::Tap{.selector = sel(R"({"text":"OK"})"), .timeout = 0}, R"({"text":"OK","timeout":0})"},
      {C::LongPress{.selector = sel(R"({"testId":"row"})"), .duration = 1500, .timeout = 3000},
       R"({"duration":1500,"testId":"row","timeout":3000})"},
      {C::TypeText{.selector = sel(R"({"resourceId":"email"})"), .text = "a@b.c", .typing_delay_ms = 50,
                   .timeout = 1000},
       R"({"resourceId":"email","text":"a@b.c","timeout":1000,"typingDelayMs":50})"},
      {C::ClearText{.selector = sel(R"({"hint":"Search"})")}, R"({"hint":"Search"})"},
      {C::Swipe{.direction = "up", .start_element = sel(R"({"text":"List"})"), .speed = 0.5f, .distance = 0.25f,
                .timeout = 2000},
       R"({"direction":"up","distance":0.25,"speed":0.5,"startElement":{"text":"List"},"timeout":2000})"},
      {C::TapCoordinates{.x = 100, .y = 200.5f}, R"({"x":100.0,"y":200.5})"},
      {C::LongPressCoordinates{.x = 10, .y = 20, .duration = 800}, R"({"duration":800,"x":10.0,"y":20.0})"},
      {C::SwipeCoordinates{.from_x = 1, .from_y = 2, .to_x = 3, .to_y = 4, .duration_ms = 300},
       R"({"durationMs":300,"fromX":1.0,"fromY":2.0,"toX":3.0,"toY":4.0})"},
      {C::TypeTextFocused{.text = "hello"}, R"({"focused":true,"text":"hello"})"},
      {C::TouchDown{.x = 5, .y = 6, .t = 0}, R"({"t":0,"x":5.0,"y":6.0})"},
      {C::TouchMove{.x = 7.5f, .y = 8, .t = 16}, R"({"t":16,"x":7.5,"y":8.0})"},
      {C::TouchUp{.x = 9, .y = 10, .t = 32}, R"({"t":32,"x":9.0,"y":10.0})"},
      {C::TouchCancel{}, "{}"},
      {C::Scroll{.direction = "down", .container = sel(R"({"testId":"list"})"),
                 .scroll_to = sel(R"({"text":"Item 40"})"), .distance = 0.1f, .timeout = 9000},
       R"({"container":{"testId":"list"},"direction":"down","distance":0.10000000149011612,)"
       R"("scrollTo":{"text":"Item 40"},"timeout":9000})"},
      {C::PressKey{.key = "enter"}, R"({"key":"enter"})"},
      {C::GetUiHierarchy{}, "{}"},
      {C::WaitForIdle{.timeout = 2000}, R"({"timeout":2000})"},
      {C::Screenshot{}, "{}"},
      {C::DoubleTap{.selector = sel(R"({"text":"Zoom"})"), .interval_ms = 120}, R"({"intervalMs":120,"text":"Zoom"})"},
      {C::DragAndDrop{.source = sel(R"({"text":"A"})"), .target = sel(R"({"text":"B"})"), .timeout = 4000},
       R"({"source":{"text":"A"},"target":{"text":"B"},"timeout":4000})"},
      {C::SelectOption{.selector = sel(R"({"testId":"country"})"), .option = "France"},
       R"({"option":"France","testId":"country"})"},
      {C::PinchZoom{.selector = sel(R"({"testId":"map"})"), .scale = 2.5f, .timeout = 1000},
       R"({"scale":2.5,"testId":"map","timeout":1000})"},
      {C::Focus{.selector = sel(R"({"label":"Name"})")}, R"({"label":"Name"})"},
      {C::Blur{.selector = sel(R"({"label":"Name"})"), .timeout = 10}, R"({"label":"Name","timeout":10})"},
      {C::Highlight{.selector = sel(R"({"text":"Hi"})"), .duration = 500}, R"({"duration":500,"text":"Hi"})"},
      {C::ElementScreenshot{.selector = sel(R"({"xpath":"//a[@id='x']"})")}, R"({"xpath":"//a[@id='x']"})"},
      {C::SetClipboard{.text = "say \"hi\"\n\tnow"}, R"({"text":"say \"hi\"\n\tnow"})"},
      {C::GetClipboard{}, "{}"},
      {C::LaunchApp{.bundle_id = "com.example.app"}, R"({"bundleId":"com.example.app"})"},
      {C::TerminateApp{.bundle_id = "com.example.app"}, R"({"bundleId":"com.example.app"})"},
      {C::OpenDeepLink{.url = "myapp://home?a=1", .bundle_id = "", .deliver_in_process = true},
       R"({"bundleId":"","deliverInProcess":true,"url":"myapp://home?a=1"})"},
      {C::AcceptOpenInAppDialog{.timeout = 3000}, R"({"timeout":3000})"},
      {C::HideKeyboard{}, "{}"},
      {C::IsKeyboardShown{}, "{}"},
      {C::SetOrientation{.orientation = "landscape"}, R"({"orientation":"landscape"})"},
      {C::GetOrientation{}, "{}"},
      {C::GetColorScheme{}, "{}"},
      {C::GetAppState{.bundle_id = "com.example.app"}, R"({"bundleId":"com.example.app"})"},
      {C::CaptureTraceState{.selector = sel(R"({"text":"Cart"})"), .screenshot = true, .hierarchy = false},
       R"({"hierarchy":false,"screenshot":true,"text":"Cart"})"},
      {C::DismissSystemDialogs{}, "{}"},
  };
}

// Method names by variant index. The coordinate and focused variants reuse the name of their
// selector-based sibling, so TapCoordinates at index 7 sends "tap" and TypeTextFocused at index 10
// sends "typeText"; on the wire only their params differ.
const std::vector<std::string_view> kExpectedMethods = {
    "findElement", "findElements", "tap", "longPress", "typeText", "clearText", "swipe", "tap", "longPress",
    "swipe", "typeText", "touchDown", "touchMove", "touchUp", "touchCancel", "scroll", "pressKey",
    "getUiHierarchy", "waitForIdle", "screenshot", "doubleTap", "dragAndDrop", "selectOption", "pinchZoom",
    "focus", "blur", "highlight", "elementScreenshot", "setClipboard", "getClipboard", "launchApp",
    "terminateApp", "openDeepLink", "acceptOpenInAppDialog", "hideKeyboard", "isKeyboardShown", "setOrientation",
    "getOrientation", "getColorScheme", "getAppState", "captureTraceState", "dismissSystemDialogs",
};

// Keys come out as id, method, params, which is also their byte order, and a single trailing
// newline ends the request line.
std::string expected_line(std::string_view method, std::string_view params) {
  return R"({"id":"req-1","method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}\n";
}

TEST(AgentCommandWire, EveryKindProducesItsExactLine) {
  auto cases = all_kinds();
  // Checked before the loop, so a kind added to the variant without a row fails here rather than
  // as an index mismatch.
  ASSERT_EQ(cases.size(), kAgentCommandKinds);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Catches rows out of order, which would otherwise pair a command with its neighbour's method
    // name.
    ASSERT_EQ(c.command.kind.index(), i) << "table out of order";
    EXPECT_EQ(c.command.method_name(), kExpectedMethods[i]);
    auto line = request_line(c.command, "req-1");
    ASSERT_TRUE(line) << line.error().outer();
    EXPECT_EQ(*line, expected_line(kExpectedMethods[i], c.params));
  }
}

TEST(AgentCommandWire, OptionalFieldsAndSelectorEdges) {
  struct Case {
    const char* name;
    AgentCommand command;
    std::string params;
  };
  // NaN and infinity have no JSON form; the row below expects each to be written as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row pins one edge. An absent optional writes no key, and a Tap with no selector and
  // nothing set sends params null rather than {}. A command's own field wins over a selector key
  // of the same name, so TypeText's text replaces the selector's. A selector that is not an object
  // adds nothing. Keys sort by byte value at every depth, so "B" (0x42) comes before "a" (0x61).
  std::vector<Case> cases = {
      {"no timeout, no selector: params null", C::Tap{}, "null"},
      {"no timeout writes no key", C::Tap{.selector = sel(R"({"text":"OK"})")}, R"({"text":"OK"})"},
      {"own key replaces the selector's", C::TypeText{.selector = sel(R"({"text":"Email"})"), .text = "typed"},
       R"({"text":"typed"})"},
      {"negative index, present empty option", C::SelectOption{.selector = sel(R"({"testId":"s"})"), .option = "",
                                                                .index = -1},
       R"({"index":-1,"option":"","testId":"s"})"},
      {"nan and infinity are null",
       C::TapCoordinates{.x = static_cast<float>(nan), .y = std::numeric_limits<float>::infinity()},
       R"({"x":null,"y":null})"},
      {"trace state: non-object selector adds nothing",
       C::CaptureTraceState{.selector = Json("text"), .screenshot = false, .hierarchy = true},
       R"({"hierarchy":true,"screenshot":false})"},
      {"trace state: no selector", C::CaptureTraceState{.screenshot = true, .hierarchy = true},
       R"({"hierarchy":true,"screenshot":true})"},
      {"a non-object selector is ignored", C::Focus{.selector = Json(42), .timeout = 1}, R"({"timeout":1})"},
      {"keys in byte order at every depth, upper case first",
       C::Swipe{.direction = "left", .start_element = sel(R"({"b":1,"B":2,"a":{"z":0,"Y":1}})")},
       R"({"direction":"left","startElement":{"B":2,"a":{"Y":1,"z":0},"b":1}})"},
      {"selector keys mixed with own keys", C::Highlight{.selector = sel(R"({"zeta":1,"Alpha":2})"), .duration = 0},
       R"({"Alpha":2,"duration":0,"zeta":1})"},
      {"non-ASCII stays raw UTF-8", C::SetClipboard{.text = "h\xC3\xA9llo \xE2\x9C\x93"},
       "{\"text\":\"h\xC3\xA9llo \xE2\x9C\x93\"}"},
      {"control characters escaped", C::PressKey{.key = std::string("a\x01", 2)}, R"({"key":"a\u0001"})"},
      {"present null JSON value is written", C::Swipe{.direction = "up", .start_element = Json()},
       R"({"direction":"up","startElement":null})"},
      {"optional typing delay on focused text", C::TypeTextFocused{.text = "", .typing_delay_ms = 0},
       R"({"focused":true,"text":"","typingDelayMs":0})"},
  };
  for (const auto& c : cases) {
    auto line = request_line(c.command, "req-1");
    ASSERT_TRUE(line) << c.name;
    // method_name() supplies the expected method, so each row only needs its params.
    EXPECT_EQ(*line, expected_line(c.command.method_name(), c.params)) << c.name;
  }
}

TEST(AgentCommandWire, FloatsReadBackAsTheWidenedValue) {
  // 0.1f has no exact binary form, 16777216 is 2^24, and 1.17549435e-38f is the smallest normal
  // float. Each must parse back to exactly its widened double, so the writer has to print enough
  // digits for the double, not only for the float.
  for (float value : {0.1f, 1e20f, 1e-20f, -3.25f, 16777216.0f, 1.17549435e-38f}) {
    auto envelope = AgentCommand(C::TapCoordinates{.x = value, .y = 0}).to_json("i");
    std::string text = envelope.dump();
    Json back = Json::parse(text);
    EXPECT_EQ(back["params"]["x"].get<double>(), static_cast<double>(value)) << text;
  }
}

TEST(AgentCommandWire, EnvelopeHasExactlyThreeKeysAndOneLine) {
  // The text holds a newline so the test shows it is escaped inside the string, leaving the
  // terminator as the only raw newline.
  auto envelope = AgentCommand(C::SetClipboard{.text = "two\nlines"}).to_json("abc");
  // Only id, method and params; nothing else enters the envelope.
  EXPECT_EQ(envelope.size(), 3u);
  EXPECT_EQ(envelope["id"], "abc");
  EXPECT_EQ(envelope["method"], "setClipboard");
  auto line = request_line(C::SetClipboard{.text = "two\nlines"}, "abc");
  ASSERT_TRUE(line);
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  EXPECT_EQ(line->back(), '\n');
}

TEST(AgentCommandWire, InvalidUtf8TextFailsToSerialize) {
  // 0xFF never occurs in valid UTF-8, so serialization fails. The error has the outer context plus
  // the serializer's cause, hence two texts.
  auto line = request_line(C::SetClipboard{.text = "bad \xFF byte"}, "abc");
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().outer(), "Failed to serialize command");
  EXPECT_EQ(line.error().texts().size(), 2u);
}

TEST(AgentResponseDecode, Table) {
  struct Case {
    const char* reply;
    bool success;
    const char* result;  // JSON text
    std::optional<std::string> message;
    std::optional<std::string> type;
  };
  // Any error key, even null or a string, marks failure and drops any result. Message and type are
  // taken only when they are strings inside an error object. A reply that is not an object decodes
  // as success with a null result. Rows with and without an id decode alike.
  std::vector<Case> cases = {
      {R"({"id":"x","result":{"a":[1,2]}})", true, R"({"a":[1,2]})", {}, {}},
      {R"({"id":"x"})", true, "null", {}, {}},
      {R"({"id":"x","result":"text"})", true, R"("text")", {}, {}},
      {R"({"result":null})", true, "null", {}, {}},
      {R"({"id":"x","error":null})", false, "null", {}, {}},
      {R"({"error":"boom"})", false, "null", {}, {}},
      {R"({"error":{"message":"Element not found","type":"ELEMENT_NOT_FOUND"}})", false, "null",
       "Element not found", "ELEMENT_NOT_FOUND"},
      {R"({"error":{"message":5,"type":"T"}})", false, "null", {}, "T"},
      {R"({"error":{"message":"only message"}})", false, "null", "only message", {}},
      {R"({"error":{}})", false, "null", {}, {}},
      {R"({"result":{"ok":true},"error":{"message":"m"}})", false, "null", "m", {}},
      {R"([1,2])", true, "null", {}, {}},
      {R"("just text")", true, "null", {}, {}},
      {R"(42)", true, "null", {}, {}},
      {R"(null)", true, "null", {}, {}},
  };
  for (const auto& c : cases) {
    auto response = AgentResponse::from_json(Json::parse(c.reply));
    EXPECT_EQ(response.success, c.success) << c.reply;
    // Comparing with Json::parse of the expected text lets "null" match a missing result as well
    // as an explicit one.
    EXPECT_EQ(response.result, Json::parse(c.result)) << c.reply;
    EXPECT_EQ(response.message, c.message) << c.reply;
    EXPECT_EQ(response.error_type, c.type) << c.reply;
  }
}

}  // namespace
}  // namespace brevanto::agent_comms
