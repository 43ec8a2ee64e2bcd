// Device settings: the Android system UI (wake, unlock, notification shade,
// quick settings), orientation, colour scheme, clipboard and permissions, each
// on its platform's road (adb, the agent, simctl) or refused where a physical
// iOS device cannot do it.
#include <fmt/format.h>

#include <thread>

#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "base/log.h"
#include "base/text.h"
#include "grpc_server/android_launch.h"
#include "grpc_server/handler_support.h"
#include "ios/simctl.h"

namespace brevanto::grpc_server {

namespace {

using agent_comms::AgentCommand;
using Json = nlohmann::json;

constexpr std::string_view kWakeCommand = "input keyevent KEYCODE_WAKEUP";
constexpr std::string_view kMenuKeyCommand = "input keyevent 82";
constexpr std::string_view kUnlockSwipeCommand = "input swipe 540 1800 540 800 300";
constexpr std::string_view kNotificationsCommand = "cmd statusbar expand-notifications";
constexpr std::string_view kQuickSettingsCommand = "cmd statusbar expand-settings";
constexpr std::string_view kColorSchemeWorkaround =
    "device.setColorScheme is not supported on physical iOS devices. Workaround: set the system appearance on the "
    "device manually (Settings \u2192 Display & Brightness) before running the test.";

// A text member of a successful agent result, or the fallback for anything else.
std::string result_text(const AgentOutcome& outcome, const char* member, std::string_view fallback) {
  // Both a dispatch failure and an agent-reported failure give the fallback here. Callers that
  // must surface dispatch errors check the outcome before calling, as get_orientation and
  // get_clipboard do.
  return outcome && outcome->success ? text_member(outcome->result, member, fallback) : std::string(fallback);
}

}  // namespace

// On iOS this reports success without doing anything. On Android the command goes through
// adb_action. A failed platform lookup comes back as the unexpected status, which reply_with then
// returns in place of the reply.
StatusOr<ActionResponse> BrevantoServiceImpl::ios_noop_or_android_adb(const std::string& request_id,
                                                                      std::string_view command) {
  auto platform = require_platform();
  if (!platform) return std::unexpected(platform.error());
  if (*platform == device::Platform::Ios) return success_action_response(request_id);
  return adb_action(request_id, std::string(command));
}

// Each handler made by this macro differs only in its name, request type and shell command.
// #handler turns the method name into the span name, so wake_device runs in a span named
// "wake_device" and sends kWakeCommand.
#define BREVANTO_SYSTEM_UI_RPC(handler, Request, command)                                                    \
  grpc::Status BrevantoServiceImpl::handler(const rpc::CallContext&, const Request& request,               \
                                            ActionResponse& reply) {                                        \
    auto span = handler_span(#handler);                                                                     \
    return reply_with(ios_noop_or_android_adb(request_id(request.request_id()), command), reply);           \
  }
// On iOS all three of these report success and do nothing.
BREVANTO_SYSTEM_UI_RPC(wake_device, WakeDeviceRequest, kWakeCommand)
BREVANTO_SYSTEM_UI_RPC(open_notifications, OpenNotificationsRequest, kNotificationsCommand)
BREVANTO_SYSTEM_UI_RPC(open_quick_settings, OpenQuickSettingsRequest, kQuickSettingsCommand)
#undef BREVANTO_SYSTEM_UI_RPC

grpc::Status BrevantoServiceImpl::unlock_device(const rpc::CallContext&, const UnlockDeviceRequest& request,
                                                ActionResponse& reply) {
  // On iOS no step runs and the reply is still success. On Android three shell steps run: wake,
  // menu key, then swipe.
  auto span = handler_span("unlock_device");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Android) {
    auto serial = active_serial();
    if (!serial) return serial.error();
    // Each step is best effort: a keyguard that is already gone makes some fail.
    (void)adb::shell_lenient(*serial, std::string(kWakeCommand));
    // The same configured pause separates the wake and menu-key steps, and the menu-key and swipe
    // steps. Steps are never issued back to back.
    std::this_thread::sleep_for(timings.unlock_step_pause);
    (void)adb::shell_lenient(*serial, std::string(kMenuKeyCommand));
    std::this_thread::sleep_for(timings.unlock_step_pause);
    (void)adb::shell_lenient(*serial, std::string(kUnlockSwipeCommand));
  }
  // Reached on iOS, and on Android whatever the three steps returned. The reply is success
  // whenever the platform and serial lookups succeeded.
  reply = success_action_response(id);
  return grpc::Status::OK;
}

// iOS asks the agent. Android reads the user_rotation system setting over adb and maps it to
// "portrait" or "landscape".
grpc::Status BrevantoServiceImpl::get_orientation(const rpc::CallContext&, const GetOrientationRequest& request,
                                                  GetOrientationResponse& reply) {
  auto span = handler_span("get_orientation");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  reply.set_request_id(id);
  if (*platform == device::Platform::Ios) {
    auto outcome = send_agent_command(AgentCommand::GetOrientation{});
    // Only a dispatch failure becomes a status. An agent failure falls through to the "portrait"
    // fallback.
    if (!outcome) return outcome.error();
    reply.set_orientation(result_text(outcome, "orientation", "portrait"));
    return grpc::Status::OK;
  }
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto rotation = adb::shell(*serial, "settings get system user_rotation");
  // A failed adb query becomes INTERNAL with the error's outermost text.
  if (!rotation) return query_failed(rotation.error());
  std::string_view value = trim(*rotation);
  // After trimming, "1" or "3" means landscape. Any other output, such as "0", "2" or an unset
  // value, reads as portrait.
  reply.set_orientation(value == "1" || value == "3" ? "landscape" : "portrait");
  return grpc::Status::OK;
}

// On iOS the orientation string goes to the agent unchecked. Only the Android path rejects values
// other than "portrait" and "landscape", and it checks only after the serial lookup succeeds.
grpc::Status BrevantoServiceImpl::set_orientation(const rpc::CallContext&, const SetOrientationRequest& request,
                                                  ActionResponse& reply) {
  auto span = handler_span("set_orientation");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  const std::string& orientation = request.orientation();
  if (*platform == device::Platform::Ios) {
    reply = make_action_response(id, send_agent_command(AgentCommand::SetOrientation{.orientation = orientation}));
    return grpc::Status::OK;
  }
  auto serial = active_serial();
  if (!serial) return serial.error();
  if (orientation != "portrait" && orientation != "landscape") {
    return invalid_argument(fmt::format("orientation must be 'portrait' or 'landscape', got '{}'", orientation));
  }
  // Auto-rotate is turned off first so the sensor does not override the fixed rotation. If this
  // fails, the error is only logged and setting the rotation still goes ahead.
  if (auto fixed = adb::shell(*serial, "settings put system accelerometer_rotation 0"); !fixed) {
    BLOG_ERROR(kLogTarget, "Failed to disable auto-rotate", log::text("error", fixed.error().outer()));
  }
  // "landscape" writes 1 and "portrait" writes 0. get_orientation reads these values back the same
  // way.
  return reply_with(
      adb_action(id, fmt::format("settings put system user_rotation {}", orientation == "landscape" ? "1" : "0")), reply);
}

// iOS asks the agent and falls back to "light". Android inspects the output of the uimode night
// query.
grpc::Status BrevantoServiceImpl::get_color_scheme(const rpc::CallContext&, const GetColorSchemeRequest& request,
                                                   GetColorSchemeResponse& reply) {
  auto span = handler_span("get_color_scheme");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  reply.set_request_id(id);
  if (*platform == device::Platform::Ios) {
    auto outcome = send_agent_command(AgentCommand::GetColorScheme{});
    if (!outcome) return outcome.error();
    reply.set_scheme(result_text(outcome, "scheme", "light"));
    return grpc::Status::OK;
  }
  auto serial = active_serial();
  if (!serial) return serial.error();
  // The query runs leniently, and its text is then searched for a fixed phrase.
  auto mode = adb::shell_lenient(*serial, "cmd uimode night");
  if (!mode) return query_failed(mode.error());
  // Only output containing "Night mode: yes" counts as dark. Any other output, such as an auto
  // mode, is reported as light.
  reply.set_scheme(mode->find("Night mode: yes") != std::string::npos ? "dark" : "light");
  return grpc::Status::OK;
}

// Unlike set_orientation, the scheme is validated before the platform branch. An invalid scheme is
// therefore rejected on every platform, physical iOS included.
grpc::Status BrevantoServiceImpl::set_color_scheme(const rpc::CallContext&, const SetColorSchemeRequest& request,
                                                   ActionResponse& reply) {
  auto span = handler_span("set_color_scheme");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  const std::string& scheme = request.scheme();
  if (scheme != "dark" && scheme != "light") {
    return invalid_argument(fmt::format("scheme must be 'dark' or 'light', got '{}'", scheme));
  }
  if (*platform == device::Platform::Android) {
    // "dark" sends "cmd uimode night yes" and "light" sends "cmd uimode night no".
    return reply_with(adb_action(id, fmt::format("cmd uimode night {}", scheme == "dark" ? "yes" : "no")), reply);
  }
  // A physical iOS device is refused with an OK status. The error code and the workaround text
  // travel in the action reply.
  if (is_active_ios_physical()) {
    reply = action_error(id, "UNSUPPORTED_ON_PHYSICAL_DEVICE", std::string(kColorSchemeWorkaround));
    return grpc::Status::OK;
  }
  auto udid = active_serial();
  if (!udid) return udid.error();
  // A simulator is changed through simctl. A failure is reported in the reply as ACTION_FAILED,
  // not as a status.
  auto set = ios::device::set_appearance(*udid, scheme, timings.ios_device);
  reply = set ? success_action_response(id) : action_error(id, "ACTION_FAILED", set.error().outer());
  return grpc::Status::OK;
}

// Only the iOS simulator reads the clipboard through simctl. Android and physical iOS devices both
// ask the agent.
grpc::Status BrevantoServiceImpl::get_clipboard(const rpc::CallContext&, const GetClipboardRequest& request,
                                                GetClipboardResponse& reply) {
  auto span = handler_span("get_clipboard");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  reply.set_request_id(id);
  if (*platform == device::Platform::Ios && !is_active_ios_physical()) {
    auto udid = active_serial();
    if (!udid) return udid.error();
    auto text = ios::device::get_clipboard(*udid, timings.ios_device);
    // A simctl failure becomes INTERNAL with the error's outermost text.
    if (!text) return query_failed(text.error());
    reply.set_text(*text);
    return grpc::Status::OK;
  }
  auto outcome = send_agent_command(AgentCommand::GetClipboard{});
  // A dispatch failure becomes INTERNAL carrying the status's display text, not the dispatch
  // status itself.
  if (!outcome) return internal_error(status_display_text(outcome.error()));
  // An agent failure yields empty text. The caller then cannot tell it from an empty clipboard.
  reply.set_text(result_text(outcome, "text", ""));
  return grpc::Status::OK;
}

// The simulator path writes through simctl, and Android and physical iOS go through the agent, the
// same split as get_clipboard.
grpc::Status BrevantoServiceImpl::set_clipboard(const rpc::CallContext&, const SetClipboardRequest& request,
                                                ActionResponse& reply) {
  auto span = handler_span("set_clipboard");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios && !is_active_ios_physical()) {
    auto udid = active_serial();
    if (!udid) return udid.error();
    // A simctl failure here ends the call with an INTERNAL status. set_color_scheme instead
    // reports ACTION_FAILED in the reply.
    if (auto set = ios::device::set_clipboard(*udid, request.text(), timings.ios_device); !set) {
      return query_failed(set.error());
    }
    reply = success_action_response(id);
    return grpc::Status::OK;
  }
  reply = make_action_response(id, send_agent_command(AgentCommand::SetClipboard{.text = request.text()}));
  return grpc::Status::OK;
}

