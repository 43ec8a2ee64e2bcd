// What the app receives through the capture proxy is what the origin sent,
// beyond everyday page loads: responses cut short, streams and late answers,
// upgraded connections, large and slow uploads, and clients that leave. Each
// is tried the ways a client reaches an origin (an absolute URL to the
// forward proxy, a CONNECT tunnel with TLS), with no interceptor, with one
// that changes responses and with one that leaves them alone (as a route
// stream does).
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/platform/platform.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetworkHandler;
using testing::LogCapture;

enum class Interceptor { None, ChangesResponses, LeavesResponses };

std::string interceptor_name(Interceptor interceptor) {
  switch (interceptor) {
    case Interceptor::None: return "no interceptor";
    case Interceptor::ChangesResponses: return "an interceptor that changes responses";
    case Interceptor::LeavesResponses: return "an interceptor that leaves responses alone";
  }
  return "";
}

constexpr Interceptor kInterceptors[] = {Interceptor::None, Interceptor::ChangesResponses,
                                         Interceptor::LeavesResponses};

class FidelityTest : public ProxyTest {
 protected:
  // The URL the proxy records for `path` on `origin` reached that way.
  static std::string recorded_url(Way way, const TestOrigin& origin, std::string_view path) {
    return way == Way::Forward ? fmt::format("http://127.0.0.1:{}{}", origin.port(), path)
                               : fmt::format("https://localhost:{}{}", origin.port(), path);
  }
  // Installs a fresh interceptor of that kind, which lets `requests` requests
  // through unchanged; none for Interceptor::None.
  std::shared_ptr<FakeNetworkHandler> intercept(Interceptor interceptor, int requests = 1) {
    if (interceptor == Interceptor::None) {
      proxy_->clear_handler();
      return nullptr;
    }
    auto handler = std::make_shared<FakeNetworkHandler>();
    if (interceptor == Interceptor::LeavesResponses) handler->leave_responses_alone();
    for (int i = 0; i < requests; ++i) handler->queue_decision(PassThrough{});
    proxy_->set_handler(handler);
    return handler;
  }
  static std::string get(std::string_view target, std::string_view extra_headers = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra_headers);
  }
};

// An origin that announces 200,000 bytes, sends half and closes: the client
// gets those bytes and the end, never a message framed as whole, and the
// record and a WARN line say it was cut.
TEST_F(FidelityTest, ACutResponseReachesTheClientCutAndIsRecordedSo) {
  const std::string cut_reply =
      "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nX-Origin: yes\r\n\r\n" + patterned(100000);
  auto responder = [&](const ParsedRequest&) {
    OriginReply reply{cut_reply};
    reply.close_after = true;
    return reply;
  };
  start();
  for (Way way : kWays) {
    TestOrigin origin(responder, origin_kind(way));
    for (Interceptor interceptor : kInterceptors) {
      SCOPED_TRACE(way_name(way) + ", " + interceptor_name(interceptor));
      LogCapture logs;
      auto handler = intercept(interceptor);
      auto [client, target] = reach(way, origin, "/cut");
      ASSERT_TRUE(client->write_all(get(target), Clock::now() + 5s));
      ToEnd answer = read_until_end(*client);
      EXPECT_TRUE(answer.ended);
      // Forwarded as it came: the origin's own head and the bytes it sent.
      EXPECT_TRUE(answer.bytes == cut_reply) << answer.bytes.substr(0, 200);

      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 200);
      EXPECT_EQ(entries[0].response_body_size, 100000u);
      EXPECT_EQ(entries[0].note, "response cut: the origin closed the connection after 100000 of 200000 body bytes");
      std::string url = recorded_url(way, origin, "/cut");
      EXPECT_EQ(logs.with_message(fmt::format("Exchange for {} cut short: the origin closed the connection after "
                                              "100000 of 200000 body bytes",
                                              url))
                    .size(),
                1u);
    }
  }
}

