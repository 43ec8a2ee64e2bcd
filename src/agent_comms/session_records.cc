// Artefact identities from file metadata and fingerprints from StartAgent requests.
#include "agent_comms/session_records.h"

#include <sys/stat.h>

#include "base/platform/platform.h"
#include "brevanto.pb.h"

namespace brevanto::agent_comms {

// Only an empty path gives no identity; a file that cannot be stat'ed still yields its path, so
// two requests naming the same missing file compare equal, while the file appearing later changes
// the identity through its size and time.
std::optional<StartupArtifactIdentity> StartupArtifactIdentity::from_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  StartupArtifactIdentity identity{.path = std::string(path)};
  struct stat info{};
  if (::stat(identity.path.c_str(), &info) != 0) return identity;
  identity.size = static_cast<uint64_t>(info.st_size);
  // Times before the epoch have no nanosecond count here.
  identity.modified_ns = platform::modified_time_ns(info);
  return identity;
}

// Each artefact is stat'ed when the fingerprint is built, so a file rebuilt between two StartAgent
// calls changes the fingerprint even when its path does not; an empty path in the request leaves
// that field absent.
StartedAgentConfig StartedAgentConfig::from_start_agent_request(std::string serial, device::Platform platform,
                                                                const StartAgentRequest& request) {
  StartedAgentConfig config;
  config.serial = std::move(serial);
  config.platform = platform;
  config.target_package = request.target_package();
  config.network_tracing_enabled = request.network_tracing_enabled();
  config.agent_apk = StartupArtifactIdentity::from_path(request.agent_apk_path());
  config.agent_test_apk = StartupArtifactIdentity::from_path(request.agent_test_apk_path());
  config.ios_xctestrun = StartupArtifactIdentity::from_path(request.ios_xctestrun_path());
  config.ios_app = StartupArtifactIdentity::from_path(request.ios_app_path());
  return config;
}

}  // namespace brevanto::agent_comms
