// The link to the on-device agent: the connection record, the one cached
// stream that carries every command, the liveness ping and the reuse test of
// a started agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_comms/agent_command.h"
#include "agent_comms/session_records.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/locked.h"
#include "device/device_manager.h"

namespace brevanto::agent_comms {

// The host port the agent is reached on unless --agent-port says otherwise.
constexpr uint16_t kDefaultAgentPort = 18700;
// The port the Android agent listens on inside the device.
constexpr uint16_t kAgentDevicePort = 18700;

// Every time limit of the agent link. Defaults are the real values; tests
// shrink them.
struct Timings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);  // opening the persistent stream
  std::chrono::nanoseconds reply_grace = std::chrono::seconds(5);      // added to a command's timeout
  std::chrono::nanoseconds default_command_timeout = std::chrono::seconds(30);  // for a timeout_ms of 0
  std::chrono::nanoseconds ping_connect_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds ping_reply_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(2);  // is the agent port still accepting?
  int retries_per_call = 1;  // shared by the connect and the exchange
};

// adb's port forwarding as the Android connect uses it (adb::forward_port and
// adb::remove_forward), passed in so the link does not depend on the bridge.
struct AdbForwarding {
  std::function<Result<void>(const std::string& serial, uint16_t host_port, uint16_t device_port)> forward_port{};
  std::function<Result<void>(const std::string& serial, uint16_t host_port)> remove_forward{};
};

// The daemon's one agent link record. A failed connect keeps the previous
// serial and flag; only a change of the selected device clears `connected`,
// so no command reaches the previous device's agent.
struct AgentConnection {
  std::optional<std::string> device_serial{};  // device of the last successful connect
  uint16_t local_port = kDefaultAgentPort;     // fixed at start-up
  bool connected = false;
  device::Platform platform = device::Platform::Android;  // of the last attempt, successful or not

  // Android: forwards local_port to the agent's device port, then pings.
  // The caller holds the record's write lock for the whole call.
  Result<void> connect_for_platform(const std::string& serial, device::Platform platform,
                                    const AdbForwarding& adb, const Timings& timings = {});
  Result<void> connect_ios(const std::string& serial, const Timings& timings = {});
};

// The cached TCP connection. Destroying it closes the connection.
struct PersistentStream {
  uint16_t port = 0;
  UniqueFd socket{};
  std::string buffered{};  // bytes read past the last line, read by the next exchange
};

// One holder at a time: the lock is held for a whole request and reply, so at
// most one command is in flight per daemon.
using AgentStreamCache = std::shared_ptr<Locked<std::optional<PersistentStream>>>;

AgentStreamCache new_agent_stream_cache();

// Waits for any exchange in progress, then drops the cached stream.
void clear_stream_cache(const AgentStreamCache& cache);

// One command and its reply over the cached stream (opened when there is
// none), with one reconnect when the stream turns out to be stale. An error
// the agent reports is a successful exchange. The reply is awaited for
// timeout + Timings::reply_grace.
Result<AgentResponse> send_with_persistent_cache(const AgentStreamCache& cache, uint16_t port,
                                                 const AgentCommand& command, std::chrono::nanoseconds timeout,
                                                 const Timings& timings = {});

// Liveness on a fresh connection: the line {"command":"ping"}, any reply (or
// the peer closing) within the ping timeout counts.
Result<void> ping_agent_port(uint16_t port, const Timings& timings = {});

// True when "host:port" accepts a TCP connection within the probe timeout.
bool probe_agent_alive(std::string_view address, const Timings& timings = {});

// How long the reply to a command with this timeout is awaited.
std::chrono::nanoseconds reply_deadline(std::chrono::nanoseconds timeout, const Timings& timings = {});

// A duration as seconds with up to nine decimals: "35s", "5.5s", "0.25s".
std::string seconds_text(std::chrono::nanoseconds duration);

// The reuse test of StartAgent: the stored fingerprint equals the candidate,
// the link last connected to the candidate's device and platform, and the
// agent answers a ping. Takes the two read locks one after the other and
// holds neither across the ping.
bool can_reuse_started_agent(const RwLocked<std::optional<StartedAgentConfig>>& started_agent_config,
                             const RwLocked<AgentConnection>& agent_connection, const StartedAgentConfig& candidate,
                             const Timings& timings = {});

}  // namespace brevanto::agent_comms
