// Telling a client connection's unacknowledged bytes back as its HTTP stream's.
#include "network_proxy/client_delivery.h"

#include <algorithm>

namespace brevanto::network_proxy {

void ClientDelivery::record_ended(uint64_t socket_end, uint64_t plaintext_end) {
  tls_ = true;
  if (records_.size() == kRecordsKept) {
    dropped_ = records_.front();
    records_.pop_front();
  }
  records_.emplace_back(socket_end, plaintext_end);
}

uint64_t ClientDelivery::handed_over() const {
  if (!tls_) return socket_bytes_;
  return records_.empty() ? dropped_.second : records_.back().second;
}

uint64_t ClientDelivery::reached(uint64_t unacknowledged) const {
  const uint64_t acknowledged = socket_bytes_ - std::min(unacknowledged, socket_bytes_);
  if (!tls_) return acknowledged;
  for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
    if (record->first <= acknowledged) return record->second;
  }
  return dropped_.first <= acknowledged ? dropped_.second : 0;
}

}  // namespace brevanto::network_proxy
