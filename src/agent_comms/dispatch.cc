// Raw agent dispatch: the connected check and one command as a status or a reply.
#include "agent_comms/dispatch.h"

namespace brevanto::agent_comms {

// Only the connected flag decides here; the port returned is the record's as it stands, whichever
// device that record last reached.
std::expected<uint16_t, grpc::Status> agent_params(const AgentConnection& record) {
  if (record.connected) return record.local_port;
  return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                      "Not connected to agent. Call StartAgent or connect first."));
}

// With default Timings, 0 gives 30 s and 1500 gives 1.5 s; a count above kLargest, the most
// milliseconds whose nanosecond count still fits, is clamped to the largest duration instead of
// overflowing in the conversion.
std::chrono::nanoseconds command_timeout(uint64_t timeout_ms, const Timings& timings) {
  if (timeout_ms == 0) return timings.default_command_timeout;
  constexpr uint64_t kLargest = std::chrono::nanoseconds::max().count() / 1'000'000;
  if (timeout_ms > kLargest) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(timeout_ms);
}

std::expected<AgentResponse, grpc::Status> send_agent_command_raw(const RwLocked<AgentConnection>& agent_connection,
                                                                  const AgentStreamCache& cache,
                                                                  const AgentCommand& command, uint64_t timeout_ms,
                                                                  const Timings& timings) {
  const auto timeout = command_timeout(timeout_ms, timings);
  const auto port = agent_params(*agent_connection.read());
  // A link that is not connected ends the call here, before the stream cache is touched, so no
  // stream is opened or reused.
  if (!port) return std::unexpected(port.error());
  auto reply = send_with_persistent_cache(cache, *port, command, timeout, timings);
  if (!reply) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, reply.error().outer()));
  return std::move(*reply);
}

}  // namespace brevanto::agent_comms
