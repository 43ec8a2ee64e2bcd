// The capture proxy over plain HTTP with real clients and local origins:
// forward-proxy requests (absolute targets), transparent HTTP with
// keep-alive, the PAC script, and the size limits.
#include <fmt/format.h>

#include <thread>

#include "base/socket_io.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_message.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/pac.h"
#include "network_proxy/readers.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/ports.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

// A POST through the forward proxy with an absolute-form target. Upstream, the proxy sends its own
// Connection: close and drops Proxy-Connection. It rebuilds Host with the origin's port. It
// records the full URL, query included.
TEST_F(ProxyTest, AbsoluteFormRequestGoesToItsOriginWithConnectionCloseAndIsRecorded) {
  TestOrigin origin(standard_reply);
  start();
  std::string url = fmt::format("http://127.0.0.1:{}/a?b=1", origin.port());
  // Both keep-alive headers go out from the client, so a close seen upstream can only be the
  // proxy's own choice and not a copy of the client's headers.
  auto out = curl({"--proxy", proxy_url(), "-H", "Proxy-Connection: keep-alive", "-H", "Connection: keep-alive",
                   "--data-binary", "payload", url});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /a?b=1 body=payload");

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The assertions check the request as the origin parsed it on its side, not what curl sent.
  const ParsedRequest& sent = requests[0].request;
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/a?b=1");
  EXPECT_EQ(get_header(sent.headers, "connection"), "close");
  // The header is absent once forwarded: Proxy-Connection only concerns the hop between client and
  // proxy.
  EXPECT_FALSE(get_header(sent.headers, "proxy-connection"));
  // The origin listens on a non-default port, so the rebuilt Host must carry it.
  EXPECT_EQ(get_header(sent.headers, "host"), fmt::format("127.0.0.1:{}", origin.port()));

  auto entries = wait_for_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  const CapturedEntry& entry = entries[0];
  EXPECT_EQ(entry.method, "POST");
  // The recorded URL keeps both the port and the query "?b=1".
  EXPECT_EQ(entry.url, url);
  EXPECT_EQ(entry.status_code, 200);
  EXPECT_EQ(entry.content_type, "text/plain");
  EXPECT_EQ(entry.request_body, "payload");
  EXPECT_EQ(entry.response_body, "hello /a?b=1 body=payload");
  EXPECT_EQ(entry.disposition, Disposition::None);
  EXPECT_FALSE(entry.is_https);
}

TEST_F(ProxyTest, AbsoluteFormHttpsTargetGoesOutOverVerifiedTls) {
  TestOrigin trusted(standard_reply, TestOrigin::Kind::Tls);
  TestOrigin untrusted(standard_reply, TestOrigin::Kind::UntrustedTls);
  start();
  // The trusted origin goes first, so entries[0] below is its 200 and entries[1] the 502.
  for (const TestOrigin* origin : {&trusted, &untrusted}) {
    auto client = connect_raw();
    std::string url = fmt::format("https://localhost:{}/secure", origin->port());
    ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", url), Clock::now() + 5s));
    // read_to_end returns only when the connection ends, so both answers must close the client
    // connection.
    std::string answer = read_to_end(*client);
    if (origin == &trusted) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\nhello /secure")) << answer;
    } else {
      // The exact bytes are a status line and an empty header section, with no body.
      EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    }
  }
  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status_code, 200);
  EXPECT_TRUE(entries[0].is_https);
  EXPECT_EQ(entries[1].status_code, 502);
  EXPECT_EQ(trusted.requests().size(), 1u);
  // The handshake with the untrusted origin failed, so no request reached it.
  EXPECT_TRUE(untrusted.requests().empty());
}

