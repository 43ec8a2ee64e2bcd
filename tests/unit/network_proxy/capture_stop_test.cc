// What a stop does to the connections still open through the proxy: each
// flow's connection ends, what was in flight is recorded (and said to have
// been) before the stop returns its entries, and nothing passes afterwards.
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/name_lookup.h"
#include "base/platform/platform.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "route_handler/route_handler.h"
#include "support/full_backlog.h"
#include "support/test_name_server.h"
#include "support/log_capture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The longest wait for one thing. A test that tries case after case ends at
// the first case that went wrong (each may wait out its bounds), so that a
// fault fails it within a minute rather than running on.
constexpr auto kPatience = 20s;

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

// Appends what `stream` gives until it ends or fails, for at most
// kPatience in all; the last read: 0 at a clean end, else its failure.
Result<size_t> read_rest(ByteStream& stream, std::string& into) {
  char buffer[65536];
  const auto end = Clock::now() + kPatience;
  while (true) {
    Result<size_t> got = stream.read_some(std::span<char>(buffer), end);
    if (!got || *got == 0) return got;
    into.append(buffer, *got);
  }
}

// The start of the note a record gets when bytes of its response were still
// on their way as the proxy closed the client's connection.
constexpr std::string_view kUnreachedEnd = "the end of the response may not have reached the client";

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
  // What the stop cut is recorded as far as it went, and said to be so.
  const CapturedEntry* hang = find_entry(entries, fmt::format("http://{}/hang", plain_authority), 0);
  ASSERT_NE(hang, nullptr);
  EXPECT_EQ(hang->note, kStoppedNote);
  const CapturedEntry* stream = find_entry(entries, fmt::format("http://{}/stream", plain_authority), 200);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->response_body, "first;");
  EXPECT_EQ(stream->note, kStoppedNote);
  for (std::string_view url : {fmt::format("https://{}/one", tls_authority), std::string("http://localhost/one")}) {
    const CapturedEntry* done = find_entry(entries, url, 200);
    ASSERT_NE(done, nullptr) << url;
    EXPECT_EQ(done->note, "") << url;
  }
  for (std::string_view url : {fmt::format("https://{}/socket", tls_authority),
                               fmt::format("http://localhost:{}/socket", plain.port()),
                               fmt::format("http://{}/forward-socket", plain_authority)}) {
    const CapturedEntry* relayed = find_entry(entries, url, 101);
    ASSERT_NE(relayed, nullptr) << url;
    EXPECT_EQ(relayed->note, fmt::format("{}; {}", kUpgradedNote, kStoppedNote)) << url;
  }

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

// A connection that cannot end at once (the interceptor holds its thread
// in a call the stop cannot end) does not hold the stop past its bound: the
// stop returns what the others recorded, and says what is lost.
TEST_F(ProxyTest, AStopWaitsForItsConnectionsOnlyUpToItsBound) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.timings.stop_grace = 300ms;
  start(options);
  handler_->queue_decision(PassThrough{});
  proxy_->set_handler(handler_);
  auto served = connect_raw();
  ASSERT_TRUE(served->write_all("GET /served HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  std::string pending;
  EXPECT_EQ(read_response(*served, pending, "test", "GET").response.body, "hello /served");
  // Its client leaves: that connection ends at once, not with the stop.
  served.reset();
  ASSERT_TRUE(wait_until([] { return live_proxy_connections() == 0; }));
  handler_->stall_next_notification();
  auto stalled = connect_raw();
  ASSERT_TRUE(stalled->write_all("GET /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  ASSERT_TRUE(wait_until([&] {
    auto calls = handler_->calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& call) { return call.operation == "notify_request"; }) == 2;
  }));

  LogCapture logs;
  std::vector<CapturedEntry> entries = std::move(*proxy_).stop();
  proxy_.reset();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, "http://127.0.0.1/served");
  EXPECT_EQ(logs.with_message("Proxy stop: 1 connections still running after 300ms; what they record is lost").size(),
            1u);
  // The daemon's shutdown would not call itself clean.
  EXPECT_TRUE(a_stop_left_connections_running());
  handler_->release_stalls();
  EXPECT_TRUE(read_until_end(*stalled).ended);
}

// What an origin saw of one exchange once the request's head had come: the
// bytes it read after the head, and whether its connection ended. It reads
// only once let.
struct OriginView {
  std::atomic<size_t> read = 0;
  std::atomic<bool> ended = false;
  std::atomic<bool> may_read = true;
};

// The origin's side of an exchange: `pending` (read past the head) counts
// as read; then a read of at most `step` bytes, a `pause` after each, until
// the connection ends.
void watch_until_end(ByteStream& stream, std::string& pending, OriginView& view, size_t step,
                     std::chrono::milliseconds pause) {
  view.read += pending.size();
  EXPECT_TRUE(wait_until([&] { return view.may_read.load(); }));
  std::string buffer(step, '\0');
  const auto end = Clock::now() + kPatience;
  while (true) {
    auto got = stream.read_some(std::span<char>(buffer), end);
    if (!got || *got == 0) break;
    view.read += *got;
    std::this_thread::sleep_for(pause);
  }
  view.ended = true;
}

// An origin's answer: `raw`, then watch_until_end with `view`, a read of
// `step` bytes at a time.
TestOrigin::Responder answer_then_watch(std::string raw, OriginView& view, size_t step) {
  return [raw = std::move(raw), &view, step](const ParsedRequest&) {
    OriginReply reply{raw};
    reply.then = [&view, step](ByteStream& stream, std::string& pending) {
      watch_until_end(stream, pending, view, step, 0ms);
    };
    reply.close_after = true;
    return reply;
  };
}

