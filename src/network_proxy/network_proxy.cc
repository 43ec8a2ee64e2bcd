// The handle's state operations; start, stop and the listener live with the
// accept loop.
#include "network_proxy/network_proxy.h"

#include "base/memory_release.h"
#include "network_proxy/limits.h"

namespace brevanto::network_proxy {

void NetworkProxy::set_handler(std::shared_ptr<NetworkHandler> handler) const {
  if (state_) state_->lock()->handler = std::move(handler);
}

void NetworkProxy::clear_handler() const {
  if (state_) state_->lock()->handler.reset();
}

std::vector<CapturedEntry> NetworkProxy::drain_entries() const {
  if (!state_) return {};
  std::vector<CapturedEntry> entries = state_->lock()->take_entries();
  // The caller frees them in a moment; that memory goes back a moment later.
  if (!entries.empty()) MemoryRelease::process().request();
  return entries;
}

size_t NetworkProxy::buffers_in_use() const { return budget_ ? budget_->used() : 0; }

}  // namespace brevanto::network_proxy
