// The capture proxy's handle as the service state keeps it.
#pragma once

#include <cstdint>
#include <vector>

#include "network_proxy/proxy_state.h"

namespace brevanto::network_proxy {

class NetworkProxy {
 public:
  uint16_t port() const { return port_; }
  // Stops the proxy and returns what it recorded.
  std::vector<CapturedEntry> stop() && { return {}; }

 private:
  uint16_t port_ = 0;
};

}  // namespace brevanto::network_proxy
