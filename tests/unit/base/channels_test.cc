/*
 * Exercises three channel types shared between threads. BoundedQueue blocks producers when full
 * and consumers when empty, and close releases both. Broadcast gives each subscriber its own read
 * position over a fixed ring, reports skipped items to a receiver that falls behind, and ends once
 * closed or once every sender copy is gone. OneShot carries a single value and tells each side
 * when the other has been dropped. Blocking is checked with short sleeps and deadlines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/bounded_queue.h"
#include "base/broadcast.h"
#include "base/one_shot.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedQueue, BlocksWhenFullUntilConsumed) {
  // Capacity 2, so the third push has nowhere to go.
  BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.push(1));
  ASSERT_TRUE(queue.push(2));
  EXPECT_FALSE(queue.try_push(3));
  EXPECT_FALSE(queue.push_until(3, Clock::now() + 20ms));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    queue.push(3);
    pushed = true;
  });
  // The sleep gives the producer time to reach its push; `pushed` still false shows it is blocked,
  // not finished.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);
  // Popping frees a slot, which lets the producer's push complete; items come out in push order 1,
  // 2, 3.
  EXPECT_EQ(queue.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), 3);
}

TEST(BoundedQueue, CloseDrainsThenReportsClosedAndFailsPushes) {
  BoundedQueue<int> queue(4);
  queue.push(7);
  queue.close();
  EXPECT_FALSE(queue.push(8));
  int out = 0;
  // A closed queue still hands out what it holds, and reports Closed rather than Timeout only once
  // drained.
  EXPECT_EQ(queue.pop_until(out, Clock::now() + 10ms), PopStatus::Item);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(queue.pop_until(out, Clock::now() + 10ms), PopStatus::Closed);
}

TEST(BoundedQueue, CloseWakesBlockedProducerAndConsumer) {
  BoundedQueue<int> full(1);
  full.push(1);
  // Each thread blocks, one on a full queue and one on an empty queue, until close wakes it with a
  // failure result.
  std::thread producer([&] { EXPECT_FALSE(full.push(2)); });
  BoundedQueue<int> empty(1);
  std::thread consumer([&] { EXPECT_EQ(empty.pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  full.close();
  empty.close();
  producer.join();
  consumer.join();
}

TEST(BoundedQueue, PopTimesOut) {
  BoundedQueue<int> queue(1);
  int out;
  auto start = Clock::now();
  EXPECT_EQ(queue.pop_until(out, start + 30ms), PopStatus::Timeout);
  // Timeout is returned only after the whole deadline has passed.
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  Broadcast<int> bus(4);
  EXPECT_EQ(bus.receiver_count(), 0u);
  // With no receivers the send reports false and the item is not kept for a later subscriber.
  EXPECT_FALSE(bus.send(1));
  auto rx = bus.subscribe();
  EXPECT_EQ(bus.receiver_count(), 1u);
  EXPECT_TRUE(bus.send(2));
  auto got = rx.recv_until(Clock::now() + 10ms);
  ASSERT_EQ(got.kind, Broadcast<int>::Received::Kind::Item);
  EXPECT_EQ(*got.item, 2);  // the item sent before subscribing never arrives
}

TEST(Broadcast, EverySubscriberSeesEveryItemInOrder) {
  Broadcast<int> bus(8);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (int i = 0; i < 5; ++i) bus.send(i);
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 5; ++i) {
      auto got = rx->recv_until(Clock::now() + 10ms);
      ASSERT_EQ(got.kind, Broadcast<int>::Received::Kind::Item);
      EXPECT_EQ(*got.item, i);
    }
    // Timeout, not Closed, after the last item, because the bus is still alive.
    EXPECT_EQ(rx->recv_until(Clock::now() + 5ms).kind, Broadcast<int>::Received::Kind::Timeout);
  }
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItWasSkippedThenContinuesWithOldest) {
  // With 2058 sends into 2048 slots, the oldest 10 are overwritten. The first receive reports
  // those 10 as Lagged, then reading resumes at item 10, the oldest still held.
  Broadcast<int> bus(2048);
  auto rx = bus.subscribe();
  for (int i = 0; i < 2048 + 10; ++i) bus.send(i);
  auto lag = rx.recv_until(Clock::now() + 10ms);
  ASSERT_EQ(lag.kind, Broadcast<int>::Received::Kind::Lagged);
  EXPECT_EQ(lag.skipped, 10u);
  auto next = rx.recv_until(Clock::now() + 10ms);
  ASSERT_EQ(next.kind, Broadcast<int>::Received::Kind::Item);
  EXPECT_EQ(*next.item, 10);
}

TEST(Broadcast, ExactlyCapacityUnreadIsNoLag) {
  Broadcast<int> bus(2048);
  auto rx = bus.subscribe();
  for (int i = 0; i < 2048; ++i) bus.send(i);
  auto first = rx.recv_until(Clock::now() + 10ms);
  ASSERT_EQ(first.kind, Broadcast<int>::Received::Kind::Item);
  EXPECT_EQ(*first.item, 0);
}

TEST(Broadcast, ClosedAfterLastSenderGoesAndItemsAreRead) {
  // Held in an optional so the original sender can be destroyed while the receiver lives on.
  std::optional<Broadcast<int>> bus(std::in_place, 4);
  auto rx = bus->subscribe();
  {
    // A copy is another sender. Closed comes only after both it and `bus` are gone, and only after
    // the sent item is read.
    Broadcast<int> copy(*bus);
    copy.send(1);
  }
  bus.reset();
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms).kind, Broadcast<int>::Received::Kind::Item);
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms).kind, Broadcast<int>::Received::Kind::Closed);
}

TEST(Broadcast, CloseLetsReceiversReadWhatWasSentThenEndsThem) {
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  Broadcast<int> copy(bus);
  copy.send(1);
  std::thread waiting([&] {
    EXPECT_EQ(*rx.recv_until(Clock::now() + 10s).item, 1);
    // Woken by the close, well before its deadline.
    EXPECT_EQ(rx.recv_until(Clock::now() + 60s).kind, Broadcast<int>::Received::Kind::Closed);
  });
  // Closing through one handle ends the channel for every copy: later sends fail and a new
  // subscriber sees Closed at once.
  bus.close();
  waiting.join();
  EXPECT_FALSE(copy.send(2));
  auto late = copy.subscribe();
  EXPECT_EQ(late.recv_until(Clock::now() + 60s).kind, Broadcast<int>::Received::Kind::Closed);
}

TEST(Broadcast, DroppedReceiverUnsubscribes) {
  Broadcast<int> bus(4);
  { auto rx = bus.subscribe(); }
  EXPECT_EQ(bus.receiver_count(), 0u);
}

TEST(OneShot, DeliversValueAcrossThreads) {
  auto [tx, rx] = OneShot<std::string>::make();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send("done"); });
  std::string out;
  EXPECT_EQ(rx.recv_until(Clock::now() + 1s, out), OneShot<std::string>::Status::Value);
  EXPECT_EQ(out, "done");
  sender.join();
}

TEST(OneShot, DroppedSenderClosesAndMissingValueTimesOut) {
  auto [tx, rx] = OneShot<int>::make();
  int out;
  // Timeout while the sender lives and nothing was sent; Closed once the sender is destroyed
  // without sending.
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms, out), OneShot<int>::Status::Timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms, out), OneShot<int>::Status::Closed);
}

TEST(OneShot, SendToDroppedReceiverFails) {
  auto [tx, rx] = OneShot<int>::make();
  { auto gone = std::move(rx); }
  // Once the receiver is destroyed, the sender can see it, and send reports false.
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace brevanto
