/*
 * Tests how DaemonLogLayer turns log events into bus entries and how DaemonLogBus hands them to
 * subscribers. render_message builds the message text; on_event stamps the time, the lowercase
 * level name and the target, then publishes the entry. Each receiver polls with recv_until and
 * gets an item, a timeout, or a lag count of entries it missed. The tests cover dropping entries
 * when nobody listens, overflow past the capacity, and releasing held entries once every receiver
 * is gone.
 */
#include "daemon_log_bus/daemon_log_bus.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brevanto::daemon_log_bus {
namespace {

using log::Event;
using log::Level;
using Clock = std::chrono::steady_clock;

// The message comes first, then space-separated key=value fields. A text field is quoted only when
// it holds a blank or a quote, and an empty one leaves nothing after "=". A display field is never
// quoted, and an empty message leaves no leading space.
TEST(RenderMessage, MessageThenFieldsWithTextQuoting) {
  struct Case {
    Event event;
    const char* text;
  } cases[] = {
      {{Level::Info, "t", "Device set as active", {log::text("serial", "emulator-5554")}},
       "Device set as active serial=emulator-5554"},
      {{Level::Info, "t", "", {log::number("count", 3)}}, "count=3"},
      {{Level::Info, "t", "m", {log::text("path", "/tmp/a b")}}, "m path=\"/tmp/a b\""},
      {{Level::Info, "t", "m", {log::text("name", "say \"x\"")}}, "m name=\"say \\\"x\\\"\""},
      {{Level::Info, "t", "m", {log::text("empty", "")}}, "m empty="},
      {{Level::Info, "t", "m", {log::display("error", "adb not found on PATH")}}, "m error=adb not found on PATH"},
      {{Level::Info, "t", "m", {log::debug_text("cmd", "a b"), log::number("ok", true)}}, "m cmd=\"a b\" ok=true"},
      {{Level::Info, "t", "m", {log::duration("timeout", std::chrono::milliseconds(1500))}}, "m timeout=1.5s"},
      {{Level::Info, "t", "plain", {}}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_message(c.event), c.text);
}

// The first event is dropped, not stored, so the subscriber made after it sees only "after". Here
// detail is empty.
TEST(DaemonLogLayer, SendsNothingWithoutSubscriber) {
  DaemonLogBus bus(kBusCapacity);
  DaemonLogLayer layer(bus);
  layer.on_event({Level::Info, "brevanto_core", "before", {}}, {});
  auto rx = bus.subscribe();
  layer.on_event({Level::Warn, "brevanto_core::device", "after", {log::number("n", 1)}}, {});
  auto got = rx.recv_until(Clock::now() + std::chrono::milliseconds(10));
  ASSERT_EQ(got.kind, DaemonLogBus::Received::Kind::Item);
  EXPECT_EQ(got.item->level, "warn");
  EXPECT_EQ(got.item->message, "after n=1");
  EXPECT_EQ(got.item->target, "brevanto_core::device");
  EXPECT_EQ(got.item->detail, "");
  EXPECT_EQ(rx.recv_until(Clock::now() + std::chrono::milliseconds(5)).kind, DaemonLogBus::Received::Kind::Timeout);
}

// Bracketing on_event between two now_ms() readings lets the test check the stamp without a fixed
// clock.
TEST(DaemonLogLayer, TimestampIsTheCurrentMillisecond) {
  DaemonLogBus bus(kBusCapacity);
  DaemonLogLayer layer(bus);
  auto rx = bus.subscribe();
  uint64_t before = now_ms();
  layer.on_event({Level::Error, "x", "m", {}}, {});
  uint64_t after = now_ms();
  auto got = rx.recv_until(Clock::now() + std::chrono::milliseconds(10));
  ASSERT_TRUE(got.item);
  EXPECT_GE(got.item->timestamp_ms, before);
  EXPECT_LE(got.item->timestamp_ms, after);
  EXPECT_EQ(got.item->level, "error");
}

// Sending 2048 + 5 entries with skipped == 5 shows the bus keeps the newest 2048. The receiver
// first gets Lagged with the count it lost, then resumes at "5", the oldest entry still held.
TEST(DaemonLogLayer, ReaderThatFallsBehindLearnsHowManyEntriesItLost) {
  DaemonLogBus bus(kBusCapacity);
  DaemonLogLayer layer(bus);
  auto rx = bus.subscribe();
  for (int i = 0; i < 2048 + 5; ++i) layer.on_event({Level::Info, "t", std::to_string(i), {}}, {});
  auto lag = rx.recv_until(Clock::now() + std::chrono::milliseconds(10));
  ASSERT_EQ(lag.kind, DaemonLogBus::Received::Kind::Lagged);
  EXPECT_EQ(lag.skipped, 5u);
  auto next = rx.recv_until(Clock::now() + std::chrono::milliseconds(10));
  ASSERT_TRUE(next.item);
  EXPECT_EQ(next.item->message, "5");
}

// Each receiver reads every entry at its own pace. held() still counts 3 after both have read them
// and falls to 0 only when both receivers are destroyed at the end of the scope.
TEST(DaemonLogLayer, TwoSubscribersEachGetEveryEntryAndNothingIsKeptAfterThem) {
  DaemonLogBus bus(kBusCapacity);
  DaemonLogLayer layer(bus);
  {
    auto first = bus.subscribe();
    auto second = bus.subscribe();
    EXPECT_EQ(bus.receiver_count(), 2u);
    for (const char* message : {"a", "b", "c"}) layer.on_event({Level::Info, "t", message, {}}, {});
    for (auto* rx : {&first, &second}) {
      for (const char* expected : {"a", "b", "c"}) {
        auto got = rx->recv_until(Clock::now() + std::chrono::milliseconds(10));
        ASSERT_TRUE(got.item);
        EXPECT_EQ(got.item->message, expected);
      }
    }
    EXPECT_EQ(bus.held(), 3u);
  }
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_EQ(bus.held(), 0u);
  // A later subscriber starts with what is sent after it came.
  auto late = bus.subscribe();
  EXPECT_EQ(late.recv_until(Clock::now() + std::chrono::milliseconds(5)).kind, DaemonLogBus::Received::Kind::Timeout);
}

}  // namespace
}  // namespace brevanto::daemon_log_bus
