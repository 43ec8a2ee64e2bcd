// Uploads an origin answers before it has taken them (a 401 to a large
// PUT, the origin closing with the body unread): the client gets that
// answer through either road, and the request is never sent twice; one that
// met only a closing connection is sent again, byte for byte.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "network_proxy/readers.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetworkHandler;
using testing::LogCapture;

// Larger than what the sockets between the proxy and the origin hold, so
// the origin's close meets the upload still going.
constexpr size_t kUploadSize = 9 * 1000 * 1000;

class EarlyAnswerTest : public ProxyTest {
 protected:
  // The answer to one request on the client's connection.
  static ResponseRead exchange(ByteStream& client, std::string& pending, std::string_view method,
                               std::string_view target, std::string_view body) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", method, target,
                                   body.size());
    if (!client.write_all(head, Clock::now() + 10s) || !client.write_all(body, Clock::now() + 30s)) return {};
    return read_response(client, pending, "test", method, Timings{.read_timeout = 20s});
  }
  static size_t count(const std::vector<testing::OriginRequest>& requests, std::string_view method) {
    return static_cast<size_t>(std::ranges::count_if(
        requests, [&](const testing::OriginRequest& request) { return request.request.method == method; }));
  }
};

// An origin that refuses an upload from its head (401, then a close with
// the body unread): the client gets the 401 through the forward proxy and a
// CONNECT tunnel, on a fresh upstream connection and on one that served a
// request before, with or without an interceptor that holds responses; the
// PUT reaches the origin once, and its record says the origin answered
// before it took it. One that closes without a word gets its client a 502,
// after a second try when the connection was a reused one.
TEST_F(EarlyAnswerTest, AnAnswerBeforeTheUploadWasTakenReachesTheClientAndNothingIsSentTwice) {
  const std::string upload = patterned(kUploadSize);
  start();
  for (Way way : kWays) {
    for (bool reused : {false, true}) {
      if (way == Way::Forward && reused) continue;  // one request per connection
      for (bool answers : {true, false}) {
        for (bool held : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, {} connection, {}, {}", way_name(way),
                                   reused ? "reused" : "fresh", answers ? "401" : "no answer",
                                   held ? "held" : "relayed"));
          TestOrigin origin(standard_reply, origin_kind(way));
          origin.answer_heads([answers](const ParsedRequest& head) -> std::optional<OriginReply> {
            if (head.method != "PUT") return std::nullopt;
            return OriginReply{answers ? "HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nsign in first" : ""};
          });
          if (held) {
            auto handler = std::make_shared<FakeNetworkHandler>();
            for (int i = 0; i < 2; ++i) handler->queue_decision(PassThrough{});
            proxy_->set_handler(handler);
          } else {
            proxy_->clear_handler();
          }
          LogCapture logs("warn");
          auto [client, target] = reach(way, origin, "/upload");
          std::string pending;
          if (reused) {
            EXPECT_EQ(exchange(*client, pending, "GET", "/first", "").response.body, "hello /first");
          }
          ResponseRead got = exchange(*client, pending, "PUT", target, upload);
          ASSERT_EQ(got.status, ReadStatus::Message);
          EXPECT_EQ(got.response.status, answers ? 401 : 502);
          EXPECT_EQ(got.response.body, answers ? "sign in first" : "");
          // Without a byte of an answer, a reused connection's PUT is tried
          // once more (and meets the same end).
          EXPECT_EQ(count(origin.requests(), "PUT"), answers || !reused ? 1u : 2u);

          auto entries = take_entries(reused ? 2 : 1);
          ASSERT_EQ(entries.size(), reused ? 2u : 1u);
          const CapturedEntry& entry = entries.back();
          EXPECT_EQ(entry.status_code, answers ? 401 : 502);
          EXPECT_EQ(entry.request_body_size, kUploadSize);
          if (answers) {
            EXPECT_TRUE(entry.note.starts_with("request cut: the origin answered before it took the whole request ("))
                << entry.note;
            EXPECT_EQ(entry.response_body, "sign in first");
          } else {
            // The 502's WARN line says where the exchange failed.
            std::vector<std::string> warnings = logs.messages(log::Level::Warn);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with("Answering 502 Bad Gateway for ") &&
                        warnings[0].find(": writing the request: ") != std::string::npos)
                << warnings[0];
          }
        }
      }
    }
  }
}

// An origin that answers from the head and then neither reads nor closes:
// the proxy's write gives up once the origin has taken nothing for the
// write bound, the answer already there still reaches the client, and the
// connection, with the rest of the upload unsent, carries nothing more.
TEST_F(EarlyAnswerTest, AnAnswerFromAnOriginThatStoppedReadingIsPassedOnAndItsConnectionEnds) {
  const std::string upload = patterned(kUploadSize);
  ProxyOptions options = test_options();
  options.timings.write_timeout = 300ms;
  start(options);
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(standard_reply, origin_kind(way));
    origin.answer_heads([](const ParsedRequest& head) -> std::optional<OriginReply> {
      if (head.method != "PUT") return std::nullopt;
      OriginReply reply{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nsign in first"};
      reply.hang = true;
      return reply;
    });
    auto [client, target] = reach(way, origin, "/upload");
    std::string pending;
    ResponseRead got = exchange(*client, pending, "PUT", target, upload);
    ASSERT_EQ(got.status, ReadStatus::Message);
    EXPECT_EQ(got.response.status, 401);
    ToEnd rest = read_until_end(*client);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(pending + rest.bytes, "");
    EXPECT_EQ(count(origin.requests(), "PUT"), 1u);
    auto entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status_code, 401);
    EXPECT_TRUE(entries[0].note.starts_with("request cut: the origin answered before it took the whole request ("))
        << entries[0].note;
  }
}

// A PUT that meets only the end of a reused upstream connection (the origin
// read its head and closed) is sent again on a new one, and the origin gets
// the whole body as the client sent it.
TEST_F(EarlyAnswerTest, AnUploadThatMetOnlyAClosingConnectionIsSentAgainByteForByte) {
  const std::string upload = patterned(kUploadSize);
  TestOrigin origin(
      [](const ParsedRequest& request) { return testing::text_reply(fmt::format("got {}", request.body.size())); },
      TestOrigin::Kind::Tls);
  std::atomic<int> puts{0};
  origin.answer_heads([&puts](const ParsedRequest& head) -> std::optional<OriginReply> {
    if (head.method != "PUT" || puts++ > 0) return std::nullopt;
    return OriginReply{};
  });
  start();
  auto client = open_tunnel(origin.port(), true);
  std::string pending;
  EXPECT_EQ(exchange(*client, pending, "GET", "/first", "").response.status, 200);
  ResponseRead got = exchange(*client, pending, "PUT", "/upload", upload);
  ASSERT_EQ(got.status, ReadStatus::Message);
  EXPECT_EQ(got.response.body, fmt::format("got {}", kUploadSize));
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].request.body, "");  // the head the first connection read
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_TRUE(requests[2].request.body == upload);
  auto entries = take_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].status_code, 200);
  EXPECT_EQ(entries[1].note, "");
}

}  // namespace
}  // namespace brevanto::network_proxy::test
