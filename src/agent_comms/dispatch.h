// The service's smallest agent dispatch: the check that an agent link exists
// and one command with a caller-chosen timeout, transport failures turned
// into gRPC statuses. No timing line, no recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include <grpcpp/support/status.h>

#include "agent_comms/agent_command.h"
#include "agent_comms/agent_connection.h"
#include "base/locked.h"

namespace brevanto::agent_comms {

// The agent port of a connected link, or FAILED_PRECONDITION
// "Not connected to agent. Call StartAgent or connect first.". The caller
// holds the record's read lock.
std::expected<uint16_t, grpc::Status> agent_params(const AgentConnection& record);

// timeout_ms as a duration: 0 means Timings::default_command_timeout.
std::chrono::nanoseconds command_timeout(uint64_t timeout_ms, const Timings& timings = {});

// One command over the cached stream. The agent's own error replies come
// back as an AgentResponse with success false; a transport failure is
// INTERNAL with the failure's outermost message. The link's read lock is
// held only while the port is read.
std::expected<AgentResponse, grpc::Status> send_agent_command_raw(const RwLocked<AgentConnection>& agent_connection,
                                                                  const AgentStreamCache& cache,
                                                                  const AgentCommand& command, uint64_t timeout_ms,
                                                                  const Timings& timings = {});

}  // namespace brevanto::agent_comms
