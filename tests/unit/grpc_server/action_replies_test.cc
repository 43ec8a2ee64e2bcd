// Action replies: how an agent reply, a dispatch status or an adb failure
// becomes an ActionResponse, and when a screenshot is taken.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace brevanto::grpc_server {
namespace {

using agent_comms::AgentResponse;
using fixture::android_listing;
using fixture::json;
using fixture::kPng;
using fixture::rules;
using fixture::screenshot_rules;

class ActionReplies : public fixture::ServiceTest {
 protected:
  void with_active_android() {
    scenario(rules({android_listing({"emulator-5554"}), screenshot_rules(),
                    json{{"tool", "adb"}, {"args_contains", {"shell", "input keyevent 4"}}},
                    json{{"tool", "adb"},
                         {"args_contains", {"shell", "input keyevent 999"}},
                         {"exit", 1},
                         {"stderr", "Error: unknown key\n"}}}));
    select("emulator-5554");
  }
  size_t screencaps() const { return calls_matching("adb", "screencap"); }
};

TEST_F(ActionReplies, TheOutcomeDecidesEveryField) {
  with_active_android();
  struct Case {
    std::string name;
    AgentOutcome outcome;
    bool success;
    std::string code;
    std::string message;
    bool screenshot;
  } cases[] = {
      {"agent success", AgentResponse{.success = true, .result = {{"dropped", true}}}, true, "", "", false},
      {"agent error",
       AgentResponse{.success = false, .message = "Element not found", .error_type = "ELEMENT_NOT_FOUND"}, false,
       "ELEMENT_NOT_FOUND", "Element not found", true},
      {"agent error without message or type", AgentResponse{.success = false}, false, "", "Unknown error", true},
      {"agent error with an empty message", AgentResponse{.success = false, .message = "", .error_type = "X"}, false,
       "X", "", true},
      {"no agent link",
       std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                    "Not connected to agent. Call StartAgent or connect first.")),
       false, "INTERNAL", "Not connected to agent. Call StartAgent or connect first.", true},
      {"transport failure",
       std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Agent command timed out after 35s")), false,
       "INTERNAL", "Agent command timed out after 35s", true},
  };
  for (const auto& c : cases) {
    const size_t before = screencaps();
    ActionResponse reply = service_->make_action_response("req-1", c.outcome);
    EXPECT_EQ(reply.request_id(), "req-1") << c.name;
    EXPECT_EQ(reply.success(), c.success) << c.name;
    EXPECT_EQ(reply.error_code(), c.code) << c.name;
    EXPECT_EQ(reply.error_message(), c.message) << c.name;
    EXPECT_EQ(reply.screenshot(), c.screenshot ? kPng : "") << c.name;
    EXPECT_EQ(screencaps() - before, c.screenshot ? 1u : 0u) << c.name;
  }
  // A success puts nothing but the id and the flag on the wire.
  ActionResponse success = BrevantoServiceImpl::success_action_response("r");
  EXPECT_EQ(success.ByteSizeLong(), 5u);
}

TEST_F(ActionReplies, ActionErrorKeepsAnEmptyMessage) {
  with_active_android();
  ActionResponse reply = service_->action_error("r", "LAUNCH_FAILED", "");
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "LAUNCH_FAILED");
  EXPECT_EQ(reply.error_message(), "");
  EXPECT_EQ(reply.screenshot(), kPng);
}

TEST_F(ActionReplies, WithoutAnActiveDeviceNoPictureIsTakenAndNoDeviceSelected) {
  scenario(rules({android_listing({"emulator-5554"}), screenshot_rules()}));
  EXPECT_EQ(service_->error_screenshot(), "");
  ActionResponse reply = service_->make_action_response("r", AgentResponse{.success = false});
  EXPECT_EQ(reply.screenshot(), "");
  EXPECT_TRUE(env_.invocations().empty());
}

TEST_F(ActionReplies, AFailedCaptureLeavesTheScreenshotEmpty) {
  scenario(rules({android_listing({"emulator-5554"}),
                  json{{"tool", "adb"}, {"args_contains", {"exec-out", "screencap", "-p"}}, {"stdout", "1234567"}}}));
  select("emulator-5554");
  ActionResponse reply = service_->make_action_response("r", AgentResponse{.success = false, .message = "m"});
  EXPECT_EQ(reply.error_message(), "m");
  EXPECT_EQ(reply.screenshot(), "");
  EXPECT_EQ(screencaps(), 1u);
}

TEST_F(ActionReplies, AdbActionReportsTheShellOutcome) {
  with_active_android();
  auto done = service_->adb_action("r", "input keyevent 4");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());
  EXPECT_EQ(done->screenshot(), "");

  auto failed = service_->adb_action("r", "input keyevent 999");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->error_code(), "ADB_COMMAND_FAILED");
  EXPECT_EQ(failed->error_message(), "adb command failed (exit exit status: 1): Error: unknown key\n");
  EXPECT_EQ(failed->screenshot(), kPng);
}

TEST_F(ActionReplies, AdbActionWithoutASelectableDeviceIsAStatus) {
  scenario(android_listing({}));
  auto result = service_->adb_action("r", "input keyevent 4");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(result.error().error_message(), "No devices connected. Connect a device or start an emulator.");
}

}  // namespace
}  // namespace brevanto::grpc_server
