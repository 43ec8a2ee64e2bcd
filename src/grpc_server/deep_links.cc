// OpenDeepLink: a VIEW intent watched through the UI hierarchy on Android; on
// simulators simctl openurl with the confirmation prompt answered, verified by
// the agent and retried; on physical devices the agent's in-app delivery.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "adb/runner.h"
#include "base/log.h"
#include "base/text.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/service_state.h"
#include "ios/simctl.h"

namespace brevanto::grpc_server {

namespace {

using Clock = std::chrono::steady_clock;
using agent_comms::AgentCommand;
using Json = nlohmann::json;

constexpr uint64_t kSnapshotTimeoutMs = 5'000;
constexpr uint64_t kIdleTimeoutMs = 5'000;
constexpr uint64_t kPromptProbeAgentTimeoutMs = 300;
constexpr uint64_t kPromptProbeTimeoutMs = 1'300;
constexpr uint64_t kVerifyTimeoutMs = 13'000;
constexpr std::string_view kResetMarker = "__reset";

// The intent a deep link is opened with, for `am start` and for the look at
// which app takes it. Single quotes were refused, so the quoted uri stays
// one word.
std::string view_intent(const std::string& uri) {
  return fmt::format("-a android.intent.action.VIEW -d '{}'", uri);
}

grpc::Status precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

// JSON equality where numbers of different kinds differ (1 is not 1.0), as the
// agent's hierarchy is compared exactly as it was sent.
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string status_display(const grpc::Status& status) {
  static constexpr const char* kCodes[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  auto code = static_cast<size_t>(status.error_code());
  return fmt::format("status: {}, message: {}", code < std::size(kCodes) ? kCodes[code] : "UNKNOWN",
                     debug_quote(status.error_message()));
}

}  // namespace

std::optional<Json> BrevantoServiceImpl::ui_snapshot() {
  auto tree = send_agent_command_with_timeout(AgentCommand::GetUiHierarchy{}, kSnapshotTimeoutMs);
  if (!tree) return std::nullopt;
  return std::move(tree->result);
}

void BrevantoServiceImpl::accept_ios_open_in_app_dialog() {
  auto probe = send_agent_command_with_timeout(AgentCommand::AcceptOpenInAppDialog{.timeout = kPromptProbeAgentTimeoutMs},
                                                kPromptProbeTimeoutMs);
  if (!probe) {
    BLOG_DEBUG(kLogTarget, "Failed to probe iOS Open-in-app dialog",
               log::display("error", status_display(probe.error())));
  } else if (!probe->success) {
    BLOG_DEBUG(kLogTarget, "iOS Open-in-app dialog accept command returned failure",
               log::display("error", debug_option(probe->message)));
  } else if (probe->result.is_object() && probe->result.value("dismissed", Json()) == Json(true)) {
    BLOG_INFO(kLogTarget, "Accepted iOS Open-in-app confirmation dialog");
  }
}

Result<void> BrevantoServiceImpl::open_ios_simulator_url_with_prompt_handling(const std::string& udid,
                                                                              const std::string& url) {
  const auto deadline = Clock::now() + timings.deep_link_open_deadline;
  const auto last_moment = deadline + timings.deep_link_open_grace;
  // The child is ended and reaped at the last moment: an open that outlives
  // its budget never runs on unobserved.
  auto open = std::async(std::launch::async, [udid, url, last_moment] {
    return ios::device::open_url(udid, url, last_moment);
  });
  auto timed_out = [&] {
    return fail(fmt::format("Operation timed out opening URL on {}: {}", udid, url), ErrorKind::Timeout);
  };
  auto result_of = [&](Result<void> opened) -> Result<void> {
    if (!opened && opened.error().kind() == ErrorKind::Timeout) return timed_out();
    return opened;
  };
  auto wait = timings.deep_link_first_probe;
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (open.wait_until(last_moment) == std::future_status::ready) return result_of(open.get());
      return timed_out();
    }
    auto slice = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait), deadline - now);
    if (open.wait_for(slice) == std::future_status::ready) return result_of(open.get());
    accept_ios_open_in_app_dialog();
    wait = timings.deep_link_later_probe;
  }
}

