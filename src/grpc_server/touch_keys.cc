// Low-level input: the single steps of a touch (down, move, up, cancel) and a
// key press by name. The daemon keeps no touch state: order and meaning of
// the steps are the agent's.
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;

namespace {

// One step of a touch: the point and the caller's time value, all passed on.
template <class Step>
grpc::Status touch_step(BrevantoServiceImpl& service, std::string span_name, const TouchPointRequest& request,
                        ActionResponse& reply) {
  return command_action(service, std::move(span_name), request, reply,
                        Step{.x = request.x(), .y = request.y(), .t = request.t_ms()}, 0);
}

}  // namespace

grpc::Status BrevantoServiceImpl::touch_down(const rpc::CallContext&, const TouchPointRequest& request,
                                             ActionResponse& reply) {
  return touch_step<AgentCommand::TouchDown>(*this, "touch_down", request, reply);
}

grpc::Status BrevantoServiceImpl::touch_move(const rpc::CallContext&, const TouchPointRequest& request,
                                             ActionResponse& reply) {
  return touch_step<AgentCommand::TouchMove>(*this, "touch_move", request, reply);
}

grpc::Status BrevantoServiceImpl::touch_up(const rpc::CallContext&, const TouchPointRequest& request,
                                           ActionResponse& reply) {
  return touch_step<AgentCommand::TouchUp>(*this, "touch_up", request, reply);
}

grpc::Status BrevantoServiceImpl::touch_cancel(const rpc::CallContext&, const TouchCancelRequest& request,
                                               ActionResponse& reply) {
  return command_action(*this, "touch_cancel", request, reply, AgentCommand::TouchCancel{}, 0);
}

grpc::Status BrevantoServiceImpl::press_key(const rpc::CallContext&, const PressKeyRequest& request,
                                            ActionResponse& reply) {
  auto span = handler_span("press_key");
  const std::string id = request_id(request.request_id());
  // Which key names exist is the agent's matter; an empty one is passed on too.
  reply = make_action_response(id, send_agent_command(AgentCommand::PressKey{.key = request.key()}));
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
