// The handlers' road to the agent: the raw dispatch, and the timed dispatch
// with its timing line and its timeout recovery.
#include <fmt/format.h>

#include "agent_comms/dispatch.h"
#include "base/log.h"
#include "base/timing.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

std::string agent_command_timing_message(std::string_view method, std::chrono::nanoseconds elapsed, bool ok) {
  auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("kind=cmd name={} dur_ms={} ok={}", method, whole_ms < 0 ? 0 : whole_ms, ok);
}

void log_agent_command_timing(const agent_comms::AgentCommand& command, std::chrono::steady_clock::time_point start,
                              const Result<agent_comms::AgentResponse>& outcome) {
  if (!timing::timing_path()) return;
  timing::log(agent_command_timing_message(command.method_name(), std::chrono::steady_clock::now() - start,
                                           outcome.has_value()));
}

AgentOutcome BrevantoServiceImpl::send_agent_command_raw(const agent_comms::AgentCommand& command,
                                                         uint64_t timeout_ms) {
  return agent_comms::send_agent_command_raw(*agent_connection, agent_stream_cache, command, timeout_ms, timings.agent);
}

AgentOutcome BrevantoServiceImpl::send_agent_command(const agent_comms::AgentCommand& command) {
  // 0 stands for the fixed default of 30 s.
  return send_agent_command_with_timeout(command, 0);
}

AgentOutcome BrevantoServiceImpl::send_agent_command_with_timeout(const agent_comms::AgentCommand& command,
                                                                  uint64_t timeout_ms) {
  const auto timeout = agent_comms::command_timeout(timeout_ms, timings.agent);
  const auto port = agent_comms::agent_params(*agent_connection->read());
  if (!port) return std::unexpected(port.error());
  const auto start = std::chrono::steady_clock::now();
  auto outcome = agent_comms::send_with_persistent_cache(agent_stream_cache, *port, command, timeout, timings.agent);
  log_agent_command_timing(command, start, outcome);
  return recover_agent_on_timeout(command, std::move(outcome));
}

AgentOutcome BrevantoServiceImpl::recover_agent_on_timeout(const agent_comms::AgentCommand& command,
                                                           Result<agent_comms::AgentResponse> outcome) {
  // An error the agent reports is an answer, whatever it says.
  if (outcome) return std::move(*outcome);
  std::string message = outcome.error().outer();
  if (message.find("timed out") == std::string::npos && message.find("Timed out") == std::string::npos) {
    return std::unexpected(internal_error(std::move(message)));
  }
  if (auto recovered = recover_ios_agent_after_timeout(command, message)) return std::move(*recovered);
  return std::unexpected(internal_error(std::move(message)));
}

}  // namespace brevanto::grpc_server
