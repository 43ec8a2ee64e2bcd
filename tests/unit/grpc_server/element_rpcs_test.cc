// The element-interaction handlers in process against a fake agent: how the
// agent's replies become query replies, ClearAndType's shared budget, and the
// keyboard's two platform roads.
#include <gtest/gtest.h>

#include "adb/timings.h"
#include "service_fixture.h"
#include "support/fake_agent.h"

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeReply;
using fixture::Argv;
using fixture::json;
using fixture::kPng;
using fixture::rules;
using fixture::screenshot_rules;
using namespace std::chrono_literals;

using fixture::kSimulator;
// The text reported when no agent is linked. The hierarchy reply carries it as error_message under
// an OK status, while is_keyboard_shown returns it as a FAILED_PRECONDITION status.
const std::string kNotConnected = "Not connected to agent. Call StartAgent or connect first.";

// The request id "cat-1" lets tests check the echo. A timeout_ms of 0 means the request gives no
// limit, and clearText is then sent without a timeout.
ClearAndTypeRequest clear_and_type_request(uint64_t timeout_ms) {
  ClearAndTypeRequest request;
  request.set_request_id("cat-1");
  request.mutable_selector()->set_test_id("email");
  request.set_text("ada@example.com");
  request.set_timeout_ms(timeout_ms);
  return request;
}

class ElementRpcs : public fixture::AgentServiceTest {
 protected:
  // Lists and selects emulator-5554 with screenshot rules, appending the extra rules after the
  // shared ones.
  void with_android(const json& extra = json::array()) {
    scenario(rules({fixture::android_listing({"emulator-5554"}), screenshot_rules(), extra}));
    select("emulator-5554");
  }
  // Lists and selects the simulator with screenshot rules.
  void with_simulator() {
    scenario(rules({fixture::ios_listing(kSimulator), screenshot_rules()}));
    select(kSimulator);
  }
  // An agent that never answers these methods, waited for 400 ms by default
  // plus a 200 ms grace.
  void silent_agent(std::initializer_list<const char*> methods) {
    service_->timings.agent.reply_grace = 200ms;
    service_->timings.agent.default_command_timeout = 400ms;
    connect();
    // Silent replies are never answered, so each listed call can end only by the handler's own
    // timeout.
    for (const char* method : methods) agent_.on(method, FakeReply::silent());
  }
};

// The gestures with a time limit wait for the agent as long as the request
// says (plus the grace), not for the default.
TEST_F(ElementRpcs, TimedGesturesWaitForTheAgentAsLongAsTheRequestSays) {
  // Each request's 150 ms plus the 200 ms grace gives the 0.35 s in the message. The default would
  // read 0.6 s, as in the next test.
  silent_agent({"swipe", "scroll", "waitForIdle"});
  SwipeRequest swipe;
  swipe.set_direction("up");
  swipe.set_timeout_ms(150);
  ScrollRequest scroll;
  scroll.set_direction("down");
  scroll.set_timeout_ms(150);
  WaitForIdleRequest idle;
  idle.set_timeout_ms(150);
  ActionResponse swiped, scrolled, idled;
  ASSERT_TRUE(service_->swipe(kCall, swipe, swiped).ok());
  ASSERT_TRUE(service_->scroll(kCall, scroll, scrolled).ok());
  ASSERT_TRUE(service_->wait_for_idle(kCall, idle, idled).ok());
  // The calls keep an OK status and report the timeout as the action's error text.
  for (const ActionResponse* reply : {&swiped, &scrolled, &idled}) {
    EXPECT_EQ(reply->error_message(), "Agent command timed out after 0.35s");
  }
}

// The coordinate gestures carry no time limit: their duration is how long
// the finger moves, and their reply is awaited for the default.
TEST_F(ElementRpcs, CoordinateGesturesWaitForTheDefaultWhateverTheirDuration) {
  // Tap has no duration, and 150 ms of press or drag is not a limit, so each waits 400 ms plus the
  // 200 ms grace, which is 0.6 s. The drag is the third gesture here, and swipe is the third
  // silent method.
  silent_agent({"tap", "longPress", "swipe"});
  TapCoordinatesRequest tap;
  LongPressCoordinatesRequest press;
  press.set_duration_ms(150);
  DragCoordinatesRequest drag;
  drag.set_duration_ms(150);
  ActionResponse tapped, pressed, dragged;
  ASSERT_TRUE(service_->tap_coordinates(kCall, tap, tapped).ok());
  ASSERT_TRUE(service_->long_press_coordinates(kCall, press, pressed).ok());
  ASSERT_TRUE(service_->drag_coordinates(kCall, drag, dragged).ok());
  for (const ActionResponse* reply : {&tapped, &pressed, &dragged}) {
    EXPECT_EQ(reply->error_message(), "Agent command timed out after 0.6s");
  }
  // The press duration is still forwarded to the agent as its "duration" parameter.
  EXPECT_EQ(agent_.requests_for("longPress").at(0).params().value("duration", 0), 150);
}

