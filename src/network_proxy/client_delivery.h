// What a client's connection has carried to it, counted as it goes, so that
// the bytes its client never acknowledged can be told back as bytes of the
// HTTP stream it carries, and as bytes of its responses' bodies: a record's
// body is then recorded as far as it really reached the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brevanto::network_proxy {

// Where body bytes lie in bytes handed over at once: from `offset` on,
// `size` of them.
struct BodyPiece {
  size_t offset;
  size_t size;
};

// The last `Kept` items of a sequence, newest first to look at: the room grows
// as they come, so a connection that has carried one response holds the
// room for one, not a block of its own from the start (a deque takes some
// 600 bytes at once, which thousands of idle connections each keep).
template <class Item, size_t Kept>
class RecentItems {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // The `age`th newest (0: the newest); age < size().
  Item& newest(size_t age = 0) { return items_[(first_ + items_.size() - 1 - age) % items_.size()]; }
  const Item& newest(size_t age = 0) const {
    return items_[(first_ + items_.size() - 1 - age) % items_.size()];
  }
  // Adds the newest; the oldest it pushed out, when all Kept were there.
  std::optional<Item> push(const Item& item) {
    if (items_.size() < Kept) {
      items_.push_back(item);
      return std::nullopt;
    }
    Item oldest = std::exchange(items_[first_], item);
    first_ = (first_ + 1) % Kept;
    return oldest;
  }
  void clear() {
    std::vector<Item>().swap(items_);
    first_ = 0;
  }

 private:
  std::vector<Item> items_;
  size_t first_ = 0;  // where the oldest is, once all Kept are there
};

// The bytes the connection's socket took, and, where TLS carries the HTTP
// stream, the socket's byte at which each record ended and how far the
// plaintext reached with it: a record's plaintext reaches the client only
// whole. Where in the HTTP stream its responses' body bytes lay, as far as
// the writers of responses tell. One connection's, used on its thread alone.
class ClientDelivery {
 public:
  // The socket took `bytes` more.
  void socket_took(size_t bytes) { socket_bytes_ += bytes; }
  uint64_t socket_bytes() const { return socket_bytes_; }
  // From here on, TLS carries the HTTP stream: its bytes are the plaintext,
  // none of it handed over yet.
  void plaintext_from_here();
  // A TLS record ended at the socket's byte `socket_end`, and with it the
  // HTTP stream's first `plaintext_end` bytes were whole.
  void record_ended(uint64_t socket_end, uint64_t plaintext_end);
  // The HTTP stream's bytes handed over so far.
  uint64_t handed_over() const;
  // How many of them reached the client while the socket's last
  // `unacknowledged` bytes had not: over TLS, those of the records that
  // ended before them (at least those of the last record kept that did,
  // when even that lies further back than the records kept).
  uint64_t reached(uint64_t unacknowledged) const;

  // The last `written` bytes handed over (all of them just now) held body
  // bytes where `pieces` say, in order.
  void body_handed_over(size_t written, std::span<const BodyPiece> pieces);
  // The body bytes of every response handed over so far.
  uint64_t body_bytes() const { return body_bytes_; }
  // How many of them lie within the HTTP stream's first `stream_bytes`
  // (at least, when that lies further back than the pieces kept).
  uint64_t body_within(uint64_t stream_bytes) const;

 private:
  // Records or pieces further back lie far behind anything a socket still holds.
  static constexpr size_t kKept = 1024;
  uint64_t socket_bytes_ = 0;
  bool tls_ = false;
  // Where a record ended in the socket's bytes and in the plaintext.
  using Record = std::pair<uint64_t, uint64_t>;
  // The last records.
  RecentItems<Record, kKept> records_;
  // The last record no longer kept.
  Record dropped_{0, 0};

  // Body bytes handed over in a row: where they start in the HTTP stream,
  // how many, and how many body bytes came before them.
  struct Piece {
    uint64_t stream_start;
    uint64_t size;
    uint64_t body_start;
  };
  // The last pieces.
  RecentItems<Piece, kKept> pieces_;
  // Where the last piece no longer kept ended in the stream and in the bodies.
  std::pair<uint64_t, uint64_t> dropped_piece_{0, 0};
  uint64_t body_bytes_ = 0;
};

}  // namespace brevanto::network_proxy
