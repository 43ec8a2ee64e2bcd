// What a client's connection has carried to it, counted as it goes, so that
// the bytes its client never acknowledged can be told back as bytes of the
// HTTP stream it carries, and as bytes of its responses' bodies: a record's
// body is then recorded as far as it really reached the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>

namespace brevanto::network_proxy {

// Where body bytes lie in bytes handed over at once: from `offset` on,
// `size` of them.
struct BodyPiece {
  size_t offset;
  size_t size;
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
  // The last records, oldest first.
  std::deque<Record> records_;
  // The last record no longer kept.
  Record dropped_{0, 0};

  // Body bytes handed over in a row: where they start in the HTTP stream,
  // how many, and how many body bytes came before them.
  struct Piece {
    uint64_t stream_start;
    uint64_t size;
    uint64_t body_start;
  };
  // The last pieces, oldest first.
  std::deque<Piece> pieces_;
  // Where the last piece no longer kept ended in the stream and in the bodies.
  std::pair<uint64_t, uint64_t> dropped_piece_{0, 0};
  uint64_t body_bytes_ = 0;
};

}  // namespace brevanto::network_proxy
