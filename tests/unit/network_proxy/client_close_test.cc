// How the proxy closes a client's connection outside a stop: it waits as
// long as the client keeps acknowledging what is on its way, drops what the
// client sends meanwhile, notes only what was really left unacknowledged,
// and closes after any response that ends its connection, on every road.
#include <fmt/format.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/platform/platform.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

// The start of the note a record gets when bytes of its response were still
// unacknowledged as the proxy's close gave up.
constexpr std::string_view kUnreachedEnd = "the end of the response may not have reached the client";

// The longest any client here may take for its whole exchange: a fault ends
// a test at this bound rather than hanging it.
constexpr auto kClientBound = 90s;

// The three roads a client's connection ends on after one response.
enum class Road { Forward, ConnectTls, PlainTunnel };
constexpr std::pair<Road, std::string_view> kRoads[] = {
    {Road::Forward, "forward"}, {Road::ConnectTls, "CONNECT with TLS"}, {Road::PlainTunnel, "plain CONNECT"}};

// "/length/N": N patterned bytes with a length and Connection: close;
// "/until-close/N": the same without framing, ending with the connection;
// "/http10/N": an HTTP/1.0 response with a length, no keep-alive;
// "/http10-keep/N": the same asking to keep the connection.
OriginReply closing_reply(const ParsedRequest& request) {
  const std::string& target = request.target;
  auto size_after = [&](std::string_view prefix) { return std::stoul(target.substr(prefix.size())); };
  OriginReply reply;
  if (target.starts_with("/length/")) {
    std::string body = patterned(size_after("/length/"));
    reply.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
    reply.close_after = true;
  } else if (target.starts_with("/until-close/")) {
    reply.raw = "HTTP/1.1 200 OK\r\n\r\n" + patterned(size_after("/until-close/"));
    reply.close_after = true;
  } else if (target.starts_with("/http10/")) {
    std::string body = patterned(size_after("/http10/"));
    reply.raw = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body;
    reply.close_after = true;
  } else if (target.starts_with("/http10-keep/")) {
    std::string body = patterned(size_after("/http10-keep/"));
    reply.raw = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\nConnection: keep-alive\r\n\r\n", body.size()) +
                body;
  } else {
    return standard_reply(request);
  }
  return reply;
}

class ClientConnectionClose : public ProxyTest {
 protected:
  // A client of `road` to `origin` (plain, or TLS for CONNECT with TLS), its
  // kernel holding at most `receive_buffer` unread; the target for `path`.
  Reach open(Road road, const TestOrigin& tls_origin, const TestOrigin& plain_origin, std::string_view path,
             int receive_buffer) {
    switch (road) {
      case Road::Forward:
        return reach(Way::Forward, plain_origin, path, receive_buffer);
      case Road::ConnectTls:
        return {open_tunnel(tls_origin.port(), true, receive_buffer), std::string(path)};
      case Road::PlainTunnel:
        break;
    }
    return {open_tunnel(plain_origin.port(), false, receive_buffer), std::string(path)};
  }

  // The connection ends after its response: within 10 s, far less than the
  // bounds it would wait for otherwise.
  static void expect_the_end(ByteStream& client) {
    char byte;
    auto got = client.read_some(std::span<char>(&byte, 1), Clock::now() + 10s);
    ASSERT_TRUE(got) << got.error().outer();
    EXPECT_EQ(*got, 0u);
  }

  // `tunnel`, a connection to the proxy, once it has asked for a CONNECT
  // tunnel to the origin on `origin_port` and had its answer.
  static std::unique_ptr<TcpStream> through_tunnel(std::unique_ptr<TcpStream> tunnel, uint16_t origin_port) {
    constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (!tunnel->write_all(
            fmt::format("CONNECT localhost:{0} HTTP/1.1\r\nHost: localhost:{0}\r\n\r\n", origin_port),
            Clock::now() + 10s) ||
        read_slowly(*tunnel, kEstablished.size(), kEstablished.size(), 0ms) != kEstablished) {
      throw std::runtime_error("the proxy did not establish the tunnel");
    }
    return tunnel;
  }

  // `times` GETs in one write: the proxy has them all as soon as the first.
  static void send_get(Reach& reached, int times = 1) {
    std::string requests;
    for (int i = 0; i < times; ++i) {
      requests += fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target);
    }
    ASSERT_TRUE(reached.client->write_all(requests, Clock::now() + 10s));
  }
};

// What a client read of one response, up to the connection's end.
struct ClientRead {
  std::string bytes;
  bool clean_end = false;  // the connection ended without a failure
};

