// Telling a client connection's unacknowledged bytes back as its HTTP
// stream's, and as its responses' body bytes.
#include "network_proxy/client_delivery.h"

#include <algorithm>

namespace brevanto::network_proxy {

void ClientDelivery::plaintext_from_here() {
  tls_ = true;
  records_.clear();
  dropped_ = {socket_bytes_, 0};
}

void ClientDelivery::record_ended(uint64_t socket_end, uint64_t plaintext_end) {
  if (std::optional<Record> oldest = records_.push({socket_end, plaintext_end})) dropped_ = *oldest;
}

uint64_t ClientDelivery::handed_over() const {
  if (!tls_) return socket_bytes_;
  return records_.empty() ? dropped_.second : records_.newest().second;
}

uint64_t ClientDelivery::reached(uint64_t unacknowledged) const {
  const uint64_t acknowledged = socket_bytes_ - std::min(unacknowledged, socket_bytes_);
  if (!tls_) return acknowledged;
  for (size_t age = 0; age < records_.size(); ++age) {
    const Record& record = records_.newest(age);
    if (record.first <= acknowledged) return record.second;
  }
  return dropped_.first <= acknowledged ? dropped_.second : 0;
}

void ClientDelivery::body_handed_over(size_t written, std::span<const BodyPiece> pieces) {
  const uint64_t start = handed_over() - std::min<uint64_t>(written, handed_over());
  for (const BodyPiece& piece : pieces) {
    if (piece.size == 0) continue;
    const uint64_t stream_start = start + piece.offset;
    if (!pieces_.empty() && pieces_.newest().stream_start + pieces_.newest().size == stream_start) {
      pieces_.newest().size += piece.size;
    } else if (std::optional<Piece> oldest = pieces_.push({stream_start, piece.size, body_bytes_})) {
      dropped_piece_ = {oldest->stream_start + oldest->size, oldest->body_start + oldest->size};
    }
    body_bytes_ += piece.size;
  }
}

uint64_t ClientDelivery::body_within(uint64_t stream_bytes) const {
  for (size_t age = 0; age < pieces_.size(); ++age) {
    const Piece& piece = pieces_.newest(age);
    if (piece.stream_start < stream_bytes) {
      return piece.body_start + std::min(piece.size, stream_bytes - piece.stream_start);
    }
  }
  // Before the pieces kept: every byte between counts as one of the body's
  // not reached, which errs short.
  const auto [stream_end, body_end] = dropped_piece_;
  return body_end - std::min(body_end, stream_end - std::min(stream_end, stream_bytes));
}

}  // namespace brevanto::network_proxy
