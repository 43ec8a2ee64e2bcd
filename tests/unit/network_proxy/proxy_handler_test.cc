// The capture proxy consulting its interceptor: what each decision does to
// the exchange on the intercepted and the forward-proxy flows, origin
// overrides through the upstream fetch, and fail-open when the handler
// throws or does not answer in time.
#include <fmt/format.h>

#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/ports.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

ProxyResponse mocked(int status, std::string body) {
  return ProxyResponse{{{"X-Mock", "1"}}, std::move(body), "", status};
}

std::vector<std::string> operations(const std::vector<testing::FakeNetworkHandler::Call>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.operation);
  return names;
}

TEST_F(ProxyTest, DecisionsOnAnInterceptedConnection) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  start().set_handler(handler_);
  handler_->queue_decision(Respond{mocked(201, "from the test")});
  handler_->queue_decision(Continue{}, [](ParsedRequest& request) {
    request.target = "/edited";
    request.headers.push_back({"X-Added", "yes"});
  });
  // A pass-through forwards the request as read, whatever the handler did to it.
  handler_->queue_decision(PassThrough{}, [](ParsedRequest& request) { request.target = "/ignored"; });
  handler_->on_response_edit([](ProxyResponse& response) { response.body += " (seen)"; });
  std::string base = fmt::format("https://localhost:{}", origin.port());
  auto out = curl_via_proxy({"-w", std::string(kTransferSummary), base + "/m", base + "/c", base + "/p"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "from the test|201 1|hello /edited (seen)|200 0|hello /p (seen)|200 0|");

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request.target, "/edited");
  EXPECT_EQ(get_header(requests[0].request.headers, "x-added"), "yes");
  EXPECT_EQ(requests[1].request.target, "/p");

  auto entries = wait_for_entries(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].disposition, Disposition::Mocked);
  EXPECT_EQ(entries[0].status_code, 201);
  EXPECT_EQ(entries[1].disposition, Disposition::Continued);
  // A tunnel to a port other than 443 keeps the port in the URL.
  EXPECT_EQ(entries[1].url, base + "/edited");
  EXPECT_EQ(entries[1].response_body, "hello /edited (seen)");
  EXPECT_EQ(entries[2].disposition, Disposition::None);
  EXPECT_EQ(entries[2].url, base + "/p");

  auto calls = handler_->calls();
  EXPECT_EQ(operations(calls),
            (std::vector<std::string>{"notify_request", "on_request", "notify_response", "notify_request", "on_request",
                                      "on_response", "notify_response", "notify_request", "on_request", "on_response",
                                      "notify_response"}));
  EXPECT_EQ(calls[0].host, fmt::format("localhost:{}", origin.port()));
  EXPECT_TRUE(calls[0].is_https);
  EXPECT_EQ(calls[2].disposition, Disposition::Mocked);
  EXPECT_EQ(calls[6].disposition, Disposition::Continued);
}

// Through a transparent connection and the forward proxy alike: the handler
// hears of the abort, and the client gets no reply.
TEST_F(ProxyTest, AnAbortClosesTheConnectionWithoutAReply) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin)).set_handler(handler_);
  for (bool forward : {false, true}) {
    SCOPED_TRACE(forward ? "forward proxy" : "transparent");
    handler_->queue_decision(Respond{mocked(0, "")});
    auto client = connect_raw();
    const std::string target = forward ? fmt::format("http://127.0.0.1:{}/a", origin.port()) : "/a";
    ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target),
                                  Clock::now() + 5s));
    EXPECT_EQ(read_to_end(*client), "");
    auto entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].disposition, Disposition::Aborted);
    EXPECT_EQ(entries[0].status_code, 0);
    auto calls = handler_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().operation, "notify_response");
    EXPECT_EQ(calls.back().disposition, Disposition::Aborted);
  }
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(ProxyTest, ForwardProxyRequestsAreShownTheHostAndPathAndMayBeAnswered) {
  TestOrigin origin(standard_reply);
  start().set_handler(handler_);
  handler_->queue_decision(Respond{mocked(202, "mocked")});
  handler_->queue_decision(Continue{}, [](ParsedRequest& request) { request.body = "rewritten"; });
  std::string url = fmt::format("http://127.0.0.1:{}/f", origin.port());
  auto answered = curl({"--proxy", proxy_url(), url});
  auto forwarded = curl({"--proxy", proxy_url(), "--data-binary", "original", url});
  EXPECT_EQ(answered.stdout_text(), "mocked");
  // The rewritten body goes out with a length that fits it.
  EXPECT_EQ(forwarded.stdout_text(), "hello /f body=rewritten");
  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  // The port stays in the authority: without it the mocked entry would name
  // another origin than the one the client asked for.
  EXPECT_EQ(entries[0].url, url);
  EXPECT_EQ(entries[0].disposition, Disposition::Mocked);
  EXPECT_EQ(entries[1].url, url);
  EXPECT_EQ(entries[1].disposition, Disposition::Continued);
  auto calls = handler_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].host, fmt::format("127.0.0.1:{}", origin.port()));
  EXPECT_EQ(calls[0].request.target, "/f");
  EXPECT_FALSE(calls[0].is_https);
}