TEST_F(ElementRpcs, QueryRepliesCarryResultsOrErrorTexts) {
  connect();
  FindElementRequest find;
  find.mutable_selector()->set_text("OK");
  FindElementsRequest find_all;
  find_all.mutable_selector()->set_text("OK");
  // Each case answers findElement and findElements with the same reply. A null result still counts
  // as found but leaves the element empty. An error with no message gives "Element not found" for
  // one query and "Unknown error" for the list. An empty message stays empty in both.
  struct Case {
    std::string name;
    FakeReply agent;
    // FindElement
    bool found;
    std::string element;  // ShortDebugString
    std::string find_error;
    // FindElements
    int listed;
    std::string find_all_error;
  } cases[] = {
      {"success with a wrapped element and a list",
       FakeReply::success({{"element", {{"text", "OK"}}}, {"elements", {{{"text", "a"}}, {{"text", "b"}}}}}), true,
       R"(text: "OK")", "", 2, ""},
      {"success with a null result", FakeReply::success(nullptr), true, "", "", 0, ""},
      {"agent error with message and type", FakeReply::failure("No match for selector", "ELEMENT_NOT_FOUND"), false,
       "", "No match for selector", 0, "No match for selector"},
      {"agent error without message or type", FakeReply{.error = json::object()}, false, "", "Element not found", 0,
       "Unknown error"},
      {"agent error with an empty message", FakeReply::failure("", "X"), false, "", "", 0, ""},
  };
  // Each reply is queued once per method, so every case meets exactly its own reply.
  for (const auto& c : cases) {
    agent_.once("findElement", c.agent);
    agent_.once("findElements", c.agent);
    FindElementResponse one;
    ASSERT_TRUE(service_->find_element(kCall, find, one).ok()) << c.name;
    EXPECT_EQ(one.found(), c.found) << c.name;
    EXPECT_EQ(one.has_element(), c.found) << c.name;
    EXPECT_EQ(one.element().ShortDebugString(), c.element) << c.name;
    EXPECT_EQ(one.error_message(), c.find_error) << c.name;
    FindElementsResponse all;
    ASSERT_TRUE(service_->find_elements(kCall, find_all, all).ok()) << c.name;
    EXPECT_EQ(all.elements_size(), c.listed) << c.name;
    EXPECT_EQ(all.error_message(), c.find_all_error) << c.name;
  }
  // Queries never take a picture, whatever fails.
  EXPECT_TRUE(env_.argv_of("adb").empty());
}

// Only a string "hierarchy" member yields text. A missing member, an object member, or a
// non-object result gives empty text and no error. A non-object error gives "Unknown error".
TEST_F(ElementRpcs, HierarchyIsTheResultsTextOrTheFailureText) {
  struct Case {
    std::string name;
    FakeReply agent;
    std::string hierarchy;
    std::string error;
  } cases[] = {
      {"text", FakeReply::success({{"hierarchy", "<hierarchy rotation=\"0\"/>"}}), "<hierarchy rotation=\"0\"/>", ""},
      {"missing member", FakeReply::success({{"tree", "x"}}), "", ""},
      {"member of another type", FakeReply::success({{"hierarchy", {{"node", 1}}}}), "", ""},
      {"result not an object", FakeReply::success("hierarchy"), "", ""},
      {"agent error", FakeReply::failure("Accessibility not ready", "TIMEOUT"), "", "Accessibility not ready"},
      {"agent error without message", FakeReply{.error = "boom"}, "", "Unknown error"},
  };
  UiHierarchyRequest request;
  UiHierarchyResponse reply;
  // Before connect, the call still returns OK and reports the missing agent in error_message.
  ASSERT_TRUE(service_->get_ui_hierarchy(kCall, request, reply).ok());
  EXPECT_EQ(reply.error_message(), kNotConnected);
  // The request had no id, so the handler filled in one of 36 characters.
  EXPECT_EQ(reply.request_id().size(), 36u);

  connect();
  for (const auto& c : cases) {
    agent_.once("getUiHierarchy", c.agent);
    // Cleared so each case starts from empty fields and cannot inherit the previous case's text.
    reply.Clear();
    request.set_request_id("h-1");
    ASSERT_TRUE(service_->get_ui_hierarchy(kCall, request, reply).ok()) << c.name;
    EXPECT_EQ(reply.request_id(), "h-1");
    EXPECT_EQ(reply.hierarchy(), c.hierarchy) << c.name;
    EXPECT_EQ(reply.error_message(), c.error) << c.name;
  }
}

