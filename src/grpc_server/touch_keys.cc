// Low-level input: the single steps of a touch (down, move, up, cancel) and a
// key press by name. The daemon keeps no touch state: order and meaning of
// the steps are the agent's.
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;

grpc::Status BrevantoServiceImpl::touch_down(const rpc::CallContext&, const TouchPointRequest& request,
                                             ActionResponse& reply) {
  auto span = handler_span("touch_down");
  const std::string id = request_id(request.request_id());
  reply = dispatch_action(*this, id, AgentCommand::TouchDown{.x = request.x(), .y = request.y(), .t = request.t_ms()}, 0);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::touch_move(const rpc::CallContext&, const TouchPointRequest& request,
                                             ActionResponse& reply) {
  auto span = handler_span("touch_move");
  const std::string id = request_id(request.request_id());
  reply = dispatch_action(*this, id, AgentCommand::TouchMove{.x = request.x(), .y = request.y(), .t = request.t_ms()}, 0);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::touch_up(const rpc::CallContext&, const TouchPointRequest& request,
                                           ActionResponse& reply) {
  auto span = handler_span("touch_up");
  const std::string id = request_id(request.request_id());
  reply = dispatch_action(*this, id, AgentCommand::TouchUp{.x = request.x(), .y = request.y(), .t = request.t_ms()}, 0);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::touch_cancel(const rpc::CallContext&, const TouchCancelRequest& request,
                                               ActionResponse& reply) {
  auto span = handler_span("touch_cancel");
  const std::string id = request_id(request.request_id());
  reply = dispatch_action(*this, id, AgentCommand::TouchCancel{}, 0);
  return grpc::Status::OK;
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