// A response the interceptor answers with, fetched from an origin that cut
// it short, goes to the client as it came and ends the connection; a whole
// one whose body ran until its origin closed does too, since nothing else
// would tell the client where it ends.
TEST_F(FidelityTest, AnAnswerThatDoesNotEndByItsFramingEndsTheConnection) {
  start();
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  struct Case {
    std::string name;
    std::string raw;
    std::string cut;
  } cases[] = {
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "the origin closed the connection"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<FakeNetworkHandler>();
    ProxyResponse fetched{{}, "", c.raw, 200, "OK", c.cut};
    handler->queue_decision(Respond{fetched});
    proxy_->set_handler(handler);
    auto client = open_tunnel(origin.port(), true);
    // A second request on the connection is never read.
    ASSERT_TRUE(client->write_all(get("/a") + get("/b"), Clock::now() + 5s));
    ToEnd answer = read_until_end(*client);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.bytes, c.raw);
    auto entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].note, c.cut.empty() ? "" : "response cut: " + c.cut);
  }
  EXPECT_TRUE(origin.requests().empty());
}

// A route's continue to another origin is relayed like any response: a body
// beyond the upstream fetch's 10 MiB reaches the client whole, and one the
// other origin cuts reaches it cut.
TEST_F(FidelityTest, AContinueToAnotherOriginIsRelayedWholeOrCutAsItCame) {
  constexpr size_t kSize = kMaxProxyBody + 2 * 1024 * 1024;
  TestOrigin other([](const ParsedRequest& request) {
    if (request.target == "/cut") {
      OriginReply reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf"};
      reply.close_after = true;
      return reply;
    }
    return standard_reply(request);
  });
  // The client reads to the end, but a busy machine may pause it longer than
  // the usual linger: its close must not be taken for a cut here.
  ProxyOptions options = test_options();
  options.timings.close_linger = 10s;
  start(options);
  for (Way way : kWays) {
    TestOrigin origin(standard_reply, origin_kind(way));
    for (Interceptor interceptor : {Interceptor::ChangesResponses, Interceptor::LeavesResponses}) {
      for (std::string path : {fmt::format("/big/{}", kSize), std::string("/cut")}) {
        SCOPED_TRACE(way_name(way) + ", " + interceptor_name(interceptor) + ", " + path);
        auto handler = std::make_shared<FakeNetworkHandler>();
        if (interceptor == Interceptor::LeavesResponses) handler->leave_responses_alone();
        handler->queue_decision(Continue{}, [&](ParsedRequest& request) {
          request.override_origin = Origin{"127.0.0.1", other.port(), false};
          request.target = path;
        });
        proxy_->set_handler(handler);
        auto [client, target] = reach(way, origin, "/moved");
        ASSERT_TRUE(client->write_all(get(target, "Connection: close\r\n"), Clock::now() + 5s));
        // 12 MiB through TLS twice takes a while on a loaded machine.
        ToEnd answer = read_until_end(*client, 120s);
        EXPECT_TRUE(answer.ended);
        auto entries = take_entries(1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].disposition, Disposition::Continued);
        EXPECT_EQ(entries[0].url, fmt::format("http://127.0.0.1:{}{}", other.port(), path));
        if (path == "/cut") {
          EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf");
          EXPECT_EQ(entries[0].note, "response cut: the origin closed the connection after 4 of 9 body bytes");
        } else {
          size_t head_end = answer.bytes.find("\r\n\r\n");
          ASSERT_NE(head_end, std::string::npos);
          EXPECT_EQ(answer.bytes.size() - head_end - 4, kSize);
          EXPECT_TRUE(answer.bytes.ends_with(patterned(kSize).substr(kSize - 100000)));
          EXPECT_EQ(entries[0].response_body_size, kSize);
          EXPECT_EQ(entries[0].note, "");
        }
      }
    }
  }
  EXPECT_EQ(other.requests().size(), 8u);
}