TEST_F(ElementRpcs, ClearAndTypeGivesTheTypingStepWhatTheClearStepLeft) {
  connect();
  // The clear step takes 500 ms of the 3000 ms budget. Typing is then sent the remainder, at most
  // 2500 ms, and the 2300 lower bound allows for up to 200 ms of other elapsed time.
  agent_.once("clearText", FakeReply::success().after(500ms));
  ActionResponse reply;
  ASSERT_TRUE(service_->clear_and_type(kCall, clear_and_type_request(3000), reply).ok());
  EXPECT_TRUE(reply.success()) << reply.error_message();

  auto clear = agent_.requests_for("clearText");
  auto typed = agent_.requests_for("typeText");
  ASSERT_EQ(clear.size(), 1u);
  ASSERT_EQ(typed.size(), 1u);
  // The clear step is sent the whole budget as its own timeout.
  EXPECT_EQ(clear[0].params(), (json{{"testId", "email"}, {"timeout", 3000}}));
  const uint64_t typing = typed[0].params().value("timeout", uint64_t{0});
  EXPECT_GE(typing, 2300u);
  EXPECT_LE(typing, 2500u);
  EXPECT_EQ(typed[0].params().value("text", ""), "ada@example.com");
  EXPECT_EQ(typed[0].params().value("testId", ""), "email");
}

TEST_F(ElementRpcs, ClearAndTypeWithoutATimeoutBudgetsTheDefault) {
  connect();
  ActionResponse reply;
  ASSERT_TRUE(service_->clear_and_type(kCall, clear_and_type_request(0), reply).ok());
  EXPECT_TRUE(reply.success());
  auto clear = agent_.requests_for("clearText");
  auto typed = agent_.requests_for("typeText");
  ASSERT_EQ(clear.size(), 1u);
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_FALSE(clear[0].params().contains("timeout"));
  // Not the 1 s floor a budget of 0 ms would leave.
  const uint64_t typing = typed[0].params().value("timeout", uint64_t{0});
  // With no budget given, typing gets the 30000 ms default less the time already spent.
  EXPECT_GE(typing, 29000u);
  EXPECT_LE(typing, 30000u);
}

