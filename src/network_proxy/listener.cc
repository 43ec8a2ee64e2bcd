// The proxy's listener and accept loop. Until the connection flows exist the
// proxy cannot be started, and a handle without a listener only holds state.
#include "network_proxy/network_proxy.h"

namespace brevanto::network_proxy {

struct NetworkProxy::Listener {};

NetworkProxy::NetworkProxy(NetworkProxy&&) noexcept = default;
NetworkProxy& NetworkProxy::operator=(NetworkProxy&&) noexcept = default;
NetworkProxy::~NetworkProxy() = default;

Result<NetworkProxy> NetworkProxy::start(std::shared_ptr<mitm_ca::MitmAuthority>) {
  return fail("the capture proxy is not available in this build");
}

std::vector<CapturedEntry> NetworkProxy::stop() && { return drain_entries(); }

}  // namespace brevanto::network_proxy
