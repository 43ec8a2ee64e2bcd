// The running capture proxy as the service state keeps it: its shared state,
// the listener's port and the way to stop it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "network_proxy/proxy_state.h"

namespace brevanto::mitm_ca {
class MitmAuthority;
}

namespace brevanto::network_proxy {

class NetworkProxy {
 public:
  // Binds a loopback port the system chooses and starts accepting.
  static Result<NetworkProxy> start(std::shared_ptr<mitm_ca::MitmAuthority> authority);

  NetworkProxy() = default;
  NetworkProxy(NetworkProxy&&) noexcept;
  NetworkProxy& operator=(NetworkProxy&&) noexcept;
  ~NetworkProxy();

  uint16_t port() const { return port_; }
  // The interceptor the next requests consult; a request already waiting on
  // the old one finishes with it.
  // The state is shared with the connections: these change it, not the handle.
  void set_handler(std::shared_ptr<NetworkHandler> handler) const;
  void clear_handler() const;
  // Takes every recorded entry out, leaving none.
  std::vector<CapturedEntry> drain_entries() const;
  // Stops accepting and returns what is still recorded.
  std::vector<CapturedEntry> stop() &&;

 private:
  struct Listener;  // the accept thread and its shutdown, owned here
  SharedProxyState state_;
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

}  // namespace brevanto::network_proxy
