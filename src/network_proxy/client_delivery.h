// What a client's connection has carried to it, counted as it goes, so that
// the bytes its client never acknowledged can be told back as bytes of the
// HTTP stream it carries: a record's body is then recorded as far as it
// really reached the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace brevanto::network_proxy {

// The bytes the connection's socket took, and, where TLS carries the HTTP
// stream, the socket's byte at which each record ended and how far the
// plaintext reached with it: a record's plaintext reaches the client only
// whole. One connection's, used on its thread alone.
class ClientDelivery {
 public:
  // The socket took `bytes` more.
  void socket_took(size_t bytes) { socket_bytes_ += bytes; }
  uint64_t socket_bytes() const { return socket_bytes_; }
  // A TLS record ended at the socket's byte `socket_end`, and with it the
  // HTTP stream's first `plaintext_end` bytes were whole. From the first
  // such record on, the HTTP stream is the plaintext.
  void record_ended(uint64_t socket_end, uint64_t plaintext_end);
  // The HTTP stream's bytes handed over so far.
  uint64_t handed_over() const;
  // How many of them reached the client while the socket's last
  // `unacknowledged` bytes had not: over TLS, those of the records that
  // ended before them (at least those of the last record kept that did,
  // when even that lies further back than the records kept).
  uint64_t reached(uint64_t unacknowledged) const;

 private:
  // Records further back lie far behind anything a socket still holds.
  static constexpr size_t kRecordsKept = 1024;
  uint64_t socket_bytes_ = 0;
  bool tls_ = false;
  // Where a record ended in the socket's bytes and in the plaintext.
  using Record = std::pair<uint64_t, uint64_t>;
  // The last records, oldest first.
  std::deque<Record> records_;
  // The last record no longer kept.
  Record dropped_{0, 0};
};

}  // namespace brevanto::network_proxy