// Reads until the end, `step` bytes at most per read, with `pause` after
// each `pause_every` bytes; `after` runs once `after_bytes` have come.
ClientRead read_paced(ByteStream& stream, size_t step, size_t pause_every, std::chrono::milliseconds pause,
                      size_t after_bytes = 0, const std::function<void()>& after = nullptr) {
  ClientRead read;
  std::string buffer(step, '\0');
  size_t since_pause = 0;
  bool after_done = false;
  const auto end = Clock::now() + kClientBound;
  while (Clock::now() < end) {
    auto got = stream.read_some(std::span<char>(buffer), end);
    if (!got || *got == 0) {
      read.clean_end = got.has_value();
      return read;
    }
    read.bytes.append(buffer.data(), *got);
    since_pause += *got;
    if (after && !after_done && read.bytes.size() >= after_bytes) {
      after_done = true;
      after();
    }
    if (since_pause >= pause_every) {
      since_pause = 0;
      std::this_thread::sleep_for(pause);
    }
  }
  return read;
}

// The body of the one response in `read`, after its head.
std::string_view body_of(const ClientRead& read) {
  const size_t head_end = read.bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  return std::string_view(read.bytes).substr(head_end + 4);
}

// Clients slower than the close's old patience: one taking 16 KiB every
// 0.1 s, one pausing 2 s between bursts of 512 KiB, on every road, with a
// length and with a body that runs until the connection ends. Each gets the
// whole 4 MiB, and no record says the end may not have reached it. Taking
// it lasts longer than the idle bound: the close waits because the client
// keeps acknowledging bytes, not because the bound is long.
TEST_F(ClientConnectionClose, SlowReadersTakeTheWholeBodyAndTheRecordHasNoNote) {
  constexpr size_t kBody = 4 << 20;
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  options.timings.write_timeout = 10s;
  start(options);
  struct Pace {
    std::string_view name;
    size_t step;
    size_t pause_every;
    std::chrono::milliseconds pause;
  };
  constexpr Pace kPaces[] = {{"16 KiB every 0.1 s", 16 << 10, 16 << 10, 100ms},
                             {"2 s pauses", 64 << 10, 512 << 10, 2000ms}};
  struct Client {
    std::string name;
    Reach reached;
    Pace pace;
    ClientRead read;
  };
  std::vector<Client> clients;
  size_t index = 0;
  for (const auto& [road, road_name] : kRoads) {
    for (const Pace& pace : kPaces) {
      const bool length = index++ % 2 == 0;
      const std::string path = fmt::format("/{}/{}", length ? "length" : "until-close", kBody);
      clients.push_back({fmt::format("{}, {}, {}", road_name, pace.name, length ? "length" : "until the close"),
                         open(road, tls_origin, plain_origin, path, 64 << 10), pace, {}});
    }
  }
  std::vector<std::thread> readers;
  for (Client& client : clients) {
    send_get(client.reached);
    readers.emplace_back([&client] {
      client.read = read_paced(*client.reached.client, client.pace.step, client.pace.pause_every, client.pace.pause);
    });
  }
  for (std::thread& reader : readers) reader.join();
  const std::string body = patterned(kBody);
  for (Client& client : clients) {
    SCOPED_TRACE(client.name);
    EXPECT_TRUE(client.read.clean_end);
    EXPECT_EQ(body_of(client.read).size(), kBody);
    EXPECT_TRUE(body_of(client.read) == body);
  }
  std::vector<CapturedEntry> entries = entries_when_idle();
  ASSERT_EQ(entries.size(), clients.size());
  for (const CapturedEntry& entry : entries) {
    SCOPED_TRACE(entry.url);
    EXPECT_EQ(entry.note, "");
  }
}

// A client that sends its next request only after the proxy has handed
// over the whole response (and closed its side), pausing first, and then
// reads on: what it sends is read and dropped, so no reset cuts the rest.
TEST_F(ClientConnectionClose, AClientThatSendsAfterTheCloseStillGetsTheWholeResponse) {
  // Without a way to tell what the client took, the close waits only the
  // stop's linger for the client's end.
  if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what is still on its way";
  constexpr size_t kBody = 4 << 20;
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  start();
  const std::string body = patterned(kBody);
  for (const auto& [road, name] : kRoads) {
    if (HasFailure()) return;
    SCOPED_TRACE(name);
    Reach reached = open(road, tls_origin, plain_origin, fmt::format("/length/{}", kBody), 64 << 10);
    send_get(reached);
    ClientRead read = read_paced(*reached.client, 64 << 10, 1 << 20, 0ms, 1 << 20, [&] {
      // Long past the old give-up, while most of the body is still queued.
      std::this_thread::sleep_for(2s);
      (void)reached.client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", reached.target),
                                      Clock::now() + 10s);
    });
    EXPECT_TRUE(read.clean_end);
    EXPECT_EQ(body_of(read).size(), kBody);
    EXPECT_TRUE(body_of(read) == body);
    std::vector<CapturedEntry> entries = entries_when_idle();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].note.find(kUnreachedEnd), std::string::npos) << entries[0].note;
    (void)take_entries(1);
  }
}