// Empty input is checked first so it gets its own message. Any other name must pass
// adb::is_valid_permission_name, and debug_quote shows the rejected text in the error.
grpc::Status BrevantoServiceImpl::validate_permission(std::string_view permission) {
  if (permission.empty()) return invalid_argument("permission is required");
  if (!adb::is_valid_permission_name(permission)) {
    return invalid_argument(fmt::format(
        "invalid permission: {} \u2014 must contain only alphanumeric characters, dots, and underscores",
        debug_quote(permission)));
  }
  return grpc::Status::OK;
}

// The action is "grant" or "revoke" from the permission macro. On Android the command becomes, for
// example, "pm grant <quoted package> <quoted permission>".
StatusOr<ActionResponse> BrevantoServiceImpl::platform_permission_action(const std::string& request_id,
                                                                         std::string_view action,
                                                                         const std::string& package,
                                                                         const std::string& permission) {
  auto platform = require_platform();
  if (!platform) return std::unexpected(platform.error());
  if (*platform == device::Platform::Android) {
    // Permission names are validated only on Android. The iOS paths pass them on unchecked.
    if (auto valid = validate_permission(permission); !valid.ok()) return std::unexpected(valid);
    // Both names were validated; quoting keeps them one word each all the same.
    return adb_action(request_id,
                      fmt::format("pm {} {} {}", action, adb::shell_quote(package), adb::shell_quote(permission)));
  }
  // The refusal names the action, so grant gives "device.grantPermission is not supported…". It is
  // returned as a reply, not as a status.
  if (is_active_ios_physical()) {
    return action_error(request_id, "UNSUPPORTED_ON_PHYSICAL_DEVICE",
                        fmt::format("device.{}Permission is not supported on physical iOS devices. Workaround: "
                                    "trigger the in-app permission dialog during the test and let the XCUITest "
                                    "UIInterruptionMonitor tap through it automatically.",
                                    action));
  }
  auto udid = active_serial();
  if (!udid) return std::unexpected(udid.error());
  // Any action other than "grant" revokes.
  auto done = action == "grant" ? ios::device::grant_permission(*udid, package, permission, timings.ios_device)
                                : ios::device::revoke_permission(*udid, package, permission, timings.ios_device);
  // A simctl failure is reported in the reply as ACTION_FAILED.
  if (!done) return action_error(request_id, "ACTION_FAILED", done.error().outer());
  return success_action_response(request_id);
}

// The package name is validated before the platform lookup, so a bad name is rejected on every
// platform. Only the permission check depends on the platform.
#define BREVANTO_PERMISSION_RPC(handler, Request, action)                                                    \
  grpc::Status BrevantoServiceImpl::handler(const rpc::CallContext&, const Request& request,               \
                                            ActionResponse& reply) {                                        \
    auto span = handler_span(#handler);                                                                     \
    const std::string id = request_id(request.request_id());                                                \
    if (auto valid = validate_package_name(request.package_name()); !valid.ok()) return valid;              \
    return reply_with(platform_permission_action(id, action, request.package_name(), request.permission()),  \
                      reply);                                                                               \
  }
// The string passed as action chooses both the pm subcommand and the iOS grant or revoke call.
BREVANTO_PERMISSION_RPC(grant_permission, GrantPermissionRequest, "grant")
BREVANTO_PERMISSION_RPC(revoke_permission, RevokePermissionRequest, "revoke")
#undef BREVANTO_PERMISSION_RPC

}  // namespace brevanto::grpc_server
