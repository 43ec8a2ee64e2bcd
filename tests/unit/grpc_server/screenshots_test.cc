// TakeScreenshot, TakeElementScreenshot and CaptureTraceState in process:
// which road each takes, the agent command it sends, and how every answer
// (images in strict Base64 included) becomes the reply.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeReply;
using fixture::json;
using fixture::kPng;
using fixture::kPngBase64;
using fixture::rules;
using fixture::screenshot_rules;

using fixture::kSimulator;
// Exercises the three capture calls against scripted device tools and a fake agent from
// AgentServiceTest. Android screenshots run adb screencap; iOS screenshots, element screenshots
// and trace state go to the agent as commands whose params the fake records. Failures inside a
// call mostly come back as an OK status with success false and an error_message, while a missing
// device or selector fails the call itself. Agent images arrive as Base64 and must decode
// strictly, with no line breaks and with full padding. kNotConnected is the reply text whenever no
// agent is connected.
const std::string kNotConnected = "Not connected to agent. Call StartAgent or connect first.";

class Screenshots : public fixture::AgentServiceTest {
 protected:
};

TEST_F(Screenshots, AndroidCapturesThroughAdb) {
  ScreenshotRequest request;
  ScreenshotResponse reply;
  // Without a selected device the call fails with a gRPC status instead of filling the reply.
  auto none = service_->take_screenshot(kCall, request, reply);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(none.error_message(), "No device selected. Call SetDevice first.");

  scenario(rules({fixture::android_listing({"emulator-5554"}), screenshot_rules()}));
  select("emulator-5554");
  request.set_request_id("s-1");
  ASSERT_TRUE(service_->take_screenshot(kCall, request, reply).ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.request_id(), "s-1");
  // The adb output is returned as the image bytes, and no agent request is made on Android.
  EXPECT_EQ(reply.data(), kPng);
  EXPECT_TRUE(agent_.requests().empty());

  // Four bytes of screencap output are refused as too short, with a hint that the screen may be
  // locked.
  scenario(rules({fixture::android_listing({"emulator-5554"}),
                  json{{"tool", "adb"}, {"args_contains", {"screencap"}}, {"stdout", "tiny"}}}));
  reply.Clear();
  ASSERT_TRUE(service_->take_screenshot(kCall, request, reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_message(), "screencap returned too few bytes (4), device may be locked");
  EXPECT_TRUE(reply.data().empty());
}

TEST_F(Screenshots, IosAndElementImagesComeFromTheAgentInStrictBase64) {
  scenario(rules({fixture::ios_listing(kSimulator), screenshot_rules()}));
  select(kSimulator);
  ScreenshotRequest request;
  ScreenshotResponse reply;
  ASSERT_TRUE(service_->take_screenshot(kCall, request, reply).ok());
  // The call succeeds while the reply reports failure; the empty request id is replaced by a
  // 36-character generated one.
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_message(), kNotConnected);
  EXPECT_EQ(reply.request_id().size(), 36u);

  connect();
  TakeElementScreenshotRequest element;
  element.mutable_selector()->set_test_id("logo");
  struct Case {
    std::string name;
    FakeReply agent;
    bool success;
    std::string data;
    std::string error;
  } cases[] = {
      {"image", FakeReply::success({{"data", kPngBase64}}), true, kPng, ""},
      {"no data member", FakeReply::success(json::object()), true, "", ""},
      {"data not a string", FakeReply::success({{"data", 5}}), true, "", ""},
      {"closing = missing", FakeReply::success({{"data", "AAA"}}), false, "",
       "Failed to decode screenshot data: Invalid padding"},
      {"bad first symbol", FakeReply::success({{"data", "!AAA"}}), false, "",
       "Failed to decode screenshot data: Invalid symbol 33, offset 0."},
      {"line-wrapped", FakeReply::success({{"data", "iVBORw0K\nGgpwaWN0dXJl"}}), false, "",
       "Failed to decode screenshot data: Invalid symbol 10, offset 8."},
      {"agent error", FakeReply::failure("Element not found", "ELEMENT_NOT_FOUND"), false, "", "Element not found"},
      {"agent error without message", FakeReply{.error = json::object()}, false, "", "Screenshot failed"},
  };
  ::brevanto::testing::LogCapture logs("brevanto_core::grpc_server=error");
  for (const auto& c : cases) {
    // The same reply is queued for both commands so each case checks both captures against one
    // outcome.
    agent_.once("screenshot", c.agent);
    agent_.once("elementScreenshot", c.agent);
    reply.Clear();
    ASSERT_TRUE(service_->take_screenshot(kCall, request, reply).ok()) << c.name;
    EXPECT_EQ(reply.success(), c.success) << c.name;
    EXPECT_EQ(reply.data(), c.data) << c.name;
    EXPECT_EQ(reply.error_message(), c.error) << c.name;
    reply.Clear();
    ASSERT_TRUE(service_->take_element_screenshot(kCall, element, reply).ok()) << c.name;
    EXPECT_EQ(reply.success(), c.success) << c.name;
    EXPECT_EQ(reply.data(), c.data) << c.name;
    EXPECT_EQ(reply.error_message(), c.error) << c.name;
  }
  // Only the element capture logs its decode failures.
  EXPECT_EQ(logs.messages(log::Level::Error),
            (std::vector<std::string>{"Failed to decode element screenshot base64: Invalid padding",
                                      "Failed to decode element screenshot base64: Invalid symbol 33, offset 0.",
                                      "Failed to decode element screenshot base64: Invalid symbol 10, offset 8."}));
  // The full-screen command sends no parameters, whatever the reply.
  for (const auto& sent : agent_.requests_for("screenshot")) EXPECT_EQ(sent.params(), json::object());
  // The iOS capture never runs simctl.
  EXPECT_EQ(calls_matching("xcrun", "io"), 0u);
}

