// Text entry: typing into the element a selector picks out, into whichever
// element has the input focus, and clearing then typing under one shared
// time budget.
#include <algorithm>
#include <chrono>

#include "agent_comms/dispatch.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;
using Json = nlohmann::json;

namespace {

// The typing step of ClearAndType always gets at least this much, however
// much of the budget the clear step used.
constexpr uint64_t kMinTypingTimeoutMs = 1000;

}  // namespace

uint64_t typing_timeout_ms(uint64_t budget_ms, std::chrono::nanoseconds elapsed) {
  const auto elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  const uint64_t remaining = elapsed_ms >= budget_ms ? 0 : budget_ms - elapsed_ms;
  return std::max(remaining, kMinTypingTimeoutMs);
}

grpc::Status BrevantoServiceImpl::type_text(const rpc::CallContext&, const TypeTextRequest& request,
                                            ActionResponse& reply) {
  return selector_action(*this, "type_text", request, reply, [&](Json selector) -> AgentCommand {
    // A "text" selector loses its key to the typed text: the agent reads one "text".
    return AgentCommand::TypeText{.selector = std::move(selector),
                                  .text = request.text(),
                                  .typing_delay_ms = given(request.typing_delay_ms()),
                                  .timeout = given(request.timeout_ms())};
  });
}

grpc::Status BrevantoServiceImpl::input_text(const rpc::CallContext&, const InputTextRequest& request,
                                             ActionResponse& reply) {
  AgentCommand command =
      AgentCommand::TypeTextFocused{.text = request.text(), .typing_delay_ms = given(request.typing_delay_ms())};
  return command_action(*this, "input_text", request, reply, command, 0);
}

grpc::Status BrevantoServiceImpl::clear_and_type(const rpc::CallContext&, const ClearAndTypeRequest& request,
                                                 ActionResponse& reply) {
  auto span = handler_span("clear_and_type");
  const std::string id = request_id(request.request_id());
  if (!request.has_selector()) return invalid_argument(std::string(kSelectorRequired));
  const Json selector = selector_to_json(request.selector());

  const auto start = std::chrono::steady_clock::now();
  AgentCommand clear = AgentCommand::ClearText{.selector = selector, .timeout = given(request.timeout_ms())};
  AgentOutcome cleared = send_agent_command_with_timeout(clear, request.timeout_ms());
  if (!cleared || !cleared->success) {
    // Nothing is typed into a field that could not be cleared.
    reply = make_action_response(id, cleared);
    return grpc::Status::OK;
  }

  // The request's timeout bounds both steps together; without one, the
  // default timeout is the budget (a budget of 0 would starve the typing).
  const auto budget = agent_comms::command_timeout(request.timeout_ms(), timings.agent);
  const auto budget_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
  const uint64_t typing_ms = typing_timeout_ms(budget_ms, std::chrono::steady_clock::now() - start);
  AgentCommand type = AgentCommand::TypeText{.selector = selector,
                                             .text = request.text(),
                                             .typing_delay_ms = given(request.typing_delay_ms()),
                                             .timeout = typing_ms};
  reply = make_action_response(id, send_agent_command_with_timeout(type, typing_ms));
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