TEST_F(ElementRpcs, ClearAndTypeStopsWhenTheClearStepFails) {
  with_android();
  connect();
  // A failed clear ends the call as an action failure with the agent's code and message and a
  // screenshot from the Android rules, and typeText is never sent.
  agent_.once("clearText", FakeReply::failure("Element not editable", "INVALID_ELEMENT_STATE"));
  ActionResponse reply;
  ASSERT_TRUE(service_->clear_and_type(kCall, clear_and_type_request(5000), reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.request_id(), "cat-1");
  EXPECT_EQ(reply.error_code(), "INVALID_ELEMENT_STATE");
  EXPECT_EQ(reply.error_message(), "Element not editable");
  EXPECT_EQ(reply.screenshot(), kPng);
  EXPECT_TRUE(agent_.requests_for("typeText").empty());

  ClearAndTypeRequest no_selector = clear_and_type_request(5000);
  no_selector.clear_selector();
  // A missing selector is refused before any agent call; the clearText count stays at the one from
  // the first call.
  auto status = service_->clear_and_type(kCall, no_selector, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "selector is required");
  EXPECT_EQ(agent_.requests_for("clearText").size(), 1u);
}

TEST_F(ElementRpcs, KeyboardOnIosAsksTheAgentAndNeverAdb) {
  with_simulator();
  IsKeyboardShownRequest shown_request;
  shown_request.set_request_id("k-1");
  IsKeyboardShownResponse shown;
  // Not yet connected, so the handler returns the agent error as a status rather than as a reply
  // field.
  auto unlinked = service_->is_keyboard_shown(kCall, shown_request, shown);
  EXPECT_EQ(unlinked.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(unlinked.error_message(), kNotConnected);

  connect();
  // Only a boolean true counts as shown. The string "true", a missing member and an agent failure
  // all read as false under an OK status.
  struct Case {
    FakeReply agent;
    bool shown;
  } cases[] = {
      {FakeReply::success({{"shown", true}}), true},
      {FakeReply::success({{"shown", "true"}}), false},
      {FakeReply::success({{"shown", false}}), false},
      {FakeReply::success(), false},
      {FakeReply::failure("Keyboard query failed", "ERROR"), false},
  };
  for (const auto& c : cases) {
    agent_.once("isKeyboardShown", c.agent);
    ASSERT_TRUE(service_->is_keyboard_shown(kCall, shown_request, shown).ok());
    EXPECT_EQ(shown.request_id(), "k-1");
    // Prints the case's result, if any, so a failing case can be told apart.
    EXPECT_EQ(shown.shown(), c.shown) << c.agent.result.value_or(json()).dump();
  }

  ActionResponse hidden;
  ASSERT_TRUE(service_->hide_keyboard(kCall, HideKeyboardRequest(), hidden).ok());
  EXPECT_TRUE(hidden.success());
  ASSERT_EQ(agent_.requests_for("hideKeyboard").size(), 1u);
  EXPECT_EQ(agent_.requests_for("hideKeyboard")[0].params(), json::object());
  // On iOS neither keyboard call runs any adb shell command.
  EXPECT_EQ(calls_matching("adb", "shell"), 0u);
}

TEST_F(ElementRpcs, KeyboardOnAndroidReadsTheInputMethodService) {
  // The keyboard counts as shown only when a line holds "mInputShown=true" in that exact case. A
  // grep exit of 1 reads as hidden without an error.
  struct Case {
    std::string name;
    json rule;  // the answer to the dumpsys line
    bool shown;
  } cases[] = {
      {"hidden", {{"stdout", "  mInputShown=false\n"}}, false},
      {"grep found nothing", {{"exit", 1}}, false},
      {"one of several lines", {{"stdout", "mShowRequested=true\n    mInputShown=true mShowForced=false\n"}}, true},
      {"case matters", {{"stdout", "mInputShown=True\n"}}, false},
  };
  const Argv dumpsys = {"-s", "emulator-5554", "shell", "dumpsys input_method | grep mInputShown"};
  for (const auto& c : cases) {
    // Each case adds the tool and the dumpsys argv to its own answer, forming a full rule.
    json rule = c.rule;
    rule["tool"] = "adb";
    rule["args"] = dumpsys;
    with_android(json::array({rule}));
    IsKeyboardShownResponse reply;
    ASSERT_TRUE(service_->is_keyboard_shown(kCall, IsKeyboardShownRequest(), reply).ok()) << c.name;
    EXPECT_EQ(reply.shown(), c.shown) << c.name;
  }

  // Shrunk once the device is chosen, so that only the held query meets it.
  with_android(json::array({{{"tool", "adb"}, {"args", dumpsys}, {"hold_until_released", "dumpsys"}}}));
  // The held dumpsys never answers, so the 300 ms adb limit ends the call, which returns an
  // INTERNAL status. The scope lasts to the end of the test.
  adb::Timings quick;
  quick.command_timeout = 300ms;
  adb::ScopedTimings shrunk(quick);
  IsKeyboardShownResponse reply;
  auto status = service_->is_keyboard_shown(kCall, IsKeyboardShownRequest(), reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "adb command timed out after 300ms");
}

TEST_F(ElementRpcs, HideKeyboardOnAndroidIsTheEscapeKeyAsAnAdbAction) {
  const Argv escape = {"-s", "emulator-5554", "shell", "input keyevent KEYCODE_ESCAPE"};
  // The first escape press matches the rule limited to one use and succeeds; the second falls
  // through to the failing rule.
  with_android(json::array({{{"tool", "adb"}, {"args", escape}, {"times", 1}},
                            {{"tool", "adb"}, {"args", escape}, {"exit", 1}, {"stderr", "Error: no input device\n"}}}));
  connect();
  ActionResponse reply;
  ASSERT_TRUE(service_->hide_keyboard(kCall, HideKeyboardRequest(), reply).ok());
  EXPECT_TRUE(reply.success());
  ASSERT_TRUE(service_->hide_keyboard(kCall, HideKeyboardRequest(), reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "ADB_COMMAND_FAILED");
  EXPECT_EQ(reply.error_message(), "adb command failed (exit exit status: 1): Error: no input device\n");
  EXPECT_EQ(reply.screenshot(), kPng);
  // An agent is connected, yet Android hides the keyboard through adb alone.
  EXPECT_TRUE(agent_.requests().empty());
}

TEST_F(ElementRpcs, KeyboardRpcsNeedASelectedDevice) {
  // One connected device, none selected: these two never select one by themselves.
  scenario(rules({fixture::android_listing({"emulator-5554"})}));
  connect();
  ActionResponse hidden;
  IsKeyboardShownResponse shown;
  for (const auto& status : {service_->hide_keyboard(kCall, HideKeyboardRequest(), hidden),
                             service_->is_keyboard_shown(kCall, IsKeyboardShownRequest(), shown)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "No device selected. Call SetDevice first.");
  }
  EXPECT_TRUE(env_.argv_of("adb").empty());
  EXPECT_TRUE(agent_.requests().empty());
}

}  // namespace
}  // namespace brevanto::grpc_server
