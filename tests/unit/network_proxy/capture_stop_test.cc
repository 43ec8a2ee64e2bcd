// What a stop does to the connections still open through the proxy: each
// flow's connection ends, what was in flight is recorded (and said to have
// been) before the stop returns its entries, and nothing passes afterwards.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr auto kPatience = 20s;
constexpr std::string_view kStoppedNote = "the capture stopped while the exchange was in flight";

// "/hang" is never answered, "/stream" sends the start of a body and then
// nothing, a request that asks for an upgrade gets it and an echo of every
// frame (counted in `frames`); anything else as standard_reply.
TestOrigin::Responder stop_test_origin(std::atomic<int>& frames) {
  return [&frames](const ParsedRequest& request) {
    if (get_header(request.headers, "upgrade")) {
      OriginReply reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"};
      reply.then = [&frames](ByteStream& stream, std::string&) {
        char buffer[4096];
        while (true) {
          auto got = stream.read_some(std::span<char>(buffer), Clock::now() + kPatience);
          if (!got || *got == 0) return;
          ++frames;
          if (!stream.write_all(fmt::format("echo:{}", std::string_view(buffer, *got)), Clock::now() + 5s)) return;
        }
      };
      reply.close_after = true;
      return reply;
    }
    if (request.target == "/hang") return OriginReply{.raw = "", .hang = true};
    if (request.target == "/stream") {
      return OriginReply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst;\r\n", .hang = true};
    }
    return standard_reply(request);
  };
}

bool wait_until(const std::function<bool()>& done) {
  for (auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

const CapturedEntry* find_entry(const std::vector<CapturedEntry>& entries, std::string_view url, int status) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const CapturedEntry& entry) {
    return entry.url == url && entry.status_code == status;
  });
  return found == entries.end() ? nullptr : &*found;
}

