// The device-settings RPCs over every kind of device: one table of request,
// the commands it caused (adb shell lines, simctl calls, agent methods) and
// the answer.
#include <gtest/gtest.h>

#include <functional>

#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeAgent;
using ::brevanto::testing::FakeReply;
using fixture::Argv;
using fixture::json;
using fixture::rules;
using namespace std::chrono_literals;

using fixture::kEmulator;
using fixture::kSimulator;
using fixture::kPhysical;
// Expected status text for every RPC that needs a device and is called with none selected; the
// tables pair it with FAILED_PRECONDITION in the rows whose device is "".
const std::string kNoDevice = "No device selected. Call SetDevice first.";

// What an RPC answered, whatever its reply type.
struct Answer {
  // The defaults describe an OK status with every other field empty or false. An expected Answer
  // therefore only sets what its case differs in, and run compares all seven fields.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  bool success = false;
  std::string error_code;
  std::string error_message;
  std::string value;  // the getter's text
  // Records only whether the reply carried a non-empty screenshot, never its bytes.
  bool screenshot = false;
};

// Status code and message are always copied. The reply's fields are then picked at compile time by
// reply type: an ActionResponse fills success, error code, error message and the screenshot flag,
// and the three getter replies fill value from orientation, scheme or text. Any other reply type
// adds nothing beyond the status.
template <class Request, class Reply>
Answer answer_of(grpc::Status status, const Reply& reply) {
  Answer a;
  a.code = status.error_code();
  a.status_message = status.error_message();
  if constexpr (std::is_same_v<Reply, ActionResponse>) {
    a.success = reply.success();
    a.error_code = reply.error_code();
    a.error_message = reply.error_message();
    a.screenshot = !reply.screenshot().empty();
  } else if constexpr (std::is_same_v<Reply, GetOrientationResponse>) {
    a.value = reply.orientation();
  } else if constexpr (std::is_same_v<Reply, GetColorSchemeResponse>) {
    a.value = reply.scheme();
  } else if constexpr (std::is_same_v<Reply, GetClipboardResponse>) {
    a.value = reply.text();
  }
  return a;
}

// A successful action: OK status, success true, no error and no screenshot.
Answer ok_action() {
  Answer a;
  a.success = true;
  return a;
}
// A failing gRPC status. Every reply field stays at its default, so success is false and value is
// empty.
Answer status(grpc::StatusCode code, std::string message) {
  Answer a;
  a.code = code;
  a.status_message = std::move(message);
  return a;
}
// An action that failed inside an OK status: success false, the given error code and message, and
// a screenshot expected. In these tables that screenshot comes from the screenshot rules that run
// installs for every row.
Answer failed(std::string code, std::string message) {
  Answer a;
  a.error_code = std::move(code);
  a.error_message = std::move(message);
  a.screenshot = true;
  return a;
}
// A getter's answer: OK status and the given text.
Answer value(std::string text) {
  Answer a;
  a.value = std::move(text);
  return a;
}

// One table entry, filled positionally in the order name, device, call, expected, shell_lines,
// simctl, agent, rules, replies. A row that stops early leaves the later vectors empty, and so
// asserts that no shell line, simctl call or agent method happened.
struct Row {
  std::string name;
  // With "", run leaves the freshly built registry with no active device.
  std::string device;  // "" for none
  std::function<Answer(BrevantoServiceImpl&)> call;
  Answer expected;
  std::vector<std::string> shell_lines{};  // adb shell texts on the emulator, in order
  std::vector<Argv> simctl{};              // simctl calls beside the listings and captures
  std::vector<std::string> agent{};        // agent methods, in order
  json rules = json::array();              // scenario rules before the common ones
  // Each pair is queued once on the row's FakeAgent for that method before the call is made.
  std::vector<std::pair<std::string, FakeReply>> replies{};
};

// Turns a handler member pointer into a row call. Request and Reply are deduced from the pointer.
// The request gets id "rq" and then the optional fill. The handler runs with a default
// CallContext, and on an OK status the reply must echo "rq".
template <class Request, class Reply>
std::function<Answer(BrevantoServiceImpl&)> rpc(
    grpc::Status (BrevantoServiceImpl::*handler)(const rpc::CallContext&, const Request&, Reply&),
    std::function<void(Request&)> fill = {}) {
  return [handler, fill](BrevantoServiceImpl& service) {
    Request request;
    request.set_request_id("rq");
    if (fill) fill(request);
    Reply reply;
    auto status = (service.*handler)({}, request, reply);
    Answer answer = answer_of<Request, Reply>(status, reply);
    if (status.ok()) {
      EXPECT_EQ(reply.request_id(), "rq");
    }
    return answer;
  };
}