// More than an origin with a small receive buffer can have had unread when
// the stop answered, a TLS stream's read-ahead included: what an origin
// reads past that came after the answer.
constexpr size_t kUnreadAtTheStop = 256 * 1024;

// What holds a connection to an origin still being opened as the capture
// stops: the origin's accept queue is full, so the connect waits for an
// answer; or the name server has not answered the origin's name yet.
enum class OpeningHold { FullQueue, SlowLookup };

class CaptureStop : public ProxyTest {
 protected:
  void stop_while_opening(OpeningHold hold);

  // A proxy whose stop waits long enough for its connections even on a
  // busy machine.
  void start_for_stop() {
    ProxyOptions options = test_options();
    options.timings.stop_grace = kStopBound;
    start(options);
  }

  // Stops the proxy; its entries, once it answered within its bound (no
  // connection was given up on). `watching`: the test's own capture of the
  // log (only one can be installed), which the stop's events then join.
  std::vector<CapturedEntry> stop_within_bound(LogCapture* watching = nullptr) {
    std::optional<LogCapture> own;
    LogCapture& logs = watching != nullptr ? *watching : own.emplace();
    logs.clear();
    const auto before = Clock::now();
    std::vector<CapturedEntry> entries = std::move(*proxy_).stop();
    const auto took = Clock::now() - before;
    proxy_.reset();
    EXPECT_LT(took, kStopBound) << "the stop answered after its bound";
    EXPECT_TRUE(logs.at_level(log::Level::Warn).empty()) << logs.messages(log::Level::Warn).front();
    return entries;
  }

  // Sends a request with `body` the way `reached` goes.
  static void send_upload(Reach& reached, std::string_view method, const TestOrigin& origin, const std::string& body) {
    ASSERT_TRUE(reached.client->write_all(
        fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\nContent-Length: {}\r\n\r\n", method, reached.target,
                    origin.port(), body.size()) +
            body,
        Clock::now() + kPatience));
  }

  static constexpr auto kStopBound = 5s;
};

// A request waiting for an origin that answers late (a long poll), through
// the forward proxy and intercepted through CONNECT with TLS: the stop ends
// the client's and the origin's sides at once and records the request, with
// no answer and the stop's note.
TEST_F(CaptureStop, ARequestWaitingForALateAnswerEndsOnBothSidesAndIsRecorded) {
  for (Way way : kWays) {
    if (HasFailure()) return;
    SCOPED_TRACE(way_name(way));
    OriginView view;
    TestOrigin origin(answer_then_watch("", view, 4096), origin_kind(way));
    start_for_stop();
    Reach reached = reach(way, origin, "/long-poll");
    ASSERT_TRUE(reached.client->write_all(
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", reached.target, origin.port()),
        Clock::now() + 5s));
    ASSERT_TRUE(wait_until([&] { return origin.requests().size() == 1; }));

    std::vector<CapturedEntry> entries = stop_within_bound();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].url, fmt::format("{}:{}/long-poll",
                                          way == Way::Forward ? "http://127.0.0.1" : "https://localhost", origin.port()));
    EXPECT_EQ(entries[0].status_code, 0);
    EXPECT_EQ(entries[0].note, kStoppedNote);
    ToEnd rest = read_until_end(*reached.client);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(wait_until([&] { return view.ended.load(); })) << "the origin's side is still open";
    EXPECT_EQ(view.read.load(), 0u);
  }
}

// A route on every URL, as a test's NetworkRoute stream would have it, and
// what it says to the test.
struct Routed {
  std::shared_ptr<route_handler::ServerMessages> messages = std::make_shared<route_handler::ServerMessages>(256);
  std::shared_ptr<route_handler::RouteInterceptHandler> handler =
      std::make_shared<route_handler::RouteInterceptHandler>(messages);

  Routed() { EXPECT_TRUE(handler->register_route("all", "**")); }

  // The next request held for the test's decision.
  ::brevanto::InterceptedRequest next_intercept() {
    rpc::StreamItem<::brevanto::NetworkRouteServerMessage> item;
    if (messages->pop_until(item, Clock::now() + kPatience) != PopStatus::Item) {
      ADD_FAILURE() << "no intercepted request";
      return {};
    }
    auto& message = std::get<::brevanto::NetworkRouteServerMessage>(item);
    EXPECT_TRUE(message.has_intercepted_request()) << message.ShortDebugString();
    return message.intercepted_request();
  }
  // The next message of a fetch's answer: the FetchedResponse.
  ::brevanto::FetchedResponse next_fetched() {
    rpc::StreamItem<::brevanto::NetworkRouteServerMessage> item;
    if (messages->pop_until(item, Clock::now() + kPatience) != PopStatus::Item) {
      ADD_FAILURE() << "no fetched response";
      return {};
    }
    auto& message = std::get<::brevanto::NetworkRouteServerMessage>(item);
    EXPECT_TRUE(message.has_fetched_response()) << message.ShortDebugString();
    return message.fetched_response();
  }
  // The handler is held by nothing but this: no call of the proxy's waits in it.
  bool idle() const { return handler.use_count() == 1; }
};

