// The forward-proxy flow (absolute targets, the road of a device whose
// global HTTP proxy is set): the request the origin receives, and upgrades
// (a ws:// WebSocket sent as OkHttp sends it, h2c) carried to an origin that
// checks its handshake as strictly as a real server does.
#include <fmt/format.h>

#include "base/text.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_parse.h"
#include "proxy_fixture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetworkHandler;

// An origin that switches protocols only when asked as a strict server
// requires: Connection lists "upgrade", Upgrade names websocket (with its
// key) or h2c (with HTTP2-Settings, itself listed in Connection). Any other
// request that names an upgrade gets 400; one that names none, the
// standard reply. After its 101 it says "welcome;" at once, then echoes
// each read as "echo:...;".
OriginReply strict_upgrading_reply(const ParsedRequest& request) {
  std::optional<std::string_view> upgrade = get_header(request.headers, "upgrade");
  if (!upgrade && !header_lists_item(request.headers, "connection", "upgrade")) return standard_reply(request);
  bool websocket = upgrade == "websocket" && get_header(request.headers, "sec-websocket-key");
  bool h2c = upgrade == "h2c" && get_header(request.headers, "http2-settings") &&
             header_lists_item(request.headers, "connection", "http2-settings");
  if (!header_lists_item(request.headers, "connection", "upgrade") || !(websocket || h2c)) {
    OriginReply refused = testing::text_reply("not a websocket handshake", 400);
    refused.close_after = true;
    return refused;
  }
  OriginReply reply{fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: {}\r\nConnection: Upgrade\r\n\r\nwelcome;",
                                *upgrade)};
  reply.then = echo_each_read;
  reply.close_after = true;
  return reply;
}

class ForwardFlowTest : public ProxyTest {
 protected:
  // A fresh interceptor that lets one request through unchanged and either
  // changes responses or leaves them alone; none when `kind` is 0.
  std::shared_ptr<FakeNetworkHandler> intercept(int kind) {
    if (kind == 0) {
      proxy_->clear_handler();
      return nullptr;
    }
    auto handler = std::make_shared<FakeNetworkHandler>();
    if (kind == 2) handler->leave_responses_alone();
    handler->queue_decision(PassThrough{});
    proxy_->set_handler(handler);
    return handler;
  }
};

// OkHttp sends a ws:// WebSocket to its HTTP proxy as an absolute-URL GET
// with "Connection: Upgrade": the origin gets the handshake it checks, and
// after its 101 the bytes pass both ways, those that came with either head
// first. h2c's upgrade carries the header its Connection line names. The
// record holds the handshake as the origin received it.
TEST_F(ForwardFlowTest, AnUpgradeGoesOnToAStrictOriginAndIsRelayedAfterIts101) {
  TestOrigin origin(strict_upgrading_reply);
  start();
  const std::string url = fmt::format("http://127.0.0.1:{}/socket", origin.port());
  struct Case {
    std::string name;
    std::string headers;
    HeaderList sent;
  } cases[] = {
      {"websocket",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       {{"Host", fmt::format("127.0.0.1:{}", origin.port())},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}}},
      {"h2c",
       "Connection: Upgrade, HTTP2-Settings, keep-alive\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAA\r\n"
       "Keep-Alive: timeout=5\r\n",
       {{"Host", fmt::format("127.0.0.1:{}", origin.port())},
        {"Connection", "Upgrade, HTTP2-Settings"},
        {"Upgrade", "h2c"},
        {"HTTP2-Settings", "AAMAAABkAARAAAAA"}}},
  };
  for (const Case& c : cases) {
    for (int interceptor : {0, 1, 2}) {
      SCOPED_TRACE(fmt::format("{}, interceptor kind {}", c.name, interceptor));
      intercept(interceptor);
      size_t before = origin.requests().size();
      {
        auto client = connect_raw();
        // The first frame comes with the head, before any answer.
        ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\x81\x05" "first",
                                                  url, origin.port(), c.headers),
                                      Clock::now() + 5s));
        std::string seen = read_until(*client, "echo:\x81\x05" "first;");
        EXPECT_TRUE(seen.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << seen;
        EXPECT_NE(seen.find("\r\n\r\nwelcome;echo:\x81\x05" "first;"), std::string::npos) << seen;
        for (std::string frame : {"\x81\x05hello", "\x81\x05again"}) {
          ASSERT_TRUE(client->write_all(frame, Clock::now() + 5s));
          EXPECT_NE(read_until(*client, "echo:" + frame + ";").find("echo:" + frame + ";"), std::string::npos);
        }
      }
      auto requests = origin.requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().request.headers, c.sent);
      auto entries = take_entries(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status_code, 101);
      EXPECT_EQ(entries[0].url, url);
      EXPECT_EQ(entries[0].note, kUpgradedNote);
      EXPECT_EQ(entries[0].request_headers, c.sent);
      EXPECT_EQ(get_header(entries[0].response_headers, "upgrade"), c.name);
    }
  }
}