// A scenario rule for `adb -s <emulator> shell <line>`, with the whole shell text as one argument;
// it answers with the given stdout and sets no exit code.
json shell_ok(const std::string& line, const std::string& out = "") {
  return {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", line}}, {"stdout", out}};
}
// Exit 1 with stderr "denied\n". The expected adb failures in the tables quote this stderr at the
// end of "adb command failed (exit exit status: 1): ".
json shell_fails(const std::string& line) {
  return {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", line}}, {"exit", 1}, {"stderr", "denied\n"}};
}
// Matches xcrun with exactly these arguments and answers with the given stdout.
json simctl_ok(Argv args, const std::string& out = "") {
  return {{"tool", "xcrun"}, {"args", args}, {"stdout", out}};
}

class DeviceSettings : public fixture::ServiceTest {
 protected:
  DeviceSettings() {
    // Zero pause, so the unlock rows do not wait between their three steps;
    // UnlockPausesBetweenItsSteps puts the default back.
    service_->timings.unlock_step_pause = 0ms;
    // Bounds how long a handler waits for the per-row fake agent.
    service_->timings.agent.default_command_timeout = 2s;
  }

  // Resets the recorded calls, installs the row's rules ahead of the shared listings and
  // screenshot rules, and rebuilds the device registry. It then links a fresh fake agent, makes
  // the call, and compares the answer and the recorded adb, simctl and agent traffic with the row.
  void run(const Row& row) {
    SCOPED_TRACE(row.name);
    // Drops calls left by the previous row, so each row's expectations cover only its own traffic.
    env_.forget_calls();
    scenario(rules({row.rules, fixture::android_listing({kEmulator}), fixture::ios_listing(kSimulator, {kPhysical}),
                    fixture::screenshot_rules()}));
    {
      // A fresh registry, so that no selection carries over from the row before.
      auto registry = service_->device_manager->write();
      *registry = device::DeviceManager(std::nullopt);
      // Lists devices through the listing rules; set_active can then only find a device those
      // rules name.
      registry->refresh();
      if (!row.device.empty()) {
        // ASSERT returns from run alone, so a failed selection skips this row's call and checks
        // while the loop goes on to the next row.
        ASSERT_TRUE(registry->set_active(row.device));
      }
    }
    // A new agent per row, so queued replies and recorded methods never leak between rows.
    FakeAgent agent;
    for (const auto& [method, reply] : row.replies) agent.once(method, reply);
    {
      auto link = service_->agent_connection->write();
      // Every row is linked to an agent, even rows that expect no agent method. An empty agent
      // list therefore checks that the handler did not use the agent.
      link->local_port = agent.port();
      link->connected = true;
    }
    // Clears the service's agent stream cache, so that cache starts empty for this row's agent.
    agent_comms::clear_stream_cache(service_->agent_stream_cache);
    Answer got = row.call(*service_);
    // The status message is streamed so a wrong code shows its text.
    EXPECT_EQ(got.code, row.expected.code) << got.status_message;
    EXPECT_EQ(got.status_message, row.expected.status_message);
    EXPECT_EQ(got.success, row.expected.success);
    EXPECT_EQ(got.error_code, row.expected.error_code);
    EXPECT_EQ(got.error_message, row.expected.error_message);
    EXPECT_EQ(got.value, row.expected.value);
    EXPECT_EQ(got.screenshot, row.expected.screenshot);

    // Shell lines and agent methods are compared in order; simctl calls are filtered by
    // xcrun_calls to those starting with "simctl".
    EXPECT_EQ(env_.shell_lines(), row.shell_lines);
    EXPECT_EQ(env_.xcrun_calls("simctl"), row.simctl);
    EXPECT_EQ(agent.methods(), row.agent);
  }
};

template <class Request>
std::function<void(Request&)> with_orientation(std::string text) {
  return [text](Request& r) { r.set_orientation(text); };
}
template <class Request>
std::function<void(Request&)> with_scheme(std::string text) {
  return [text](Request& r) { r.set_scheme(text); };
}
std::function<void(GrantPermissionRequest&)> grant(std::string package, std::string permission) {
  return [=](GrantPermissionRequest& r) {
    r.set_package_name(package);
    r.set_permission(permission);
  };
}
std::function<void(RevokePermissionRequest&)> revoke(std::string package, std::string permission) {
  return [=](RevokePermissionRequest& r) {
    r.set_package_name(package);
    r.set_permission(permission);
  };
}

using S = BrevantoServiceImpl;
using Code = grpc::StatusCode;

TEST_F(DeviceSettings, SystemUiRpcs) {
  // Wake and quick settings on the simulator or the physical device succeed without any adb,
  // simctl or agent call. On Android, unlock runs all three steps even though each fails, and
  // still answers success; a failed wake, by contrast, is an action failure with a screenshot.
  std::vector<Row> rows = {
      {"wake, no device", "", rpc(&S::wake_device), status(Code::FAILED_PRECONDITION, kNoDevice)},
      {"wake, android", kEmulator, rpc(&S::wake_device), ok_action(), {"input keyevent KEYCODE_WAKEUP"}, {}, {},
       json::array({shell_ok("input keyevent KEYCODE_WAKEUP")})},
      {"wake, android fails", kEmulator, rpc(&S::wake_device), failed("ADB_COMMAND_FAILED",
                                                                        "adb command failed (exit exit status: 1): denied\n"),
       {"input keyevent KEYCODE_WAKEUP"}, {}, {}, json::array({shell_fails("input keyevent KEYCODE_WAKEUP")})},
      {"wake, simulator", kSimulator, rpc(&S::wake_device), ok_action()},
      {"wake, physical", kPhysical, rpc(&S::wake_device), ok_action()},
      {"notifications, android", kEmulator, rpc(&S::open_notifications), ok_action(),
       {"cmd statusbar expand-notifications"}, {}, {}, json::array({shell_ok("cmd statusbar expand-notifications")})},
      {"quick settings, android", kEmulator, rpc(&S::open_quick_settings), ok_action(),
       {"cmd statusbar expand-settings"}, {}, {}, json::array({shell_ok("cmd statusbar expand-settings")})},
      {"quick settings, physical", kPhysical, rpc(&S::open_quick_settings), ok_action()},
      {"unlock, no device", "", rpc(&S::unlock_device), status(Code::FAILED_PRECONDITION, kNoDevice)},
      {"unlock, android, every step failing", kEmulator, rpc(&S::unlock_device), ok_action(),
       {"input keyevent KEYCODE_WAKEUP", "input keyevent 82", "input swipe 540 1800 540 800 300"}, {}, {},
       json::array({shell_fails("input keyevent KEYCODE_WAKEUP"), shell_fails("input keyevent 82"),
                    shell_fails("input swipe 540 1800 540 800 300")})},
      {"unlock, simulator", kSimulator, rpc(&S::unlock_device), ok_action()},
  };
  for (const auto& row : rows) run(row);
}

// Getters report adb failure as an INTERNAL status, while setters report it as an action failure;
// validation errors come back as INVALID_ARGUMENT before any command runs.
TEST_F(DeviceSettings, OrientationAndColourScheme) {
  // Worked cases: user_rotation "3" gives landscape, and "null" gives portrait. The simulator
  // returns the agent's text unchanged, and a physical agent error still yields portrait. Setting
  // landscape goes on after the accelerometer_rotation write fails and writes user_rotation 1.
  // Night mode "auto", even with exit 1, reads as light. A capitalised scheme is refused on the
  // physical device before its platform refusal is reached. Android takes "cmd uimode night no"
  // for light.
  std::vector<Row> rows = {
      {"get orientation, no device", "", rpc(&S::get_orientation), status(Code::FAILED_PRECONDITION, kNoDevice)},
      {"get orientation, android 3", kEmulator, rpc(&S::get_orientation), value("landscape"),
       {"settings get system user_rotation"}, {}, {}, json::array({shell_ok("settings get system user_rotation", "3\n")})},
      {"get orientation, android null", kEmulator, rpc(&S::get_orientation), value("portrait"),
       {"settings get system user_rotation"}, {}, {},
       json::array({shell_ok("settings get system user_rotation", "null\n")})},
      {"get orientation, android fails", kEmulator, rpc(&S::get_orientation),
       status(Code::INTERNAL, "adb command failed (exit exit status: 1): denied\n"), {"settings get system user_rotation"},
       {}, {}, json::array({shell_fails("settings get system user_rotation")})},
      {"get orientation, simulator, any text", kSimulator, rpc(&S::get_orientation), value("landscapeLeft"), {}, {},
       {"getOrientation"}, json::array(), {{"getOrientation", FakeReply::success({{"orientation", "landscapeLeft"}})}}},
      {"get orientation, physical, agent error", kPhysical, rpc(&S::get_orientation), value("portrait"), {}, {},
       {"getOrientation"}, json::array(), {{"getOrientation", FakeReply::failure("no", "X")}}},
      {"set orientation, android landscape", kEmulator,
       rpc(&S::set_orientation, with_orientation<SetOrientationRequest>("landscape")), ok_action(),
       {"settings put system accelerometer_rotation 0", "settings put system user_rotation 1"}, {}, {},
       json::array({shell_fails("settings put system accelerometer_rotation 0"),
                    shell_ok("settings put system user_rotation 1")})},
      {"set orientation, android capitalised", kEmulator,
       rpc(&S::set_orientation, with_orientation<SetOrientationRequest>("Portrait")),
       status(Code::INVALID_ARGUMENT, "orientation must be 'portrait' or 'landscape', got 'Portrait'")},
      {"set orientation, simulator passes any text", kSimulator,
       rpc(&S::set_orientation, with_orientation<SetOrientationRequest>("Portrait")), ok_action(), {}, {},
       {"setOrientation"}},
      {"get scheme, android dark", kEmulator, rpc(&S::get_color_scheme), value("dark"), {"cmd uimode night"}, {}, {},
       json::array({shell_ok("cmd uimode night", "Night mode: yes\n")})},
      {"get scheme, android auto", kEmulator, rpc(&S::get_color_scheme), value("light"), {"cmd uimode night"}, {}, {},
       json::array({{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", "cmd uimode night"}}, {"exit", 1},
                     {"stdout", "Night mode: auto\n"}}})},
      {"get scheme, physical", kPhysical, rpc(&S::get_color_scheme), value("dark"), {}, {}, {"getColorScheme"},
       json::array(), {{"getColorScheme", FakeReply::success({{"scheme", "dark"}})}}},
      {"set scheme, capitalised, physical", kPhysical,
       rpc(&S::set_color_scheme, with_scheme<SetColorSchemeRequest>("Dark")),
       status(Code::INVALID_ARGUMENT, "scheme must be 'dark' or 'light', got 'Dark'")},
      {"set scheme, physical", kPhysical, rpc(&S::set_color_scheme, with_scheme<SetColorSchemeRequest>("dark")),
       failed("UNSUPPORTED_ON_PHYSICAL_DEVICE",
              "device.setColorScheme is not supported on physical iOS devices. Workaround: set the system appearance "
              "on the device manually (Settings \u2192 Display & Brightness) before running the test.")},
      {"set scheme, simulator", kSimulator, rpc(&S::set_color_scheme, with_scheme<SetColorSchemeRequest>("light")),
       ok_action(), {}, {{"simctl", "ui", kSimulator, "appearance", "light"}}, {},
       json::array({simctl_ok({"simctl", "ui", kSimulator, "appearance", "light"})})},
      {"set scheme, simulator fails", kSimulator, rpc(&S::set_color_scheme, with_scheme<SetColorSchemeRequest>("dark")),
       failed("ACTION_FAILED", "Failed to set appearance to dark on " + kSimulator + ": boom\n"), {},
       {{"simctl", "ui", kSimulator, "appearance", "dark"}}, {},
       json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "ui"}}, {"exit", 1}, {"stderr", "boom\n"}}})},
      {"set scheme, android", kEmulator, rpc(&S::set_color_scheme, with_scheme<SetColorSchemeRequest>("light")),
       ok_action(), {"cmd uimode night no"}, {}, {}, json::array({shell_ok("cmd uimode night no")})},
  };
  for (const auto& row : rows) run(row);
}