// Two forward-proxy failures. Port 99999 cannot be parsed, so the client gets a 400 and nothing is
// recorded. A refused connect gets a 502 and is recorded with its body.
TEST_F(ProxyTest, ForwardProxyFailuresAnswer400Or502) {
  start();
  // Nothing listens on this port, so the connect to it is refused.
  uint16_t closed_port = testing::free_port();
  struct Case {
    std::string request;
    std::string answer;
    bool recorded;
  } cases[] = {
      {"GET http://h:99999/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
      {fmt::format("POST http://127.0.0.1:{}/gone HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", closed_port),
       "HTTP/1.1 502 Bad Gateway\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(c.request, Clock::now() + 5s));
    EXPECT_EQ(read_to_end(*client), c.answer);
  }
  // Only the refused POST is expected to leave an entry.
  auto entries = entries_when_idle();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status_code, 502);
  // The 3-byte body announced by Content-Length is read and kept in the record, though it was
  // never delivered.
  EXPECT_EQ(entries[0].request_body, "abc");
  EXPECT_EQ(entries[0].request_body_size, 3u);
  EXPECT_EQ(entries[0].url, fmt::format("http://127.0.0.1:{}/gone", closed_port));
}

// A CONNECT to a port outside 1-65535, or to a malformed host, is refused
// like any malformed request: 400, the reason in the log, nothing opened or
// recorded.
TEST_F(ProxyTest, AConnectToAMalformedTargetIsAnswered400) {
  start();
  struct Case {
    std::string_view target;
    std::string_view reason;
  } cases[] = {
      {"127.0.0.1:99999", "its port '99999' is not 1-65535"},
      {"127.0.0.1:0", "its port '0' is not 1-65535"},
      {"127.0.0.1:-1", "its port '-1' is not 1-65535"},
      {"[::1", "its IPv6 host has no closing \"]\""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, with debug enabled, so each case is checked against its own
    // rejection line.
    testing::LogCapture logs("brevanto_core=debug");
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", c.target),
                                  Clock::now() + 5s));
    EXPECT_EQ(read_to_end(*client), kBadRequestReply) << c.target;
    // The client is closed and the proxy left to settle before the log is checked, so the
    // rejection has been handled by then.
    client.reset();
    entries_when_idle();
    EXPECT_TRUE(logs.has_message(fmt::format("Rejecting a CONNECT to a malformed target: {}: {}", c.target, c.reason)))
        << c.target;
  }
  EXPECT_TRUE(entries_when_idle().empty());
}