// A client that stops reading, its connection still open: the close gives
// up once nothing was acknowledged for the idle bound, and the record says
// the end may not have reached the client. The bound counts from the
// client's last progress, whichever wait meets it: with a body the sockets'
// buffers take whole, only the close waits; with one far larger, the write
// itself waits out the bound and leaves the close none of it, so the
// connection, its descriptor and its thread go after one bound, not two. A
// client may yet read on after that pause: it still gets every byte handed
// over, the whole body where it fit (the note is no loss), and where the
// write gave up, the body as far as the record says. Where the system cannot
// tell what the client took, only the write's wait tells that it took
// nothing, and the record says that the client cut the response.
TEST_F(ClientConnectionClose, AClientThatPausesPastTheIdleBoundGetsTheNoteAndStillEveryByte) {
  const bool acknowledgements_told = platform::knows_unsent_bytes();
  // A close that waited a bound of its own after the write's would end the
  // connection two bounds after the request at the least; what a loaded
  // machine adds to one bound (the buffers filling slowly, threads waiting
  // their turn: 4 s under ctest -j32 on 8 cores) stays inside the second.
  constexpr auto kIdle = 6s;
  struct Case {
    std::string_view name;
    size_t body;
  };
  constexpr Case kCases[] = {{"the buffers take the whole body", 256 << 10},
                             {"the write waits out the bound", 16 << 20}};
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  options.timings.write_timeout = kIdle;
  start(options);
  for (const Case& tried : kCases) {
    const std::string body = patterned(tried.body);
    const bool fits = tried.body == kCases[0].body;
    if (fits && !acknowledgements_told) continue;
    for (const auto& [road, name] : kRoads) {
      if (HasFailure()) return;
      SCOPED_TRACE(fmt::format("{}, {}", name, tried.name));
      Reach reached = open(road, tls_origin, plain_origin, fmt::format("/length/{}", tried.body), 4096);
      const auto sent = Clock::now();
      send_get(reached);
      // The client reads none of it. Its record is taken only once the
      // connection has ended, as the close's note joins it then (the
      // connection lives at least the idle bound once it has begun).
      for (const auto end = Clock::now() + kClientBound; live_proxy_connections() == 0 && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
      }
      std::vector<CapturedEntry> entries = entries_when_idle();
      const auto closed = Clock::now();
      ASSERT_EQ(entries.size(), 1u);
      if (!fits) {
        EXPECT_TRUE(entries[0].note.starts_with("client cut: the client stopped taking the response ("))
            << "note: " << entries[0].note;
      }
      if (acknowledgements_told) {
        EXPECT_NE(entries[0].note.find(kUnreachedEnd), std::string::npos) << "note: " << entries[0].note;
      }
      EXPECT_GE(closed - sent, kIdle);
      EXPECT_LT(closed - sent, kIdle * 2);
      const uint64_t recorded = entries[0].response_body_size;
      (void)take_entries(1);
      ClientRead read = read_paced(*reached.client, 64 << 10, 1 << 20, 0ms);
      if (fits) {
        EXPECT_TRUE(read.clean_end);
        EXPECT_TRUE(body_of(read) == body);
      } else {
        EXPECT_LT(recorded, tried.body);
        EXPECT_EQ(body_of(read).size(), recorded);
        EXPECT_TRUE(body_of(read) == std::string_view(body).substr(0, body_of(read).size()));
      }
    }
  }
}

