// Launching an Android app: the name checks before a name reaches a shell
// line, the resumed component, the launcher intent with its fallback to the
// resolved launcher activity, and the idle wait after a launch.
#include "grpc_server/android_launch.h"

#include <fmt/format.h>

#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "base/text.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;

namespace {

// A word of dumpsys output with the closing braces of its record removed.
std::string_view without_closing_braces(std::string_view word) {
  while (word.ends_with('}')) word.remove_suffix(1);
  return word;
}

}  // namespace

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}


std::optional<ComponentName> parse_component_name(std::string_view text) {
  for (std::string_view word : split_white_space(text)) {
    word = without_closing_braces(word);
    const size_t slash = word.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view package = word.substr(0, slash);
    std::string_view activity = word.substr(slash + 1);
    if (package.find('.') == std::string_view::npos || activity.empty()) continue;
    if (!adb::is_valid_package_name(package) || !adb::is_valid_activity_name(activity)) continue;
    return ComponentName{std::string(package), std::string(activity)};
  }
  return std::nullopt;
}

bool shows_package_in_front(std::string_view resumed_output, std::string_view package) {
  if (package.empty()) return false;
  for (std::string_view word : split_white_space(resumed_output)) {
    word = without_closing_braces(word);
    if (word.size() > package.size() && word.starts_with(package) && word[package.size()] == '/') return true;
  }
  return false;
}

std::optional<std::string> pm_clear_failure(std::string_view output) {
  std::string_view reported = trim(output);
  if (reported.starts_with("Success")) return std::nullopt;
  return std::string(reported);
}

std::string status_display_text(const grpc::Status& status) {
  std::string details = "[";
  for (unsigned char byte : status.error_details()) {
    if (details.size() > 1) details += ", ";
    details += std::to_string(byte);
  }
  details += "]";
  // The statuses that reach a reply carry no metadata.
  return fmt::format("status: {}, message: {}, details: {}, metadata: {{}}", status_code_name(status.error_code()),
                     debug_quote(status.error_message()), details);
}

std::string launcher_intent_command(std::string_view package) {
  return fmt::format("monkey -p {} -c android.intent.category.LAUNCHER 1", adb::shell_quote(package));
}

std::array<std::string, 2> resolve_activity_commands(std::string_view package) {
  const std::string quoted = adb::shell_quote(package);
  return {"cmd package resolve-activity --brief " + quoted, "pm resolve-activity --brief " + quoted};
}

std::string start_activity_command(std::string_view package, std::string_view activity) {
  return "am start -S --activity-clear-task -n " + adb::shell_quote(fmt::format("{}/{}", package, activity));
}

std::string clear_data_command(std::string_view package) { return "pm clear " + adb::shell_quote(package); }
std::string force_stop_command(std::string_view package) { return "am force-stop " + adb::shell_quote(package); }
std::string list_packages_command(std::string_view package) {
  return "pm list packages " + adb::shell_quote(package);
}

grpc::Status BrevantoServiceImpl::validate_activity(std::string_view name) {
  if (name.empty() || adb::is_valid_activity_name(name)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid activity name: " + debug_quote(name));
}

StatusOr<std::optional<ComponentName>> BrevantoServiceImpl::get_current_component() {
  auto serial = active_serial();
  if (!serial) return std::unexpected(serial.error());
  auto output = adb::shell_lenient(*serial, std::string(kResumedActivityCommand));
  if (!output) return std::unexpected(query_failed(output.error()));
  return parse_component_name(*output);
}

StatusOr<std::optional<std::string>> BrevantoServiceImpl::resolve_launcher_activity(const std::string& serial,
                                                                                    const std::string& package) {
  for (const std::string& command : resolve_activity_commands(package)) {
    auto output = adb::shell_lenient(serial, command);
    if (!output) return std::unexpected(query_failed(output.error()));
    // A component of another package (a chooser, for one) is no answer.
    if (auto component = parse_component_name(*output); component && component->package == package) {
      return std::move(component->activity);
    }
  }
  return std::nullopt;
}

StatusOr<ActionResponse> BrevantoServiceImpl::launch_package(const std::string& request_id, const std::string& serial,
                                                             const std::string& package, bool wait_for_idle,
                                                             uint64_t idle_timeout_ms) {
  auto launched = adb::shell(serial, launcher_intent_command(package));
  if (launched) return finish_launch(request_id, wait_for_idle, idle_timeout_ms);
  const std::string& intent_error = launched.error().outer();

  auto activity = resolve_launcher_activity(serial, package);
  if (!activity) return std::unexpected(activity.error());
  if (!*activity) return action_error(request_id, "LAUNCH_FAILED", "Failed to launch app: " + intent_error);

  auto started = adb::shell(serial, start_activity_command(package, **activity));
  if (started) return finish_launch(request_id, wait_for_idle, idle_timeout_ms);
  return action_error(request_id, "LAUNCH_FAILED",
                      fmt::format("Failed to launch app via launcher intent ({}) and explicit activity {} ({})",
                                  intent_error, **activity, started.error().outer()));
}

ActionResponse BrevantoServiceImpl::launch_and_idle(const std::string& request_id, const std::string& serial,
                                                    const std::string& package, const std::string& activity,
                                                    bool wait_for_idle, uint64_t idle_timeout_ms) {
  auto started = adb::shell(serial, start_activity_command(package, activity));
  if (!started) return action_error(request_id, "LAUNCH_FAILED", "Failed to launch app: " + started.error().outer());
  return finish_launch(request_id, wait_for_idle, idle_timeout_ms);
}

ActionResponse BrevantoServiceImpl::finish_launch(const std::string& request_id, bool wait_for_idle,
                                                  uint64_t idle_timeout_ms) {
  if (!wait_for_idle) return success_action_response(request_id);
  const uint64_t timeout = idle_timeout_ms == 0 ? kDefaultIdleTimeoutMs : idle_timeout_ms;
  AgentOutcome outcome = send_agent_command_with_timeout(AgentCommand::WaitForIdle{.timeout = timeout}, timeout);
  // Any answer of the agent ends the wait, its own error included: the app is up.
  if (outcome) return success_action_response(request_id);
  return action_error(request_id, "WAIT_FOR_IDLE_FAILED",
                      "App launched but UI did not become idle: " + status_display_text(outcome.error()));
}

}  // namespace brevanto::grpc_server
