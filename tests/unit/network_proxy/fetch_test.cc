// The upstream fetch against local origins: the request it writes, how it
// parses and re-frames the answer, TLS verification, and its budgets.
#include "network_proxy/fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network_proxy/http_parse.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/test_origin.h"

namespace brevanto::network_proxy {
namespace {

using namespace std::chrono_literals;
using testing::OriginReply;
using testing::TestOrigin;

// Every reply built here sets OriginReply's second field, unlike the bare reply at 147; the cases
// that read an unframed body "until the end" rely on the origin ending the connection after its
// answer.
OriginReply fixed(std::string raw) { return OriginReply{std::move(raw), true}; }

// These checks pin the defaults, so a change to any timeout or to the cap must be made here as
// well.
TEST(FetchLimits, DefaultsAreTheRealValues) {
  FetchLimits limits;
  EXPECT_EQ(limits.connect_timeout, 30s);
  EXPECT_EQ(limits.handshake_timeout, 30s);
  EXPECT_EQ(limits.write_timeout, 30s);
  EXPECT_EQ(limits.read_timeout, 30s);
  EXPECT_EQ(limits.read_budget, 60s);
  // 10485760 is 10 × 1024 × 1024, the same figure that appears in the cut reason and warning at
  // 185.
  EXPECT_EQ(kFetchResponseCap, 10485760u);
}

TEST(FetchUpstream, WritesItsOwnFramingAndHostAndDropsTheCallersOnes) {
  TestOrigin origin([](const ParsedRequest&) { return fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  // Framing headers (Host, Content-Length, Connection, Transfer-Encoding) and the caller's
  // accept-encoding are dropped, whatever their case. "Bad Name" is dropped because its name holds
  // a blank. A CR LF inside X-Value's value becomes two blanks, so it cannot start a new header
  // line.
  HeaderList headers{{"Accept", "*/*"},          {"Host", "elsewhere"},      {"accept-encoding", "gzip"},
                     {"Content-Length", "99"},   {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"},
                     {"Bad Name", "dropped"},    {"X-Value", "a\r\nInjected: b"}};
  // The fragment never reaches the origin; only path and query form the request target.
  auto response = fetch_upstream(fmt::format("http://127.0.0.1:{}/a?b=1#fragment", origin.port()), "POST", headers,
                                 "hello");
  ASSERT_TRUE(response);
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Off the scheme's default port, the Host header names the port too.
  const std::string host = fmt::format("127.0.0.1:{}", origin.port());
  // The fixed order is Host, Connection: close and Accept-Encoding: identity, then the kept caller
  // headers in their order, and Content-Length last. The length is computed from the body ("hello"
  // → 5), not taken from the caller's 99.
  EXPECT_EQ(requests[0].request.raw,
            "POST /a?b=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nAccept-Encoding: identity\r\n"
            "Accept: */*\r\nX-Value: a  Injected: b\r\nContent-Length: 5\r\n\r\nhello");

  // A URL with no path is sent as "/". A GET with an empty body gets no Content-Length.
  fetch_upstream(fmt::format("http://127.0.0.1:{}", origin.port()), "GET", {}, "");
  EXPECT_EQ(origin.requests().at(1).request.raw,
            "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nAccept-Encoding: identity\r\n\r\n");
}

// The head a flow sends on a connection of its own is the fetch's; a URL
// that names no host has none, rather than a head with an empty Host.
TEST(FetchRequestHead, IsTheFetchsHeadAndNoneWithoutAHost) {
  // The head ends at the blank line; the body "hi" only sets Content-Length: 2 and is not part of
  // the returned string.
  EXPECT_EQ(fetch_request_head("http://example.test:8080/a?b", "PUT", {{"Connection", "keep-alive"}, {"X", "1"}}, "hi"),
            "PUT /a?b HTTP/1.1\r\nHost: example.test:8080\r\nConnection: close\r\nAccept-Encoding: identity\r\n"
            "X: 1\r\nContent-Length: 2\r\n\r\n");
  for (std::string_view url : {"mailto:someone", "urn:isbn:1", "x-app:/path", "http://"}) {
    EXPECT_EQ(fetch_request_head(url, "GET", {}, ""), std::nullopt) << url;
  }
}

// cut stays "" for an answer that arrived whole. When the answer ended early it holds the reason,
// and the parsed parts are still filled in.
TEST(FetchUpstream, AnswersAreParsedAndReframed) {
  struct Case {
    std::string answer;
    int status;
    std::string body;
    HeaderList headers;
    std::string cut = "";
    std::string method = "GET";
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n5;ext\r\nhello\r\n0\r\n\r\n", 200, "hello",
       {{"X", "1"}, {"content-length", "5"}}},
      // Coding names are case-insensitive.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello",
       {{"content-length", "5"}}},
      // A chunk cut short by the end of the answer is left out, and the
      // answer says it was cut.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n5\r\nhe", 200, "ab", {{"content-length", "2"}},
       "the origin closed the connection before the end of the response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", 200, "half", {{"content-length", "4"}},
       "the origin closed the connection before the end of the response"},
      // An answer to HEAD keeps the length of the resource it describes.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, "", {{"Content-Length", "1234"}}, "", "HEAD"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", 304, "", {{"Content-Length", "1234"}}},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nnop", 404, "nop",
       {{"content-length", "3"}}},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", 201, "x",
       {{"content-length", "1"}}},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end", {{"content-length", "13"}}},
      {"garbage", 0, "", {{"content-length", "0"}}, "the origin closed the connection inside the response head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestOrigin origin([&](const ParsedRequest&) { return fixed(c.answer); });
    // Re-framing replaces Transfer-Encoding with a lowercase content-length equal to the decoded
    // body. Chunk extensions such as ";ext" are ignored. Two equal Content-Length lines collapse
    // to one. A 100 Continue head is skipped, so the 201 after it is the answer. A HEAD or 304
    // answer keeps the declared length although no body follows. Unparseable bytes give status 0.
    auto response = fetch_upstream(fmt::format("http://127.0.0.1:{}/", origin.port()), c.method, {}, "");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers, c.headers);
    // raw is always the answer byte for byte, framing included, whatever the parsed fields say.
    EXPECT_EQ(response->raw, c.answer);
    EXPECT_EQ(response->cut, c.cut);
  }
}