// Inside CONNECT, plain and with TLS, a response that ends its connection
// (HTTP/1.0 without keep-alive) is followed by the connection's end, as on
// the forward road, long before the connection's idle bound; one that keeps
// it (HTTP/1.0 asking to, HTTP/1.1) serves the next request. An interceptor
// that changes responses has them framed again as HTTP/1.1: the one that
// ends its connection then says "Connection: close".
TEST_F(ClientConnectionClose, AResponseThatEndsItsConnectionEndsItInsideConnect) {
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  options.timings.read_timeout = 120s;
  start(options);
  // Small bodies come with their heads; a large one is relayed as it comes.
  struct Case {
    std::string_view path;
    size_t size;
    bool ends;
  };
  constexpr Case kResponses[] = {{"/http10/1000", 1000, true},
                                 {"/http10/3000000", 3000000, true},
                                 {"/http10-keep/1000", 1000, false},
                                 {"/big/1000", 1000, false}};
  for (bool intercepted : {false, true}) {
    if (intercepted) proxy_->set_handler(handler_);
    for (const auto& [road, name] : kRoads) {
      if (road == Road::Forward) continue;
      for (const auto& [path, size, ends] : kResponses) {
        if (HasFailure()) return;
        SCOPED_TRACE(fmt::format("{}, {}{}", name, path, intercepted ? ", intercepted" : ""));
        Reach reached = open(road, tls_origin, plain_origin, path, 0);
        if (intercepted) handler_->queue_decision(PassThrough{});
        send_get(reached);
        std::string pending;
        ResponseRead first = read_response(*reached.client, pending, "test", "GET");
        ASSERT_EQ(first.status, ReadStatus::Message);
        EXPECT_TRUE(first.response.body == patterned(size));
        if (intercepted) {
          EXPECT_EQ(has_connection_close(first.response.headers), ends);
        }
        if (ends) {
          expect_the_end(*reached.client);
        } else {
          reached.target = "/again";
          if (intercepted) handler_->queue_decision(PassThrough{});
          send_get(reached);
          ResponseRead second = read_response(*reached.client, pending, "test", "GET");
          EXPECT_EQ(second.response.body, "hello /again");
        }
      }
      if (!intercepted) continue;
      // An interceptor's own answer in HTTP/1.0 bytes ends the connection too.
      SCOPED_TRACE(fmt::format("{}, made up", name));
      Reach reached = open(road, tls_origin, plain_origin, "/made-up", 0);
      ProxyResponse made_up;
      made_up.status = 200;
      made_up.raw = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
      handler_->queue_decision(Respond{std::move(made_up)});
      send_get(reached);
      std::string pending;
      EXPECT_EQ(read_response(*reached.client, pending, "test", "GET").response.body, "hello");
      expect_the_end(*reached.client);
    }
  }
}

// A request that ends its connection (HTTP/1.0 without keep-alive, or
// "Connection: close") has it ended after its response on every road, the
// tunnels included, whatever the origin answers (here an HTTP/1.1 response
// with a length, which keeps its own connection), and so does a route's
// made-up answer to it; inside a tunnel, an interceptor that frames the
// response again says "Connection: close". An HTTP/1.0 request asking to
// keep its connection has its next request served.
TEST_F(ClientConnectionClose, ARequestThatEndsItsConnectionEndsItOnEveryRoad) {
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  options.timings.read_timeout = 120s;
  start(options);
  struct Request {
    std::string_view name;
    std::string_view version;
    std::string_view header;
    bool ends;
  };
  constexpr Request kRequests[] = {{"HTTP/1.0", "HTTP/1.0", "", true},
                                   {"Connection: close", "HTTP/1.1", "Connection: close\r\n", true},
                                   {"HTTP/1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", false}};
  enum class Answer { Origin, OriginReframed, MadeUp };
  constexpr std::pair<Answer, std::string_view> kAnswers[] = {
      {Answer::Origin, "the origin's"}, {Answer::OriginReframed, "the origin's, framed again"},
      {Answer::MadeUp, "a route's"}};
  // A small body comes with its head; a large one is relayed as it comes.
  constexpr std::pair<std::string_view, size_t> kPaths[] = {{"/big/1000", 1000}, {"/big/3000000", 3000000}};
  auto send = [](Reach& reached, const Request& request) {
    ASSERT_TRUE(reached.client->write_all(fmt::format("GET {} {}\r\nHost: localhost\r\n{}\r\n", reached.target,
                                                      request.version, request.header),
                                          Clock::now() + 10s));
  };
  for (const auto& [answer, answer_name] : kAnswers) {
    if (answer == Answer::Origin) {
      proxy_->clear_handler();
    } else {
      proxy_->set_handler(handler_);
    }
    for (const auto& [road, road_name] : kRoads) {
      for (const Request& request : kRequests) {
        // The forward proxy serves one request per connection, whatever it asks.
        if (road == Road::Forward && !request.ends) continue;
        for (const auto& [path, size] : kPaths) {
          if (HasFailure()) return;
          if (answer == Answer::MadeUp && size > 1000) continue;
          SCOPED_TRACE(fmt::format("{}, {}, {} answer, {}", road_name, request.name, answer_name, path));
          Reach reached = open(road, tls_origin, plain_origin, path, 0);
          if (answer == Answer::MadeUp) {
            ProxyResponse made_up;
            made_up.status = 200;
            made_up.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            handler_->queue_decision(Respond{std::move(made_up)});
          } else if (answer == Answer::OriginReframed) {
            handler_->queue_decision(PassThrough{});
          }
          send(reached, request);
          std::string pending;
          ResponseRead first = read_response(*reached.client, pending, "test", "GET");
          ASSERT_EQ(first.status, ReadStatus::Message);
          EXPECT_TRUE(first.response.body == (answer == Answer::MadeUp ? "hello" : patterned(size)));
          // The forward proxy passes every response on as it comes.
          if (answer == Answer::OriginReframed && road != Road::Forward) {
            EXPECT_EQ(has_connection_close(first.response.headers), request.ends);
          }
          if (request.ends) {
            expect_the_end(*reached.client);
          } else {
            reached.target = "/again";
            if (answer != Answer::Origin) handler_->queue_decision(PassThrough{});
            send(reached, request);
            ResponseRead second = read_response(*reached.client, pending, "test", "GET");
            EXPECT_EQ(second.response.body, "hello /again");
          }
        }
      }
    }
  }
}