// An upload to an origin that reads it slowly, sent by the proxy itself or
// by a route's fetch (which opens a connection of its own): the stop cuts
// the write of the body, answers within its bound, records the request
// with the stop's note, and the origin receives nothing after the stop
// answered.
TEST_F(CaptureStop, AnUploadToASlowOriginIsCutAndRecorded) {
  const std::string body = patterned(8 << 20);
  for (Way way : kWays) {
    for (bool fetched : {false, true}) {
      if (HasFailure()) return;
      SCOPED_TRACE(fmt::format("{}, {}", way_name(way), fetched ? "a route's fetch" : "forwarded"));
      OriginView view;
      TestOrigin origin(standard_reply, origin_kind(way));
      origin.limit_receive_buffer(8192);
      origin.answer_heads([&](const ParsedRequest&) {
        OriginReply reply{.raw = ""};
        reply.then = [&](ByteStream& stream, std::string& pending) {
          watch_until_end(stream, pending, view, 16 * 1024, 10ms);
        };
        return std::optional<OriginReply>(std::move(reply));
      });
      start_for_stop();
      Routed routed;
      if (fetched) proxy_->set_handler(routed.handler);
      Reach reached = reach(way, origin, "/upload");
      send_upload(reached, "POST", origin, body);
      if (fetched) {
        ::brevanto::RouteDecision fetch;
        fetch.set_intercept_id(routed.next_intercept().intercept_id());
        fetch.mutable_fetch();
        routed.handler->resolve_decision(fetch);
      }
      ASSERT_TRUE(wait_until([&] { return view.read.load() >= 256 * 1024; }));

      std::vector<CapturedEntry> entries = stop_within_bound();
      const size_t read_at_the_stop = view.read.load();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].method, "POST");
      EXPECT_EQ(entries[0].status_code, 0);
      EXPECT_EQ(entries[0].request_body_size, body.size());
      EXPECT_EQ(entries[0].note, kStoppedNote);
      EXPECT_TRUE(read_until_end(*reached.client).ended);
      EXPECT_TRUE(wait_until([&] { return view.ended.load(); })) << "the origin's side is still open";
      EXPECT_LE(view.read.load() - read_at_the_stop, kUnreadAtTheStop) << "the origin went on receiving the body";
      EXPECT_LT(view.read.load(), body.size());
      // Nothing of the handler's waits is left: its stream could end at once.
      EXPECT_TRUE(wait_until([&] { return routed.idle(); }));
    }
  }
}

// An upload to an origin that answered from its head and then took none of
// the body: the stop cuts the write of the body, which would otherwise have
// waited out the write bound, and the record has the origin's answer with
// the stop's note.
TEST_F(CaptureStop, AnUploadAnsweredBeforeItsBodyWasTakenIsRecordedWithTheAnswer) {
  const std::string body = patterned(8 << 20);
  for (Way way : kWays) {
    if (HasFailure()) return;
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(standard_reply, origin_kind(way));
    origin.limit_receive_buffer(8192);
    origin.answer_heads([](const ParsedRequest&) {
      return std::optional<OriginReply>(
          OriginReply{.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", .hang = true});
    });
    start_for_stop();
    Reach reached = reach(way, origin, "/refused");
    send_upload(reached, "PUT", origin, body);
    // The body is far more than the way to the origin holds: its write waits.
    ASSERT_TRUE(wait_until([&] { return origin.requests().size() == 1; }));

    std::vector<CapturedEntry> entries = stop_within_bound();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, "PUT");
    EXPECT_EQ(entries[0].status_code, 401);
    EXPECT_EQ(entries[0].note, kStoppedNote);
    EXPECT_TRUE(read_until_end(*reached.client).ended);
  }
}

// A relay after a 101 whose origin does not read what the client sends: the
// stop ends it on both sides at once, the origin, reading at last, finds
// only what had reached it before the stop answered, and the upgrade's
// record says the stop ended it.
TEST_F(CaptureStop, ARelayWhoseOriginIsNotReadingEndsOnBothSidesAndIsRecorded) {
  for (Way way : kWays) {
    if (HasFailure()) return;
    SCOPED_TRACE(way_name(way));
    OriginView view;
    view.may_read = false;
    TestOrigin origin(
        answer_then_watch("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", view,
                          65536),
        origin_kind(way));
    origin.limit_receive_buffer(8192);
    start_for_stop();
    Reach reached = reach(way, origin, "/socket");
    ASSERT_TRUE(reached.client->write_all(
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                    reached.target),
        Clock::now() + 5s));
    EXPECT_NE(read_until(*reached.client, "\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
    // The client sends far more than the way to the origin holds.
    std::atomic<size_t> sent = 0;
    // Set when a write failed, as the stop's end of the connection makes it.
    std::atomic<bool> cut = false;
    std::atomic<bool> give_up = false;
    std::thread sender([&] {
      const std::string step(64 * 1024, 'c');
      while (!give_up.load()) {
        if (!reached.client->write_all(step, Clock::now() + kPatience)) {
          cut = true;
          return;
        }
        sent += step.size();
      }
    });
    size_t seen = 0;
    for (auto end = Clock::now() + kPatience; Clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      if (sent.load() > 0 && sent.load() == seen) break;
      seen = sent.load();
    }

    std::vector<CapturedEntry> entries = stop_within_bound();
    view.may_read = true;
    EXPECT_TRUE(wait_until([&] { return cut.load(); })) << "the client's writes went on after the stop";
    give_up = true;
    sender.join();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status_code, 101);
    EXPECT_EQ(entries[0].note, fmt::format("{}; {}", kUpgradedNote, kStoppedNote));
    EXPECT_TRUE(wait_until([&] { return view.ended.load(); })) << "the origin's side is still open";
    EXPECT_LE(view.read.load(), kUnreadAtTheStop) << "the origin went on receiving what the client sent";
  }
}

// A response on its way to the client when the stop comes, relayed from an
// origin that paused, made up by the interceptor or changed by it (where
// the road lets it change responses: the forward proxy relays them), for a
// client that does not read: recorded with what came of it (what was handed
// to the client), and the stop's note. The client, reading at last, gets
// just that.
TEST_F(CaptureStop, AResponseOnItsWayToTheClientIsRecordedAsFarAsItCame) {
  const std::string held_body = patterned(8 << 20);
  enum class Made { Relayed, MadeUp, Changed };
  for (Way way : kWays) {
    for (Made made : {Made::Relayed, Made::MadeUp, Made::Changed}) {
      if (HasFailure()) return;
      if (made == Made::Changed && way == Way::Forward) continue;
      const bool held = made != Made::Relayed;
      SCOPED_TRACE(fmt::format("{}, {}", way_name(way),
                               made == Made::Relayed  ? "relayed"
                               : made == Made::MadeUp ? "made up by the interceptor"
                                                      : "changed by the interceptor"));
      OriginView view;
      // Only a response that came whole from its origin is changed.
      TestOrigin origin(answer_then_watch(made == Made::Changed
                                              ? "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst;"
                                              : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst;\r\n",
                                          view, 4096),
                        origin_kind(way));
      start_for_stop();
      if (held) {
        auto handler = std::make_shared<testing::FakeNetworkHandler>();
        if (made == Made::MadeUp) {
          ProxyResponse made_up;
          made_up.status = 200;
          made_up.headers = {{"Content-Type", "text/plain"}};
          made_up.body = held_body;
          handler->queue_decision(Respond{std::move(made_up)});
        } else {
          handler->queue_decision(PassThrough{});
          handler->on_response_edit([&](ProxyResponse& response) { response.body = held_body; });
        }
        proxy_->set_handler(handler);
      }
      Reach reached = reach(way, origin, "/on-its-way", 4096);
      ASSERT_TRUE(reached.client->write_all(
          fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", reached.target, origin.port()),
          Clock::now() + 5s));
      // The proxy has begun to write it (a TLS socket is readable sooner:
      // its session tickets come first).
      std::string received = read_until(*reached.client, held ? "HTTP/1.1 200" : "first;");
      EXPECT_NE(received.find(held ? "HTTP/1.1 200" : "first;"), std::string::npos);

      std::vector<CapturedEntry> entries = stop_within_bound();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 200);
      EXPECT_EQ(entries[0].disposition, made == Made::MadeUp ? Disposition::Mocked : Disposition::None);
      EXPECT_TRUE(entries[0].note.starts_with(kStoppedNote)) << entries[0].note;
      // The stop, not the client, cut it: whatever failed then says nothing of the client.
      EXPECT_EQ(entries[0].note.find("client cut"), std::string::npos) << entries[0].note;
      EXPECT_TRUE(read_rest(*reached.client, received)) << "the client's connection did not end cleanly";
      if (held) {
        const size_t head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const size_t body_read = received.size() - (head_end + 4);
        EXPECT_LT(entries[0].response_body_size, held_body.size());
        EXPECT_EQ(entries[0].response_body_size, body_read);
        EXPECT_TRUE(std::string_view(received).substr(head_end + 4) ==
                    std::string_view(held_body).substr(0, body_read));
      } else {
        EXPECT_EQ(entries[0].response_body_size, 6u);
      }
      if (made != Made::MadeUp) {
        EXPECT_TRUE(wait_until([&] { return view.ended.load(); })) << "the origin's side is still open";
        EXPECT_EQ(view.read.load(), 0u);
      }
    }
  }
}