TEST_F(DeviceSettings, Clipboard) {
  // Wrapped in an explicit std::function so that rpc can take it as its fill argument.
  auto set_text = [](std::string text) {
    return std::function<void(SetClipboardRequest&)>([text](SetClipboardRequest& r) { r.set_text(text); });
  };
  // The simulator reads with simctl pbpaste and keeps the trailing newline. Android and the
  // physical device ask the agent, and a non-string text member becomes "". Empty text still runs
  // pbcopy. A pbcopy failure is an INTERNAL status without stderr, while an agent error is an
  // action failure carrying the agent's code and message.
  std::vector<Row> rows = {
      {"get, no device", "", rpc(&S::get_clipboard), status(Code::FAILED_PRECONDITION, kNoDevice)},
      {"get, simulator keeps the line break", kSimulator, rpc(&S::get_clipboard), value("copied\n"), {},
       {{"simctl", "pbpaste", kSimulator}}, {}, json::array({simctl_ok({"simctl", "pbpaste", kSimulator}, "copied\n")})},
      {"get, android", kEmulator, rpc(&S::get_clipboard), value("abc"), {}, {}, {"getClipboard"}, json::array(),
       {{"getClipboard", FakeReply::success({{"text", "abc"}})}}},
      {"get, physical, no text member", kPhysical, rpc(&S::get_clipboard), value(""), {}, {}, {"getClipboard"},
       json::array(), {{"getClipboard", FakeReply::success({{"text", 5}})}}},
      {"set, simulator, empty text", kSimulator, rpc(&S::set_clipboard, set_text("")), ok_action(), {},
       {{"simctl", "pbcopy", kSimulator}}, {}, json::array({simctl_ok({"simctl", "pbcopy", kSimulator})})},
      {"set, simulator fails", kSimulator, rpc(&S::set_clipboard, set_text("x")),
       status(Code::INTERNAL, "Failed to set clipboard on " + kSimulator), {}, {{"simctl", "pbcopy", kSimulator}}, {},
       json::array({{{"tool", "xcrun"}, {"args", {"simctl", "pbcopy", kSimulator}}, {"exit", 1}}})},
      {"set, android, agent error", kEmulator, rpc(&S::set_clipboard, set_text("x")), failed("CLIP", "denied"), {}, {},
       {"setClipboard"}, json::array(), {{"setClipboard", FakeReply::failure("denied", "CLIP")}}},
  };
  for (const auto& row : rows) run(row);
}

