// Element queries: the element, or all elements, that match a selector. Every
// failure after the selector check is answered in the reply's error text,
// never as a status and never with a screenshot.
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

using agent_comms::AgentCommand;

namespace {

// An agent error that carries no message of its own.
constexpr std::string_view kElementNotFound = "Element not found";

}  // namespace

grpc::Status BrevantoServiceImpl::find_element(const rpc::CallContext&, const FindElementRequest& request,
                                               FindElementResponse& reply) {
  auto span = handler_span("find_element");
  const std::string id = request_id(request.request_id());
  if (!request.has_selector()) return invalid_argument(std::string(kSelectorRequired));
  AgentCommand command =
      AgentCommand::FindElement{.selector = selector_to_json(request.selector()), .timeout = given(request.timeout_ms())};
  AgentOutcome outcome = send_agent_command_with_timeout(command, request.timeout_ms());

  reply.set_request_id(id);
  if (outcome && outcome->success) {
    // Whatever the result holds becomes an element, a null one all defaults.
    reply.set_found(true);
    *reply.mutable_element() = parse_element_info(outcome->result);
  } else {
    reply.set_error_message(failure_text(outcome, kElementNotFound));
  }
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::find_elements(const rpc::CallContext&, const FindElementsRequest& request,
                                                FindElementsResponse& reply) {
  auto span = handler_span("find_elements");
  const std::string id = request_id(request.request_id());
  if (!request.has_selector()) return invalid_argument(std::string(kSelectorRequired));
  AgentCommand command = AgentCommand::FindElements{.selector = selector_to_json(request.selector()),
                                                    .timeout = given(request.timeout_ms())};
  AgentOutcome outcome = send_agent_command_with_timeout(command, request.timeout_ms());

  reply.set_request_id(id);
  if (outcome && outcome->success) {
    for (auto& element : parse_element_list(outcome->result)) *reply.add_elements() = std::move(element);
  } else {
    // An error without a message must not read like "no element matched".
    reply.set_error_message(failure_text(outcome, kUnknownError));
  }
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
