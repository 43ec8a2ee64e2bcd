// Telling a client connection's unacknowledged bytes back as its HTTP stream's.
#include "network_proxy/client_delivery.h"

#include <gtest/gtest.h>

namespace brevanto::network_proxy {
namespace {

// Without TLS the HTTP stream is the socket's bytes.
TEST(ClientDelivery, WithoutTlsWhatReachedIsWhatWasAcknowledged) {
  ClientDelivery delivery;
  delivery.socket_took(1000);
  delivery.socket_took(500);
  EXPECT_EQ(delivery.handed_over(), 1500u);
  EXPECT_EQ(delivery.reached(0), 1500u);
  EXPECT_EQ(delivery.reached(600), 900u);
  EXPECT_EQ(delivery.reached(5000), 0u);
}

// Over TLS a record's plaintext reached the client only when the whole
// record did; bytes after the last record (a close_notify) carry none.
TEST(ClientDelivery, OverTlsOnlyWholeRecordsReached) {
  ClientDelivery delivery;
  delivery.socket_took(300);  // the CONNECT's answer and the handshake
  delivery.plaintext_from_here();
  EXPECT_EQ(delivery.handed_over(), 0u);
  delivery.socket_took(2 * 1029);
  delivery.record_ended(1329, 1000);
  delivery.record_ended(2358, 2000);
  delivery.socket_took(24);  // close_notify
  EXPECT_EQ(delivery.handed_over(), 2000u);
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 2000}, {24, 2000}, {25, 1000}, {24 + 1029, 1000}, {24 + 1030, 0}, {5000, 0}};
  for (const auto& [unacknowledged, reached] : cases) {
    EXPECT_EQ(delivery.reached(unacknowledged), reached) << unacknowledged << " unacknowledged";
  }
}

// Records far behind are let go: one of them still answers for what lies
// after it, and nothing is claimed before it.
TEST(ClientDelivery, RecordsFarBehindStillCountWhereKnown) {
  ClientDelivery delivery;
  delivery.plaintext_from_here();
  for (uint64_t record = 1; record <= 5000; ++record) {
    delivery.socket_took(10);
    delivery.record_ended(record * 10, record * 8);
  }
  EXPECT_EQ(delivery.handed_over(), 40000u);
  EXPECT_EQ(delivery.reached(0), 40000u);
  EXPECT_EQ(delivery.reached(5), 39992u);
  // Far behind the records kept: the last one let go answers where it ended.
  const uint64_t let_go = 5000 - 1024;
  EXPECT_EQ(delivery.reached((5000 - let_go) * 10), let_go * 8);
  EXPECT_EQ(delivery.reached((5000 - let_go) * 10 + 1), 0u);
}

// Body bytes are counted where the writers said they lay in what was just
// handed over: a head (40 bytes) and chunk framing around them are no body,
// and pieces that follow on are one.
TEST(ClientDelivery, BodyBytesCountWhereTheyLay) {
  ClientDelivery delivery;
  delivery.socket_took(100);
  const BodyPiece after_head[] = {{40, 60}};
  delivery.body_handed_over(100, after_head);
  delivery.socket_took(50);
  const BodyPiece whole[] = {{0, 50}};
  delivery.body_handed_over(50, whole);
  delivery.socket_took(30);
  const BodyPiece chunks[] = {{5, 10}, {20, 5}};
  delivery.body_handed_over(30, chunks);
  EXPECT_EQ(delivery.body_bytes(), 125u);
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0},     {40, 0},     {41, 1},     {150, 110}, {155, 110},
                                                 {160, 115}, {165, 120}, {170, 120}, {172, 122}, {180, 125}};
  for (const auto& [stream, body] : cases) EXPECT_EQ(delivery.body_within(stream), body) << stream;
}

// Pieces far behind are let go: before those kept, every byte since the
// last one let go counts as body not reached, which errs short.
TEST(ClientDelivery, BodyPiecesFarBehindCountShort) {
  ClientDelivery delivery;
  const BodyPiece middle[] = {{1, 1}};
  for (int write = 0; write < 2000; ++write) {
    delivery.socket_took(3);
    delivery.body_handed_over(3, middle);
  }
  EXPECT_EQ(delivery.body_within(6000), 2000u);
  EXPECT_EQ(delivery.body_within(3 * 1500 + 1), 1500u);
  // The last piece let go, the 976th, ended at 2927.
  EXPECT_EQ(delivery.body_within(2927), 976u);
  EXPECT_EQ(delivery.body_within(2900), 976u - 27);
  EXPECT_EQ(delivery.body_within(1000), 0u);
}

}  // namespace
}  // namespace brevanto::network_proxy