// An origin that takes longer than a read's deadline to begin its answer (a
// long poll) is waited for while the client waits; one that never answers
// gets the client a 504 and a record at the proxy's bound, never an empty
// reply that a client would send again; a client that leaves ends the wait.
TEST_F(FidelityTest, ALateAnswerIsWaitedForAndNoAnswerGets504) {
  std::atomic<bool> stop{false};
  auto responder = [&](const ParsedRequest& request) {
    OriginReply reply;
    if (request.target == "/late") {
      reply.then = [](ByteStream& stream, std::string&) {
        std::this_thread::sleep_for(1500ms);
        (void)stream.write_all(testing::text_reply("at last").raw, Clock::now() + 5s);
      };
    } else {
      reply.hang = true;
    }
    return reply;
  };
  ProxyOptions options = test_options();
  // Far shorter than the answer takes: it bounds each read, not the wait
  // for the answer to begin.
  options.timings.read_timeout = 300ms;
  options.timings.response_timeout = 20s;
  start(options);
  for (Way way : kWays) {
    TestOrigin origin(responder, origin_kind(way));
    SCOPED_TRACE(way_name(way));
    auto [client, target] = reach(way, origin, "/late");
    ASSERT_TRUE(client->write_all(get(target, "Connection: close\r\n"), Clock::now() + 5s));
    std::string pending;
    ResponseRead got = read_response(*client, pending, "test", "GET", Timings{.read_timeout = 15s});
    ASSERT_EQ(got.status, ReadStatus::Message);
    EXPECT_EQ(got.response.body, "at last");
    EXPECT_EQ(take_entries(1).at(0).status_code, 200);
    EXPECT_EQ(origin.requests().size(), 1u);
  }

  // The bound passes.
  proxy_.reset();
  options.timings.response_timeout = 500ms;
  start(options);
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    LogCapture logs;
    TestOrigin origin(responder, origin_kind(way));
    auto [client, target] = reach(way, origin, "/never");
    ASSERT_TRUE(client->write_all(get(target), Clock::now() + 5s));
    ToEnd answer = read_until_end(*client);
    EXPECT_TRUE(answer.ended);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer.bytes;
    auto entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status_code, 504);
    auto warnings = logs.at_level(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with("Answering 504 Gateway Timeout for ")) << warnings[0].message;
    EXPECT_TRUE(warnings[0].message.ends_with("the origin sent no response within 500ms")) << warnings[0].message;
    EXPECT_EQ(origin.requests().size(), 1u);
  }

  // The client leaves first.
  proxy_.reset();
  options.timings.response_timeout = 60s;
  start(options);
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    TestOrigin origin(responder, origin_kind(way));
    {
      auto [client, target] = reach(way, origin, "/never");
      ASSERT_TRUE(client->write_all(get(target), Clock::now() + 5s));
      for (auto end = Clock::now() + 10s; origin.requests().empty() && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
      }
    }
    auto entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status_code, 0);
    EXPECT_EQ(entries[0].note, "the client closed the connection before the origin answered");
  }
}