// With no agent linked, the failure arrives as INTERNAL whose message is the debug rendering of an
// inner FailedPrecondition error, not as a FAILED_PRECONDITION status.
TEST_F(DeviceSettings, ClipboardWithoutAnAgentWritesTheStatusOut) {
  scenario(rules({fixture::android_listing({kEmulator}), fixture::ios_listing(kSimulator)}));
  // Selecting the emulator makes the handler try its agent, which has not been linked in this
  // test.
  select(kEmulator);
  GetClipboardRequest request;
  GetClipboardResponse reply;
  auto status = service_->get_clipboard({}, request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "status: FailedPrecondition, message: \"Not connected to agent. Call StartAgent or connect first.\", "
            "details: [], metadata: {}");
}

TEST_F(DeviceSettings, Permissions) {
  // Shared tail of the physical-device refusal; each row prefixes it with the method name.
  const std::string physical_refusal =
      " is not supported on physical iOS devices. Workaround: trigger the in-app permission dialog during the test "
      "and let the XCUITest UIInterruptionMonitor tap through it automatically.";
  // The package name is checked before the device: an empty one fails even with no device, and
  // "com.x;id" fails on the physical device. The permission is checked only on Android, so the
  // simulator hands "a-b" to simctl privacy unchanged. Android quotes both names in single quotes
  // on the pm line. Physical grant and revoke are refused as unsupported without any command.
  std::vector<Row> rows = {
      {"empty package, no device", "", rpc(&S::grant_permission, grant("", "android.permission.CAMERA")),
       status(Code::INVALID_ARGUMENT, "package_name is required")},
      {"bad package, physical", kPhysical, rpc(&S::grant_permission, grant("com.x;id", "CAMERA")),
       status(Code::INVALID_ARGUMENT,
              "invalid package name: \"com.x;id\" \u2014 must contain only alphanumeric characters, dots, and "
              "underscores")},
      {"no device", "", rpc(&S::grant_permission, grant("com.example", "x")),
       status(Code::FAILED_PRECONDITION, kNoDevice)},
      {"android, empty permission", kEmulator, rpc(&S::grant_permission, grant("com.example", "")),
       status(Code::INVALID_ARGUMENT, "permission is required")},
      {"android, hyphen", kEmulator, rpc(&S::revoke_permission, revoke("com.example", "a-b")),
       status(Code::INVALID_ARGUMENT,
              "invalid permission: \"a-b\" \u2014 must contain only alphanumeric characters, dots, and underscores")},
      {"android, grant", kEmulator, rpc(&S::grant_permission, grant("com.example", "android.permission.CAMERA")),
       ok_action(), {"pm grant 'com.example' 'android.permission.CAMERA'"}, {}, {},
       json::array({shell_ok("pm grant 'com.example' 'android.permission.CAMERA'")})},
      {"android, revoke fails", kEmulator, rpc(&S::revoke_permission, revoke("com.example", "CAMERA")),
       failed("ADB_COMMAND_FAILED", "adb command failed (exit exit status: 1): denied\n"),
       {"pm revoke 'com.example' 'CAMERA'"}, {}, {}, json::array({shell_fails("pm revoke 'com.example' 'CAMERA'")})},
      {"physical, grant", kPhysical, rpc(&S::grant_permission, grant("com.example", "photos")),
       failed("UNSUPPORTED_ON_PHYSICAL_DEVICE", "device.grantPermission" + physical_refusal)},
      {"physical, revoke", kPhysical, rpc(&S::revoke_permission, revoke("com.example", "photos")),
       failed("UNSUPPORTED_ON_PHYSICAL_DEVICE", "device.revokePermission" + physical_refusal)},
      {"simulator, unmapped and unvalidated", kSimulator, rpc(&S::grant_permission, grant("com.example", "a-b")),
       failed("ACTION_FAILED", "Failed to grant a-b permission for com.example on " + kSimulator + ": unknown\n"), {},
       {{"simctl", "privacy", kSimulator, "grant", "a-b", "com.example"}}, {},
       json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "privacy"}}, {"exit", 1}, {"stderr", "unknown\n"}}})},
      {"simulator, revoke", kSimulator, rpc(&S::revoke_permission, revoke("com.example", "photos")), ok_action(), {},
       {{"simctl", "privacy", kSimulator, "revoke", "photos", "com.example"}}, {},
       json::array({simctl_ok({"simctl", "privacy", kSimulator, "revoke", "photos", "com.example"})})},
  };
  for (const auto& row : rows) run(row);
}

