// The read-only app queries: GetAppState, GetCurrentPackage and
// GetCurrentActivity. Failures are statuses, never in-band replies, and no
// screenshot is taken. On iOS the agent tells the app's state, the stored
// agent configuration names the package and there is no activity.
#include "adb/operations.h"
#include "adb/parsers.h"
#include "adb/runner.h"
#include "base/text.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

grpc::Status BrevantoServiceImpl::get_app_state(const rpc::CallContext&, const GetAppStateRequest& request,
                                                GetAppStateResponse& reply) {
  auto span = handler_span("get_app_state");
  const std::string id = request_id(request.request_id());
  const std::string& package = request.package_name();
  if (auto valid = validate_package_name(package); !valid.ok()) return valid;
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) {
    auto answered = send_agent_command(agent_comms::AgentCommand::GetAppState{.bundle_id = package});
    if (!answered) return answered.error();
    reply.set_request_id(id);
    reply.set_state(answered->success ? text_member(answered->result, "state", "stopped") : "stopped");
    return grpc::Status::OK;
  }

  auto serial = active_serial();
  if (!serial) return serial.error();
  // Each step runs only when the one before did not decide.
  auto decide = [&]() -> StatusOr<std::string_view> {
    auto listed = adb::shell_lenient(*serial, list_packages_command(package));
    if (!listed) return std::unexpected(query_failed(listed.error()));
    if (!adb::package_list_contains(*listed, package)) return "not_installed";
    auto resumed = adb::shell_lenient(*serial, std::string(kResumedActivityCommand));
    if (!resumed) return std::unexpected(query_failed(resumed.error()));
    if (shows_package_in_front(*resumed, package)) return "foreground";
    auto pids = adb::shell_lenient(*serial, adb::pidof_command(package));
    if (!pids) return std::unexpected(query_failed(pids.error()));
    return trim(*pids).empty() ? "stopped" : "background";
  };
  auto state = decide();
  if (!state) return state.error();
  reply.set_request_id(id);
  reply.set_state(std::string(*state));
  return grpc::Status::OK;
}

namespace {

// GetCurrentPackage and GetCurrentActivity: one part of the resumed component
// of the active Android device, the empty text when none is resumed.
// On iOS `ios_answer` gives the reply's text.
template <class Request, class Reply, class Fill, class IosAnswer>
grpc::Status current_component_query(BrevantoServiceImpl& service, std::string span_name, const Request& request,
                                     Reply& reply, Fill fill, IosAnswer ios_answer) {
  auto span = handler_span(std::move(span_name));
  const std::string id = BrevantoServiceImpl::request_id(request.request_id());
  auto platform = service.require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) {
    reply.set_request_id(id);
    fill(reply, ComponentName{.package = ios_answer(), .activity = ios_answer()});
    return grpc::Status::OK;
  }
  auto component = service.get_current_component();
  if (!component) return component.error();
  reply.set_request_id(id);
  if (*component) fill(reply, std::move(**component));
  return grpc::Status::OK;
}

}  // namespace

grpc::Status BrevantoServiceImpl::get_current_package(const rpc::CallContext&,
                                                      const GetCurrentPackageRequest& request,
                                                      GetCurrentPackageResponse& reply) {
  // iOS: the app StartAgent was told to drive, not necessarily the one in front.
  auto target = [this] {
    auto config = ios_agent_config.read();
    return config->has_value() ? (*config)->target_bundle_id : std::string();
  };
  return current_component_query(*this, "get_current_package", request, reply,
                                 [](auto& out, ComponentName component) { out.set_package_name(component.package); },
                                 target);
}

grpc::Status BrevantoServiceImpl::get_current_activity(const rpc::CallContext&,
                                                       const GetCurrentActivityRequest& request,
                                                       GetCurrentActivityResponse& reply) {
  // iOS apps have no activities.
  return current_component_query(*this, "get_current_activity", request, reply,
                                 [](auto& out, ComponentName component) { out.set_activity(component.activity); },
                                 [] { return std::string(); });
}

}  // namespace brevanto::grpc_server