// One port rule for CONNECT targets, forward URLs and the Host header of a
// redirected request: decimal digits only, 1-65535. Anything else (a sign,
// port 0, a blank) is answered 400 before anything is opened, and nothing
// is recorded.
TEST_F(ProxyTest, APortOutsideTheRuleIsAnswered400BeforeAnyConnect) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  // The live origin's port: a parser that took "+port" would reach a real listener. A 400
  // therefore shows the rule refused it, not a failed connect.
  const uint16_t port = origin.port();
  // Each place a port can appear (CONNECT target, forward URL, Host header) is tried with a sign,
  // with zero and, where it fits, with a blank.
  const std::string requests[] = {
      fmt::format("CONNECT 127.0.0.1:+{0} HTTP/1.1\r\nHost: 127.0.0.1:+{0}\r\n\r\n", port),
      "CONNECT 127.0.0.1:0 HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n",
      fmt::format("GET http://127.0.0.1:+{0}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", port),
      "GET http://127.0.0.1:0/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET http://127.0.0.1:/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /redirected HTTP/1.1\r\nHost: 127.0.0.1:+80\r\n\r\n",
      "GET /redirected HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n",
      "GET /redirected HTTP/1.1\r\nHost: 127.0.0.1:\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(request, Clock::now() + 5s));
    EXPECT_TRUE(read_to_end(*client).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  EXPECT_TRUE(entries_when_idle().empty());
  // No TCP connection reached the origin at all, not merely no request.
  EXPECT_EQ(origin.connections(), 0);
}

// Three transparent requests from one curl run all reach the origin on a single upstream
// connection.
TEST_F(ProxyTest, TransparentHttpServesSeveralRequestsOverOneUpstreamConnection) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  // The Host header's port is not where a redirected request goes.
  auto out = curl({"-H", "Host: 127.0.0.1:1", "-w", std::string(kTransferSummary), proxy_url() + "/one",
                   proxy_url() + "/two", proxy_url() + "/three"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /one|200 1|hello /two|200 0|hello /three|200 0|");
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Every request carries connection 1, so the upstream connection was reused rather than
  // reopened.
  for (const auto& request : requests) EXPECT_EQ(request.connection, 1);

  auto entries = wait_for_entries(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].url, "http://127.0.0.1/two");
  EXPECT_FALSE(entries[1].is_https);
}

TEST_F(ProxyTest, TransparentHttpEndsWhenTheResponseSaysCloseOrTheHostIsMissing) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  {
    auto client = connect_raw();
    // The second request is never answered: the first response said close.
    ASSERT_TRUE(client->write_all("GET /close/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  Clock::now() + 5s));
    std::string answer = read_to_end(*client);
    // The answer ends with the first body, and nothing of /after follows.
    EXPECT_TRUE(answer.ends_with("bye /close/1")) << answer;
  }
  {
    testing::LogCapture logs("brevanto_core=debug");
    auto client = connect_raw();
    // No Host header: a transparent request then names no origin to forward to.
    ASSERT_TRUE(client->write_all("GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", Clock::now() + 5s));
    // The request names no origin: the client is told so.
    EXPECT_EQ(read_to_end(*client), kBadRequestReply);
    entries_when_idle();
    EXPECT_TRUE(logs.has_message("Transparent HTTP request missing Host header: GET /x HTTP/1.1"));
  }
  // Only /close/1 reached the origin: /after was dropped and /x was refused.
  EXPECT_EQ(origin.requests().size(), 1u);
}

// A response framed neither by Content-Length nor chunking ends only when the origin closes. The
// proxy must then close the client side as well, or the client could not tell where the body ends.
TEST_F(ProxyTest, AnUnframedResponseEndsTheClientConnectionSoItsEndShows) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  auto client = connect_raw();
  ASSERT_TRUE(client->write_all("GET /unframed/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  auto started = Clock::now();
  // The proxy adds no headers: the client gets the head exactly as the origin framed it.
  EXPECT_EQ(read_to_end(*client), "HTTP/1.1 200 OK\r\n\r\nuntil the end");
  // Ending well before five seconds shows the end came from the close, not from a read timeout.
  EXPECT_LT(Clock::now() - started, 5s);
  auto entries = wait_for_entries(1);
  EXPECT_EQ(entries[0].response_body, "until the end");
}

TEST_F(ProxyTest, AnIdleKeptAliveConnectionDoesNotCountInTheNextExchangesDuration) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  auto client = connect_raw();
  // Holds any bytes read past one response for the next read_response call on the same connection.
  std::string pending;
  for (const char* path : {"/first", "/second"}) {
    ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path), Clock::now() + 5s));
    ASSERT_EQ(read_response(*client, pending, "test", "GET").status, ReadStatus::Message);
    // The idle time between two requests of one connection.
    if (std::string_view(path) == "/first") std::this_thread::sleep_for(1500ms);
  }
  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  // The second exchange starts when its request arrives, at least 1500 ms after the first.
  EXPECT_GE(entries[1].started_at_ms, entries[0].started_at_ms + 1500);
  // Its duration therefore leaves out the idle gap that came before it.
  EXPECT_LT(entries[1].duration_ms, 1000u);  // far below the idle time, loose for a loaded machine
}

TEST_F(ProxyTest, PacScriptPointsAtTheHostTheClientUsed) {
  start();
  auto out = curl({"-i", proxy_url() + std::string(kPacPath)});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_NE(out.stdout_text().find("Content-Type: application/x-ns-proxy-autoconfig"), std::string::npos);
  EXPECT_NE(out.stdout_text().find(fmt::format("return \"PROXY 127.0.0.1:{}; DIRECT\";", port())), std::string::npos)
      << out.stdout_text();

  auto client = connect_raw();
  // Without a Host header the script has no host to name, so the request is refused with the
  // PAC-specific reply.
  ASSERT_TRUE(client->write_all("GET /brevanto.pac HTTP/1.1\r\n\r\n", Clock::now() + 5s));
  EXPECT_EQ(read_to_end(*client), kPacBadRequestReply);
  // Neither PAC request is recorded as an exchange.
  EXPECT_TRUE(entries_when_idle().empty());
}

