// What the daemon remembers about the agent it started: the fingerprint of the
// last successful StartAgent (with the identity of each artefact file it
// named) and the configuration of the running iOS agent.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_manager.h"

namespace brevanto {
class StartAgentRequest;
}

namespace brevanto::agent_comms {

// One artefact file as StartAgent saw it. Size and modification time stand for
// the contents: a rebuilt file changes at least one of them.
struct StartupArtifactIdentity {
  std::string path{};                           // as the request gave it, not normalised
  std::optional<uint64_t> size{};               // absent when the metadata could not be read
  std::optional<unsigned __int128> modified_ns{};  // since the epoch; absent when unreadable or before it

  // Absent for an empty path; otherwise always an identity, with size and time
  // left out when the metadata cannot be read. Symbolic links are followed.
  static std::optional<StartupArtifactIdentity> from_path(std::string_view path);

  bool operator==(const StartupArtifactIdentity&) const = default;
};

// The fingerprint of one StartAgent request on one device. The request id is
// not part of it.
struct StartedAgentConfig {
  std::string serial{};
  device::Platform platform = device::Platform::Android;
  std::string target_package{};
  bool network_tracing_enabled = false;
  std::optional<StartupArtifactIdentity> agent_apk{};
  std::optional<StartupArtifactIdentity> agent_test_apk{};
  std::optional<StartupArtifactIdentity> ios_xctestrun{};
  std::optional<StartupArtifactIdentity> ios_app{};

  // Reads the metadata of the four artefact paths, in the request's order.
  static StartedAgentConfig from_start_agent_request(std::string serial, device::Platform platform,
                                                     const StartAgentRequest& request);

  bool operator==(const StartedAgentConfig&) const = default;
};

// The iOS agent that the last StartAgent on iOS launched; the restart and the
// app-lifecycle handlers work on copies of it.
struct IosAgentConfig {
  std::string xctestrun_path{};
  std::string target_bundle_id{};  // may be empty
  std::optional<std::string> app_path{};

  bool operator==(const IosAgentConfig&) const = default;
};

}  // namespace brevanto::agent_comms