// The origin receives no header that was about the client's connection to
// the proxy (RFC 9110 §7.6.1): Proxy-Authorization, Proxy-Connection,
// Keep-Alive, TE, Trailer, an Upgrade its Connection line did not ask for,
// every header that line names; the body goes with a length; Host names
// the URL's authority. The record holds the request as the origin got it.
TEST_F(ForwardFlowTest, TheOriginGetsNoHopByHopHeaderAndTheUrlsHost) {
  TestOrigin origin(strict_upgrading_reply);
  start();
  const std::string authority = fmt::format("127.0.0.1:{}", origin.port());
  auto client = connect_raw();
  ASSERT_TRUE(client->write_all(fmt::format("POST http://{}/h HTTP/1.1\r\n"
                                            "Proxy-Authorization: Basic eDp5\r\n"
                                            "Host: other.example\r\n"
                                            "Proxy-Connection: keep-alive\r\n"
                                            "Connection: keep-alive, X-Hop\r\n"
                                            "Keep-Alive: timeout=5\r\n"
                                            "TE: trailers\r\n"
                                            "Trailer: X-T\r\n"
                                            "X-Hop: 1\r\n"
                                            "Upgrade: websocket\r\n"
                                            "X-End: kept\r\n"
                                            "Transfer-Encoding: chunked\r\n"
                                            "\r\n5\r\nhello\r\n0\r\n\r\n",
                                            authority),
                                Clock::now() + 5s));
  EXPECT_TRUE(read_to_end(*client).ends_with("\r\n\r\nhello /h body=hello"));
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.raw, fmt::format("POST /h HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                                 "X-End: kept\r\nContent-Length: 5\r\n\r\nhello",
                                                 authority));
  auto entries = take_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request_headers, requests[0].request.headers);
  EXPECT_EQ(entries[0].request_body, "hello");

  // curl, asked for the same through its own options.
  auto out = curl({"--proxy", proxy_url(), "--proxy-user", "x:y", "-H", "Host: other.example", "-H",
                   "Connection: X-Hop", "-H", "X-Hop: 1", "-H", "TE: trailers", "-H", "Keep-Alive: timeout=5",
                   fmt::format("http://{}/curl", authority)});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /curl");
  requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  const HeaderList& sent = requests[1].request.headers;
  EXPECT_EQ(get_header(sent, "host"), authority);
  EXPECT_EQ(get_header(sent, "connection"), "close");
  for (std::string_view gone : {"proxy-authorization", "proxy-connection", "x-hop", "te", "keep-alive"}) {
    EXPECT_FALSE(get_header(sent, gone)) << gone;
  }
  entries = take_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request_headers, sent);
}

// A Connection line that lists "upgrade" with no Upgrade header asks for
// nothing the origin could switch to: the request goes on as any other,
// its Connection line and every header it names left out.
TEST_F(ForwardFlowTest, UpgradeInTheConnectionLineWithoutAnUpgradeHeaderIsNoUpgrade) {
  TestOrigin origin(strict_upgrading_reply);
  start();
  const std::string authority = fmt::format("127.0.0.1:{}", origin.port());
  auto client = connect_raw();
  ASSERT_TRUE(client->write_all(fmt::format("GET http://{0}/plain HTTP/1.1\r\nHost: {0}\r\n"
                                            "Connection: Upgrade, X-Hop\r\nX-Hop: 1\r\nX-End: kept\r\n\r\n",
                                            authority),
                                Clock::now() + 5s));
  EXPECT_TRUE(read_to_end(*client).ends_with("\r\n\r\nhello /plain"));
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.raw,
            fmt::format("GET /plain HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nX-End: kept\r\n\r\n", authority));
  auto entries = take_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status_code, 200);
  EXPECT_EQ(entries[0].note, "");
}

// A route's continue may set the Host on purpose: that one goes to the
// origin; one that leaves the client's Host as it was gets the URL's.
TEST_F(ForwardFlowTest, AHostARouteSetsIsKept) {
  TestOrigin origin(standard_reply);
  start();
  const std::string authority = fmt::format("127.0.0.1:{}", origin.port());
  for (std::string host : {"", "route.example"}) {
    SCOPED_TRACE(host);
    auto handler = std::make_shared<FakeNetworkHandler>();
    handler->queue_decision(Continue{}, [host](ParsedRequest& request) {
      for (Header& header : request.headers) {
        if (!host.empty() && equals_ignoring_ascii_case(header.name, "host")) header.value = host;
      }
    });
    proxy_->set_handler(handler);
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(
        fmt::format("GET http://{}/r HTTP/1.1\r\nHost: client.example\r\nProxy-Connection: keep-alive\r\n\r\n",
                    authority),
        Clock::now() + 5s));
    EXPECT_TRUE(read_to_end(*client).ends_with("hello /r"));
    auto entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].disposition, Disposition::Continued);
    const HeaderList expected{{"Host", host.empty() ? authority : host}, {"Connection", "close"}};
    EXPECT_EQ(origin.requests().back().request.headers, expected);
    EXPECT_EQ(entries[0].request_headers, expected);
  }
}

}  // namespace
}  // namespace brevanto::network_proxy::test