// A compressed body is neither decoded nor refused. The only effect is one warning that carries
// the Content-Encoding value as sent ("GZIP", not lowercased).
TEST(FetchUpstream, WarnsOfCompressedBodiesAndKeepsThem) {
  testing::LogCapture logs;
  TestOrigin origin([](const ParsedRequest&) {
    return fixed("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08");
  });
  auto response = fetch_upstream(fmt::format("http://127.0.0.1:{}/", origin.port()), "GET", {}, "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "\x1f\x8b\x08");
  auto warnings = logs.with_message(
      "route.fetch() upstream returned a compressed response despite Accept-Encoding: identity; SDK .json()/.text() "
      "will fail on the raw bytes");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "brevanto_core::route_handler");
  EXPECT_EQ(warnings[0].field("content_encoding"), "GZIP");
}

TEST(FetchUpstream, HttpsIsVerifiedAndFailuresGiveTheirReason) {
  // The trusted origin echoes the request target, which proves the TLS fetch reached it with the
  // path "/s".
  TestOrigin trusted([](const ParsedRequest& r) { return fixed("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                               std::to_string(r.target.size()) + "\r\n\r\n" + r.target); },
                     TestOrigin::Kind::Tls);
  TestOrigin untrusted([](const ParsedRequest&) { return fixed("HTTP/1.1 200 OK\r\n\r\n"); },
                       TestOrigin::Kind::UntrustedTls);
  TestOrigin silent([](const ParsedRequest&) { return fixed(""); });
  auto secure = fetch_upstream(fmt::format("https://localhost:{}/s", trusted.port()), "GET", {}, "");
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->body, "/s");
  // In each of these cases the fetch returns an error, not a response: an untrusted certificate,
  // an origin that closes before sending one byte, a port nobody listens on, and URLs that cannot
  // be parsed or name an unknown scheme or an invalid host. By contrast, "garbage" at 93 returns a
  // response with a cut.
  for (const std::string& url :
       {fmt::format("https://localhost:{}/", untrusted.port()), fmt::format("http://127.0.0.1:{}/", silent.port()),
        fmt::format("http://127.0.0.1:{}/", testing::free_port()), std::string("not a url"),
        std::string("foo://h/"), std::string("https://bad_host name/")}) {
    auto failed = fetch_upstream(url, "GET", {}, "");
    ASSERT_FALSE(failed) << url;
    // The reason travels with the failure, for the caller's log line.
    EXPECT_FALSE(failed.error().outer().empty()) << url;
  }
  // Verification fails during the handshake, before any request is written, so the untrusted
  // origin logs nothing.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST(FetchUpstream, AFramedAnswerEndsTheFetchEvenWhenTheOriginKeepsTheConnection) {
  // This reply leaves the connection open, so the fetch must stop at Content-Length. Finishing
  // under 5s, well below the 10s read timeout, shows it did not wait for the origin to close.
  TestOrigin origin([](const ParsedRequest&) { return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; });
  auto started = std::chrono::steady_clock::now();
  auto response = fetch_upstream(fmt::format("http://127.0.0.1:{}/", origin.port()), "GET", {}, "",
                                 FetchLimits{.read_timeout = 10s, .read_budget = 20s});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(FetchUpstream, AnOriginThatGoesSilentEndsAtTheReadTimeoutOrTheBudget) {
  // The origin sends a head with no length plus "partial", then goes silent without closing, so
  // only a timer can end the read.
  TestOrigin origin([](const ParsedRequest&) { return OriginReply{"HTTP/1.1 200 OK\r\n\r\npartial", false, true}; });
  std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  testing::LogCapture logs;
  auto quiet = fetch_upstream(url, "GET", {}, "", FetchLimits{.read_timeout = 100ms, .read_budget = 10s});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->body, "partial");
  // An idle read timeout ends the fetch quietly with a cut. Only the total budget, checked below,
  // logs a warning.
  EXPECT_EQ(quiet->cut, "the origin sent nothing for 100ms before the end of the response");
  EXPECT_TRUE(logs.at_level(log::Level::Warn).empty());

  auto budget = fetch_upstream(url, "GET", {}, "", FetchLimits{.read_timeout = 10s, .read_budget = 200ms});
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->body, "partial");
  EXPECT_EQ(budget->cut, "the origin's answer took longer than 200ms before the end of the response");
  auto warnings = logs.with_message("route.fetch() upstream response exceeded total read budget; returning partial data");
  ASSERT_EQ(warnings.size(), 1u);
  // 26 is the whole answer: "HTTP/1.1 200 OK" (15) + CR LF (2) + CR LF (2) + "partial" (7).
  EXPECT_EQ(warnings[0].field("bytes_read"), "26");
}