// A response the proxy has handed over whole, waiting in the system's
// buffers for a client that reads slowly, still reaches that client after
// the stop: only what the client sends next goes nowhere.
TEST_F(CaptureStop, AClientStillGetsTheResponseItWasHandedBeforeTheStop) {
  for (Way way : kWays) {
    if (HasFailure()) return;
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(standard_reply, origin_kind(way));
    start_for_stop();
    Reach reached = reach(way, origin, "/big/262144", 4096);
    ASSERT_TRUE(reached.client->write_all(
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", reached.target, origin.port()),
        Clock::now() + 5s));
    // Recorded once it has all been handed over.
    ASSERT_EQ(take_entries(1).size(), 1u);

    EXPECT_TRUE(stop_within_bound().empty());
    std::string pending;
    ResponseRead got = read_response(*reached.client, pending, "test", "GET");
    EXPECT_EQ(got.status, ReadStatus::Message);
    EXPECT_EQ(got.response.body.size(), 262144u);
    EXPECT_TRUE(got.response.body == patterned(262144));
    EXPECT_TRUE(read_until_end(*reached.client).ended);
  }
}


// Requests held for the test's decision when the capture stops, on every
// flow (forward, CONNECT with TLS, transparent): the stop releases them at
// once, records each with no answer and the stop's note, and ends their
// clients; decisions that come afterwards reach no origin.
TEST_F(CaptureStop, RequestsHeldForARouteDecisionAreReleasedAndRecordedAndLaterDecisionsGoNowhere) {
  TestOrigin plain(standard_reply);
  TestOrigin tls(standard_reply, TestOrigin::Kind::Tls);
  // The transparent flow's origin, which nothing may reach.
  TestOrigin redirected(standard_reply);
  ProxyOptions options = transparent_to(redirected);
  options.timings.stop_grace = kStopBound;
  start(options);
  Routed routed;
  proxy_->set_handler(routed.handler);
  std::vector<Reach> held;
  held.push_back(reach(Way::Forward, plain, "/held-forward"));
  held.push_back(reach(Way::Tunnel, tls, "/held-tunnel"));
  held.push_back({connect_raw(), "/held-transparent"});
  for (Reach& reached : held) {
    ASSERT_TRUE(reached.client->write_all(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                                                      "4\r\n\r\nbody",
                                                      reached.target),
                                          Clock::now() + 5s));
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < held.size(); ++i) ids.push_back(routed.next_intercept().intercept_id());

  std::vector<CapturedEntry> entries = stop_within_bound();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.url < b.url; });
  ASSERT_EQ(entries.size(), 3u);
  const std::string expected_urls[] = {fmt::format("http://127.0.0.1:{}/held-forward", plain.port()),
                                       "http://localhost/held-transparent",
                                       fmt::format("https://localhost:{}/held-tunnel", tls.port())};
  for (size_t i = 0; i < entries.size(); ++i) {
    if (HasFailure()) return;
    SCOPED_TRACE(expected_urls[i]);
    EXPECT_EQ(entries[i].url, expected_urls[i]);
    EXPECT_EQ(entries[i].method, "POST");
    EXPECT_EQ(entries[i].request_body, "body");
    EXPECT_EQ(entries[i].status_code, 0);
    EXPECT_EQ(entries[i].note, kStoppedNote);
  }
  for (Reach& reached : held) {
    ToEnd rest = read_until_end(*reached.client);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
  }
  // Nothing of the handler's waits is left: its stream could end at once.
  EXPECT_TRUE(wait_until([&] { return routed.idle(); }));

  // The test's answers come after the stop: a fetch, a continue and a
  // continue to the other origin. Each finds nothing waiting.
  LogCapture logs;
  ::brevanto::RouteDecision fetch;
  fetch.set_intercept_id(ids[0]);
  fetch.mutable_fetch();
  ::brevanto::RouteDecision carry_on;
  carry_on.set_intercept_id(ids[1]);
  carry_on.mutable_continue_();
  ::brevanto::RouteDecision elsewhere;
  elsewhere.set_intercept_id(ids[2]);
  elsewhere.mutable_continue_()->set_url(fmt::format("http://127.0.0.1:{}/moved", plain.port()));
  for (auto* decision : {&fetch, &carry_on, &elsewhere}) routed.handler->resolve_decision(*decision);
  EXPECT_EQ(logs.with_message("RouteDecision for unknown intercept_id (timed out or duplicate)").size(), 3u);
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_EQ(tls.connections(), 0);
  EXPECT_TRUE(redirected.requests().empty());
}

