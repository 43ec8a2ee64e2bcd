// The one reply shape of every action RPC: success, or success false with an
// error code, a message and a picture of the screen just after the failure.
#include "adb/runner.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/service_state.h"
#include "screenshot/screenshot.h"

namespace brevanto::grpc_server {

ActionResponse BrevantoServiceImpl::success_action_response(const std::string& request_id) {
  ActionResponse reply;
  reply.set_request_id(request_id);
  reply.set_success(true);
  return reply;
}

ActionResponse BrevantoServiceImpl::failure_action_response(const std::string& request_id,
                                                            std::string_view error_code, std::string message) {
  ActionResponse reply;
  reply.set_request_id(request_id);
  reply.set_success(false);
  reply.set_error_code(std::string(error_code));
  reply.set_error_message(std::move(message));
  return reply;
}

ActionResponse BrevantoServiceImpl::make_action_response(const std::string& request_id, const AgentOutcome& outcome) {
  if (!outcome) return action_error(request_id, "INTERNAL", outcome.error().error_message());
  if (outcome->success) return success_action_response(request_id);
  // Only a missing message gets the default; an empty one stays empty.
  return action_error(request_id, outcome->error_type.value_or(""), outcome->message.value_or(std::string(kUnknownError)));
}

ActionResponse BrevantoServiceImpl::action_error(const std::string& request_id, const std::string& error_code,
                                                 const std::string& message) {
  ActionResponse reply = failure_action_response(request_id, error_code, message);
  reply.set_screenshot(error_screenshot());
  return reply;
}

std::string BrevantoServiceImpl::error_screenshot() {
  std::optional<std::string> serial;
  bool is_ios = false;
  {
    // Copied out, so a slow capture never holds up the registry.
    auto registry = device_manager->read();
    if (const device::DeviceInfo* active = registry->active_device()) {
      serial = active->serial;
      is_ios = active->platform == device::Platform::Ios;
    }
  }
  return screenshot::capture_for_error(serial, is_ios);
}

StatusOr<ActionResponse> BrevantoServiceImpl::adb_action(const std::string& request_id, const std::string& command) {
  auto serial = active_serial();
  if (!serial) return std::unexpected(serial.error());
  auto output = adb::shell(*serial, command);
  if (!output) return action_error(request_id, "ADB_COMMAND_FAILED", output.error().outer());
  return success_action_response(request_id);
}

}  // namespace brevanto::grpc_server