// A client that leaves once the proxy has handed over the whole response,
// most of it still on its way (the client read 64 KiB of 1 MiB, or a little
// more until the proxy was done), and then closes its connection (with or
// without ending its side first), or resets it: the record says the client
// cut the response, and its body is recorded as far as it reached the
// client (at least what the client read, short of the whole), on every road
// and whatever the framing. The close does not wait for the idle bound
// meanwhile.
TEST_F(ClientConnectionClose, AClientThatLeavesWithTheResponseOnItsWayCutsIt) {
  if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what is still on its way";
  constexpr size_t kBody = 1 << 20;
  constexpr size_t kRead = 64 << 10;
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  options.timings.write_timeout = 120s;
  start(options);
  // It tells when a response has been handed over whole, and changes none.
  handler_->leave_responses_alone();
  proxy_->set_handler(handler_);
  auto handed_over = [&] {
    size_t count = 0;
    for (const auto& call : handler_->calls()) count += call.operation == "notify_response" ? 1 : 0;
    return count;
  };
  const std::string body = patterned(kBody);
  constexpr std::string_view kPaths[] = {"/length/", "/chunked/", "/until-close/"};
  enum class Leave { Close, EndThenClose, Reset };
  constexpr std::pair<Leave, std::string_view> kLeaves[] = {
      {Leave::Close, "closes"}, {Leave::EndThenClose, "ends its side, then closes"}, {Leave::Reset, "resets"}};
  for (const auto& [road, road_name] : kRoads) {
    for (const auto& [leave, leave_name] : kLeaves) {
      for (std::string_view path : kPaths) {
        if (HasFailure()) return;
        SCOPED_TRACE(fmt::format("{}, {}, {}", road_name, leave_name, path));
        Reach reached = open(road, tls_origin, plain_origin, fmt::format("{}{}", path, kBody), 16 << 10);
        const size_t handed_before = handed_over();
        handler_->queue_decision(PassThrough{});
        send_get(reached);
        std::string received;
        std::string buffer(16 << 10, '\0');
        size_t head_end = std::string::npos;
        for (const auto end = Clock::now() + kClientBound;
             head_end == std::string::npos || received.size() < head_end + 4 + kRead || handed_over() == handed_before;) {
          ASSERT_LT(Clock::now(), end) << "the proxy did not hand the response over";
          auto got = reached.client->read_some(std::span<char>(buffer), Clock::now() + 20ms);
          if (got) {
            ASSERT_GT(*got, 0u) << "the response ended before the client left";
            received.append(buffer.data(), *got);
            head_end = received.find("\r\n\r\n");
          }
          if (received.size() >= kRead) std::this_thread::sleep_for(10ms);
        }
        const uint64_t body_read = body_bytes_within(received, received.size(), "GET");
        if (leave == Leave::Reset) {
          linger abort{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(reached.client->socket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (leave == Leave::EndThenClose) {
          // The proxy may see the end before the close; either way it cuts.
          ::shutdown(reached.client->socket(), SHUT_WR);
          std::this_thread::sleep_for(100ms);
        }
        reached.client.reset();
        std::vector<CapturedEntry> entries = entries_when_idle();
        ASSERT_EQ(entries.size(), 1u);
        const CapturedEntry& entry = entries[0];
        EXPECT_EQ(entry.status_code, 200);
        EXPECT_TRUE(entry.note.starts_with("client cut: the client stopped taking the response (the client closed "
                                           "the connection with "))
            << entry.note;
        EXPECT_GE(entry.response_body_size, body_read);
        EXPECT_LT(entry.response_body_size, kBody);
        EXPECT_EQ(entry.response_body.size(), entry.response_body_size);
        EXPECT_TRUE(entry.response_body == std::string_view(body).substr(0, entry.response_body.size()));
        (void)take_entries(1);
      }
    }
  }
}


// A response held whole leaves as it was made: one the interceptor changed
// (the origin sent five bytes, framed quite elsewhere), or a route's
// made-up one. A client that reads some of it and leaves, once the proxy
// has handed it all over or while the proxy is still writing it, cuts it,
// recorded as far as it reached the client: not as far as the proxy's
// socket took it. A request it sent behind that one is never served: the
// write that failed ends the connection.
TEST_F(ClientConnectionClose, AResponseHeldWholeThatTheClientLeavesIsRecordedAsFarAsItReachedIt) {
  if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what is still on its way";
  constexpr size_t kRead = 64 << 10;
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  options.timings.write_timeout = 120s;
  start(options);
  std::string body;
  handler_->on_response_edit([&](ProxyResponse& response) {
    response.headers.push_back({"X-Changed", std::string(200, 'x')});
    response.body = body;
  });
  proxy_->set_handler(handler_);
  auto handed_over = [&] {
    size_t count = 0;
    for (const auto& call : handler_->calls()) count += call.operation == "notify_response" ? 1 : 0;
    return count;
  };
  // 1 MiB fits in the proxy's socket buffer, so it is soon handed over;
  // 8 MiB does not, so the client leaves while the proxy is writing. A
  // route's made-up response is written the same way.
  struct Leave {
    std::string_view name;
    bool wait_for_handover;
    size_t size;
    bool made_up;
    bool request_behind;
  };
  constexpr Leave kLeaves[] = {{"changed, leaves once it is handed over", true, 1 << 20, false, false},
                               {"changed, leaves while it is written", false, 8 << 20, false, false},
                               {"made up, leaves while it is written", false, 8 << 20, true, false},
                               {"made up, leaves while it is written, a request behind", false, 8 << 20, true, true}};
  for (const auto& [name, wait_for_handover, size, made_up, request_behind] : kLeaves) {
    if (HasFailure()) return;
    SCOPED_TRACE(name);
    body = patterned(size);
    Reach reached = open(Road::ConnectTls, tls_origin, plain_origin, "/length/5", 16 << 10);
    const size_t handed_before = handed_over();
    if (made_up) {
      ProxyResponse response;
      response.status = 200;
      response.headers = {{"Content-Length", std::to_string(size)}};
      response.body = body;
      handler_->queue_decision(Respond{std::move(response)});
    } else {
      handler_->queue_decision(PassThrough{});
    }
    send_get(reached, request_behind ? 2 : 1);
    std::string received;
    std::string buffer(16 << 10, '\0');
    for (const auto end = Clock::now() + kClientBound;
         received.size() < kRead || (wait_for_handover && handed_over() == handed_before);) {
      ASSERT_LT(Clock::now(), end) << "the proxy did not hand the changed response over";
      if (received.size() >= kRead) std::this_thread::sleep_for(10ms);
      auto got = reached.client->read_some(std::span<char>(buffer), Clock::now() + 20ms);
      if (got) {
        ASSERT_GT(*got, 0u) << "the response ended before the client left";
        received.append(buffer.data(), *got);
      }
    }
    ASSERT_EQ(received.find("X-Changed: ") != std::string::npos, !made_up);
    const uint64_t body_read = body_bytes_within(received, received.size(), "GET");
    reached.client.reset();
    std::vector<CapturedEntry> entries = entries_when_idle();
    ASSERT_EQ(entries.size(), 1u);
    const CapturedEntry& entry = entries[0];
    EXPECT_TRUE(entry.note.starts_with("client cut: the client stopped taking the response")) << entry.note;
    // Cut while it was written, the record keeps the write's failure as the
    // reason; once handed over, the close's count of what was on its way.
    EXPECT_EQ(entry.note.find("bytes still on their way to it") != std::string::npos, wait_for_handover)
        << entry.note;
    if (!wait_for_handover) {
      EXPECT_NE(entry.note.find("(os error "), std::string::npos) << entry.note;
    }
    EXPECT_GE(entry.response_body_size, body_read);
    // Beyond what it read, only what its 16 KiB receive buffer held (and a
    // TLS record): not what the proxy's socket took and never sent on.
    EXPECT_LE(entry.response_body_size, body_read + kRead);
    EXPECT_EQ(entry.response_body.size(), entry.response_body_size);
    EXPECT_TRUE(entry.response_body == std::string_view(body).substr(0, entry.response_body.size()));
    (void)take_entries(1);
  }
}

// A client as Python's http.client and ssl, or wget, are one: it reads one
// response exactly as far as its framing goes, nothing past it (TLS records
// one at a time, no read-ahead), and then closes its socket at once. What
// follows the response (TLS's close_notify) is then still unread in its
// kernel, which answers the close with a reset.
class ExactClient {
 public:
  // `socket` is the client's connection to the proxy, the tunnel set up
  // already where there is one; with `tls`, a TLS client over it that trusts
  // the proxy's CA and names "localhost".
  ExactClient(std::unique_ptr<TcpStream> socket, SSL_CTX* tls) : socket_(std::move(socket)) {
    if (tls == nullptr) return;
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_->socket()) != 1 ||
        SSL_set_tlsext_host_name(ssl_.get(), "localhost") != 1 || SSL_set1_host(ssl_.get(), "localhost") != 1 ||
        SSL_connect(ssl_.get()) != 1) {
      throw std::runtime_error("the TLS handshake with the proxy failed");
    }
  }
  void send(std::string_view bytes) {
    if (ssl_) {
      if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
        throw std::runtime_error("SSL_write failed");
      }
    } else if (!socket_->write_all(bytes, Clock::now() + 10s)) {
      throw std::runtime_error("write failed");
    }
  }
  // Reads until the response is whole by its framing, or until `stop_at`
  // bytes of it have come (a client that cancels), or the connection ends.
  std::string read_response(size_t stop_at = std::string::npos) {
    std::string received;
    ResponseFramer framer(false, ResponseFramer::kUnlimitedBody);
    char buffer[16384];
    const auto end = Clock::now() + 60s;
    while (received.size() < stop_at && Clock::now() < end) {
      int got = 0;
      if (ssl_) {
        got = SSL_read(ssl_.get(), buffer, sizeof buffer);
      } else if (auto read = socket_->read_some(std::span<char>(buffer), end)) {
        got = static_cast<int>(*read);
      }
      if (got <= 0) break;
      received.append(buffer, static_cast<size_t>(got));
      if (framer.advance(received) != ResponseFramer::Status::NeedMore) break;
    }
    return received;
  }
  // Reads on after a response: true when what comes is the connection's
  // clean end (TLS's close_notify, or the plain stream's end) and nothing
  // else.
  bool read_the_end() {
    char byte;
    if (ssl_) {
      const int got = SSL_read(ssl_.get(), &byte, 1);
      return got == 0 && SSL_get_error(ssl_.get(), got) == SSL_ERROR_ZERO_RETURN;
    }
    auto read = socket_->read_some(std::span<char>(&byte, 1), Clock::now() + 60s);
    return read && *read == 0;
  }
  // Closes the socket, no close_notify sent and nothing more read.
  void close_now() {
    ssl_.reset();
    socket_.reset();
  }

 private:
  std::unique_ptr<TcpStream> socket_;
  mitm_ca::SslPtr ssl_;
};