// A connection open through each flow as the capture stops: a forward-proxy
// request waiting for its answer and one whose body is being relayed, a
// CONNECT tunnel with TLS kept alive between requests, a redirected plain
// connection kept alive, and upgraded relays (wss and ws through CONNECT, ws
// through the forward proxy). The stop ends them all and
// its entries hold every exchange; none of them carries anything afterwards.
TEST_F(ProxyTest, AStopEndsTheConnectionsOfEveryFlowAndReturnsWhatPassed) {
  std::atomic<int> frames = 0;
  TestOrigin plain(stop_test_origin(frames));
  TestOrigin tls(stop_test_origin(frames), TestOrigin::Kind::Tls);
  ProxyOptions options = transparent_to(plain);
  options.timings.stop_grace = kPatience;
  start(options);
  const std::string plain_authority = fmt::format("127.0.0.1:{}", plain.port());
  const std::string tls_authority = fmt::format("localhost:{}", tls.port());
  const std::string upgrade =
      "GET /socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string forward_upgrade = fmt::format(
      "GET http://{0}/forward-socket HTTP/1.1\r\nHost: {0}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      plain_authority);

  std::unique_ptr<ByteStream> waiting = connect_raw();
  ASSERT_TRUE(waiting->write_all(
      fmt::format("GET http://{0}/hang HTTP/1.1\r\nHost: {0}\r\n\r\n", plain_authority), Clock::now() + 5s));
  std::unique_ptr<ByteStream> streaming = connect_raw();
  ASSERT_TRUE(streaming->write_all(
      fmt::format("GET http://{0}/stream HTTP/1.1\r\nHost: {0}\r\n\r\n", plain_authority), Clock::now() + 5s));
  EXPECT_NE(read_until(*streaming, "first;").find("first;"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return plain.requests().size() == 2; }));

  auto tunnel = open_tunnel(tls.port(), true);
  std::unique_ptr<ByteStream> redirected = connect_raw();
  for (ByteStream* kept_alive : {tunnel.get(), redirected.get()}) {
    ASSERT_TRUE(kept_alive->write_all("GET /one HTTP/1.1\r\nHost: localhost\r\n\r\n", Clock::now() + 5s));
    std::string pending;
    EXPECT_EQ(read_response(*kept_alive, pending, "test", "GET").response.body, "hello /one");
  }
  auto wss = open_tunnel(tls.port(), true);
  auto ws = open_tunnel(plain.port(), false);
  std::unique_ptr<ByteStream> forward_ws = connect_raw();
  for (ByteStream* relay : {wss.get(), ws.get(), forward_ws.get()}) {
    ASSERT_TRUE(relay->write_all(relay == forward_ws.get() ? forward_upgrade : upgrade, Clock::now() + 5s));
    EXPECT_NE(read_until(*relay, "\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
    ASSERT_TRUE(relay->write_all("frame;", Clock::now() + 5s));
    EXPECT_NE(read_until(*relay, "echo:frame;").find("echo:frame;"), std::string::npos);
  }
  const size_t plain_requests = plain.requests().size();
  const size_t tls_requests = tls.requests().size();

  std::vector<CapturedEntry> entries = std::move(*proxy_).stop();
  proxy_.reset();

  EXPECT_EQ(entries.size(), 7u);
  const CapturedEntry* hang = find_entry(entries, fmt::format("http://{}/hang", plain_authority), 0);
  ASSERT_NE(hang, nullptr);
  EXPECT_EQ(hang->note,
            fmt::format("the client closed the connection before the origin answered; {}", kStoppedNote));
  const CapturedEntry* stream = find_entry(entries, fmt::format("http://{}/stream", plain_authority), 200);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->response_body, "first;");
  EXPECT_EQ(stream->note, fmt::format("client cut: the client stopped taking the response (the client closed the "
                                      "connection); {}",
                                      kStoppedNote));
  EXPECT_NE(find_entry(entries, fmt::format("https://{}/one", tls_authority), 200), nullptr);
  EXPECT_NE(find_entry(entries, "http://localhost/one", 200), nullptr);
  EXPECT_NE(find_entry(entries, fmt::format("https://{}/socket", tls_authority), 101), nullptr);
  EXPECT_NE(find_entry(entries, fmt::format("http://localhost:{}/socket", plain.port()), 101), nullptr);
  EXPECT_NE(find_entry(entries, fmt::format("http://{}/forward-socket", plain_authority), 101), nullptr);

  // Every connection has ended; what a client sends now goes nowhere.
  for (ByteStream* ended : {waiting.get(), streaming.get()}) {
    ToEnd rest = read_until_end(*ended);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
  }
  for (ByteStream* kept_alive : {tunnel.get(), redirected.get()}) {
    (void)kept_alive->write_all("GET /two HTTP/1.1\r\nHost: localhost\r\n\r\n", Clock::now() + 5s);
    ToEnd rest = read_until_end(*kept_alive);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
  }
  for (ByteStream* relay : {wss.get(), ws.get(), forward_ws.get()}) {
    (void)relay->write_all("after;", Clock::now() + 5s);
    ToEnd rest = read_until_end(*relay);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
  }
  EXPECT_EQ(plain.requests().size(), plain_requests);
  EXPECT_EQ(tls.requests().size(), tls_requests);
  EXPECT_EQ(frames.load(), 3);
}

// A connection that cannot end at once (its request waits for the
// interceptor's decision) does not hold the stop past its bound: the stop
// returns what the others recorded, and says what is lost.
TEST_F(ProxyTest, AStopWaitsForItsConnectionsOnlyUpToItsBound) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.timings.stop_grace = 300ms;
  start(options);
  handler_->queue_decision(PassThrough{});
  handler_->queue_stall();
  proxy_->set_handler(handler_);
  auto served = connect_raw();
  ASSERT_TRUE(served->write_all("GET /served HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  std::string pending;
  EXPECT_EQ(read_response(*served, pending, "test", "GET").response.body, "hello /served");
  auto stalled = connect_raw();
  ASSERT_TRUE(stalled->write_all("GET /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  ASSERT_TRUE(wait_until([&] {
    auto calls = handler_->calls();
    return std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.operation == "on_request"; }) == 2;
  }));

  LogCapture logs;
  std::vector<CapturedEntry> entries = std::move(*proxy_).stop();
  proxy_.reset();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, "http://127.0.0.1/served");
  EXPECT_EQ(logs.with_message("Proxy stop: 1 connections still running after 300ms; what they record is lost").size(),
            1u);
  handler_->release_stalls();
  EXPECT_TRUE(read_until_end(*stalled).ended);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
