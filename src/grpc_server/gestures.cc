// Gestures: swipe, scroll and drag-and-drop, optionally anchored on elements,
// and tap, long press and drag at screen coordinates. Geometry goes to the
// agent exactly as received; a selector here is one nested object under its
// own param, not merged into the params.
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;
using Json = nlohmann::json;

namespace {

// Durations the coordinate gestures use when the request gives none.
constexpr uint64_t kDefaultLongPressMs = 1000;
constexpr uint64_t kDefaultDragMs = 300;

// Speeds and distances count only when positive (a NaN is not).
std::optional<float> positive(float value) { return value > 0.0f ? std::optional<float>(value) : std::nullopt; }

std::optional<Json> selector_if(bool present, const ::brevanto::Selector& selector) {
  return present ? std::optional<Json>(selector_to_json(selector)) : std::nullopt;
}

}  // namespace

grpc::Status BrevantoServiceImpl::swipe(const rpc::CallContext&, const SwipeRequest& request, ActionResponse& reply) {
  AgentCommand command = AgentCommand::Swipe{
      .direction = request.direction(),
      .start_element = selector_if(request.has_start_element(), request.start_element()),
      .speed = positive(request.speed()),
      .distance = positive(request.distance()),
      .timeout = given(request.timeout_ms()),
  };
  return command_action(*this, "swipe", request, reply, command, request.timeout_ms());
}

grpc::Status BrevantoServiceImpl::scroll(const rpc::CallContext&, const ScrollRequest& request,
                                         ActionResponse& reply) {
  AgentCommand command = AgentCommand::Scroll{
      .direction = request.direction(),
      .container = selector_if(request.has_container(), request.container()),
      .scroll_to = selector_if(request.has_scroll_until_visible(), request.scroll_until_visible()),
      .distance = positive(request.distance()),
      .timeout = given(request.timeout_ms()),
  };
  return command_action(*this, "scroll", request, reply, command, request.timeout_ms());
}

grpc::Status BrevantoServiceImpl::drag_and_drop(const rpc::CallContext&, const DragAndDropRequest& request,
                                                ActionResponse& reply) {
  auto span = handler_span("drag_and_drop");
  const std::string id = request_id(request.request_id());
  if (!request.has_source_selector()) return invalid_argument("source_selector is required");
  if (!request.has_target_selector()) return invalid_argument("target_selector is required");
  AgentCommand command = AgentCommand::DragAndDrop{
      .source = selector_to_json(request.source_selector()),
      .target = selector_to_json(request.target_selector()),
      .timeout = given(request.timeout_ms()),
  };
  reply = dispatch_action(*this, id, command, request.timeout_ms());
  return grpc::Status::OK;
}

// The coordinate gestures have no time limit field: their reply is awaited for
// the default timeout, whatever the gesture's duration.

grpc::Status BrevantoServiceImpl::tap_coordinates(const rpc::CallContext&, const TapCoordinatesRequest& request,
                                                  ActionResponse& reply) {
  return command_action(*this, "tap_coordinates", request, reply,
                        AgentCommand::TapCoordinates{.x = request.x(), .y = request.y()}, 0);
}

grpc::Status BrevantoServiceImpl::long_press_coordinates(const rpc::CallContext&,
                                                         const LongPressCoordinatesRequest& request,
                                                         ActionResponse& reply) {
  AgentCommand command = AgentCommand::LongPressCoordinates{
      .x = request.x(), .y = request.y(), .duration = given(request.duration_ms()).value_or(kDefaultLongPressMs)};
  return command_action(*this, "long_press_coordinates", request, reply, command, 0);
}

grpc::Status BrevantoServiceImpl::drag_coordinates(const rpc::CallContext&, const DragCoordinatesRequest& request,
                                                   ActionResponse& reply) {
  AgentCommand command = AgentCommand::SwipeCoordinates{
      .from_x = request.from_x(),
      .from_y = request.from_y(),
      .to_x = request.to_x(),
      .to_y = request.to_y(),
      .duration_ms = given(request.duration_ms()).value_or(kDefaultDragMs),
  };
  return command_action(*this, "drag_coordinates", request, reply, command, 0);
}

}  // namespace brevanto::grpc_server