TEST_F(ProxyTest, OversizedHeadsAreDroppedWithoutAReply) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  testing::LogCapture logs("brevanto_core=debug");
  auto client = connect_raw();
  // A 70000-byte header line that never ends. The head outgrows the limit before any blank line,
  // and the connection is dropped with no reply.
  ASSERT_TRUE(client->write_all("GET /x HTTP/1.1\r\nX: " + std::string(70000, 'a'), Clock::now() + 5s));
  EXPECT_EQ(read_to_end(*client), "");
  EXPECT_TRUE(entries_when_idle().empty());
  EXPECT_TRUE(origin.requests().empty());
  EXPECT_TRUE(logs.has_message("Proxy request headers too large"));
}

// A request whose head a strict origin (lines split on CRLF alone) would
// read as another message never leaves the proxy: the client is told 400,
// and nothing is forwarded or recorded.
TEST_F(ProxyTest, RequestHeadsAStrictOriginWouldReadOtherwiseGet400AndGoNowhere) {
  // Each header variant could be framed differently by an origin that splits lines on CRLF alone:
  // a bare LF, a space before the colon, or a folded continuation line. Such an origin might read
  // the trailing GET as a separate request.
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string forward_target = fmt::format("http://127.0.0.1:{}/", origin.port());
  // The same checks run for a transparent "/" target and for a forward-proxy absolute target.
  for (const std::string& target : {std::string("/"), forward_target}) {
    for (const std::string& header : {std::string("X-A: y\nContent-Length: 28"),
                                      std::string("Transfer-Encoding : chunked"),
                                      std::string("X-A: y\r\n Content-Length: 28")}) {
      SCOPED_TRACE(target + " " + header);
      auto client = connect_raw();
      ASSERT_TRUE(client->write_all(
          fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n\r\n0\r\n\r\n{}", target, header, smuggled),
          Clock::now() + 5s));
      EXPECT_EQ(read_to_end(*client), kBadRequestReply);
    }
    // A head with no CRLF at all is found whole, and refused at once.
    auto client = connect_raw();
    // Only LF line endings are used. The whole head is found without any CRLF and refused at once.
    ASSERT_TRUE(client->write_all(fmt::format("POST {} HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 28\n\n{}", target,
                                              smuggled),
                                  Clock::now() + 5s));
    ToEnd answer = read_until_end(*client);
    // ended shows the proxy closed the connection, rather than the read giving up.
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.bytes, kBadRequestReply);
  }
  EXPECT_TRUE(entries_when_idle().empty());
  EXPECT_TRUE(origin.requests().empty());
}

// An origin's response whose length cannot be trusted is never relayed: the
// client gets a 502, the exchange is recorded with it, the cause is logged.
TEST_F(ProxyTest, ResponsesWithDifferingLengthsGet502) {
  auto reply = [](const ParsedRequest&) {
    // Two Content-Length headers with different values leave the body length undecidable.
    return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"};
  };
  TestOrigin plain(reply);
  TestOrigin secure(reply, TestOrigin::Kind::Tls);
  start();
  testing::LogCapture logs;

  auto client = connect_raw();
  const std::string url = fmt::format("http://127.0.0.1:{}/p", plain.port());
  ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", url), Clock::now() + 5s));
  // The plain forward request gets the bare 502.
  EXPECT_EQ(read_to_end(*client), kBareBadGatewayReply);
  // The TLS origin is reached through the intercepted tunnel, and the 502 comes back the same way.
  auto out = curl_via_proxy({"-w", "|%{http_code}", fmt::format("https://localhost:{}/s", secure.port())});
  EXPECT_EQ(out.stdout_text(), "|502");

  auto entries = entries_when_idle();
  ASSERT_EQ(entries.size(), 2u);
  for (const CapturedEntry& entry : entries) EXPECT_EQ(entry.status_code, 502);
  auto warnings = logs.at_level(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    // Each warning names the second, conflicting length.
    EXPECT_NE(warning.message.find("unusable Content-Length: 6"), std::string::npos) << warning.message;
  }
}

