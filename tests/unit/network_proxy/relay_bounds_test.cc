// What bounds a relayed exchange and its record, through the forward proxy
// and a CONNECT tunnel with TLS: the response head's limit, the size a
// client cut records, the held entries' bound with large uploads, and an
// origin's bytes that run past one response into the next.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetworkHandler;
using testing::LogCapture;

class RelayBoundsTest : public ProxyTest {
 protected:
  // An interceptor that changes responses (so they are held whole) and lets
  // `requests` requests through; none with `held` false.
  void hold_responses(bool held, int requests = 1) {
    if (!held) {
      proxy_->clear_handler();
      return;
    }
    auto handler = std::make_shared<FakeNetworkHandler>();
    for (int i = 0; i < requests; ++i) handler->queue_decision(PassThrough{});
    proxy_->set_handler(handler);
  }
};

// A response head over 64 KiB, the limit of a request head, gets its client
// a 502 whose WARN line names the limit, and is not recorded; one within it
// goes through. The same whether the response would be held or relayed,
// whether its body comes with it or not at all, and for a head that never
// ends.
TEST_F(RelayBoundsTest, AResponseHeadOverItsLimitGetsA502) {
  auto responder = [](const ParsedRequest& request) {
    size_t filler = std::stoul(request.target.substr(request.target.rfind('/') + 1));
    OriginReply reply = testing::text_reply("body", 200, fmt::format("X-Filler: {}\r\n", std::string(filler, 'f')));
    if (request.target.starts_with("/stalled/")) {
      // The head whole, its body never.
      reply.raw.resize(reply.raw.size() - 4);
      reply.hang = true;
    } else if (request.target.starts_with("/endless/")) {
      reply.raw.resize(reply.raw.find("\r\n\r\n") + 2);
      reply.hang = true;
    }
    return reply;
  };
  start();
  for (Way way : kWays) {
    TestOrigin origin(responder, origin_kind(way));
    for (bool held : {false, true}) {
      for (std::string path : {"/whole/61440", "/whole/71680", "/whole/2097152", "/stalled/71680", "/endless/2097152"}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", way_name(way), held ? "held" : "relayed", path));
        const size_t filler = std::stoul(path.substr(path.rfind('/') + 1));
        hold_responses(held);
        LogCapture logs("warn");
        auto [client, target] = reach(way, origin, path);
        ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target),
                                      Clock::now() + 5s));
        std::string pending;
        ResponseRead got = read_response(*client, pending, "test", "GET", Timings{.read_timeout = 20s});
        ASSERT_EQ(got.status, ReadStatus::Message);
        auto entries = take_entries(1);
        ASSERT_EQ(entries.size(), 1u);
        if (filler < kMaxHeadSize) {
          EXPECT_EQ(got.response.status, 200);
          EXPECT_EQ(got.response.body, "body");
          EXPECT_EQ(entries[0].status_code, 200);
          continue;
        }
        EXPECT_EQ(got.response.status, 502);
        EXPECT_EQ(entries[0].status_code, 502);
        EXPECT_FALSE(get_header(entries[0].response_headers, "x-filler"));
        const std::string authority =
            way == Way::Forward ? fmt::format("127.0.0.1:{}", origin.port()) : fmt::format("localhost:{}", origin.port());
        EXPECT_EQ(logs.with_message(fmt::format("Answering 502 Bad Gateway for {}: the response head is larger than "
                                                "65536 bytes",
                                                authority))
                      .size(),
                  1u)
            << fmt::format("{}", fmt::join(logs.messages(log::Level::Warn), "\n"));
      }
    }
  }
}

// A client that stops reading a large download until the proxy gives up on
// it: the record's size (and kept start) is what the proxy handed over, so
// never more than the client can still read; the last piece read from the
// origin, which the proxy could not hand over, is not counted.
TEST_F(RelayBoundsTest, AClientCutCountsOnlyWhatReachedTheClient) {
  constexpr size_t kSize = 20 * 1024 * 1024;
  ProxyOptions options = test_options();
  // The proxy gives up on a client that takes nothing for this long.
  options.timings.write_timeout = 300ms;
  start(options);
  for (Way way : kWays) {
    TestOrigin origin(standard_reply, origin_kind(way));
    for (bool held : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", way_name(way), held ? "an interceptor that holds responses" : "relayed"));
      hold_responses(held);
      auto [client, target] = reach(way, origin, fmt::format("/big/{}", kSize), 16 * 1024);
      ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target),
                                    Clock::now() + 5s));
      // Nothing is read until the proxy has recorded the cut.
      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_TRUE(entries[0].note.starts_with("client cut: the client stopped taking the response")) << entries[0].note;
      std::string received = read_until_end(*client).bytes;
      size_t head_end = received.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos);
      const size_t body_received = received.size() - head_end - 4;
      EXPECT_LE(entries[0].response_body_size, body_received);
      EXPECT_EQ(entries[0].response_body,
                patterned(std::min<size_t>(entries[0].response_body_size, kCapturedBodyLimit)));
    }
  }
}

