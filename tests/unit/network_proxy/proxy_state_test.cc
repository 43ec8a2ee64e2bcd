// Recording exchanges, the shared 502 answer and the RPC header boundary.
#include "network_proxy/proxy_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "network_proxy/client_delivery.h"
#include "network_proxy/readers.h"
#include "network_proxy/rpc_headers.h"
#include "support/fake_network_handler.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"

namespace brevanto::network_proxy {
namespace {

using testing::FakeNetworkHandler;
using testing::LogCapture;
using testing::ScriptedStream;

ParsedRequest post(std::string body) {
  return ParsedRequest{"POST", "/upload?x=1", {{"Host", "api"}, {"X-A", "1"}}, std::move(body), "", std::nullopt};
}

TEST(RecordEntry, BuildsTheEntryAndCutsBodies) {
  LogCapture logs("brevanto_core=debug");
  Locked<ProxyState> state;
  ProxyResponse response{{{"content-TYPE", "text/plain"}, {"Content-Type", "x"}}, std::string(1048577, 'r'), "", 201};
  uint64_t started = unix_time_ms() - 1500;
  record_entry(state, post(std::string(3 * 1048576, 'q')), response, "api", true, Disposition::Continued, started);

  auto locked = state.lock();
  ASSERT_EQ(locked->entries.size(), 1u);
  const CapturedEntry& entry = locked->entries[0];
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.url, "https://api/upload?x=1");
  EXPECT_EQ(entry.content_type, "text/plain");
  EXPECT_EQ(entry.request_headers, (HeaderList{{"Host", "api"}, {"X-A", "1"}}));
  EXPECT_EQ(entry.response_headers, response.headers);
  EXPECT_EQ(entry.request_body, std::string(1048576, 'q'));
  EXPECT_EQ(entry.request_body_size, 3145728u);
  EXPECT_EQ(entry.response_body.size(), 1048576u);
  EXPECT_EQ(entry.response_body_size, 1048577u);
  EXPECT_EQ(entry.disposition, Disposition::Continued);
  EXPECT_EQ(entry.started_at_ms, started);
  EXPECT_GE(entry.duration_ms, 1500u);
  EXPECT_LT(entry.duration_ms, 60000u);
  EXPECT_EQ(entry.status_code, 201);
  EXPECT_TRUE(entry.is_https);

  auto captured = logs.with_message("HTTP request captured (MITM)");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].level, log::Level::Debug);
  EXPECT_EQ(captured[0].target, "brevanto_core::network_proxy");
  EXPECT_EQ(captured[0].field("method"), "POST");
  EXPECT_EQ(captured[0].field("url"), "https://api/upload?x=1");
  EXPECT_EQ(captured[0].field("status_code"), "201");
}

TEST(RecordEntry, PlainHostNoContentTypeAndAClockSteppedBack) {
  Locked<ProxyState> state;
  record_entry(state, post("abc"), ProxyResponse{{}, "", "", 0}, "h", false, Disposition::None, unix_time_ms() + 60000);
  auto locked = state.lock();
  ASSERT_EQ(locked->entries.size(), 1u);
  EXPECT_EQ(locked->entries[0].url, "http://h/upload?x=1");
  EXPECT_EQ(locked->entries[0].content_type, "");
  EXPECT_EQ(locked->entries[0].request_body, "abc");
  EXPECT_EQ(locked->entries[0].duration_ms, 0u);
}

// Past the held entries' limit every exchange is still recorded with its
// sizes and headers; the oldest bodies make room, each entry saying so, and
// the WARN comes once per episode, which ends when the entries are taken.
TEST(HeldCaptures, PastTheLimitTheOldestBodiesGoAndEveryExchangeStays) {
  constexpr size_t kMiB = 1024 * 1024;
  const std::string warning =
      "Captured exchanges hold more than 4 MiB; the oldest bodies are left out until the entries are taken (sizes "
      "and headers are kept)";
  const std::string note = "bodies left out: the capture held more than 4 MiB";
  LogCapture logs;
  Locked<ProxyState> state;
  state.lock()->held_limit = 4 * kMiB;
  auto record = [&](std::string request_body, size_t response_size) {
    record_entry(state, post(std::move(request_body)), ProxyResponse{{{"X-R", "1"}}, std::string(response_size, 'r'), "", 200},
                 "api", true, Disposition::None, unix_time_ms());
  };
  auto held_bytes_add_up = [&] {
    auto locked = state.lock();
    size_t sum = 0;
    for (const auto& entry : locked->entries) sum += held_size(entry);
    return sum == locked->held_bytes;
  };
  for (int i = 0; i < 3; ++i) record("q", kMiB);
  EXPECT_TRUE(logs.with_message(warning).empty());
  record("", 0);  // nothing to leave out of this one when its turn comes
  record("q", kMiB);
  record("q", kMiB);
  EXPECT_TRUE(held_bytes_add_up());
  {
    auto locked = state.lock();
    ASSERT_EQ(locked->entries.size(), 6u);
    EXPECT_LE(locked->held_bytes, locked->held_limit);
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const CapturedEntry& entry = locked->entries[i];
      const bool empty = i == 3;
      const bool left_out = i < 2;
      EXPECT_EQ(entry.bodies_left_out, left_out);
      EXPECT_EQ(entry.note, left_out ? note : "");
      EXPECT_EQ(entry.response_body.size(), left_out || empty ? 0 : kMiB);
      EXPECT_EQ(entry.request_body, left_out || empty ? "" : "q");
      EXPECT_EQ(entry.response_body_size, empty ? 0 : kMiB);
      EXPECT_EQ(entry.request_body_size, empty ? 0u : 1u);
      EXPECT_EQ(entry.response_headers, (HeaderList{{"X-R", "1"}}));
    }
  }
  EXPECT_EQ(logs.with_message(warning).size(), 1u);

  // Taking the entries ends the episode: the next time over the limit warns again.
  EXPECT_EQ(state.lock()->take_entries().size(), 6u);
  EXPECT_EQ(state.lock()->held_bytes, 0u);
  for (int i = 0; i < 4; ++i) record("q", kMiB);
  EXPECT_TRUE(held_bytes_add_up());
  auto locked = state.lock();
  EXPECT_TRUE(locked->entries[0].bodies_left_out);
  EXPECT_FALSE(locked->entries[1].bodies_left_out);
  EXPECT_EQ(logs.with_message(warning).size(), 2u);
  EXPECT_EQ(logs.at_level(log::Level::Warn).size(), 2u);
}