// The write limit is for a reader that takes nothing, not for a whole
// message: a client reading a held response slowly, taking bytes all the
// time but for far longer than the limit, gets every byte.
// Without an interceptor nobody needs a response whole: what the origin has
// sent reaches the client at once, not when the rest has come too.
TEST_F(ProxyTest, WithoutAnInterceptorAResponseReachesTheClientAsItArrives) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // The origin sends the head and 40 of the 100 announced bytes.
  TestOrigin origin([&](const ParsedRequest&) { return OriginReply{head + std::string(40, 'p'), false, true}; });
  start(transparent_to(origin));
  auto client = connect_raw();
  ASSERT_TRUE(client->write_all("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  std::string got;
  char buffer[256];
  auto deadline = Clock::now() + 5s;
  // Unless the proxy relays bytes as they come, read_some hits the deadline and the assertion
  // below fails.
  while (got.size() < head.size() + 40) {
    auto read = client->read_some(std::span<char>(buffer), deadline);
    ASSERT_TRUE(read) << "after " << got.size() << " bytes: " << read.error().outer();
    ASSERT_GT(*read, 0u);
    got.append(buffer, *read);
  }
  EXPECT_EQ(got, head + std::string(40, 'p'));
}

TEST_F(ProxyTest, ASlowReaderGetsTheWholeResponse) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = test_options();
  options.timings.write_timeout = 4s;
  start(options);
  // With 64 KiB reads and 40 ms pauses, 9 MiB takes 144 pauses, about 5.8 s. That is longer than
  // the 4 s write limit, yet no single pause comes near it.
  constexpr size_t kSize = 9 * 1024 * 1024;
  auto client = connect_raw(64 * 1024);
  ASSERT_TRUE(client->write_all(fmt::format("GET http://127.0.0.1:{}/big/{} HTTP/1.1\r\nHost: x\r\n\r\n",
                                            origin.port(), kSize),
                                Clock::now() + 5s));
  // About 1.6 MB/s: the whole read outlasts the write limit (at least 144
  // pauses of 40 ms), and no pause comes near it, even on a loaded machine.
  std::string got = read_slowly(*client, testing::text_reply(patterned(kSize)).raw.size(), 64 * 1024, 40ms);
  size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Everything after the blank line is the body, and its length must be exactly kSize.
  EXPECT_EQ(got.size() - head_end - 4, kSize);
  EXPECT_TRUE(got.ends_with(patterned(kSize).substr(kSize - 1000)));
}

TEST_F(ProxyTest, ResponsesLargerThanTheLimitsReachTheClientWholeAndTheConnectionGoesOn) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  // Both the chunked and the Content-Length bodies exceed kMaxProxyBody by 1.5 MB.
  constexpr size_t kSize = kMaxProxyBody + 1500000;
  testing::TempDir downloads;
  auto out = curl({"-H", "Host: 127.0.0.1", "-w", std::string(kTransferSummary), "-o", downloads.file("chunked"),
                   fmt::format("{}/chunked/{}", proxy_url(), kSize), "-o", downloads.file("length"),
                   fmt::format("{}/big/{}", proxy_url(), kSize), proxy_url() + "/after"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  // The first two bodies go to files through -o, so their place in the summary is empty.
  EXPECT_EQ(out.stdout_text(), "|200 1||200 0|hello /after|200 0|");
  const std::string expected = patterned(kSize);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of body.
  EXPECT_TRUE(testing::read_file(downloads.file("chunked")) == expected);
  EXPECT_TRUE(testing::read_file(downloads.file("length")) == expected);

  auto entries = wait_for_entries(3);
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i : {0u, 1u}) {
    // The record keeps the full size, but only the first kCapturedBodyLimit bytes of the body.
    EXPECT_EQ(entries[i].response_body_size, kSize);
    EXPECT_TRUE(entries[i].response_body == expected.substr(0, kCapturedBodyLimit));
  }
  EXPECT_EQ(entries[2].response_body, "hello /after");
  // The oversized responses did not end the upstream connection: /after came on the same one.
  for (const auto& request : origin.requests()) EXPECT_EQ(request.connection, 1);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