// A client that has read the whole response and closes at once, with the
// proxy's close_notify (or FIN) on its way or already unread in its kernel:
// its reset follows the close, and says nothing about the body, which it
// took whole. A body that runs until the connection ends is read to that
// end, close_notify included, which the proxy sends at once. On every road,
// with a length, chunked and until the close, none is recorded as cut, in
// 50 runs each. A client that cancels halfway is (the note's count is what
// reached it).
TEST_F(ClientConnectionClose, AClientThatTookTheWholeResponseAndClosesAtOnceIsNeverRecordedAsCut) {
  constexpr size_t kBody = 1 << 20;
  constexpr int kRuns = 50;
  TestOrigin plain_origin(closing_reply);
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  start();
  std::shared_ptr<SSL_CTX> tls = client_trusting_proxy();
  ASSERT_TRUE(tls);
  const std::string body = patterned(kBody);
  auto client_for = [&](Road road, std::string_view path) -> std::pair<ExactClient, std::string> {
    if (road == Road::Forward) {
      return {ExactClient(connect_raw(), nullptr), fmt::format("http://127.0.0.1:{}{}", plain_origin.port(), path)};
    }
    const uint16_t origin_port = road == Road::ConnectTls ? tls_origin.port() : plain_origin.port();
    return {ExactClient(through_tunnel(connect_raw(), origin_port), road == Road::ConnectTls ? tls.get() : nullptr),
            std::string(path)};
  };
  // Every framing ends its connection: the origin's length says
  // "Connection: close", the request asks for it, and a body without
  // framing ends only there.
  constexpr std::pair<std::string_view, std::string_view> kFramings[] = {
      {"/length/", "length"}, {"/chunked/", "chunked"}, {"/until-close/", "until the close"}};
  for (const auto& [road, road_name] : kRoads) {
    for (const auto& [path, framing] : kFramings) {
      if (HasFailure()) return;
      SCOPED_TRACE(fmt::format("{}, {}", road_name, framing));
      int noted = 0;
      for (int run = 0; run < kRuns; ++run) {
        auto [client, target] = client_for(road, fmt::format("{}{}", path, kBody));
        client.send(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", target));
        const std::string received = client.read_response();
        client.close_now();
        // A body without framing is whole when all of it came before the end.
        const bool whole = path == "/until-close/" ? body_bytes_within(received, received.size(), "GET") == kBody
                                                   : response_complete(received, "GET");
        ASSERT_TRUE(whole) << "run " << run << ": " << received.size() << " bytes";
        std::vector<CapturedEntry> entries = entries_when_idle();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].response_body_size, kBody) << "run " << run << ": " << entries[0].note;
        EXPECT_TRUE(entries[0].response_body == body) << "run " << run;
        noted += entries[0].note.empty() ? 0 : 1;
        EXPECT_EQ(entries[0].note, "") << "run " << run;
        (void)take_entries(1);
      }
      EXPECT_EQ(noted, 0) << "of " << kRuns << " runs";

      // A road that cannot tell what is still on its way notes a cancel only
      // when a write fails, which it need not once the socket buffers hold
      // the rest.
      if (!platform::knows_unsent_bytes()) continue;
      // A client that cancels after 64 KiB is still noted, with the body
      // as far as it reached the client.
      auto [client, target] = client_for(road, fmt::format("{}{}", path, kBody));
      client.send(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", target));
      const std::string received = client.read_response(64 << 10);
      client.close_now();
      std::vector<CapturedEntry> entries = entries_when_idle();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_TRUE(entries[0].note.starts_with("client cut: the client stopped taking the response ("))
          << entries[0].note;
      EXPECT_GE(entries[0].response_body_size, body_bytes_within(received, received.size(), "GET"));
      EXPECT_LT(entries[0].response_body_size, kBody);
      (void)take_entries(1);
    }
  }
}

