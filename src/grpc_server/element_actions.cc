// The element actions: one command on the element a selector picks out (tap,
// double tap, long press, focus, blur, highlight, clear, pinch, select an
// option), sent with the request's timeout and answered as an action reply.
// Finding, waiting for and acting on the element are the agent's work.
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;
using Json = nlohmann::json;

// selector_action rejects a request without a selector before the command is built. timeout_ms is
// used twice: given() leaves it out of the command when 0, and the same value bounds the wait for
// the agent's reply, where 0 means the default.
grpc::Status BrevantoServiceImpl::tap(const rpc::CallContext&, const TapRequest& request, ActionResponse& reply) {
  return selector_action(*this, "tap", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::Tap{.selector = std::move(selector), .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::double_tap(const rpc::CallContext&, const DoubleTapRequest& request,
                                             ActionResponse& reply) {
  // interval_ms also goes through given(), so 0 leaves it out and the agent's own interval
  // applies.
  return selector_action(*this, "double_tap", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::DoubleTap{.selector = std::move(selector),
                                   .interval_ms = given(request.interval_ms()),
                                   .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::long_press(const rpc::CallContext&, const LongPressRequest& request,
                                             ActionResponse& reply) {
  // The duration and the timeout are each left out on their own when 0. For example, duration_ms 0
  // with timeout_ms 5000 sends only the timeout.
  return selector_action(*this, "long_press", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::LongPress{.selector = std::move(selector),
                                   .duration = given(request.duration_ms()),
                                   .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::focus(const rpc::CallContext&, const FocusRequest& request, ActionResponse& reply) {
  // The same shape as tap: only the command type differs.
  return selector_action(*this, "focus", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::Focus{.selector = std::move(selector), .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::blur(const rpc::CallContext&, const BlurRequest& request, ActionResponse& reply) {
  return selector_action(*this, "blur", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::Blur{.selector = std::move(selector), .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::highlight(const rpc::CallContext&, const HighlightRequest& request,
                                            ActionResponse& reply) {
  // Like long_press, both the duration and the timeout drop out when 0.
  return selector_action(*this, "highlight", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::Highlight{.selector = std::move(selector),
                                   .duration = given(request.duration_ms()),
                                   .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::clear_text(const rpc::CallContext&, const ClearTextRequest& request,
                                             ActionResponse& reply) {
  // Only the selector and an optional timeout are sent. Clearing is the agent's work.
  return selector_action(*this, "clear_text", request, reply, [&](Json selector) -> AgentCommand {
    return AgentCommand::ClearText{.selector = std::move(selector), .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::pinch_zoom(const rpc::CallContext&, const PinchZoomRequest& request,
                                             ActionResponse& reply) {
  // Unlike the time fields, the scale does not go through given().
  return selector_action(*this, "pinch_zoom", request, reply, [&](Json selector) -> AgentCommand {
    // The scale is always passed on, 0 included: the agent judges it.
    return AgentCommand::PinchZoom{
        .selector = std::move(selector), .scale = request.scale(), .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::select_option(const rpc::CallContext&, const SelectOptionRequest& request,
                                                ActionResponse& reply) {
  // This builder returns a StatusOr, so selector_action takes its checked branch. An error status
  // ends the call before anything is sent.
  return selector_action(
      *this, "select_option", request, reply, [&](Json selector) -> StatusOr<AgentCommand> {
        // A member that was sent counts, an empty option or index 0 included.
        using Selection = SelectOptionRequest::SelectionCase;
        // A request with neither option nor index gets INVALID_ARGUMENT, after the selector check
        // has already passed.
        if (request.selection_case() == Selection::SELECTION_NOT_SET) {
          return std::unexpected(invalid_argument("either option or index is required"));
        }
        // option and index start unset here, and the branch below fills only one of them.
        AgentCommand::SelectOption command{.selector = std::move(selector), .timeout = given(request.timeout_ms())};
        // The two members share one selection case, so the else branch is the index case.
        if (request.selection_case() == Selection::kOption) {
          command.option = request.option();
        } else {
          command.index = request.index();
        }
        // The command is wrapped as an AgentCommand so the builder's StatusOr holds a value.
        return AgentCommand(std::move(command));
      });
}

}  // namespace brevanto::grpc_server