// With a route stream open (an interceptor that leaves responses alone), a
// response goes on as it arrives and as the origin framed it: each event of
// a stream when it is sent, an HTTP/1.0 answer with its own status line and
// end, a reason phrase as the origin wrote it.
TEST_F(FidelityTest, AResponseNobodyChangesGoesOnAsItArrivesAndAsItWasFramed) {
  // Two sides meet here once each way; neither waits past a bound, so a
  // proxy that holds the stream fails the test instead of hanging it.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    void arrive_and_wait() {
      std::unique_lock lock(mutex);
      ++arrived;
      arrived_cv.notify_all();
      arrived_cv.wait_for(lock, 20s, [&] { return arrived >= 2; });
    }
  };
  std::unique_ptr<Meeting> first_seen;
  auto responder = [&](const ParsedRequest& request) {
    OriginReply reply;
    if (request.target == "/events") {
      reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk_encoded("data: one\n\n", 100).substr(0, 17);
      // The second event waits until the client has the first.
      reply.then = [&](ByteStream& stream, std::string&) {
        first_seen->arrive_and_wait();
        (void)stream.write_all(chunk_encoded("data: two\n\n", 100).substr(0, 17) + "0\r\n\r\n", Clock::now() + 5s);
      };
    } else if (request.target == "/old") {
      reply.raw = "HTTP/1.0 200 OK\r\nX-Old: 1\r\n\r\nuntil the end";
      reply.close_after = true;
    } else {
      reply.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/9\r\nContent-Length: 2\r\n\r\nab";
    }
    return reply;
  };
  start();
  for (Way way : kWays) {
    TestOrigin origin(responder, origin_kind(way));
    SCOPED_TRACE(way_name(way));
    intercept(Interceptor::LeavesResponses, 3);
    first_seen = std::make_unique<Meeting>();
    {
      auto [client, target] = reach(way, origin, "/events");
      ASSERT_TRUE(client->write_all(get(target), Clock::now() + 5s));
      std::string seen;
      char buffer[4096];
      while (seen.find("data: one") == std::string::npos) {
        auto got = client->read_some(std::span<char>(buffer), Clock::now() + 10s);
        if (!got || *got == 0) {
          first_seen->arrive_and_wait();
          FAIL() << "the first event never came: " << seen;
        }
        seen.append(buffer, *got);
      }
      first_seen->arrive_and_wait();
    }
    for (auto [path, expected] : {std::pair<std::string, std::string>{"/old", "HTTP/1.0 200 OK\r\nX-Old: 1\r\n\r\nuntil the end"},
                                  {"/partial", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/9\r\n"
                                               "Content-Length: 2\r\n\r\nab"}}) {
      auto [client, target] = reach(way, origin, path);
      ASSERT_TRUE(client->write_all(get(target, "Connection: close\r\n"), Clock::now() + 5s));
      // Only the forward proxy says "Connection: close" to the origin on
      // its own; a response that ends with its connection ends the client's.
      ToEnd answer = read_until_end(*client);
      EXPECT_EQ(answer.bytes, expected);
    }
    take_entries(3);
  }
}

// A response an interceptor may change is held whole and framed again, but
// keeps the origin's reason phrase, and says "Connection: close" when its
// end was the origin's close, so that the client sends nothing more there.
TEST_F(FidelityTest, AResponseFramedAgainKeepsItsReasonAndItsEnd) {
  auto responder = [](const ParsedRequest& request) {
    OriginReply reply;
    if (request.target == "/old") {
      reply.raw = "HTTP/1.0 200 OK\r\n\r\nuntil the end";
      reply.close_after = true;
    } else {
      reply.raw = "HTTP/1.1 429 Slow Down\r\nContent-Length: 2\r\n\r\nno";
    }
    return reply;
  };
  TestOrigin origin(responder, TestOrigin::Kind::Tls);
  start();
  intercept(Interceptor::ChangesResponses, 2);
  auto client = open_tunnel(origin.port(), true);
  ASSERT_TRUE(client->write_all(get("/limited"), Clock::now() + 5s));
  std::string pending;
  ResponseRead got = read_response(*client, pending, "test", "GET", Timings{.read_timeout = 10s});
  ASSERT_EQ(got.status, ReadStatus::Message);
  EXPECT_EQ(got.response.status, 429);
  EXPECT_EQ(got.response.reason, "Slow Down");
  ASSERT_TRUE(client->write_all(get("/old"), Clock::now() + 5s));
  got = read_response(*client, pending, "test", "GET", Timings{.read_timeout = 10s});
  ASSERT_EQ(got.status, ReadStatus::Message);
  EXPECT_EQ(got.response.body, "until the end");
  EXPECT_TRUE(has_connection_close(got.response.headers));
  EXPECT_TRUE(got.reusable);
  take_entries(2);
}

// An origin that upgrades any request that asks to, then echoes what comes.
OriginReply upgrading_reply(const ParsedRequest& request) {
  if (!get_header(request.headers, "upgrade")) return standard_reply(request);
  OriginReply reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nwelcome;"};
  reply.then = echo_each_read;
  reply.close_after = true;
  return reply;
}

