// The link to the on-device agent: the connection record and the cached stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.h"
#include "device/device_manager.h"

namespace brevanto::agent_comms {

constexpr uint16_t kDefaultAgentPort = 18700;

struct AgentConnection {
  std::optional<std::string> device_serial;
  uint16_t local_port = kDefaultAgentPort;
  bool connected = false;
  device::Platform platform = device::Platform::Android;
};

// The cached TCP connection to the agent.
struct PersistentStream {
  uint16_t port = 0;
};

// One holder at a time: the lock is held for a whole request and reply.
using AgentStreamCache = std::shared_ptr<Locked<std::optional<PersistentStream>>>;

inline AgentStreamCache new_agent_stream_cache() {
  return std::make_shared<Locked<std::optional<PersistentStream>>>();
}

// The last successful StartAgent, compared to decide whether the agent can be reused.
struct StartedAgentConfig {};

// What an iOS restart or reset needs to launch the runner again.
struct IosAgentConfig {
  std::string xctestrun_path;
  std::string target_bundle_id;
  std::optional<std::string> app_path;
};

}  // namespace brevanto::agent_comms
