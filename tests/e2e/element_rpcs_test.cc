// The 29 element-interaction RPCs of the real daemon over fake adb and a fake
// agent, as one table: request -> the exact agent lines the fake recorded (or
// the exact adb calls) -> the reply or the status, failure rows included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/e2e_table.h"
#include "support/fake_agent.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"

namespace brevanto::testing {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// Device serial handed to the fixture and placed after -s in both extra adb argvs below and in the
// agent rules gathered for the final argv check, so all of them have to agree on it.
const std::string kSerial = "emulator-5554";
// Exact error_message the daemon returns for agent commands sent before start_agent; the rows
// compare replies in full, so one changed character fails all four unlinked dispatch rows.
const std::string kNotConnected = "Not connected to agent. Call StartAgent or connect first.";
// adb argv that HideKeyboard runs on Android; the fixture registers it as a rule with no output,
// and the final check also accepts it as a known call.
const Argv kEscapeKey = {"-s", kSerial, "shell", "input keyevent KEYCODE_ESCAPE"};
// adb argv that IsKeyboardShown runs; the whole shell pipeline is one argument, so the fake must
// receive it as a single string and not as separate words.
const Argv kKeyboardState = {"-s", kSerial, "shell", "dumpsys input_method | grep mInputShown"};

// Fake adb rule that answers kKeyboardState with a dumpsys line in which mInputShown=true, which
// the IsKeyboardShown row expects to come back as shown: true.
json keyboard_state_rule() {
  return {{"args", kKeyboardState}, {"stdout", "    mInputShown=true mShowForced=false\n"}};
}

using Row = TableRow;

// Builds the expected agent line for a tap with the given params JSON. The id is written as #, and
// agent_line_matches is given the recorded id alongside the raw line, so the line can be checked
// without knowing which id the daemon chose. Tap, TapCoordinates and the failure rows all expect
// method tap.
std::string tap_line(const std::string& params) { return R"({"id":"#","method":"tap","params":)" + params + "}"; }

// Fixture for one Android device; run, start_agent, client_, agent_ and env_ come from
// AndroidDaemonTest.
class ElementRpcs : public AndroidDaemonTest {
 protected:
  // Passes the serial and two extra fake adb rules, kEscapeKey with no output and the keyboard
  // state rule, so that HideKeyboard and IsKeyboardShown reach adb calls the scenario names.
  ElementRpcs() : AndroidDaemonTest(kSerial, {{{"args", kEscapeKey}}, keyboard_state_rule()}) {}
};

// One test walks all rows in order, because later rows depend on the state that earlier ones leave
// behind: the unlinked rows need the agent not yet started, and the f-4 row needs the f-3 timeout
// to have happened first.
TEST_F(ElementRpcs, EveryRpcFromRequestToAgentLineToReply) {
  // Before any agent is started: dispatch failures are in-band, validation still first.
  const Row unlinked[] = {
      {.name = "Tap without an agent link",
       .method = "Tap",
       .request = proto_message<TapRequest>(R"(request_id: "u-1" selector { text: "Login" })"),
       .reply = proto_message<ActionResponse>(R"(request_id: "u-1" error_code: "INTERNAL" error_message: ")" +
                                              kNotConnected + R"(")"),
       .screenshot = true},
      {.name = "TouchCancel without an agent link",
       .method = "TouchCancel",
       .request = proto_message<TouchCancelRequest>(R"(request_id: "u-2")"),
       .reply = proto_message<ActionResponse>(R"(request_id: "u-2" error_code: "INTERNAL" error_message: ")" +
                                              kNotConnected + R"(")"),
       .screenshot = true},
      {.name = "FindElement without an agent link",
       .method = "FindElement",
       .request = proto_message<FindElementRequest>(R"(request_id: "u-3" selector { text: "Login" })"),
       .reply = proto_message<FindElementResponse>(R"(request_id: "u-3" error_message: ")" + kNotConnected + R"(")")},
      {.name = "GetUiHierarchy without an agent link",
       .method = "GetUiHierarchy",
       .request = proto_message<UiHierarchyRequest>(R"(request_id: "u-4")"),
       .reply = proto_message<UiHierarchyResponse>(R"(request_id: "u-4" error_message: ")" + kNotConnected + R"(")")},
      {.name = "a missing selector is refused before the missing link",
       .method = "Tap",
       .request = proto_message<TapRequest>(R"(request_id: "u-5")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "selector is required"},
  };
  // Two failure shapes show here, both under an OK gRPC status. Tap and TouchCancel put INTERNAL
  // in error_code and set .screenshot, while FindElement and GetUiHierarchy fill only
  // error_message. Only the missing selector becomes an INVALID_ARGUMENT status with an empty
  // reply, which shows that validation runs before the daemon looks for an agent link.
  for (const auto& row : unlinked) run(row);

  // From here on, agent commands reach the fake agent. Rows without an .agent entry configure no
  // reply for their method and still expect success: true. InputText takes no selector and sends
  // focused: true, with the UTF-8 é and the newline carried as JSON escapes.
  start_agent();
  // Rows pin how request fields turn into agent params. Unset timeouts and durations are left out
  // (Focus, Highlight, WaitForIdle), yet PinchZoom without a scale sends scale 0.0 and TypeText
  // without text sends text "". SelectOption passes option "", index -1 and index 0 through as
  // given and rejects the request only when neither field is set, so presence and not value
  // decides. A missing selector is reported before a missing selection.
  const Row rows[] = {
      // ---- Element actions ----
      {.name = "Tap with a timeout",
       .method = "Tap",
       .request = proto_message<TapRequest>(R"(request_id: "r-1" selector { text: "Login" } timeout_ms: 5000)"),
       .lines = {tap_line(R"({"text":"Login","timeout":5000})")},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-1" success: true)")},
      {.name = "DoubleTap on a role without an interval",
       .method = "DoubleTap",
       .request = proto_message<DoubleTapRequest>(R"(request_id: "r-2" selector { role { role: "button" name: "OK" checked: true } })"),
       .lines = {R"({"id":"#","method":"doubleTap","params":{"checked":true,"role":{"name":"OK","role":"button"}}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-2" success: true)")},
      {.name = "DoubleTap with an interval",
       .method = "DoubleTap",
       .request = proto_message<DoubleTapRequest>(R"(request_id: "r-3" selector { text: "Row" } interval_ms: 150 timeout_ms: 900)"),
       .lines = {R"({"id":"#","method":"doubleTap","params":{"intervalMs":150,"text":"Row","timeout":900}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-3" success: true)")},
      {.name = "LongPress",
       .method = "LongPress",
       .request = proto_message<LongPressRequest>(R"(request_id: "r-4" selector { content_desc: "Menu" } duration_ms: 800 timeout_ms: 2000)"),
       .lines = {R"({"id":"#","method":"longPress","params":{"contentDesc":"Menu","duration":800,"timeout":2000}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-4" success: true)")},
      {.name = "Focus",
       .method = "Focus",
       .request = proto_message<FocusRequest>(R"(request_id: "r-5" selector { hint: "Email" })"),
       .lines = {R"({"id":"#","method":"focus","params":{"hint":"Email"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-5" success: true)")},
      {.name = "Blur",
       .method = "Blur",
       .request = proto_message<BlurRequest>(R"(request_id: "r-6" selector { test_id: "email" } timeout_ms: 100)"),
       .lines = {R"({"id":"#","method":"blur","params":{"testId":"email","timeout":100}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-6" success: true)")},
      {.name = "Highlight without a duration",
       .method = "Highlight",
       .request = proto_message<HighlightRequest>(R"(request_id: "r-7" selector { resource_id: "id/a" })"),
       .lines = {R"({"id":"#","method":"highlight","params":{"resourceId":"id/a"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-7" success: true)")},
      {.name = "ClearText with a parent",
       .method = "ClearText",
       .request = proto_message<ClearTextRequest>(R"(request_id: "r-8" selector { class_name: "EditText" parent { test_id: "form" } })"),
       .lines = {R"({"id":"#","method":"clearText","params":{"className":"EditText","parent":{"testId":"form"}}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-8" success: true)")},
      {.name = "PinchZoom with a scale of 0",
       .method = "PinchZoom",
       .request = proto_message<PinchZoomRequest>(R"(request_id: "r-9" selector { xpath: "//map" })"),
       .lines = {R"({"id":"#","method":"pinchZoom","params":{"scale":0.0,"xpath":"//map"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-9" success: true)")},
      {.name = "PinchZoom",
       .method = "PinchZoom",
       .request = proto_message<PinchZoomRequest>(R"(request_id: "r-10" selector { label: "Map" } scale: 1.5 timeout_ms: 700)"),
       .lines = {R"({"id":"#","method":"pinchZoom","params":{"label":"Map","scale":1.5,"timeout":700}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-10" success: true)")},
      {.name = "SelectOption by an empty option",
       .method = "SelectOption",
       .request = proto_message<SelectOptionRequest>(R"(request_id: "r-11" selector { text: "Country" } option: "")"),
       .lines = {R"({"id":"#","method":"selectOption","params":{"option":"","text":"Country"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-11" success: true)")},
      {.name = "SelectOption by index -1",
       .method = "SelectOption",
       .request = proto_message<SelectOptionRequest>(R"(request_id: "r-12" selector { text: "Country" } index: -1)"),
       .lines = {R"({"id":"#","method":"selectOption","params":{"index":-1,"text":"Country"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-12" success: true)")},
      {.name = "SelectOption by index 0",
       .method = "SelectOption",
       .request = proto_message<SelectOptionRequest>(R"(request_id: "r-13" selector { text: "Country" } index: 0 timeout_ms: 5)"),
       .lines = {R"({"id":"#","method":"selectOption","params":{"index":0,"text":"Country","timeout":5}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-13" success: true)")},
      {.name = "SelectOption without a selection",
       .method = "SelectOption",
       .request = proto_message<SelectOptionRequest>(R"(request_id: "r-14" selector { text: "Country" })"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "either option or index is required"},
      {.name = "SelectOption without a selector or a selection",
       .method = "SelectOption",
       .request = proto_message<SelectOptionRequest>(R"(request_id: "r-15")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "selector is required"},
      // ---- Text entry ----
      {.name = "TypeText: the typed text takes the selector's text key",
       .method = "TypeText",
       .request = proto_message<TypeTextRequest>(R"(request_id: "r-16" selector { text: "Name" } text: "Ada" typing_delay_ms: 50)"),
       .lines = {R"({"id":"#","method":"typeText","params":{"text":"Ada","typingDelayMs":50}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-16" success: true)")},
      {.name = "TypeText with an empty text",
       .method = "TypeText",
       .request = proto_message<TypeTextRequest>(R"(request_id: "r-17" selector { test_id: "n" } timeout_ms: 4000)"),
       .lines = {R"({"id":"#","method":"typeText","params":{"testId":"n","text":"","timeout":4000}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-17" success: true)")},
      {.name = "InputText",
       .method = "InputText",
       .request = proto_message<InputTextRequest>(R"(request_id: "r-18" text: "héllo\n")"),
       .lines = {"{\"id\":\"#\",\"method\":\"typeText\",\"params\":{\"focused\":true,\"text\":\"h\xC3\xA9llo\\n\"}}"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-18" success: true)")},
      {.name = "ClearAndType: two commands under one budget",
       .method = "ClearAndType",
       .request = proto_message<ClearAndTypeRequest>(R"(request_id: "r-19" selector { test_id: "email" } text: "a@b.c" timeout_ms: 8000 typing_delay_ms: 10)"),
       .lines = {R"({"id":"#","method":"clearText","params":{"testId":"email","timeout":8000}})",
                 R"({"id":"#","method":"typeText","params":{"testId":"email","text":"a@b.c","timeout":*,"typingDelayMs":10}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-19" success: true)")},
      {.name = "ClearAndType without a selector",
       .method = "ClearAndType",
       .request = proto_message<ClearAndTypeRequest>(R"(request_id: "r-20" text: "x")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "selector is required"},
      // ---- Element queries ----
      {.name = "FindElement",
       .method = "FindElement",
       .request = proto_message<FindElementRequest>(R"(request_id: "r-21" selector { text: "OK" } timeout_ms: 2000)"),
       .agent = {{"findElement", FakeReply::success({{"element",
                                                      {{"elementId", "7"},
                                                       {"text", "OK"},
                                                       {"enabled", true},
                                                       {"bounds", {{"left", 1}, {"top", 2}, {"right", 3}, {"bottom", 4}}},
                                                       {"viewportRatio", 1}}}})}},
       .lines = {R"({"id":"#","method":"findElement","params":{"text":"OK","timeout":2000}})"},
       .reply = proto_message<FindElementResponse>(R"(request_id: "r-21" found: true element { element_id: "7" text: "OK"
           enabled: true bounds { left: 1 top: 2 right: 3 bottom: 4 } viewport_ratio: 1 })")},
      {.name = "FindElement: an agent error without a message",
       .method = "FindElement",
       .request = proto_message<FindElementRequest>(R"(request_id: "r-22" selector { text: "Nope" })"),
       .agent = {{"findElement", FakeReply{.error = json::object()}}},
       .lines = {R"({"id":"#","method":"findElement","params":{"text":"Nope"}})"},
       .reply = proto_message<FindElementResponse>(R"(request_id: "r-22" error_message: "Element not found")")},
      {.name = "FindElements",
       .method = "FindElements",
       .request = proto_message<FindElementsRequest>(R"(request_id: "r-23" selector { label: "Row" })"),
       .agent = {{"findElements", FakeReply::success({{"elements", {{{"text", "a"}}, nullptr}}})}},
       .lines = {R"({"id":"#","method":"findElements","params":{"label":"Row"}})"},
       .reply = proto_message<FindElementsResponse>(R"(request_id: "r-23" elements { text: "a" } elements {})")},
      {.name = "FindElements: an agent error without a message",
       .method = "FindElements",
       .request = proto_message<FindElementsRequest>(R"(request_id: "r-24" selector { label: "Row" } timeout_ms: 10)"),
       .agent = {{"findElements", FakeReply{.error = nullptr}}},
       .lines = {R"({"id":"#","method":"findElements","params":{"label":"Row","timeout":10}})"},
       .reply = proto_message<FindElementsResponse>(R"(request_id: "r-24" error_message: "Unknown error")")},
      {.name = "FindElements without a selector",
       .method = "FindElements",
       .request = proto_message<FindElementsRequest>(R"(request_id: "r-25")"),
       .reply = proto_message<FindElementsResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "selector is required"},
      // ---- Gestures ----
      {.name = "Swipe leaves out a zero speed and a negative distance",
       .method = "Swipe",
       .request = proto_message<SwipeRequest>(R"(request_id: "r-26" direction: "up" distance: -1)"),
       .lines = {R"({"id":"#","method":"swipe","params":{"direction":"up"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-26" success: true)")},
      {.name = "Swipe from an element",
       .method = "Swipe",
       .request = proto_message<SwipeRequest>(R"(request_id: "r-27" start_element { text: "List" } speed: 0.5 distance: 300 timeout_ms: 1000)"),
       .lines = {R"({"id":"#","method":"swipe","params":{"direction":"","distance":300.0,"speed":0.5,"startElement":{"text":"List"},"timeout":1000}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-27" success: true)")},
      {.name = "Scroll in a container until an element shows",
       .method = "Scroll",
       .request = proto_message<ScrollRequest>(R"(request_id: "r-28" container { test_id: "list" } direction: "down" scroll_until_visible { text: "Item 40" })"),
       .lines = {R"({"id":"#","method":"scroll","params":{"container":{"testId":"list"},"direction":"down","scrollTo":{"text":"Item 40"}}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-28" success: true)")},
      {.name = "DragAndDrop",
       .method = "DragAndDrop",
       .request = proto_message<DragAndDropRequest>(R"(request_id: "r-29" source_selector { text: "A" } target_selector { text: "B" } timeout_ms: 3000)"),
       .lines = {R"({"id":"#","method":"dragAndDrop","params":{"source":{"text":"A"},"target":{"text":"B"},"timeout":3000}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-29" success: true)")},
      {.name = "DragAndDrop without either selector",
       .method = "DragAndDrop",
       .request = proto_message<DragAndDropRequest>(R"(request_id: "r-30")"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "source_selector is required"},
      {.name = "DragAndDrop without a target",
       .method = "DragAndDrop",
       .request = proto_message<DragAndDropRequest>(R"(request_id: "r-31" source_selector { text: "A" })"),
       .reply = proto_message<ActionResponse>(""),
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .status = "target_selector is required"},
      {.name = "TapCoordinates",
       .method = "TapCoordinates",
       .request = proto_message<TapCoordinatesRequest>(R"(request_id: "r-32" x: 100 y: 200.5)"),
       .lines = {tap_line(R"({"x":100.0,"y":200.5})")},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-32" success: true)")},
      {.name = "LongPressCoordinates with the default duration",
       .method = "LongPressCoordinates",
       .request = proto_message<LongPressCoordinatesRequest>(R"(request_id: "r-33" x: 1 y: -2)"),
       .lines = {R"({"id":"#","method":"longPress","params":{"duration":1000,"x":1.0,"y":-2.0}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-33" success: true)")},
      {.name = "DragCoordinates with the default duration",
       .method = "DragCoordinates",
       .request = proto_message<DragCoordinatesRequest>(R"(request_id: "r-34" to_x: 10 to_y: 0.1)"),
       .lines = {R"({"id":"#","method":"swipe","params":{"durationMs":300,"fromX":0.0,"fromY":0.0,"toX":10.0,"toY":0.10000000149011612}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-34" success: true)")},
      // ---- Touch and keys ----
      {.name = "TouchDown",
       .method = "TouchDown",
       .request = proto_message<TouchPointRequest>(R"(request_id: "r-35" x: 10.5 y: 20)"),
       .lines = {R"({"id":"#","method":"touchDown","params":{"t":0,"x":10.5,"y":20.0}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-35" success: true)")},
      {.name = "TouchMove",
       .method = "TouchMove",
       .request = proto_message<TouchPointRequest>(R"(request_id: "r-36" x: 11 y: 21 t_ms: 16)"),
       .lines = {R"({"id":"#","method":"touchMove","params":{"t":16,"x":11.0,"y":21.0}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-36" success: true)")},
      {.name = "TouchUp",
       .method = "TouchUp",
       .request = proto_message<TouchPointRequest>(R"(request_id: "r-37" x: 12 y: 22 t_ms: 32)"),
       .lines = {R"({"id":"#","method":"touchUp","params":{"t":32,"x":12.0,"y":22.0}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-37" success: true)")},
      {.name = "TouchCancel",
       .method = "TouchCancel",
       .request = proto_message<TouchCancelRequest>(R"(request_id: "r-38")"),
       .lines = {R"({"id":"#","method":"touchCancel","params":{}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-38" success: true)")},
      {.name = "PressKey with an empty key",
       .method = "PressKey",
       .request = proto_message<PressKeyRequest>(R"(request_id: "r-39")"),
       .lines = {R"({"id":"#","method":"pressKey","params":{"key":""}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-39" success: true)")},
      // ---- Hierarchy, idle wait and keyboard ----
      {.name = "GetUiHierarchy",
       .method = "GetUiHierarchy",
       .request = proto_message<UiHierarchyRequest>(R"(request_id: "r-40")"),
       .agent = {{"getUiHierarchy", FakeReply::success({{"hierarchy", "<hierarchy rotation=\"0\"/>"}})}},
       .lines = {R"({"id":"#","method":"getUiHierarchy","params":{}})"},
       .reply = proto_message<UiHierarchyResponse>(R"(request_id: "r-40" hierarchy: "<hierarchy rotation=\"0\"/>")")},
      {.name = "GetUiHierarchy: an agent error without a message",
       .method = "GetUiHierarchy",
       .request = proto_message<UiHierarchyRequest>(R"(request_id: "r-41")"),
       .agent = {{"getUiHierarchy", FakeReply{.error = "broken"}}},
       .lines = {R"({"id":"#","method":"getUiHierarchy","params":{}})"},
       .reply = proto_message<UiHierarchyResponse>(R"(request_id: "r-41" error_message: "Unknown error")")},
      {.name = "WaitForIdle without a timeout",
       .method = "WaitForIdle",
       .request = proto_message<WaitForIdleRequest>(R"(request_id: "r-42")"),
       .lines = {R"({"id":"#","method":"waitForIdle","params":{}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-42" success: true)")},
      {.name = "WaitForIdle: an agent error with type and message",
       .method = "WaitForIdle",
       .request = proto_message<WaitForIdleRequest>(R"(request_id: "r-43" timeout_ms: 2500)"),
       .agent = {{"waitForIdle", FakeReply::failure("UI never settled", "IDLE_TIMEOUT")}},
       .lines = {R"({"id":"#","method":"waitForIdle","params":{"timeout":2500}})"},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "r-43" error_code: "IDLE_TIMEOUT" error_message: "UI never settled")"),
       .screenshot = true},
      {.name = "HideKeyboard on Android is the Escape key",
       .method = "HideKeyboard",
       .request = proto_message<HideKeyboardRequest>(R"(request_id: "r-44")"),
       .adb = {kEscapeKey},
       .reply = proto_message<ActionResponse>(R"(request_id: "r-44" success: true)")},
      {.name = "IsKeyboardShown on Android asks the input method service",
       .method = "IsKeyboardShown",
       .request = proto_message<IsKeyboardShownRequest>(R"(request_id: "r-45")"),
       .adb = {kKeyboardState},
       .reply = proto_message<IsKeyboardShownResponse>(R"(request_id: "r-45" shown: true)")},
      // ---- Agent and dispatch failures ----
      {.name = "an agent error with message and type",
       .method = "Tap",
       .request = proto_message<TapRequest>(R"(request_id: "f-1" selector { text: "Gone" })"),
       .agent = {{"tap", FakeReply::failure("No element matches", "ELEMENT_NOT_FOUND")}},
       .lines = {tap_line(R"({"text":"Gone"})")},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "f-1" error_code: "ELEMENT_NOT_FOUND" error_message: "No element matches")"),
       .screenshot = true},
      {.name = "an agent error without message or type",
       .method = "Tap",
       .request = proto_message<TapRequest>(R"(request_id: "f-2" selector { text: "Gone" })"),
       .agent = {{"tap", FakeReply{.error = json::object()}}},
       .lines = {tap_line(R"({"text":"Gone"})")},
       .reply = proto_message<ActionResponse>(R"(request_id: "f-2" error_message: "Unknown error")"),
       .screenshot = true},
      {.name = "the dispatch times out after the timeout plus the grace",
       .method = "Tap",
       .request = proto_message<TapRequest>(R"(request_id: "f-3" selector { text: "Slow" } timeout_ms: 1)"),
       .agent = {{"tap", FakeReply::silent()}},
       .lines = {tap_line(R"({"text":"Slow","timeout":1})")},
       .reply = proto_message<ActionResponse>(
           R"(request_id: "f-3" error_code: "INTERNAL" error_message: "Agent command timed out after 5.001s")"),
       .screenshot = true},
      {.name = "after a timeout the next command reconnects",
       .method = "PressKey",
       .request = proto_message<PressKeyRequest>(R"(request_id: "f-4" key: "enter")"),
       .lines = {R"({"id":"#","method":"pressKey","params":{"key":"enter"}})"},
       .reply = proto_message<ActionResponse>(R"(request_id: "f-4" success: true)")},
  };
  // Method names of every row run from both tables; a set, so the repeated Tap, FindElement,
  // PinchZoom and other rows count once each.
  std::set<std::string> covered;
  // The unlinked rows add Tap, TouchCancel, FindElement and GetUiHierarchy, all of which the
  // linked rows cover again.
  for (const auto& row : unlinked) covered.insert(row.method);
  // Rows run in table order against one daemon and one agent link. The f-3 row sends timeout_ms 1
  // to a silent fake, and the reply names 5.001s, which is the 1 ms timeout plus a 5 s grace. The
  // f-4 row then relies on the next command reconnecting after that timeout, so moving f-4 ahead
  // of f-3 would no longer exercise the reconnect.
  for (const auto& row : rows) {
    // Fallback messages in the rows: for FindElement, an agent error object without a message
    // gives Element not found, while for Tap it gives Unknown error. A null error for FindElements
    // and a bare string error such as broken for GetUiHierarchy also give Unknown error, so the
    // string is not used as the message. An error with both fields fills error_code and
    // error_message.
    run(row);
    // In the TypeText row the typed text replaces the selector's own text key, so Name is never
    // sent. ClearAndType sends clearText with the full 8000 ms, then typeText with a timeout
    // written as *, because that value is whatever is left of the budget after the first command.
    covered.insert(row.method);
  }
  // 29 is the number of distinct RPC names across both tables, matching the count this file
  // covers. Adding a row for a new RPC, or misspelling a method name in any row, changes this
  // count and fails here.
  EXPECT_EQ(covered.size(), 29u);

  {
    // Without a request id the reply carries a fresh UUID, which the table's fixed ids cannot express.
    SCOPED_TRACE("Tap with an empty selector, no timeout and no request id");
    // Counts the agent commands recorded so far, so that the check below can confirm exactly one
    // more arrived for this call.
    const size_t before = agent_commands(agent_).size();
    // An empty but present selector passes the selector is required check that an absent one
    // fails, and because request_id is unset, the daemon has to generate one.
    auto request = proto_message<TapRequest>(R"(selector {})");
    // call_raw sends the serialized request to the full method path and returns the status and the
    // raw reply bytes, which are parsed by hand below.
    RawReply raw = client_->call_raw("/brevanto.BrevantoService/Tap", request->SerializeAsString());
    // An ASSERT here returns from the whole test and not just from this block, so the adb argv
    // check at the end would not run either.
    ASSERT_TRUE(raw.status.ok());
    ActionResponse reply;
    // An unparsable body stops the test here, before default field values could be compared as if
    // they had been sent.
    ASSERT_TRUE(reply.ParseFromString(raw.body));
    // The generated id must look like a version 4 UUID: lowercase hex in 8-4-4-4-12 groups, with 4
    // as the version digit and 8, 9, a or b as the variant digit.
    EXPECT_TRUE(std::regex_match(reply.request_id(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << reply.request_id();
    // The empty selector is still dispatched and reported as a plain success.
    EXPECT_TRUE(reply.success());
    auto commands = agent_commands(agent_);
    // Exactly one new command, so the empty selector was sent once and was neither split nor
    // retried.
    ASSERT_EQ(commands.size(), before + 1);
    // An empty selector with no timeout yields an empty params object, that is, tap with params
    // {}.
    EXPECT_TRUE(agent_line_matches(tap_line("{}"), commands.back().raw, commands.back().id()));
  }

  // Every adb call was one the scenario names exactly; no fake refused one.
  std::set<Argv> known;
  // Known argvs start with the rules android_agent_rules returns for this serial and the agent's
  // port, read from each rule's args field.
  for (const auto& rule : android_agent_rules(kSerial, agent_.port())) known.insert(rule["args"].get<Argv>());
  // Then the two extra argvs the fixture registered beyond the agent rules.
  known.insert(kEscapeKey);
  known.insert(kKeyboardState);
  // Each argv the fake adb recorded during the whole test must be one of these known argvs; on
  // failure the unexpected argv is printed as a JSON array.
  for (const auto& argv : env_.argv_of("adb")) EXPECT_TRUE(known.contains(argv)) << json(argv).dump();
}

}  // namespace
}  // namespace brevanto::testing
