// Origins the proxy cannot reach, or reaches only by a later address: a
// name whose first address drops connect attempts is served by the next on
// every road, and a redirected plain request whose origin cannot be had is
// answered, recorded and logged as on every other road.
#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "base/name_lookup.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "support/full_backlog.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/test_name_server.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

class UnreachableOrigin : public ProxyTest {};

// "race.test" has the addresses ::1 and 127.0.0.1, the lookup putting ::1
// first; ::1 drops every connect attempt at the origins' ports (their
// accept queues there are full), as a network whose IPv6 is broken does for
// every name with both kinds of address. Every road reaches the origin on
// 127.0.0.1 a moment later, long before the connect's deadline (which the
// old connect spent on ::1 alone).
TEST_F(UnreachableOrigin, AFirstAddressThatDropsConnectAttemptsIsPassedOverOnEveryRoad) {
  testing::TestNameServer names;
  names.add("race.test", {"::1", "127.0.0.1"});
  std::shared_ptr<const net::NameLookup> lookup = net::NameLookup::asking(names.address());
  net::Resolution order = lookup->resolve("race.test", "80", -1, Clock::now() + 10s);
  ASSERT_TRUE(order) << order.error().text();
  if (order->size() != 2 || order->front().address.ss_family != AF_INET6) {
    GTEST_SKIP() << "this machine's lookup does not put IPv6's loopback first";
  }
  TestOrigin plain(standard_reply);
  TestOrigin tls(standard_reply, TestOrigin::Kind::Tls, "race.test");
  testing::FullBacklog plain_dropping("::1", plain.port());
  testing::FullBacklog tls_dropping("::1", tls.port());
  if (!plain_dropping.full() || !tls_dropping.full()) {
    GTEST_SKIP() << "no full accept queue on ::1 at the origins' ports";
  }
  ProxyOptions options = test_options();
  options.names = lookup;
  options.timings.connect_timeout = 5s;
  options.transparent_http_port = plain.port();
  options.transparent_tls_port = tls.port();
  start(options);
  enum class Road { Forward, PlainTunnel, ConnectTls, TransparentHttp, TransparentTls };
  constexpr std::pair<Road, std::string_view> kRoads[] = {{Road::Forward, "forward"},
                                                          {Road::PlainTunnel, "plain CONNECT"},
                                                          {Road::ConnectTls, "CONNECT with TLS"},
                                                          {Road::TransparentHttp, "transparent HTTP"},
                                                          {Road::TransparentTls, "transparent TLS"}};
  for (const auto& [road, name] : kRoads) {
    SCOPED_TRACE(name);
    std::unique_ptr<ByteStream> client;
    std::string target = "/raced";
    switch (road) {
      case Road::Forward:
        client = connect_raw();
        target = fmt::format("http://race.test:{}/raced", plain.port());
        break;
      case Road::PlainTunnel:
      case Road::ConnectTls:
        client = open_tunnel(road == Road::ConnectTls ? tls.port() : plain.port(), road == Road::ConnectTls, 0,
                             "race.test");
        break;
      case Road::TransparentHttp:
        client = connect_raw();
        break;
      case Road::TransparentTls: {
        std::shared_ptr<SSL_CTX> settings = client_trusting_proxy();
        ASSERT_TRUE(settings);
        auto ssl = new_origin_connection(settings.get(), "race.test");
        ASSERT_TRUE(ssl) << ssl.error().outer();
        auto stream = TlsStream::connect(std::move(*ssl), connect_raw(), Clock::now() + 10s);
        ASSERT_TRUE(stream) << stream.error().outer();
        client = std::move(*stream);
        break;
      }
    }
    ASSERT_TRUE(client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: race.test\r\n\r\n", target),
                                  Clock::now() + 5s));
    std::string pending;
    ResponseRead got = read_response(*client, pending, "race.test", "GET", Timings{.read_timeout = 30s});
    ASSERT_EQ(got.status, ReadStatus::Message);
    EXPECT_EQ(got.response.status, 200);
    EXPECT_EQ(got.response.body, "hello /raced");
    std::vector<CapturedEntry> entries = take_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status_code, 200);
  }
  // Nothing reached the origins but on 127.0.0.1: one connection each way
  // the client's own connection went on (the tunnels and the redirects keep
  // theirs), every one the race's winner.
  EXPECT_EQ(plain.connections() + tls.connections(), 5);
}