// A connection's records: the last entry recorded on its thread, for its
// proxy, gets the note (held bytes still adding up); an entry recorded on
// another thread, or for another proxy, is not the connection's; one taken
// already is left alone.
TEST(ConnectionRecords, TheLastEntryOfTheConnectionGetsTheNote) {
  Locked<ProxyState> state;
  Locked<ProxyState> other_proxy;
  auto record = [](Locked<ProxyState>& into, std::string body) {
    record_entry(into, post(std::move(body)), ProxyResponse{{}, "r", "", 200}, "api", true, Disposition::None,
                 unix_time_ms());
  };
  {
    ConnectionRecords records(state);
    records.note_last("nothing recorded yet");
    record(state, "first");
    record(state, "last");
    record(other_proxy, "elsewhere");
    std::thread([&] { record(state, "another connection's"); }).join();
    records.note_last("the end may not have reached the client");
  }
  {
    auto locked = state.lock();
    ASSERT_EQ(locked->entries.size(), 3u);
    EXPECT_EQ(locked->entries[0].note, "");
    EXPECT_EQ(locked->entries[1].request_body, "last");
    EXPECT_EQ(locked->entries[1].note, "the end may not have reached the client");
    EXPECT_EQ(locked->entries[2].note, "");
    size_t sum = 0;
    for (const auto& entry : locked->entries) sum += held_size(entry);
    EXPECT_EQ(sum, locked->held_bytes);
  }
  EXPECT_EQ(other_proxy.lock()->entries[0].note, "");
  // Once taken, an entry is the taker's as it was.
  ConnectionRecords records(state);
  record(state, "taken");
  EXPECT_EQ(state.lock()->take_entries().size(), 4u);
  record(state, "after");
  records.note_last("late");
  auto locked = state.lock();
  EXPECT_EQ(locked->entries[0].note, "late");
  EXPECT_EQ(locked->held_bytes, held_size(locked->entries[0]));
}