TEST(FetchUpstream, AnAnswerBeyondTheCapIsCutAfterTheReadThatCrossedIt) {
  // The body exceeds the cap by 100000 bytes, so the origin still has data to send when the cap is
  // crossed and the cut must come from the cap, not from the end of the answer.
  const std::string body(kFetchResponseCap + 100000, 'z');
  TestOrigin origin([&](const ParsedRequest&) { return fixed("HTTP/1.1 200 OK\r\n\r\n" + body); });
  testing::LogCapture logs;
  auto response = fetch_upstream(fmt::format("http://127.0.0.1:{}/", origin.port()), "GET", {}, "");
  ASSERT_TRUE(response);
  EXPECT_GT(response->raw.size(), kFetchResponseCap);
  // At most one read past the cap; reads that land exactly on it (as on a
  // busy machine, 1,280 full reads) take one whole read more.
  EXPECT_LE(response->raw.size(), kFetchResponseCap + 8192);
  EXPECT_EQ(response->cut, "the answer is larger than the fetch's limit of 10485760 bytes before the end of the response");
  EXPECT_EQ(logs.with_message(
                    "route.fetch() upstream response exceeded 10485760 bytes; body truncated — route.fetch().json()/"
                    "text() may fail or return partial data")
                .size(),
            1u);
}

}  // namespace
}  // namespace brevanto::network_proxy