// After a 101 the bytes pass both ways, unread, until a side ends; the
// upgrade itself is recorded. A CONNECT tunnel whose client speaks plain
// HTTP (a ws:// URL, an http:// one) is served like any plain request.
TEST_F(FidelityTest, AnUpgradedConnectionRelaysBothWaysThroughEitherTunnel) {
  start();
  const std::string upgrade =
      "GET /socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  for (bool tls : {true, false}) {
    TestOrigin origin(upgrading_reply, tls ? TestOrigin::Kind::Tls : TestOrigin::Kind::Plain);
    for (Interceptor interceptor : kInterceptors) {
      SCOPED_TRACE(std::string(tls ? "wss" : "ws") + ", " + interceptor_name(interceptor));
      intercept(interceptor);
      {
        auto client = open_tunnel(origin.port(), tls);
        ASSERT_TRUE(client->write_all(upgrade, Clock::now() + 5s));
        std::string head = read_until(*client, "welcome;");
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
        for (std::string frame : {"\x81\x05hello", "\x81\x05again"}) {
          ASSERT_TRUE(client->write_all(frame, Clock::now() + 5s));
          EXPECT_NE(read_until(*client, "echo:" + frame + ";").find("echo:" + frame + ";"), std::string::npos);
        }
      }
      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 101);
      EXPECT_EQ(entries[0].url, fmt::format("{}://localhost:{}/socket", tls ? "https" : "http", origin.port()));
      EXPECT_EQ(entries[0].note, "upgraded: what passes after the 101 is not recorded");
      EXPECT_EQ(get_header(entries[0].response_headers, "upgrade"), "websocket");
    }
  }

  intercept(Interceptor::None);
  TestOrigin plain(standard_reply);
  auto out = curl({"--proxy", proxy_url(), "--proxytunnel", "-w", std::string(kTransferSummary),
                   fmt::format("http://127.0.0.1:{}/one", plain.port()),
                   fmt::format("http://127.0.0.1:{}/two", plain.port())});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /one|200 1|hello /two|200 0|");
  auto entries = take_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].url, fmt::format("http://127.0.0.1:{}/two", plain.port()));
  EXPECT_FALSE(entries[1].is_https);
}

// A body over the limit is answered 413 (after the client is let finish
// sending, so that the answer is not lost to a reset), recorded with its
// head and size, and logged; the origin never sees it.
TEST_F(FidelityTest, ABodyOverTheLimitGets413AndIsRecorded) {
  testing::TempDir files;
  const std::string upload = (files.path() / "upload").string();
  {
    std::ofstream out(upload, std::ios::binary);
    out << patterned(kMaxProxyBody + 1024 * 1024);
  }
  start();
  for (Way way : kWays) {
    TestOrigin origin(standard_reply, origin_kind(way));
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(way_name(way) + (chunked ? ", chunked" : ", with a length"));
      LogCapture logs;
      std::string url = recorded_url(way, origin, "/up");
      // No "Expect: 100-continue": the body is on its way when the answer comes.
      std::vector<std::string> args = {"-H", "Expect:", "-w", "|%{http_code}", "--data-binary", "@" + upload, url};
      if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
      auto out = way == Way::Forward ? curl([&] {
        args.insert(args.begin(), {"--proxy", proxy_url()});
        return args;
      }())
                                     : curl_via_proxy(args);
      EXPECT_TRUE(out.success()) << out.stderr_text();
      EXPECT_EQ(out.stdout_text(), "|413");
      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 413);
      EXPECT_EQ(entries[0].method, "POST");
      EXPECT_EQ(entries[0].url, url);
      EXPECT_EQ(entries[0].request_body, "");
      EXPECT_TRUE(entries[0].bodies_left_out);
      if (chunked) {
        EXPECT_GE(entries[0].request_body_size, kMaxProxyBody);
        EXPECT_TRUE(entries[0].note.starts_with("request body left out: at least ")) << entries[0].note;
      } else {
        EXPECT_EQ(entries[0].request_body_size, kMaxProxyBody + 1024 * 1024);
        EXPECT_EQ(entries[0].note, fmt::format("request body left out: {} bytes, over the limit of {}; answered 413",
                                               kMaxProxyBody + 1024 * 1024, kMaxProxyBody));
      }
      auto warnings = logs.at_level(log::Level::Warn);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].message.starts_with(fmt::format("Answering 413 Content Too Large for {}: ", url)))
          << warnings[0].message;
    }
    EXPECT_TRUE(origin.requests().empty());
  }
}