// An absolute-form request for an https:// URL is an HTTPS exchange to the
// handler and in the record, so routes written for https:// URLs match it.
TEST_F(ProxyTest, AnAbsoluteHttpsTargetIsShownAsHttps) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  start().set_handler(handler_);
  handler_->queue_decision(PassThrough{});
  auto client = connect_raw();
  const std::string url = fmt::format("https://localhost:{}/s", origin.port());
  ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", url), Clock::now() + 5s));
  EXPECT_TRUE(read_to_end(*client).ends_with("hello /s"));
  auto calls = handler_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].host, fmt::format("localhost:{}", origin.port()));
  EXPECT_TRUE(calls[0].is_https);
  auto entries = wait_for_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, url);
  EXPECT_TRUE(entries[0].is_https);
}

TEST_F(ProxyTest, AnOverrideOriginIsFetchedAndAFailedFetchGetsA502) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  TestOrigin elsewhere([](const ParsedRequest&) {
    return OriginReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nother\r\n0\r\n\r\n"};
  });
  start().set_handler(handler_);
  uint16_t closed_port = testing::free_port();
  handler_->queue_decision(Continue{}, [&](ParsedRequest& request) {
    request.override_origin = Origin{"127.0.0.1", elsewhere.port(), false};
  });
  handler_->queue_decision(Continue{}, [&](ParsedRequest& request) {
    request.override_origin = Origin{"127.0.0.1", closed_port, false};
  });
  std::string base = fmt::format("https://localhost:{}", origin.port());
  testing::LogCapture logs;
  auto out = curl_via_proxy({"-w", std::string(kTransferSummary), base + "/x", base + "/y"});
  // The fetched answer comes re-encoded; the failed fetch ends the connection after its 502.
  EXPECT_EQ(out.stdout_text(), "other|200 1||502 0|");
  EXPECT_TRUE(origin.requests().empty());
  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  // The override origin's own port stays in the record.
  EXPECT_EQ(entries[0].url, fmt::format("http://127.0.0.1:{}/x", elsewhere.port()));
  EXPECT_FALSE(entries[0].is_https);
  EXPECT_EQ(entries[0].response_body, "other");
  EXPECT_EQ(entries[1].status_code, 502);
  // The 502's cause is logged with the origin it could not reach.
  auto warnings = logs.at_level(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with(fmt::format("Answering 502 Bad Gateway for 127.0.0.1:{}: ", closed_port)))
      << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("refused"), std::string::npos) << warnings[0].message;
}

TEST_F(ProxyTest, TheHandlerFailsOpenWhenItThrowsOrDoesNotAnswer) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.timings.handler_timeout = 200ms;
  start(options).set_handler(handler_);
  handler_->queue_throw();
  handler_->queue_stall();
  handler_->queue_decision(PassThrough{});
  handler_->throw_on_response();
  auto out = curl({"-H", "Host: 127.0.0.1", "-w", std::string(kTransferSummary), proxy_url() + "/thrown",
                   proxy_url() + "/stalled", proxy_url() + "/response-thrown"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /thrown|200 1|hello /stalled|200 0|hello /response-thrown|200 0|");
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request.target, "/thrown");
  auto entries = wait_for_entries(3);
  for (const CapturedEntry& entry : entries) EXPECT_EQ(entry.disposition, Disposition::None);
}

TEST_F(ProxyTest, StartTwiceGivesTwoPortsAndStopEndsOpenConnections) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  auto other = NetworkProxy::start(nullptr, options);
  ASSERT_TRUE(other);
  start(options);
  EXPECT_NE(other->port(), port());
  EXPECT_TRUE(std::move(*other).stop().empty());

  auto client = connect_raw();
  std::string pending;
  ASSERT_TRUE(client->write_all("GET /1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
  EXPECT_EQ(read_response(*client, pending, "test", "GET").response.body, "hello /1");
  uint16_t stopped_port = port();
  auto stopped = std::move(*proxy_).stop();
  proxy_.reset();
  // The first exchange may still be recording as stop takes the entries.
  EXPECT_LE(stopped.size(), 1u);
  EXPECT_FALSE(TcpStream::connect(fmt::format("127.0.0.1:{}", stopped_port), 2s));

  // The kept-alive connection ended with the stop: nothing more goes through it.
  (void)client->write_all("GET /2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s);
  EXPECT_EQ(read_until_end(*client).bytes, "");
  EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
