// Pictures of the device: the whole screen (adb on Android, the agent on
// iOS), one element, and the trace snapshot (screenshot, hierarchy, element)
// from the agent. Device-side failures come back in the reply.
#include <fmt/format.h>

#include "base/base64.h"
#include "grpc_server/handler_support.h"
#include "screenshot/screenshot.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;

namespace {

// The agent's own time for a full capture; the dispatch adds its 5 s.
constexpr uint64_t kCaptureTimeoutMs = 5000;
constexpr std::string_view kScreenshotFailed = "Screenshot failed";

// An image reply from the agent's answer: its "data" decoded, or the failure.
void fill_image_reply(const AgentOutcome& outcome, bool log_decode_failure, ScreenshotResponse& reply) {
  if (!outcome || !outcome->success) {
    reply.set_error_message(failure_text(outcome, kScreenshotFailed));
    return;
  }
  auto image = base64::decode(text_member(outcome->result, "data"));
  if (!image) {
    if (log_decode_failure) {
      BLOG_ERROR(kLogTarget, fmt::format("Failed to decode element screenshot base64: {}", image.error().outer()));
    }
    reply.set_error_message(fmt::format("Failed to decode screenshot data: {}", image.error().outer()));
    return;
  }
  reply.set_success(true);
  reply.set_data(std::move(*image));
}

}  // namespace

grpc::Status BrevantoServiceImpl::take_screenshot(const rpc::CallContext&, const ScreenshotRequest& request,
                                                  ScreenshotResponse& reply) {
  auto span = handler_span("take_screenshot");
  const std::string id = request_id(request.request_id());
  auto platform = require_platform();
  if (!platform) return platform.error();
  reply.set_request_id(id);
  if (*platform == device::Platform::Ios) {
    fill_image_reply(send_agent_command_with_timeout(AgentCommand::Screenshot{}, kCaptureTimeoutMs), false, reply);
    return grpc::Status::OK;
  }
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto png = screenshot::capture(*serial, false);
  if (!png) {
    reply.set_error_message(png.error().outer());
    return grpc::Status::OK;
  }
  reply.set_success(true);
  reply.set_data(std::move(*png));
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::take_element_screenshot(const rpc::CallContext&,
                                                          const TakeElementScreenshotRequest& request,
                                                          ScreenshotResponse& reply) {
  auto span = handler_span("take_element_screenshot");
  const std::string id = request_id(request.request_id());
  if (!request.has_selector()) return invalid_argument(std::string(kSelectorRequired));
  AgentCommand command = AgentCommand::ElementScreenshot{.selector = selector_to_json(request.selector()),
                                                         .timeout = given(request.timeout_ms())};
  reply.set_request_id(id);
  fill_image_reply(send_agent_command_with_timeout(command, request.timeout_ms()), true, reply);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::capture_trace_state(const rpc::CallContext&, const CaptureTraceStateRequest& request,
                                                      CaptureTraceStateResponse& reply) {
  auto span = handler_span("capture_trace_state");
  const std::string id = request_id(request.request_id());
  AgentCommand::CaptureTraceState params{.screenshot = request.screenshot(), .hierarchy = request.hierarchy()};
  if (request.has_element_selector()) params.selector = selector_to_json(request.element_selector());
  AgentOutcome outcome = send_agent_command_with_timeout(params, kCaptureTimeoutMs);
  reply.set_request_id(id);
  if (!outcome || !outcome->success) {
    // No default text here: the trace records what the agent said.
    reply.set_error_message(failure_text(outcome, ""));
    return grpc::Status::OK;
  }
  const nlohmann::json& result = outcome->result;
  reply.set_success(true);
  // An undecodable screenshot leaves the picture out; the rest still serves the trace.
  if (auto image = base64::decode(text_member(result, "screenshotData"))) reply.set_screenshot(std::move(*image));
  reply.set_hierarchy(text_member(result, "hierarchyXml"));
  if (!result.is_object()) return grpc::Status::OK;
  auto found = result.find("elementFound");
  const bool element_found = found != result.end() && found->is_boolean() && found->get<bool>();
  reply.set_element_found(element_found);
  if (element_found && result.contains("element")) *reply.mutable_element() = parse_element_info(result.at("element"));
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