// A plain request redirected to the proxy (no proxy form, its origin named
// by its Host header) whose origin cannot be had: a name that does not
// resolve, a port that refuses, a lookup that gets no answer within the
// connect's deadline, and a route's continue to an origin that refuses.
// Each client gets a 502, the exchange is recorded as the client sent it
// with that 502, and a WARN gives the cause, as on the forward road.
TEST_F(UnreachableOrigin, ARedirectedRequestWhoseOriginCannotBeReachedIsAnswered502AndRecorded) {
  testing::TestNameServer names;
  names.hold("slow.test");
  names.add("refusing.test", {"127.0.0.1"});
  const uint16_t closed_port = testing::free_port();
  struct Case {
    std::string_view name;
    std::string host;
    bool moved_elsewhere;
    std::string cause;  // what the WARN gives as the cause, "{}" standing for the port
  };
  const Case cases[] = {
      {"a name that does not resolve", "nowhere.test", false,
       "connecting to nowhere.test:{}: failed to resolve 'nowhere.test': Domain name not found"},
      {"a port that refuses", "refusing.test", false,
       "connecting to refusing.test:{}: Connection refused (os error 111)"},
      {"a lookup without an answer", "slow.test", false,
       "connecting to slow.test:{}: lookup of slow.test timed out after 1s"},
      {"a route's continue to a port that refuses", "refusing.test", true, "Connection refused (os error 111)"},
  };
  for (const Case& test : cases) {
    if (HasFailure()) return;
    SCOPED_TRACE(test.name);
    ProxyOptions options = test_options();
    options.names = net::NameLookup::asking(names.address());
    options.timings.connect_timeout = 1s;
    options.transparent_http_port = closed_port;
    start(options);
    if (test.moved_elsewhere) {
      proxy_->set_handler(handler_);
      handler_->queue_decision(Continue{}, [&](ParsedRequest& request) {
        request.override_origin = Origin{"127.0.0.1", closed_port, false};
      });
    }
    testing::LogCapture logs("warn");
    auto client = connect_raw();
    const std::string sent = fmt::format(
        "POST /unreachable?q=1 HTTP/1.1\r\nHost: {}\r\nX-Sent-By: the app\r\nContent-Length: 4\r\n\r\nbody", test.host);
    ASSERT_TRUE(client->write_all(sent, Clock::now() + 5s));
    std::string pending;
    ResponseRead got = read_response(*client, pending, "test", "POST", Timings{.read_timeout = 30s});
    ASSERT_EQ(got.status, ReadStatus::Message);
    EXPECT_EQ(got.response.status, 502);
    EXPECT_TRUE(read_until_end(*client).ended);

    std::vector<CapturedEntry> entries = entries_when_idle();
    ASSERT_EQ(entries.size(), 1u);
    const CapturedEntry& entry = entries[0];
    const std::string origin = test.moved_elsewhere ? fmt::format("127.0.0.1:{}", closed_port) : test.host;
    EXPECT_EQ(entry.url, fmt::format("http://{}/unreachable?q=1", origin));
    EXPECT_EQ(entry.method, "POST");
    EXPECT_EQ(entry.status_code, 502);
    EXPECT_EQ(entry.request_body, "body");
    EXPECT_EQ(get_header(entry.request_headers, "x-sent-by"), "the app");
    EXPECT_EQ(entry.response_headers, bad_gateway_response().headers);
    std::vector<std::string> warnings = logs.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("Answering 502 Bad Gateway for {}: {}", origin,
                                       fmt::format(fmt::runtime(test.cause), closed_port)));
    (void)take_entries(1);
    std::move(*proxy_).stop();
    proxy_.reset();
  }
}

}  // namespace
}  // namespace brevanto::network_proxy::test
