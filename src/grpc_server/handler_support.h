// Small pieces the RPC handlers share: their span, the "0 means not given"
// rule of request numbers, the common statuses, and the pipeline of the element actions (request
// id, required selector, one agent command, an action reply).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "grpc_server/selectors.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

// The info-level span a handler runs its whole body in, named after it.
inline log::Span handler_span(std::string name) { return log::Span(log::Level::Info, kLogTarget, std::move(name)); }

// A time field of a request: 0 stands for "not given", so the agent param is left out.
inline std::optional<uint64_t> given(uint64_t value) {
  return value == 0 ? std::nullopt : std::optional<uint64_t>(value);
}
inline std::optional<uint32_t> given(uint32_t value) {
  return value == 0 ? std::nullopt : std::optional<uint32_t>(value);
}

inline grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}
inline grpc::Status internal_error(std::string message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message));
}

// A handler's end: the reply, or the status that replaces it.
inline grpc::Status reply_with(StatusOr<ActionResponse> result, ActionResponse& reply) {
  if (!result) return std::move(result.error());
  reply = std::move(*result);
  return grpc::Status::OK;
}

// A failed adb query: INTERNAL with the error's outermost text.
inline grpc::Status query_failed(const Error& error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, error.outer());
}

inline constexpr std::string_view kSelectorRequired = "selector is required";

// A Timings duration as the whole milliseconds the agent dispatch takes.
inline uint64_t dispatch_ms(std::chrono::milliseconds duration) {
  return duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
}

// What an agent error without a message of its own is reported as.
inline constexpr std::string_view kUnknownError = "Unknown error";

// The failure text of an outcome that is not an agent success: the agent's
// message (kept when present but empty), `without_message` when it gave
// none, or the dispatch status's message.
inline std::string failure_text(const AgentOutcome& outcome, std::string_view without_message) {
  if (!outcome) return outcome.error().error_message();
  return outcome->message.value_or(std::string(without_message));
}

// ClearAndType's typing step: what the clear step left of the budget, but never
// less than one second (text_entry.cc).
uint64_t typing_timeout_ms(uint64_t budget_ms, std::chrono::nanoseconds elapsed);

// Sends one command with the request's timeout (0 = the default) and answers
// the outcome as an action reply.
inline ActionResponse dispatch_action(BrevantoServiceImpl& service, const std::string& request_id,
                                      const agent_comms::AgentCommand& command, uint64_t timeout_ms) {
  return service.make_action_response(request_id, service.send_agent_command_with_timeout(command, timeout_ms));
}

// A handler that sends one command made from its request and answers the
// outcome as an action reply.
template <class Request>
grpc::Status command_action(BrevantoServiceImpl& service, std::string span_name, const Request& request,
                            ActionResponse& reply, const agent_comms::AgentCommand& command, uint64_t timeout_ms) {
  auto span = handler_span(std::move(span_name));
  reply = dispatch_action(service, BrevantoServiceImpl::request_id(request.request_id()), command, timeout_ms);
  return grpc::Status::OK;
}

// The element-action pipeline for a request with `selector` and `timeout_ms`:
// build(selector object) gives the command, or a status that ends the call
// before anything is sent.
template <class Request, class Build>
grpc::Status selector_action(BrevantoServiceImpl& service, std::string span_name, const Request& request,
                             ActionResponse& reply, Build&& build) {
  auto span = handler_span(std::move(span_name));
  const std::string id = BrevantoServiceImpl::request_id(request.request_id());
  if (!request.has_selector()) return invalid_argument(std::string(kSelectorRequired));
  auto command = build(selector_to_json(request.selector()));
  if constexpr (std::is_same_v<decltype(command), StatusOr<agent_comms::AgentCommand>>) {
    if (!command) return command.error();
    reply = dispatch_action(service, id, *command, request.timeout_ms());
  } else {
    reply = dispatch_action(service, id, command, request.timeout_ms());
  }
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
