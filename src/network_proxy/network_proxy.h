// The running capture proxy as the service state keeps it: its shared state,
// the listener's port and the way to stop it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/name_lookup.h"
#include "network_proxy/proxy_state.h"
#include "network_proxy/timings.h"

namespace brevanto::mitm_ca {
class MitmAuthority;
}

namespace brevanto::network_proxy {

class BufferBudget;

// Settings of one proxy; the defaults are the real ones, tests shrink them.
struct ProxyOptions {
  Timings timings{};
  // Connections served at once; a new one beyond it is closed at once.
  size_t max_connections = 4096;
  // Bytes all connections together may hold for messages being read; a
  // request that needs more is answered 503, a response goes to its client
  // as it arrives rather than being held.
  size_t buffer_budget = 256 * 1024 * 1024;
  // What the recorded entries may take until they are taken; past it the
  // oldest bodies are left out, every exchange's record and sizes kept.
  size_t held_capture_limit = kHeldCaptureLimit;
  // Where transparent traffic goes upstream: the ports the device's
  // redirected plain and TLS web traffic was addressed to.
  uint16_t transparent_http_port = 80;
  uint16_t transparent_tls_port = 443;
  // Where origins' names are looked up: the system's settings, read when
  // the proxy starts, when none (a test's asks its own name server).
  std::shared_ptr<const net::NameLookup> names;
};

// The descriptors one connection may hold at once: its client's socket, its
// origin's, and one more while a lookup asks its name server or a second
// address of the origin's races the first.
inline constexpr size_t kDescriptorsPerConnection = 3;
// Those the rest of a daemon holds beside its proxy's connections (its gRPC
// server and streams, children's pipes, files).
inline constexpr size_t kDescriptorsBesideTheProxy = 1024;
// The open-files limit a process needs for a proxy of `max_connections`.
inline constexpr size_t descriptors_needed(size_t max_connections) {
  return max_connections * kDescriptorsPerConnection + kDescriptorsBesideTheProxy;
}

class NetworkProxy {
 public:
  // Binds a loopback port the system chooses and starts accepting, one
  // thread per connection. Origins are verified against the system's trust
  // store (SSL_CERT_FILE and SSL_CERT_DIR apply).
  static Result<NetworkProxy> start(std::shared_ptr<mitm_ca::MitmAuthority> authority);
  static Result<NetworkProxy> start(std::shared_ptr<mitm_ca::MitmAuthority> authority, const ProxyOptions& options);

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
  // What the connections hold of the buffer budget right now.
  size_t buffers_in_use() const;
  // Stops accepting, ends the connections already accepted (every socket
  // of every exchange and relay: an origin's is reset, a client's gets its
  // end after what it was handed; a request held for the interceptor's
  // decision is released at once), so each records what was in flight,
  // noted so, and closes; waits for them up to
  // Timings::stop_grace, and returns every recorded entry. A connection
  // still running then records into nothing, and is logged at WARN.
  std::vector<CapturedEntry> stop() &&;

 private:
  struct Listener;  // the accept thread and its shutdown, owned here
  SharedProxyState state_;
  std::shared_ptr<BufferBudget> budget_;  // shared with the connections
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
  ProxyOptions options_;
};

// Connection threads of all proxies in this process that have not ended yet.
size_t live_proxy_connections();

// Some stop in this process gave up on a connection it could not end within
// Timings::stop_grace (what it recorded was lost): the daemon's shutdown is
// then not clean.
bool a_stop_left_connections_running();

}  // namespace brevanto::network_proxy