// A client that left with the end of its connection's last response
// unacknowledged: that entry's body is recorded as far as its bytes reached
// the client (the head and a chunked body's framing are no body), with the
// cut's note, the held bytes still adding up. One whose failed write noted
// a cut already keeps that note alone, and is cut back as far as it reached
// too (the socket took more than reached the client). A response the
// client took whole is left alone, and, once the proxy stops, every one
// (the stop's note stands for what it ended).
TEST(ConnectionRecords, AClientThatLeftCutsTheLastResponseAsFarAsItReachedIt) {
  const std::string body(2000, 'b');
  const std::string chunk(500, 'b');
  const std::string by_length = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body;
  // Four chunks of 500 ("1f4"), each 507 bytes with its framing, and the
  // last chunk's 5.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("1f4\r\n{0}\r\n1f4\r\n{0}\r\n1f4\r\n{0}\r\n1f4\r\n{0}\r\n0\r\n\r\n", chunk);
  const std::string after_interim = "HTTP/1.1 100 Continue\r\n\r\n" + by_length;
  const std::string until_close = "HTTP/1.1 200 OK\r\n\r\n" + body;
  struct Case {
    std::string_view name;
    const std::string& raw;
    uint64_t unacknowledged;
    std::string note_before;
    bool stopping;
    uint64_t body_size;  // recorded
    std::string note;
  };
  const std::string cut = client_cut_note("gone");
  const Case cases[] = {
      {"cut", by_length, 500, "", false, 1500, cut},
      {"cut inside the head", by_length, 2010, "", false, 0, cut},
      {"taken whole", by_length, 0, "", false, 2000, ""},
      {"chunked, the last chunk and the end unreached", chunked, 507 + 5, "", false, 1500, cut},
      {"chunked, inside a chunk's data", chunked, 5 + 507 + 2 + 100, "", false, 1400, cut},
      {"chunked, only the end unreached", chunked, 5, "", false, 2000, cut},
      {"chunked, inside the head", chunked, 4 * 507 + 5 + 10, "", false, 0, cut},
      {"after an interim response", after_interim, 500, "", false, 1500, cut},
      {"after an interim response, inside its head", after_interim, 2030, "", false, 0, cut},
      {"until the origin closed", until_close, 500, "", false, 1500, cut},
      {"a write's cut noted", by_length, 500, client_cut_note("reset"), false, 1500, client_cut_note("reset")},
      {"stopping", by_length, 500, "", true, 2000, ""},
  };
  // Where the body lies, as the read that held the response found it, or as
  // framing the bytes again finds it (a response an interceptor changed).
  for (const bool as_read : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, as_read ? "as read" : "framed again"));
      std::optional<BodyLayout> layout;
      if (as_read) {
        ScriptedStream origin;
        origin.data(c.raw).end();
        std::string pending;
        ResponseRead read = read_response(origin, pending, "api", "GET");
        ASSERT_EQ(read.response.raw, c.raw);
        ASSERT_TRUE(read.layout);
        layout = read.layout;
      }
      Locked<ProxyState> state;
      ClientDelivery delivery;
      ConnectionRecords records(state, &delivery);
      delivery.socket_took(c.raw.size());
      response_handed_over(c.raw, "GET", layout);
      record_entry(state, post("x"), ProxyResponse{{}, body, "", 200}, "api", true, Disposition::None,
                   unix_time_ms(), {.note = c.note_before});
      state.lock()->stopping = c.stopping;
      records.client_cut_last(c.unacknowledged, "gone");
      auto locked = state.lock();
      const CapturedEntry& entry = locked->entries[0];
      EXPECT_EQ(entry.response_body_size, c.body_size);
      EXPECT_EQ(entry.response_body, body.substr(0, c.body_size));
      EXPECT_EQ(entry.note, c.note);
      EXPECT_EQ(locked->held_bytes, held_size(entry));
    }
  }
}

TEST(WriteBadGateway, AnswersRecordsAndLogsTheCauseWithoutAHandler) {
  Locked<ProxyState> state;
  ScriptedStream client;
  testing::LogCapture logs;
  write_bad_gateway(client, post("b"), "api:8443", Disposition::Continued, nullptr, true, state, unix_time_ms(),
                    "connection refused");
  // The entry has no room for the cause: the log line carries it, with the origin.
  EXPECT_EQ(logs.with_message("Answering 502 Bad Gateway for api:8443: connection refused").size(), 1u);
  EXPECT_EQ(logs.at_level(log::Level::Warn).size(), 1u);
  EXPECT_EQ(client.written(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto locked = state.lock();
  ASSERT_EQ(locked->entries.size(), 1u);
  EXPECT_EQ(locked->entries[0].status_code, 502);
  EXPECT_EQ(locked->entries[0].response_body, "");
  EXPECT_EQ(locked->entries[0].disposition, Disposition::Continued);
  EXPECT_EQ(locked->entries[0].url, "https://api:8443/upload?x=1");
}

TEST(WriteBadGateway, TellsTheHandlerAndRecordsEvenWhenTheWriteFails) {
  Locked<ProxyState> state;
  ScriptedStream client;
  client.fail_writes("broken pipe");
  auto handler = std::make_shared<FakeNetworkHandler>();
  write_bad_gateway(client, post("b"), "api", Disposition::None, handler, false, state, unix_time_ms(), "refused");
  EXPECT_EQ(client.write_count(), 1u);
  auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "notify_response");
  EXPECT_EQ(calls[0].host, "api");
  EXPECT_FALSE(calls[0].is_https);
  EXPECT_EQ(calls[0].disposition, Disposition::None);
  ASSERT_TRUE(calls[0].response);
  EXPECT_EQ(calls[0].response->status, 502);
  EXPECT_EQ(calls[0].request.body, "b");
  EXPECT_EQ(state.lock()->entries.size(), 1u);
}

TEST(DispositionText, TheRecordedWords) {
  EXPECT_EQ(disposition_text(Disposition::None), "");
  EXPECT_EQ(disposition_text(Disposition::Mocked), "mocked");
  EXPECT_EQ(disposition_text(Disposition::Aborted), "aborted");
  EXPECT_EQ(disposition_text(Disposition::Continued), "continued");
}

TEST(RpcHeaders, RoundTripKeepsOrderAndDuplicates) {
  HeaderList headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X", ""}};
  brevanto::InterceptedRequest message;
  message.add_headers()->set_name("Existing");
  to_rpc_headers(headers, *message.mutable_headers());
  ASSERT_EQ(message.headers_size(), 4);
  EXPECT_EQ(message.headers(1).name(), "Set-Cookie");
  EXPECT_EQ(message.headers(2).value(), "b=2");
  HeaderList back = from_rpc_headers(message.headers());
  back.erase(back.begin());
  EXPECT_EQ(back, headers);
}

}  // namespace
}  // namespace brevanto::network_proxy
