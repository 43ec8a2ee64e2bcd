// The UI hierarchy dump, the idle wait and the on-screen keyboard. The
// hierarchy and the idle wait go to the agent on both platforms; the keyboard
// asks the agent on iOS and adb on Android.
#include "adb/runner.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;

namespace {

// Android: the Escape key event hides the keyboard; the input method service
// reports whether it shows one.
constexpr std::string_view kHideKeyboardCommand = "input keyevent KEYCODE_ESCAPE";
constexpr std::string_view kKeyboardStateCommand = "dumpsys input_method | grep mInputShown";
constexpr std::string_view kKeyboardShownMarker = "mInputShown=true";

}  // namespace

StatusOr<ActionResponse> BrevantoServiceImpl::ios_agent_or_android_adb(const std::string& request_id,
                                                                       const AgentCommand& command,
                                                                       const std::string& shell_command) {
  auto platform = require_platform();
  if (!platform) return std::unexpected(platform.error());
  if (*platform == device::Platform::Ios) return make_action_response(request_id, send_agent_command(command));
  return adb_action(request_id, shell_command);
}

grpc::Status BrevantoServiceImpl::get_ui_hierarchy(const rpc::CallContext&, const UiHierarchyRequest& request,
                                                   UiHierarchyResponse& reply) {
  auto span = handler_span("get_ui_hierarchy");
  const std::string id = request_id(request.request_id());
  AgentOutcome outcome = send_agent_command(AgentCommand::GetUiHierarchy{});
  reply.set_request_id(id);
  if (!outcome || !outcome->success) {
    // An error without a message must not look like an empty screen.
    reply.set_error_message(failure_text(outcome, kUnknownError));
  } else {
    reply.set_hierarchy(text_member(outcome->result, "hierarchy"));
  }
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::wait_for_idle(const rpc::CallContext&, const WaitForIdleRequest& request,
                                                ActionResponse& reply) {
  return command_action(*this, "wait_for_idle", request, reply,
                        AgentCommand::WaitForIdle{.timeout = given(request.timeout_ms())}, request.timeout_ms());
}

grpc::Status BrevantoServiceImpl::hide_keyboard(const rpc::CallContext&, const HideKeyboardRequest& request,
                                                ActionResponse& reply) {
  auto span = handler_span("hide_keyboard");
  const std::string id = request_id(request.request_id());
  return reply_with(ios_agent_or_android_adb(id, AgentCommand::HideKeyboard{}, std::string(kHideKeyboardCommand)),
                    reply);
}

grpc::Status BrevantoServiceImpl::is_keyboard_shown(const rpc::CallContext&, const IsKeyboardShownRequest& request,
                                                    IsKeyboardShownResponse& reply) {
  auto span = handler_span("is_keyboard_shown");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();

  bool shown = false;
  if (*platform == device::Platform::Ios) {
    AgentOutcome outcome = send_agent_command(AgentCommand::IsKeyboardShown{});
    if (!outcome) return outcome.error();
    // An agent error has a null result: not shown, and not reported.
    shown = flag_member(outcome->result, "shown");
  } else {
    auto serial = active_serial();
    if (!serial) return serial.error();
    // grep finding nothing exits non-zero: the lenient shell ignores that.
    auto output = adb::shell_lenient(*serial, std::string(kKeyboardStateCommand));
    if (!output) return query_failed(output.error());
    shown = output->find(kKeyboardShownMarker) != std::string::npos;
  }
  reply.set_request_id(id);
  reply.set_shown(shown);
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