// An interceptor that does not watch the stop and keeps deciding: the proxy
// waits for it no longer than the stop, records the request with the
// stop's note, and the decision that comes after it goes nowhere.
TEST_F(CaptureStop, ARequestHeldByAnInterceptorThatIgnoresTheStopIsReleased) {
  for (Way way : kWays) {
    if (HasFailure()) return;
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(standard_reply, origin_kind(way));
    start_for_stop();
    auto handler = std::make_shared<testing::FakeNetworkHandler>();
    handler->queue_stall();
    proxy_->set_handler(handler);
    Reach reached = reach(way, origin, "/held");
    ASSERT_TRUE(reached.client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target),
                                          Clock::now() + 5s));
    ASSERT_TRUE(wait_until([&] { return handler->calls().size() >= 2; }));

    std::vector<CapturedEntry> entries = stop_within_bound();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status_code, 0);
    EXPECT_EQ(entries[0].note, kStoppedNote);
    EXPECT_TRUE(read_until_end(*reached.client).ended);
    handler->release_stalls();
    EXPECT_TRUE(wait_until([&] { return handler.use_count() == 1; }));
    EXPECT_EQ(origin.connections(), 0);
  }
}

// A client that has sent a request the proxy has not read yet (pipelined
// behind one whose large answer is on its way) and reads only after the
// stop, through the forward proxy, a plain tunnel and one with TLS. One that
// sends nothing more is not reset, and reads exactly as much of the body as
// the record says reached it, then the end. One that sends another request
// once the stop has answered may lose to the reset what had not reached its
// side: its record says so (where the system tells what is still on its way,
// and here it is, as the client did not read while the proxy waited).
TEST_F(CaptureStop, AClientWithUnreadBytesReadsWhatTheRecordSaysReachedIt) {
  constexpr size_t kBody = 8 << 20;
  for (int road = 0; road < 6; ++road) {
    const bool tls = road % 3 == 2;
    const bool sends_after = road >= 3;
    SCOPED_TRACE(fmt::format("{}{}", road % 3 == 0 ? "forward" : tls ? "CONNECT with TLS" : "plain CONNECT",
                             sends_after ? ", sending after the stop" : ""));
    TestOrigin origin(standard_reply, tls ? TestOrigin::Kind::Tls : TestOrigin::Kind::Plain);
    start_for_stop();
    Reach reached = road == 0 ? reach(Way::Forward, origin, fmt::format("/big/{}", kBody), 4096)
                              : Reach{open_tunnel(origin.port(), tls, 4096), fmt::format("/big/{}", kBody)};
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target);
    ASSERT_TRUE(reached.client->write_all(request, Clock::now() + 5s));
    std::string received = read_until(*reached.client, "\r\n\r\n");
    const size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The next request, which the proxy reads only after this answer.
    ASSERT_TRUE(reached.client->write_all(request, Clock::now() + 5s));

    std::vector<CapturedEntry> entries = stop_within_bound();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].note.starts_with(kStoppedNote)) << entries[0].note;
    const bool unreached = entries[0].note.find(kUnreachedEnd) != std::string::npos;
    if (platform::knows_unsent_bytes()) {
      EXPECT_TRUE(unreached) << entries[0].note;
    }
    EXPECT_LT(entries[0].response_body_size, kBody);
    if (sends_after) (void)reached.client->write_all(request, Clock::now() + 5s);

    Result<size_t> got = read_rest(*reached.client, received);
    // A TLS stream may end inside the record the stop cut: that record never
    // counted. A reset comes only to a client that sent more.
    if (!got) {
      EXPECT_TRUE(tls || sends_after) << got.error().outer();
      if (!sends_after) {
        EXPECT_EQ(got.error().outer().find("reset"), std::string::npos) << got.error().outer();
      }
    }
    const size_t body_read = received.size() - (head_end + 4);
    // Where the system cannot tell what is still on its way, no note warns
    // of what the reset may take.
    if (sends_after && (unreached || !platform::knows_unsent_bytes())) {
      EXPECT_LE(body_read, entries[0].response_body_size);
    } else {
      EXPECT_EQ(body_read, entries[0].response_body_size);
    }
    EXPECT_TRUE(std::string_view(received).substr(head_end + 4) ==
                std::string_view(patterned(kBody)).substr(0, body_read));
  }
}