TEST_F(Screenshots, ElementScreenshotNeedsASelectorAndPassesItsTimeout) {
  TakeElementScreenshotRequest request;
  ScreenshotResponse reply;
  auto missing = service_->take_element_screenshot(kCall, request, reply);
  // A missing selector fails the call itself, unlike a missing agent below.
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error_message(), "selector is required");

  request.mutable_selector()->set_text("OK");
  ASSERT_TRUE(service_->take_element_screenshot(kCall, request, reply).ok());
  EXPECT_EQ(reply.error_message(), kNotConnected);

  connect();
  request.set_timeout_ms(2500);
  ASSERT_TRUE(service_->take_element_screenshot(kCall, request, reply).ok());
  // A zero timeout is left out of the params rather than sent as 0.
  request.set_timeout_ms(0);
  ASSERT_TRUE(service_->take_element_screenshot(kCall, request, reply).ok());
  auto sent = agent_.requests_for("elementScreenshot");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params(), (json{{"text", "OK"}, {"timeout", 2500}}));
  EXPECT_EQ(sent[1].params(), (json{{"text", "OK"}}));
}

// Trace state copies what it can from the agent's result; an undecodable screenshot leaves that
// field empty without failing, and elementFound counts only as a JSON boolean.
TEST_F(Screenshots, TraceStateIsFilledFromWhateverTheAgentReturns) {
  CaptureTraceStateRequest request;
  request.set_request_id("t-1");
  CaptureTraceStateResponse reply;
  ASSERT_TRUE(service_->capture_trace_state(kCall, request, reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_message(), kNotConnected);

  connect();
  struct Case {
    std::string name;
    FakeReply agent;
    bool success;
    std::string error;
    std::string screenshot;
    std::string hierarchy;
    bool element_found;
    std::string element;  // ShortDebugString; "-" when absent
  } cases[] = {
      {"everything",
       FakeReply::success({{"screenshotData", kPngBase64},
                           {"hierarchyXml", "<hierarchy/>"},
                           {"elementFound", true},
                           {"element", {{"text", "OK"}}}}),
       true, "", kPng, "<hierarchy/>", true, R"(text: "OK")"},
      {"found without element", FakeReply::success({{"elementFound", true}}), true, "", "", "", true, "-"},
      {"found as a string", FakeReply::success({{"elementFound", "true"}, {"element", {{"text", "OK"}}}}), true, "",
       "", "", false, "-"},
      {"bad screenshot still succeeds", FakeReply::success({{"screenshotData", "AAA"}, {"hierarchyXml", "<h/>"}}),
       true, "", "", "<h/>", false, "-"},
      {"result not an object", FakeReply::success("x"), true, "", "", "", false, "-"},
      {"agent error", FakeReply::failure("boom", "X"), false, "boom", "", "", false, "-"},
      {"agent error without message", FakeReply{.error = json::object()}, false, "", "", "", false, "-"},
  };
  // The element is copied only when elementFound is true and an element object is present.
  for (const auto& c : cases) {
    agent_.once("captureTraceState", c.agent);
    reply.Clear();
    ASSERT_TRUE(service_->capture_trace_state(kCall, request, reply).ok()) << c.name;
    EXPECT_EQ(reply.request_id(), "t-1");
    EXPECT_EQ(reply.success(), c.success) << c.name;
    EXPECT_EQ(reply.error_message(), c.error) << c.name;
    EXPECT_EQ(reply.screenshot(), c.screenshot) << c.name;
    EXPECT_EQ(reply.hierarchy(), c.hierarchy) << c.name;
    EXPECT_EQ(reply.element_found(), c.element_found) << c.name;
    EXPECT_EQ(reply.has_element() ? reply.element().ShortDebugString() : "-", c.element) << c.name;
  }
  // The earlier requests used default flags, sent as explicit false values; selector fields sit
  // beside the flags in the params.
  request.set_screenshot(true);
  request.mutable_element_selector()->set_test_id("submit");
  ASSERT_TRUE(service_->capture_trace_state(kCall, request, reply).ok());
  auto sent = agent_.requests_for("captureTraceState");
  // One agent request for each case, plus this last one.
  ASSERT_EQ(sent.size(), std::size(cases) + 1);
  EXPECT_EQ(sent.front().params(), (json{{"screenshot", false}, {"hierarchy", false}}));
  EXPECT_EQ(sent.back().params(), (json{{"testId", "submit"}, {"screenshot", true}, {"hierarchy", false}}));
}

}  // namespace
}  // namespace brevanto::grpc_server