// A client that sends its request and then waits to read, as Python's
// http.client does, acknowledges what it reads late: its system holds the
// acknowledgement back for a while, hoping to send it with bytes of its own.
// A response that runs until its connection ends tells its end only by that
// end, which such a client waits for. Inside CONNECT with TLS it comes with
// the last byte, as it does from the origin, not once the client has
// acknowledged the body. The bound is generous; a close that waits for the
// acknowledgement takes several times as long.
TEST_F(ClientConnectionClose, AResponseThatRunsUntilTheCloseEndsWithItsLastByte) {
  constexpr size_t kBody = 1024;
  constexpr int kRuns = 30;
  constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\n\r\n";
  TestOrigin tls_origin(closing_reply, TestOrigin::Kind::Tls);
  start();
  std::shared_ptr<SSL_CTX> tls = client_trusting_proxy();
  ASSERT_TRUE(tls);
  const std::string expected = std::string(kHead) + patterned(kBody);
  std::vector<std::chrono::microseconds> gaps;
  for (int run = 0; run < kRuns; ++run) {
    if (HasFailure()) return;
    ExactClient client(through_tunnel(connect_raw(), tls_origin.port()), tls.get());
    client.send(fmt::format("GET /until-close/{} HTTP/1.1\r\nHost: localhost\r\n\r\n", kBody));
    const std::string received = client.read_response(expected.size());
    const auto last_byte = Clock::now();
    const bool clean_end = client.read_the_end();
    gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - last_byte));
    client.close_now();
    ASSERT_TRUE(received == expected) << "run " << run << ": " << received.size() << " bytes";
    EXPECT_TRUE(clean_end) << "run " << run;
    std::vector<CapturedEntry> entries = entries_when_idle();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].response_body_size, kBody);
    EXPECT_EQ(entries[0].note, "") << "run " << run;
    (void)take_entries(1);
  }
  std::sort(gaps.begin(), gaps.end());
  std::string said;
  for (auto gap : gaps) said += fmt::format(" {:.1f}", static_cast<double>(gap.count()) / 1000);
  EXPECT_LT(gaps[gaps.size() / 2], 25ms) << "from the last byte to the end, ms:" << said;
}

}  // namespace
}  // namespace brevanto::network_proxy::test