// The forward proxy ends its connection after one exchange; a client that
// has sent a next request it never reads still gets the whole answer, and
// then the end, not a reset that drops what was on its way.
TEST_F(ProxyTest, AConnectionEndedWithAClientsBytesUnreadIsNotReset) {
  constexpr size_t kBody = 262144;
  TestOrigin origin(standard_reply);
  start();
  Reach reached = reach(Way::Forward, origin, fmt::format("/big/{}", kBody), 4096);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target);
  ASSERT_TRUE(reached.client->write_all(request, Clock::now() + 5s));
  std::string received = read_until(*reached.client, "\r\n\r\n");
  ASSERT_TRUE(reached.client->write_all(request, Clock::now() + 5s));
  // The whole answer is handed over, and the exchange recorded, while the
  // client has not read it: the connection ends with the next request unread.
  ASSERT_EQ(take_entries(1).size(), 1u);
  Result<size_t> got = read_rest(*reached.client, received);
  ASSERT_TRUE(got) << got.error().outer();
  const size_t head_end = received.find("\r\n\r\n") + 4;
  EXPECT_EQ(received.size() - head_end, kBody);
  EXPECT_TRUE(std::string_view(received).substr(head_end) == patterned(kBody));
}

// A close already waiting for a client that stopped reading (outside a
// stop it would wait for the write's idle bound) waits only the stop's
// linger once the stop comes: the stop answers within its bound, and the
// record says the end may not have reached the client.
TEST_F(CaptureStop, ACloseWaitingForAClientThatStoppedReadingEndsAtTheStop) {
  if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what is still on its way";
  constexpr size_t kBody = 262144;
  TestOrigin origin(standard_reply);
  start_for_stop();
  LogCapture logs;
  Reach reached = reach(Way::Forward, origin, fmt::format("/big/{}", kBody), 4096);
  ASSERT_TRUE(reached.client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target),
                                        Clock::now() + 5s));
  // The whole answer is handed over and recorded; the close follows at once
  // (a stop that came first would find it not begun, and end it all the
  // same).
  ASSERT_TRUE(wait_until([&] { return !logs.with_message("HTTP request captured").empty(); }));
  std::this_thread::sleep_for(300ms);
  std::vector<CapturedEntry> entries = stop_within_bound(&logs);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].note.find(kUnreachedEnd), std::string::npos) << entries[0].note;
}

// A route's made-up response that its client does not take whole (it
// closed without reading) is recorded as far as it reached the client,
// saying the client cut it, on the forward road and through CONNECT with TLS.
TEST_F(CaptureStop, AMadeUpResponseTheClientCutIsRecordedSo) {
  for (Way way : kWays) {
    if (HasFailure()) return;
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(standard_reply, origin_kind(way));
    start(test_options());
    auto handler = std::make_shared<testing::FakeNetworkHandler>();
    ProxyResponse made_up;
    made_up.status = 200;
    made_up.headers = {{"Content-Length", std::to_string(8 << 20)}};
    made_up.body = patterned(8 << 20);
    handler->queue_decision(Respond{std::move(made_up)});
    proxy_->set_handler(handler);
    Reach reached = reach(way, origin, "/made-up", 4096);
    ASSERT_TRUE(reached.client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target),
                                          Clock::now() + 5s));
    ASSERT_TRUE(wait_until([&] { return handler->calls().size() >= 2; }));
    reached.client.reset();

    // The record is told what the client took only at its connection's
    // close, which may come after the record is there to take.
    std::vector<CapturedEntry> entries = entries_when_idle();
    (void)take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].disposition, Disposition::Mocked);
    // The client read nothing: what its 4 KiB receive buffer held at most
    // (and a TLS record), not what the proxy's socket took. Where the
    // system cannot tell what is still on its way, what the socket took
    // before the reset is all the record can hold.
    if (platform::knows_unsent_bytes()) {
      EXPECT_LE(entries[0].response_body_size, 64u << 10) << entries[0].note;
    }
    EXPECT_TRUE(entries[0].response_body == std::string_view(patterned(8 << 20)).substr(0, entries[0].response_body.size()));
    EXPECT_TRUE(entries[0].note.starts_with("client cut: the client stopped taking the response")) << entries[0].note;
    EXPECT_EQ(origin.connections(), 0);
    proxy_.reset();
  }
}