// The same at the relay itself, piece by piece: the piece whose write
// failed is neither counted nor kept, nor is the start of the body that
// went with the head when that first write failed.
TEST(ClientCut, ThePieceThatNeverReachedTheClientIsNeitherCountedNorKept) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  for (size_t writes : {0, 1, 2}) {
    SCOPED_TRACE(fmt::format("{} writes went through", writes));
    testing::ScriptedStream origin;
    origin.data(head + "aaaa").data("bbbb").data("cccc");
    testing::ScriptedStream client;
    client.fail_writes_after(writes, "Broken pipe");
    std::string pending;
    ResponseRead got = relay_response(origin, pending, "h", "GET", client, Timings{}, Relay::AsItArrives);
    EXPECT_TRUE(got.client_write_failed);
    const std::string reached = std::string("aaaabbbb").substr(0, 4 * writes);
    EXPECT_EQ(got.body_size, reached.size());
    EXPECT_EQ(got.response.body, reached);
  }
}

// Past the held entries' bound, large request bodies make room too: their
// size counts towards the bound as a response body's does.
TEST_F(RelayBoundsTest, LargeUploadsCountTowardsTheHeldBound) {
  ProxyOptions options = test_options();
  // Three uploads and what their records take beside them.
  options.held_capture_limit = 3 * kCapturedBodyLimit + kCapturedBodyLimit / 2;
  start(options);
  const std::string upload = patterned(kCapturedBodyLimit);
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(
        [](const ParsedRequest& request) { return testing::text_reply(fmt::format("got {}", request.body.size())); },
        origin_kind(way));
    for (int i = 0; i < 4; ++i) {
      auto [client, target] = reach(way, origin, "/up");
      ASSERT_TRUE(client->write_all(fmt::format("PUT {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n"
                                                "Connection: close\r\n\r\n{}",
                                                target, upload.size(), upload),
                                    Clock::now() + 10s));
      // The proxy ends the connection after it has recorded the exchange.
      EXPECT_TRUE(read_to_end(*client).ends_with(fmt::format("got {}", upload.size())));
    }
    auto entries = take_entries(4);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[0].bodies_left_out);
    EXPECT_TRUE(entries[0].request_body.empty());
    EXPECT_EQ(entries[0].request_body_size, upload.size());
    EXPECT_EQ(entries[0].note, "bodies left out: the capture held more than 3 MiB");
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(entries[i].request_body == upload) << i;
  }
}

// An origin that writes the start of its next response in the same write as
// the end of the one before: those bytes belong to the connection, and
// begin the answer to the client's next (pipelined) request.
TEST_F(RelayBoundsTest, BytesPastOneResponseBeginTheNext) {
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  const size_t split = 20;  // inside the head
  auto responder = [&](const ParsedRequest& request) {
    if (request.target == "/1") return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst" +
                                                   second.substr(0, split)};
    return OriginReply{second.substr(split)};
  };
  start();
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "CONNECT with TLS" : "CONNECT with plain HTTP");
    TestOrigin origin(responder, tls ? TestOrigin::Kind::Tls : TestOrigin::Kind::Plain);
    for (bool held : {false, true}) {
      hold_responses(held, 2);
      auto client = open_tunnel(origin.port(), tls);
      ASSERT_TRUE(client->write_all("GET /1 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /2 HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                    Clock::now() + 5s));
      std::string pending;
      for (std::string body : {"first", "second"}) {
        ResponseRead got = read_response(*client, pending, "test", "GET", Timings{.read_timeout = 20s});
        EXPECT_EQ(got.response.status, 200) << body;
        EXPECT_EQ(got.response.body, body);
      }
      auto entries = take_entries(2);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].response_body, "second");
    }
    EXPECT_EQ(origin.connections(), 2);  // one per tunnel
  }
}

}  // namespace
}  // namespace brevanto::network_proxy::test