grpc::Status BrevantoServiceImpl::open_deep_link(const rpc::CallContext&, const OpenDeepLinkRequest& request,
                                                 ActionResponse& reply) {
  auto span = handler_span("open_deep_link");
  const std::string id = request_id(request.request_id());
  const std::string& uri = request.uri();
  if (uri.empty()) return invalid_argument("uri is required");
  auto platform = require_platform();
  if (!platform) return platform.error();

  if (*platform == device::Platform::Android) {
    if (uri.find('\'') != std::string::npos) {
      return invalid_argument("uri contains an invalid character: single quote (') is not allowed");
    }
    auto serial = active_serial();
    if (!serial) return serial.error();
    if (grpc::Status whole = require_deep_link_app_whole(*serial, uri); !whole.ok()) return whole;
    reply = open_android_deep_link(id, *serial, uri);
    return grpc::Status::OK;
  }

  std::optional<std::string> bundle_id;
  {
    auto config = ios_agent_config.read();
    if (config->has_value()) bundle_id = (*config)->target_bundle_id;
  }
  if (!bundle_id) {
    return precondition(
        "device.openDeepLink requires an active agent session with a target package. Call startAgent first.");
  }
  auto udid = active_serial();
  if (!udid) return udid.error();
  if (is_active_ios_physical()) {
    reply = make_action_response(
        id, send_agent_command(AgentCommand::OpenDeepLink{.url = uri, .bundle_id = *bundle_id, .deliver_in_process = true}));
    return grpc::Status::OK;
  }
  reply = open_simulator_deep_link(id, *udid, *bundle_id, uri);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::require_deep_link_app_whole(const std::string& serial, const std::string& uri) {
  const std::vector<std::string> kept = journal->cut_restores(serial);
  if (kept.empty()) return grpc::Status::OK;
  const std::string intent = view_intent(uri);
  std::string answers;
  for (const std::string& command : {"cmd package resolve-activity --brief " + intent,
                                    "pm resolve-activity --brief " + intent}) {
    auto output = adb::shell_lenient(serial, command);
    if (!output) {
      answers += fmt::format("; `{}` failed: {}", command, output.error().outer());
      continue;
    }
    if (auto component = parse_component_name(*output)) {
      if (std::find(kept.begin(), kept.end(), component->package) == kept.end()) return grpc::Status::OK;
      return require_app_data_whole(serial, component->package);
    }
    // No activity takes it, or the system's chooser would ask: no app
    // starts by itself.
    if (output->find("No activity found") != std::string::npos ||
        output->find("/com.android.internal.app.ResolverActivity") != std::string::npos) {
      return grpc::Status::OK;
    }
    answers += trim(*output).empty() ? fmt::format("; `{}` printed nothing", command)
                                     : fmt::format("; `{}` answered {}", command, debug_quote(trim(*output)));
  }
  std::string names;
  for (const auto& package : kept) names += (names.empty() ? "" : ", ") + package;
  return precondition(fmt::format("The deep link is not opened on {}: the data of {} there is half-restored (an app "
                                  "state restore of it was cut, and putting it right failed), and which app the link "
                                  "starts could not be told{}. Restore its state again, or clear its data "
                                  "(ClearAppData)",
                                  serial, names, answers));
}

ActionResponse BrevantoServiceImpl::open_android_deep_link(const std::string& id, const std::string& serial,
                                                           const std::string& uri) {
  const std::string command = "am start " + view_intent(uri);
  auto before = ui_snapshot();
  if (auto sent = adb::shell(serial, command); !sent) {
    return action_error(id, "ADB_COMMAND_FAILED", sent.error().outer());
  }
  const auto deadline = Clock::now() + timings.deep_link_change_deadline;
  bool resent = false;
  while (true) {
    std::this_thread::sleep_for(timings.deep_link_snapshot_pause);
    auto after = ui_snapshot();
    bool changed = before.has_value() != after.has_value() || (before && !same_json(*before, *after));
    if (changed || Clock::now() >= deadline) break;
    if (!resent) {
      resent = true;
      BLOG_DEBUG(kLogTarget, "Deep link: UI unchanged, retrying intent");
      (void)adb::shell(serial, command);
    }
  }
  (void)send_agent_command_with_timeout(AgentCommand::WaitForIdle{.timeout = kIdleTimeoutMs}, kIdleTimeoutMs);
  return success_action_response(id);
}

ActionResponse BrevantoServiceImpl::open_simulator_deep_link(const std::string& id, const std::string& udid,
                                                             const std::string& bundle_id, const std::string& uri) {
  const uint32_t max_attempts = uri.find(kResetMarker) != std::string::npos ? 2 : 3;
  std::string last_error;
  std::optional<AgentOutcome> last_verification;
  for (uint32_t attempt = 1;; ++attempt) {
    (void)send_agent_command_with_timeout(AgentCommand::TerminateApp{.bundle_id = bundle_id},
                                          dispatch_ms(timings.ios_terminate_timeout));
    std::this_thread::sleep_for(timings.deep_link_after_terminate);
    auto opened = open_ios_simulator_url_with_prompt_handling(udid, uri);
    if (!opened) {
      std::string message = opened.error().outer();
      if (!ios::device::is_retryable_open_url_error(message)) return action_error(id, "ACTION_FAILED", message);
      last_error = message;
      if (attempt >= max_attempts) {
        BLOG_WARN(kLogTarget, "simctl openurl kept hitting a transient timeout; giving up", log::text("serial", udid),
                  log::text("uri", uri), log::number("attempt", attempt), log::number("max_attempts", max_attempts),
                  log::text("error", last_error));
        break;
      }
      BLOG_WARN(kLogTarget, "simctl openurl hit a transient timeout; re-delivering deep link",
                log::text("serial", udid), log::text("uri", uri), log::number("attempt", attempt),
                log::text("error", last_error));
      std::this_thread::sleep_for(timings.deep_link_after_transient);
      continue;
    }
    std::this_thread::sleep_for(timings.deep_link_before_verify);
    auto verified = send_agent_command_with_timeout(
        AgentCommand::OpenDeepLink{.url = uri, .bundle_id = bundle_id, .deliver_in_process = false}, kVerifyTimeoutMs);
    last_verification = verified;
    if (verified && verified->success) break;
    last_error = !verified             ? verified.error().error_message()
                 : verified->message   ? *verified->message
                                       : std::string("app did not reach deep-link destination");
    if (attempt >= max_attempts) {
      BLOG_WARN(kLogTarget, "deep link did not reach its destination after retries; giving up",
                log::text("serial", udid), log::text("uri", uri), log::number("attempt", attempt),
                log::number("max_attempts", max_attempts), log::text("error", last_error));
      break;
    }
    BLOG_WARN(kLogTarget, "deep link did not reach its destination; re-delivering", log::text("serial", udid),
              log::text("uri", uri), log::number("attempt", attempt), log::text("error", last_error));
  }
  if (last_verification) return make_action_response(id, *last_verification);
  return action_error(id, "ACTION_FAILED", last_error);
}

}  // namespace brevanto::grpc_server