// The proxy reads a body whole before it forwards anything: a client that
// waits for leave to send it gets that leave from the proxy at once; and a
// body that comes slowly is read as long as each piece comes within a read's
// deadline, however long the whole takes.
TEST_F(FidelityTest, UploadsThatWaitForLeaveOrComeSlowly) {
  ProxyOptions options = test_options();
  options.timings.read_timeout = 2s;
  start(options);
  for (Way way : kWays) {
    TestOrigin origin(standard_reply, origin_kind(way));
    SCOPED_TRACE(way_name(way));
    {
      auto [client, target] = reach(way, origin, "/up");
      ASSERT_TRUE(client->write_all(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                                                "Content-Length: 5\r\n\r\n",
                                                target),
                                    Clock::now() + 5s));
      EXPECT_EQ(read_until(*client, "\r\n\r\n"), kContinueReply);
      ASSERT_TRUE(client->write_all("hello", Clock::now() + 5s));
      std::string pending;
      ResponseRead got = read_response(*client, pending, "test", "POST", Timings{.read_timeout = 10s});
      EXPECT_EQ(got.response.body, "hello /up body=hello");
    }
    {
      auto [client, target] = reach(way, origin, "/slow");
      ASSERT_TRUE(client->write_all(
          fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nab", target), Clock::now() + 5s));
      // Three seconds in all, each piece well within the two of a read.
      for (std::string piece : {"cd", "ef"}) {
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(client->write_all(piece, Clock::now() + 5s));
      }
      std::string pending;
      ResponseRead got = read_response(*client, pending, "test", "POST", Timings{.read_timeout = 10s});
      EXPECT_EQ(got.response.body, "hello /slow body=abcdef");
    }
    take_entries(2);
  }
}

// A TLS origin that ends a response with its close_notify but keeps the TCP
// connection open has ended the response then, not when the connection
// closes or a read's deadline passes.
TEST_F(FidelityTest, AnOriginsCloseNotifyEndsAResponseAtOnce) {
  const std::string answer = "HTTP/1.1 200 OK\r\nX-End: notify\r\n\r\nuntil the notify";
  auto responder = [&](const ParsedRequest&) {
    OriginReply reply;
    reply.then = [&](ByteStream& stream, std::string&) {
      // The response and the close_notify leave in one write, so that the
      // proxy's read ahead takes both.
      SSL* ssl = dynamic_cast<TlsStream&>(stream).ssl();
      ASSERT_EQ(SSL_write(ssl, answer.data(), static_cast<int>(answer.size())), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    };
    return reply;
  };
  TestOrigin origin(responder, TestOrigin::Kind::Tls);
  start();
  for (Interceptor interceptor : kInterceptors) {
    SCOPED_TRACE(interceptor_name(interceptor));
    intercept(interceptor);
    auto client = open_tunnel(origin.port(), true);
    ASSERT_TRUE(client->write_all(get("/notify"), Clock::now() + 5s));
    ToEnd got = read_until_end(*client);
    EXPECT_TRUE(got.ended);
    EXPECT_NE(got.bytes.find("until the notify"), std::string::npos) << got.bytes;
    EXPECT_EQ(take_entries(1).at(0).response_body, "until the notify");
  }
}

// A download the client gives up on is recorded with what reached it, and
// says the client cut it, over TLS as over plain HTTP.
TEST_F(FidelityTest, ADownloadTheClientCancelsIsRecordedWithWhatWasRelayed) {
  constexpr size_t kSize = 20 * 1024 * 1024;
  // What the client reads holds the head too, and its system need have taken
  // nothing beyond it: reading past the captured limit by more than a head
  // is what makes the captured body whole.
  constexpr size_t kRead = kCapturedBodyLimit + 64 * 1024;
  start();
  for (Way way : kWays) {
    TestOrigin origin(standard_reply, origin_kind(way));
    for (Interceptor interceptor : {Interceptor::None, Interceptor::ChangesResponses}) {
      SCOPED_TRACE(way_name(way) + ", " + interceptor_name(interceptor));
      intercept(interceptor);
      {
        auto [client, target] = reach(way, origin, fmt::format("/big/{}", kSize));
        ASSERT_TRUE(client->write_all(get(target), Clock::now() + 5s));
        EXPECT_EQ(read_slowly(*client, kRead, 65536, 0ms).size(), kRead);
      }
      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 200);
      EXPECT_GE(entries[0].response_body_size, kRead - 200);
      EXPECT_LT(entries[0].response_body_size, kSize);
      EXPECT_EQ(entries[0].response_body, patterned(kCapturedBodyLimit));
      EXPECT_TRUE(entries[0].note.starts_with("client cut: the client stopped taking the response")) << entries[0].note;
    }
  }
}

// A forward-proxy 502 tells the interceptor of the response as every other
// 502 does, so that a route stream sees both events of the exchange.
TEST_F(FidelityTest, AForwardProxy502IsAResponseEventToo) {
  start();
  auto handler = intercept(Interceptor::LeavesResponses);
  auto client = connect_raw();
  uint16_t closed = testing::free_port();
  ASSERT_TRUE(client->write_all(get(fmt::format("http://127.0.0.1:{}/gone", closed)), Clock::now() + 5s));
  EXPECT_EQ(read_to_end(*client), kBareBadGatewayReply);
  EXPECT_EQ(take_entries(1).at(0).status_code, 502);
  std::vector<std::string> operations;
  for (const auto& call : handler->calls()) operations.push_back(call.operation);
  EXPECT_EQ(operations, (std::vector<std::string>{"notify_request", "on_request", "notify_response"}));
  EXPECT_EQ(handler->calls().back().response->status, 502);
}

// A client that sends its whole body before it reads gets the refusal: the
// proxy reads and drops what still comes rather than closing on unread bytes,
// which would reset the connection under the client's writes.
TEST_F(FidelityTest, ARefusalReachesAClientStillSendingItsBody) {
  start();
  const std::string body = patterned(kMaxProxyBody + 1024 * 1024);
  for (Way way : kWays) {
    TestOrigin origin(standard_reply, origin_kind(way));
    SCOPED_TRACE(way_name(way));
    auto [client, target] = reach(way, origin, "/up");
    ASSERT_TRUE(client->write_all(
        fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", target, body.size()),
        Clock::now() + 5s));
    // More than the sockets buffer: the writes go through only while the
    // proxy takes the bytes.
    for (size_t at = 0; at < body.size(); at += 65536) {
      auto written = client->write_all(std::string_view(body).substr(at, 65536), Clock::now() + 10s);
      ASSERT_TRUE(written) << "at byte " << at << ": " << written.error().outer();
    }
    EXPECT_EQ(read_to_end(*client), kTooLargeReply);
    take_entries(1);
  }
}

// An origin that closes a kept-alive connection between requests (without
// saying so) costs the next request nothing, whatever its method: the proxy
// sees the close and opens another connection rather than answering 502.
TEST_F(FidelityTest, AnUpstreamConnectionTheOriginClosedIsReplaced) {
  // Per origin: the connections it has closed.
  auto closing = [](std::atomic<int>& closed) {
    return [&closed](const ParsedRequest& request) {
      OriginReply reply = standard_reply(request);
      reply.then = [&closed](ByteStream& stream, std::string&) {
        stream.close(Clock::now() + 5s);
        ++closed;
      };
      reply.close_after = true;
      return reply;
    };
  };
  std::atomic<int> secure_closed{0};
  std::atomic<int> plain_closed{0};
  TestOrigin secure(closing(secure_closed), TestOrigin::Kind::Tls);
  TestOrigin plain(closing(plain_closed));
  start(transparent_to(plain));
  auto tunnel = open_tunnel(secure.port(), true);
  auto transparent = connect_raw();
  for (auto [client, closed] : {std::pair<ByteStream*, std::atomic<int>*>{tunnel.get(), &secure_closed},
                                {transparent.get(), &plain_closed}}) {
    std::string pending;
    for (std::string method : {"GET", "POST"}) {
      ASSERT_TRUE(client->write_all(fmt::format("{} /{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
                                                method, method),
                                    Clock::now() + 5s));
      ResponseRead got = read_response(*client, pending, "test", method, Timings{.read_timeout = 10s});
      EXPECT_EQ(got.response.body, "hello /" + method);
      // The origin's end has reached the proxy before the next request.
      int before = method == "GET" ? 1 : 2;
      for (auto end = Clock::now() + 10s; *closed < before && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(secure.connections(), 2);
  EXPECT_EQ(plain.connections(), 2);
  take_entries(4);
}

// A request that meets only the end of a reused upstream connection is sent
// once more on a new one when repeating it is harmless (GET, PUT, DELETE…);
// a POST is not repeated, and its client is told 502.
TEST_F(FidelityTest, ARequestThatMetOnlyAClosingConnectionIsRepeatedWhenThatIsHarmless) {
  std::atomic<int> dropped{0};
  auto responder = [&](const ParsedRequest& request) {
    // The first try of each request after the first is dropped unanswered.
    if (request.target != "/first" && dropped.fetch_add(1) % 2 == 0) {
      OriginReply reply;
      reply.close_after = true;
      return reply;
    }
    return standard_reply(request);
  };
  start();
  for (Way way : kWays) {
    TestOrigin origin(responder, origin_kind(way));
    dropped = 0;
    SCOPED_TRACE(way_name(way));
    if (way == Way::Forward) continue;  // one request per connection: nothing is reused
    auto client = open_tunnel(origin.port(), true);
    std::string pending;
    for (auto [method, expected] : {std::pair<std::string, int>{"GET", 200}, {"GET", 200}, {"POST", 502}}) {
      std::string target = method == "GET" && expected == 200 && origin.requests().empty() ? "/first" : "/again";
      ASSERT_TRUE(client->write_all(fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
                                                method, target),
                                    Clock::now() + 5s));
      ResponseRead got = read_response(*client, pending, "test", method, Timings{.read_timeout = 10s});
      ASSERT_EQ(got.status, ReadStatus::Message) << method;
      EXPECT_EQ(got.response.status, expected) << method;
    }
    // /first, /again twice, the POST once.
    EXPECT_EQ(origin.requests().size(), 4u);
    EXPECT_EQ(origin.connections(), 2);
    take_entries(3);
  }
}

// A TLS record that carries no data (a key update, a session ticket) left
// on an idle upstream connection is no sign of its end: the connection
// carries the next request.
TEST_F(FidelityTest, ARecordWithoutDataLeavesTheUpstreamConnectionInUse) {
  std::atomic<bool> answered{false};
  std::atomic<bool> updated{false};
  auto responder = [&](const ParsedRequest& request) {
    OriginReply reply = standard_reply(request);
    if (request.target != "/1") return reply;
    // Once the client has the answer (so the proxy has read it all), a
    // record with no data follows on the idle connection.
    reply.then = [&](ByteStream& stream, std::string&) {
      for (auto end = Clock::now() + 10s; !answered && Clock::now() < end;) std::this_thread::sleep_for(5ms);
      SSL* ssl = dynamic_cast<TlsStream&>(stream).ssl();
      EXPECT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      EXPECT_EQ(SSL_do_handshake(ssl), 1);
      updated = true;
    };
    return reply;
  };
  TestOrigin origin(responder, TestOrigin::Kind::Tls);
  start();
  auto client = open_tunnel(origin.port(), true);
  std::string pending;
  for (std::string path : {"/1", "/2"}) {
    ASSERT_TRUE(client->write_all(get(path), Clock::now() + 5s));
    ResponseRead got = read_response(*client, pending, "test", "GET", Timings{.read_timeout = 10s});
    EXPECT_EQ(got.response.body, "hello " + path);
    answered = true;
    for (auto end = Clock::now() + 10s; !updated && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(origin.connections(), 1);
  take_entries(2);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
