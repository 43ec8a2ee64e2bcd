// A response body relayed to its client as it arrives: a client that leaves
// while the origin pauses ends the relay at once, and a held response that
// turns out too large keeps its share of the buffer budget until the client
// has taken what was held.
#include <fmt/format.h>

#include <thread>

#include "proxy_fixture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

bool wait_until(const std::function<bool()>& done) {
  for (auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// The origin sends the head and the start of the body, then nothing; the
// client takes that and leaves. Its thread does not wait out the origin's
// pause (five minutes): the exchange is recorded, cut by the client, while
// the origin still holds its connection open. Through the forward proxy and
// CONNECT with TLS, with no interceptor and with one that leaves responses
// alone (a route stream's).
TEST_F(ProxyTest, AClientThatLeavesWhileTheOriginPausesEndsTheRelay) {
  const auto pausing = [](const ParsedRequest&) {
    return OriginReply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst;\r\n", .hang = true};
  };
  start();
  for (bool tunnel : {false, true}) {
    TestOrigin origin(pausing, tunnel ? TestOrigin::Kind::Tls : TestOrigin::Kind::Plain);
    for (bool interceptor : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", tunnel ? "CONNECT with TLS" : "forward proxy",
                               interceptor ? "an interceptor that leaves responses alone" : "no interceptor"));
      if (interceptor) {
        auto handler = std::make_shared<testing::FakeNetworkHandler>();
        handler->leave_responses_alone();
        handler->queue_decision(PassThrough{});
        proxy_->set_handler(handler);
      } else {
        proxy_->clear_handler();
      }
      std::unique_ptr<ByteStream> client = tunnel ? open_tunnel(origin.port(), true) : connect_raw();
      const std::string target = tunnel ? "/paused" : fmt::format("http://127.0.0.1:{}/paused", origin.port());
      ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target),
                                    Clock::now() + 5s));
      std::string seen;
      char buffer[4096];
      while (seen.find("first;") == std::string::npos) {
        auto got = client->read_some(std::span<char>(buffer), Clock::now() + kPatience);
        ASSERT_TRUE(got && *got > 0);
        seen.append(buffer, *got);
      }
      client.reset();
      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 200);
      EXPECT_EQ(entries[0].response_body, "first;");
      EXPECT_EQ(entries[0].note,
                "client cut: the client stopped taking the response (the client closed the connection)");
    }
  }
}

// A malformed chunk gets the same answer whether it comes in the read of
// the head or in a later one, and whether the response is relayed or held
// for an interceptor that changes responses: the client gets the head and
// the body up to the fault, then the end; the record has the whole chunks
// that came and says why the response is cut.
TEST_F(ProxyTest, AMalformedChunkEndsTheResponseAlikeWhateverTheReadItCameIn) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  start();
  for (Way way : kWays) {
    for (bool apart : {false, true}) {
      TestOrigin origin([&](const ParsedRequest&) {
        OriginReply reply{head + "6\r\nfirst;\r\n" + (apart ? "" : "zz\r\n")};
        reply.then = [apart](ByteStream& stream, std::string&) {
          if (!apart) return;
          // Long enough that the proxy has read and passed on what came first.
          std::this_thread::sleep_for(300ms);
          (void)stream.write_all("zz\r\n", Clock::now() + kPatience);
        };
        reply.close_after = true;
        return reply;
      }, origin_kind(way));
      for (bool held : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, the fault {}, {}", way_name(way), apart ? "in a later read" : "with the head",
                                 held ? "held for an interceptor" : "relayed"));
        if (held) {
          handler_->queue_decision(PassThrough{});
          proxy_->set_handler(handler_);
        } else {
          proxy_->clear_handler();
        }
        Reach reached = reach(way, origin, "/faulty");
        ASSERT_TRUE(reached.client->write_all(
            fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target), Clock::now() + 5s));
        ToEnd answer = read_until_end(*reached.client);
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.bytes, head + "6\r\nfirst;\r\nzz\r\n");
        auto entries = take_entries(1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].status_code, 200);
        EXPECT_EQ(entries[0].response_body, "first;");
        EXPECT_EQ(entries[0].note, "response cut: the origin sent a malformed chunked body: invalid chunk size");
      }
    }
  }
}

// An interceptor that changes responses has them held whole, up to the body
// limit; one without a length that grows past it is relayed from there,
// what was held going first. While a client that does not read holds up
// that write, the held bytes still count against the budget: a request that
// needs more than is left is answered 503 until the client has taken them.
TEST_F(ProxyTest, AHeldResponseKeepsItsBudgetShareUntilItsClientHasIt) {
  const std::string body = patterned(kMaxProxyBody + (2 << 20));
  TestOrigin origin([&](const ParsedRequest& request) {
    if (request.target == "/large") {
      OriginReply reply{"HTTP/1.1 200 OK\r\n\r\n" + body};
      reply.close_after = true;
      return reply;
    }
    return standard_reply(request);
  });
  ProxyOptions options = transparent_to(origin);
  options.buffer_budget = 16 << 20;
  start(options);
  handler_->queue_decision(PassThrough{});
  proxy_->set_handler(handler_);
  auto stalled = connect_raw(16 * 1024);
  ASSERT_TRUE(stalled->write_all("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  // Its first bytes come once the proxy has given up holding it.
  EXPECT_EQ(read_slowly(*stalled, 4, 4, 0ms), "HTTP");

  // It needs about twice its body: a read, and the request's copy.
  const std::string upload =
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194304\r\nConnection: close\r\n\r\n" +
      std::string(4 << 20, 'u');
  auto answer_becomes = [&](std::string_view expected) {
    return wait_until([&] {
      auto client = connect_raw();
      if (!client->write_all(upload, Clock::now() + 5s)) return false;
      return read_to_end(*client).starts_with(expected);
    });
  };
  EXPECT_TRUE(answer_becomes("HTTP/1.1 503")) << "the held bytes left the budget before the client took them";
  // The queue holds one decision: the refused uploads never reach the interceptor.
  // 12 MiB, and a 4 MiB upload and its answer, take a while on a loaded
  // machine.
  std::string received = "HTTP" + read_to_end(*stalled, 120s);
  EXPECT_TRUE(received == "HTTP/1.1 200 OK\r\n\r\n" + body) << received.size();
  // Once every connection has handed its share back, the upload and its
  // answer fit. One try only: a try that met a share still held would have
  // taken the one decision and then found no room for the answer.
  ASSERT_TRUE(wait_until([&] { return proxy_->buffers_in_use() == 0; })) << proxy_->buffers_in_use();
  handler_->queue_decision(PassThrough{});
  auto client = connect_raw();
  ASSERT_TRUE(client->write_all(upload, Clock::now() + kPatience));
  const std::string answer = read_to_end(*client, 120s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