// A connection to an origin still being opened when the capture stops (see
// OpeningHold), on every road that opens one: the forward proxy, CONNECT
// with TLS, a plain tunnel, both transparent flows, a route's fetch and a
// route's continue to another origin. The stop ends the opening at once and
// answers within its bound with no WARN, the request is recorded with the
// stop's note, no connection reaches the origin afterwards, and the stop
// does not count as one that left connections running.
void CaptureStop::stop_while_opening(OpeningHold hold) {
  enum class Road { Forward, ConnectTls, PlainTunnel, TransparentHttp, TransparentTls, Fetch, ContinueElsewhere };
  const std::pair<Road, std::string_view> roads[] = {
      {Road::Forward, "forward"},
      {Road::ConnectTls, "CONNECT with TLS"},
      {Road::PlainTunnel, "plain CONNECT"},
      {Road::TransparentHttp, "transparent HTTP"},
      {Road::TransparentTls, "transparent TLS"},
      {Road::Fetch, "a route's fetch"},
      {Road::ContinueElsewhere, "a route's continue to another origin"},
  };
  const bool stops_left_connections = a_stop_left_connections_running();
  // The system's way of looking names up, asking a name server that does
  // not answer for the origin's name.
  testing::TestNameServer names;
  const std::string origin_name = hold == OpeningHold::SlowLookup ? "slow.test" : "localhost";
  for (const auto& [road, name] : roads) {
    if (HasFailure()) break;
    SCOPED_TRACE(name);
    std::optional<testing::FullBacklog> full;
    std::optional<TestOrigin> answering;
    uint16_t origin_port = 0;
    if (hold == OpeningHold::FullQueue) {
      full.emplace();
      if (!full->full()) GTEST_SKIP() << "this system accepted every queued connect";
      origin_port = full->port();
    } else {
      answering.emplace(standard_reply);
      origin_port = answering->port();
    }
    TestOrigin other(standard_reply);
    ProxyOptions options = test_options();
    options.timings.stop_grace = kStopBound;
    options.transparent_http_port = origin_port;
    options.transparent_tls_port = origin_port;
    if (hold == OpeningHold::SlowLookup) {
      names.hold(origin_name);
      options.names = net::NameLookup::asking(names.address());
    }
    start(options);
    Routed routed;
    if (road == Road::Fetch || road == Road::ContinueElsewhere) proxy_->set_handler(routed.handler);

    std::unique_ptr<ByteStream> client;
    std::string target = "/opening";
    switch (road) {
      case Road::Forward:
      case Road::Fetch:
        client = connect_raw();
        target = fmt::format("http://{}:{}/opening", origin_name, origin_port);
        break;
      case Road::ContinueElsewhere:
        client = connect_raw();
        target = fmt::format("http://127.0.0.1:{}/opening", other.port());
        break;
      case Road::ConnectTls:
      case Road::PlainTunnel:
        client = open_tunnel(origin_port, road == Road::ConnectTls, 0, origin_name);
        break;
      case Road::TransparentHttp:
        client = connect_raw();
        break;
      case Road::TransparentTls: {
        std::shared_ptr<SSL_CTX> settings = client_trusting_proxy();
        ASSERT_TRUE(settings);
        auto ssl = new_origin_connection(settings.get(), origin_name);
        ASSERT_TRUE(ssl) << ssl.error().outer();
        auto tls = TlsStream::connect(std::move(*ssl), connect_raw(), Clock::now() + kPatience);
        ASSERT_TRUE(tls) << tls.error().outer();
        client = std::move(*tls);
        break;
      }
    }
    LogCapture logs;
    const int asked_before = names.asked(origin_name);
    ASSERT_TRUE(client->write_all(
        fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: 4\r\n\r\nbody", target, origin_name),
        Clock::now() + 5s));
    if (road == Road::Fetch || road == Road::ContinueElsewhere) {
      ::brevanto::RouteDecision decision;
      decision.set_intercept_id(routed.next_intercept().intercept_id());
      if (road == Road::Fetch) {
        decision.mutable_fetch();
      } else {
        decision.mutable_continue_()->set_url(fmt::format("http://{}:{}/moved", origin_name, origin_port));
      }
      routed.handler->resolve_decision(decision);
    }
    // The proxy's connect to the origin is under way, or its lookup.
    const std::string connecting = fmt::format(":{}", origin_port);
    auto connect_started = [&] {
      for (const std::string& message : logs.messages(log::Level::Debug)) {
        if (message.starts_with("Connecting to ") && message.ends_with(connecting)) return true;
      }
      return false;
    };
    if (hold == OpeningHold::FullQueue) {
      ASSERT_TRUE(wait_until(connect_started));
    } else {
      ASSERT_TRUE(wait_until([&] { return names.asked(origin_name) > asked_before; }));
    }

    std::vector<CapturedEntry> entries = stop_within_bound(&logs);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, "POST");
    EXPECT_EQ(entries[0].request_body, "body");
    EXPECT_EQ(entries[0].status_code, 0);
    EXPECT_EQ(entries[0].note, kStoppedNote);
    ToEnd rest = read_until_end(*client);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(wait_until([&] { return routed.idle(); }));
    if (hold == OpeningHold::FullQueue) {
      // The queue had room for the one connection that filled it: once that
      // is taken, a connect of the proxy's still going would take its place
      // at its next try (one second after its first).
      EXPECT_EQ(full->take_queued(), 1u);
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(full->take_queued(), 0u) << "a connection reached the origin after the stop";
    } else {
      // The name server answers now, to lookups that ended with the stop:
      // none of them leads to a connect.
      const int answered_before = names.answered();
      names.release();
      EXPECT_TRUE(wait_until([&] { return names.answered() > answered_before; }));
      EXPECT_FALSE(connect_started()) << "a connect started after the stop";
      EXPECT_EQ(answering->connections(), 0);
    }
    EXPECT_EQ(other.connections(), 0);
  }
  // The daemon's shutdown would still call itself clean.
  if (!stops_left_connections) {
    EXPECT_FALSE(a_stop_left_connections_running());
  }
}