// The default pause between unlock steps is 500 ms.
TEST_F(DeviceSettings, UnlockPauseDefault) { EXPECT_EQ(Timings{}.unlock_step_pause, 500ms); }

// The keyguard is given its pause after each key: every step starts at least
// the default pause after the one before it was under way.
TEST_F(DeviceSettings, UnlockPausesBetweenItsSteps) {
  // Puts back the 500 ms default in place of the fixture's zero.
  service_->timings.unlock_step_pause = Timings{}.unlock_step_pause;
  const std::vector<std::string> steps = {"input keyevent KEYCODE_WAKEUP", "input keyevent 82",
                                          "input swipe 540 1800 540 800 300"};
  // Only the emulator is listed, and each of the three steps succeeds.
  scenario(rules({json::array({shell_ok(steps[0]), shell_ok(steps[1]), shell_ok(steps[2])}),
                  fixture::android_listing({kEmulator})}));
  select(kEmulator);
  // Cleared after select, so that the listing calls are not counted and only the three unlock
  // steps remain.
  env_.forget_calls();
  ActionResponse reply;
  ASSERT_TRUE(service_->unlock_device(kCall, UnlockDeviceRequest(), reply).ok());
  EXPECT_TRUE(reply.success());
  auto calls = env_.invocations();
  ASSERT_EQ(calls.size(), 3u);
  // The last argument of each adb call is the shell text, so the steps must appear in this order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].argv.back(), steps[i]);
  // A step writes its call down before it ends, and the next one starts only
  // after the pause that follows that end.
  EXPECT_GE(calls[1].time - calls[0].time, 0.5);
  EXPECT_GE(calls[2].time - calls[1].time, 0.5);
}

}  // namespace
}  // namespace brevanto::grpc_server