TEST_F(CaptureStop, AConnectionStillBeingOpenedEndsAtTheStopAndIsRecorded) {
  stop_while_opening(OpeningHold::FullQueue);
}

// The name server answers only after the stop: the stop does not wait for
// it, and the lookups leave nothing behind that could connect later.
TEST_F(CaptureStop, AConnectionWhoseNameIsStillBeingLookedUpEndsAtTheStopAndIsRecorded) {
  stop_while_opening(OpeningHold::SlowLookup);
}

// Forty forward-proxy requests to a name whose name server never answers:
// each lookup runs on its connection's own thread and holds no other, so
// the process runs no more threads than one per connection (and a few of
// its own) while they wait; the stop ends them all, each recorded.
TEST_F(CaptureStop, LookupsThatGetNoAnswerHoldNoThreadOfTheirOwn) {
  const std::optional<size_t> threads_before = platform::thread_count();
  if (!threads_before) GTEST_SKIP() << "this road cannot count the process's threads";
  constexpr size_t kClients = 40;
  constexpr size_t kOwnThreads = 8;
  testing::TestNameServer names;
  names.hold("slow.test");
  TestOrigin origin(standard_reply);
  ProxyOptions options = test_options();
  options.timings.stop_grace = kStopBound;
  options.timings.connect_timeout = 120s;
  options.names = net::NameLookup::asking(names.address());
  start(options);
  std::vector<std::unique_ptr<TcpStream>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(connect_raw());
    ASSERT_TRUE(clients.back()->write_all(
        fmt::format("GET http://slow.test:{}/waiting HTTP/1.1\r\nHost: slow.test\r\n\r\n", origin.port()),
        Clock::now() + 5s));
  }
  ASSERT_TRUE(wait_until([&] { return names.askers("slow.test") >= kClients; }));
  const std::optional<size_t> threads_waiting = platform::thread_count();
  ASSERT_TRUE(threads_waiting);
  EXPECT_LE(*threads_waiting, *threads_before + kClients + kOwnThreads) << *threads_before << " before";
  std::vector<CapturedEntry> entries = stop_within_bound();
  EXPECT_EQ(entries.size(), kClients);
  for (const CapturedEntry& entry : entries) EXPECT_EQ(entry.note, kStoppedNote);
  EXPECT_EQ(origin.connections(), 0);
}

// A route's fulfilment of 8 MiB, given at once or after a fetch, written to
// a client that reads slowly when the capture stops, on the forward road and
// through CONNECT with TLS: recorded with the part of the body the client
// read, which is all it gets.
TEST_F(CaptureStop, AFulfilmentToASlowClientIsRecordedWithWhatTheClientRead) {
  const std::string body = patterned(8 << 20);
  for (Way way : kWays) {
    for (bool after_fetch : {false, true}) {
      if (HasFailure()) return;
      SCOPED_TRACE(fmt::format("{}, {}", way_name(way), after_fetch ? "after a fetch" : "at once"));
      TestOrigin origin(standard_reply, origin_kind(way));
      start_for_stop();
      Routed routed;
      proxy_->set_handler(routed.handler);
      Reach reached = reach(way, origin, "/fulfilled", 32 * 1024);
      ASSERT_TRUE(reached.client->write_all(
          fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", reached.target, origin.port()),
          Clock::now() + 5s));
      const std::string id = routed.next_intercept().intercept_id();
      ::brevanto::RouteDecision decision;
      decision.set_intercept_id(id);
      if (after_fetch) {
        decision.mutable_fetch();
        routed.handler->resolve_decision(decision);
        EXPECT_EQ(routed.next_fetched().status(), 200);
        decision.mutable_fulfill_after_fetch()->set_body(body);
      } else {
        decision.mutable_fulfill()->set_body(body);
      }
      routed.handler->resolve_decision(decision);

      // At most 64 KiB every 10 ms, until the end.
      std::string received;
      std::atomic<size_t> read = 0;
      std::atomic<bool> clean_end = false;
      std::thread reader([&] {
        std::string buffer(64 * 1024, '\0');
        for (const auto end = Clock::now() + kPatience; Clock::now() < end;) {
          auto got = reached.client->read_some(std::span<char>(buffer), end);
          if (!got || *got == 0) {
            clean_end = got.has_value();
            return;
          }
          received.append(buffer.data(), *got);
          read += *got;
          std::this_thread::sleep_for(10ms);
        }
      });
      ASSERT_TRUE(wait_until([&] { return read.load() >= 512 * 1024; }));

      std::vector<CapturedEntry> entries = stop_within_bound();
      reader.join();
      EXPECT_TRUE(clean_end.load()) << "the client's connection did not end cleanly";
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 200);
      EXPECT_EQ(entries[0].disposition, Disposition::Mocked);
      EXPECT_TRUE(entries[0].note.starts_with(kStoppedNote)) << entries[0].note;
      // The stop, not the client, cut it: whatever failed then says nothing of the client.
      EXPECT_EQ(entries[0].note.find("client cut"), std::string::npos) << entries[0].note;
      const size_t head_end = received.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos);
      const size_t body_read = received.size() - (head_end + 4);
      EXPECT_LT(body_read, body.size());
      EXPECT_EQ(entries[0].response_body_size, body_read);
      EXPECT_TRUE(std::string_view(received).substr(head_end + 4) == std::string_view(body).substr(0, body_read));
      EXPECT_EQ(origin.requests().size(), after_fetch ? 1u : 0u);
    }
  }
}


}  // namespace
}  // namespace brevanto::network_proxy::test
