// Request targets on the roads where the connection names the origin (a
// redirected connection, plain or TLS, and a CONNECT tunnel, plain or
// TLS): a target is a path of that origin, "*" for OPTIONS, or an absolute
// URL of that very origin, and anything else is answered 400 before any
// route, lookup, connection or record. So is a request with two Host
// headers, on every road, and a redirected one with none.
#include <fmt/format.h>

#include <functional>

#include "network_proxy/http_parse.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "route_stream.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

// The four roads on which the connection names the origin.
enum class Road { RedirectedPlain, PlainTunnel, TlsTunnel, RedirectedTls };
constexpr Road kRoads[] = {Road::RedirectedPlain, Road::PlainTunnel, Road::TlsTunnel, Road::RedirectedTls};

std::string road_name(Road road) {
  switch (road) {
    case Road::RedirectedPlain: return "redirected plain HTTP";
    case Road::PlainTunnel: return "plain CONNECT tunnel";
    case Road::TlsTunnel: return "TLS in a CONNECT tunnel";
    case Road::RedirectedTls: return "redirected TLS";
  }
  return "";
}

bool is_tls(Road road) { return road == Road::TlsTunnel || road == Road::RedirectedTls; }

// Every route's request is fetched as it stands (a fetch that gives no URL
// fetches the request's own), so a URL naming another origin would reach
// it; the fetched answer goes to the client as soon as the handler stops
// waiting for the test's word on it.
::brevanto::RouteDecision fetch_own(const ::brevanto::InterceptedRequest&) {
  ::brevanto::RouteDecision decision;
  decision.mutable_fetch();
  return decision;
}

// The request goes on to its connection's origin as it stands.
::brevanto::RouteDecision continue_unchanged(const ::brevanto::InterceptedRequest&) {
  ::brevanto::RouteDecision decision;
  decision.mutable_continue_();
  return decision;
}

class RequestTargets : public ProxyTest {
 protected:
  RequestTargets() {
    ProxyOptions options = test_options();
    options.transparent_http_port = plain_.port();
    options.transparent_tls_port = tls_.port();
    start(options).set_handler(routes_.handler());
    if (!routes_.handler()->register_route("all", "**")) throw std::runtime_error("the route did not register");
  }

  // A connection to "localhost" on the road: the origins above (plain or
  // TLS, through the redirection's ports or named in the CONNECT).
  std::unique_ptr<ByteStream> open(Road road) {
    switch (road) {
      case Road::RedirectedPlain: return connect_raw();
      case Road::PlainTunnel: return open_tunnel(plain_.port(), false);
      case Road::TlsTunnel: return open_tunnel(tls_.port(), true);
      case Road::RedirectedTls: {
        std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
        if (!context) throw std::runtime_error("no TLS client settings");
        auto ssl = new_origin_connection(context.get(), "localhost");
        if (!ssl) throw std::runtime_error(ssl.error().outer());
        auto stream = TlsStream::connect(std::move(*ssl), connect_raw(), Clock::now() + 10s);
        if (!stream) throw std::runtime_error(stream.error().outer());
        return std::move(*stream);
      }
    }
    return nullptr;
  }
  // The status line of what the road answers to `request`, read to the end.
  std::string status_line(Road road, std::string_view request) {
    auto client = open(road);
    if (!client->write_all(request, Clock::now() + 5s)) return "write failed";
    const std::string answer = read_to_end(*client);
    return answer.substr(0, answer.find("\r\n"));
  }

  TestOrigin plain_{standard_reply};
  TestOrigin tls_{standard_reply, TestOrigin::Kind::Tls};
  // What a target glued to the connection's host would reach instead.
  TestOrigin other_plain_{standard_reply};
  TestOrigin other_tls_{standard_reply, TestOrigin::Kind::Tls, "127.0.0.1"};
  // What the routes decide on each request they intercept.
  std::function<::brevanto::RouteDecision(const ::brevanto::InterceptedRequest&)> decide_ = fetch_own;
  RouteStream routes_{[this](const ::brevanto::InterceptedRequest& request) { return decide_(request); },
                      route_handler::Timings{.fetch_decision_timeout = 100ms}};
};

// Written after the connection's host, each of these would name another
// origin: "@" makes that host a user name, "." makes it a label of another
// name, ":" gives it another port, and a URL or "*" runs into it. Each is
// answered 400 on every road; no route sees it, no origin on another host
// or port is reached (nor the connection's own), nothing is recorded.
TEST_F(RequestTargets, ATargetThatIsNoPathOfTheConnectionsOriginIsAnswered400OnEveryRoad) {
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    const uint16_t other = is_tls(road) ? other_tls_.port() : other_plain_.port();
    // On a redirected plain connection a first request to "http://" is one
    // to the forward proxy: the scheme's case sends it down this road.
    const std::string scheme =
        road == Road::RedirectedPlain ? "HTTP" : (is_tls(road) ? "https" : "http");
    const std::string targets[] = {
        fmt::format("@127.0.0.1:{}/t-at", other),
        ".evil.test/t-dot",
        fmt::format(":{}/t-port", other),
        "*",
        "evil.test/t-bare",
        fmt::format("{}://127.0.0.1:{}/t-abs", scheme, other),
        fmt::format("{}://localhost:{}/t-port-abs", scheme, other),
        fmt::format("{}://localhost@127.0.0.1:{}/t-user", scheme, other),
    };
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      EXPECT_EQ(status_line(road, fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target)),
                "HTTP/1.1 400 Bad Request");
    }
  }
  EXPECT_EQ(routes_.intercepted(), 0);
  EXPECT_EQ(other_plain_.connections(), 0);
  EXPECT_EQ(other_tls_.connections(), 0);
  EXPECT_EQ(plain_.connections(), 0);
  EXPECT_EQ(tls_.connections(), 0);
  EXPECT_TRUE(entries_when_idle().empty());
}

// A later request on a kept connection is held to the same origin: after
// one that went through, an absolute URL of another port is answered 400
// and reaches nothing.
TEST_F(RequestTargets, ALaterRequestOnAKeptConnectionIsHeldToItsOrigin) {
  decide_ = continue_unchanged;
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    const uint16_t other = is_tls(road) ? other_tls_.port() : other_plain_.port();
    auto client = open(road);
    ASSERT_TRUE(client->write_all(fmt::format("GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                              "GET {}://localhost:{}/second HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                              is_tls(road) ? "https" : "http", other),
                                  Clock::now() + 5s));
    const std::string answers = read_to_end(*client);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
    EXPECT_NE(answers.find("hello /first"), std::string::npos) << answers;
    EXPECT_NE(answers.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << answers;
    EXPECT_EQ(take_entries(1).size(), 1u);
  }
  EXPECT_EQ(routes_.intercepted(), 4);
  EXPECT_EQ(other_plain_.connections(), 0);
  EXPECT_EQ(other_tls_.connections(), 0);
}

// An absolute URL of the connection's own origin (its scheme, host in any
// case and port) is served as its path: the route and the record see the
// origin's URL, and the origin is sent the path, not the URL, whether a
// route let it go on or none matched it. "OPTIONS *" names the origin as a
// whole: its URL has no path, and a fetch of it sends "*" again.
TEST_F(RequestTargets, AnAbsoluteUrlOfTheConnectionsOriginGoesOnAsItsPath) {
  decide_ = continue_unchanged;
  std::vector<std::string> expected_urls;
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    const bool tls = is_tls(road);
    const TestOrigin& origin = tls ? tls_ : plain_;
    // The redirected roads name the origin by its name alone: the port is
    // the redirection's.
    const bool redirected = road == Road::RedirectedPlain || road == Road::RedirectedTls;
    const std::string port = redirected ? "" : fmt::format(":{}", origin.port());
    const std::string base = fmt::format("{}://localhost{}", tls ? "https" : "http", port);
    const std::string absolute = fmt::format("{}://LOCALHOST{}", tls ? "HTTPS" : "HTTP", port);
    auto client = open(road);
    ASSERT_TRUE(client->write_all(fmt::format("GET {}/abs?q HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                              "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                              absolute),
                                  Clock::now() + 5s));
    const std::string answers = read_to_end(*client);
    EXPECT_NE(answers.find("hello /abs?q"), std::string::npos) << answers;
    EXPECT_NE(answers.find("hello *"), std::string::npos) << answers;
    auto entries = take_entries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].url, base + "/abs?q");
    EXPECT_EQ(entries[1].url, base);
    expected_urls.push_back(base + "/abs?q");
    expected_urls.push_back(base);
    const std::vector<testing::OriginRequest> requests = origin.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].request.target, "/abs?q");
    EXPECT_EQ(requests.back().request.target, "*");
  }
  EXPECT_EQ(routes_.urls(), expected_urls);

  // No route matches: the request's own bytes go on, with the path as the
  // target of their request line.
  ASSERT_TRUE(routes_.handler()->unregister_route("all"));
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    const bool tls = is_tls(road);
    const TestOrigin& origin = tls ? tls_ : plain_;
    const bool redirected = road == Road::RedirectedPlain || road == Road::RedirectedTls;
    auto client = open(road);
    ASSERT_TRUE(client->write_all(
        fmt::format("GET {}://Localhost{}/raw HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                    tls ? "https" : "HTTP", redirected ? "" : fmt::format(":{}", origin.port())),
        Clock::now() + 5s));
    EXPECT_NE(read_to_end(*client).find("hello /raw"), std::string::npos);
    const std::vector<testing::OriginRequest> requests = origin.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().request.raw.starts_with("GET /raw HTTP/1.1\r\n")) << requests.back().request.raw;
    EXPECT_EQ(take_entries(1).at(0).url, fmt::format("{}://localhost{}/raw", tls ? "https" : "http",
                                                     redirected ? "" : fmt::format(":{}", origin.port())));
  }

  // Through the forward proxy, OPTIONS of a URL with neither path nor
  // query asks about the server as a whole: the origin is asked for "*".
  {
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(fmt::format("OPTIONS http://localhost:{} HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                              plain_.port()),
                                  Clock::now() + 5s));
    EXPECT_NE(read_to_end(*client).find("hello *"), std::string::npos);
    ASSERT_FALSE(plain_.requests().empty());
    EXPECT_TRUE(plain_.requests().back().request.raw.starts_with("OPTIONS * HTTP/1.1\r\n"));
    EXPECT_EQ(take_entries(1).at(0).url, fmt::format("http://localhost:{}", plain_.port()));
  }

  // A path is the target as the client wrote it: its request goes on byte
  // for byte, the request line's spacing included.
  {
    auto client = open(Road::TlsTunnel);
    ASSERT_TRUE(client->write_all("GET  /spaced  HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                  Clock::now() + 5s));
    EXPECT_NE(read_to_end(*client).find("hello /spaced"), std::string::npos);
    ASSERT_FALSE(tls_.requests().empty());
    EXPECT_EQ(tls_.requests().back().request.raw,
              "GET  /spaced  HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(take_entries(1).size(), 1u);
  }

  // A route's fetch of "OPTIONS *" asks the origin for "*" too.
  decide_ = fetch_own;
  ASSERT_TRUE(routes_.handler()->register_route("all", "**"));
  auto client = open(Road::PlainTunnel);
  ASSERT_TRUE(client->write_all("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                Clock::now() + 5s));
  EXPECT_NE(read_to_end(*client).find("hello *"), std::string::npos);
  ASSERT_FALSE(plain_.requests().empty());
  EXPECT_TRUE(plain_.requests().back().request.raw.starts_with("OPTIONS * HTTP/1.1\r\n"));
  EXPECT_EQ(take_entries(1).at(0).url, fmt::format("http://localhost:{}", plain_.port()));
}

// Two Host headers could each name the origin to another reader: answered
// 400 on every road, forward included; a redirected request without one
// names no origin at all, and is answered 400 too rather than dropped.
TEST_F(RequestTargets, TwoHostHeadersOrNoneOnTheRedirectedRoadAreAnswered400) {
  const std::string two_hosts = "GET /two HTTP/1.1\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n";
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    EXPECT_EQ(status_line(road, two_hosts), "HTTP/1.1 400 Bad Request");
  }
  {
    SCOPED_TRACE("forward");
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(
        fmt::format("GET http://localhost:{}/two HTTP/1.1\r\nHost: localhost\r\nhost: 127.0.0.1\r\n\r\n",
                    plain_.port()),
        Clock::now() + 5s));
    const std::string answer = read_to_end(*client);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  }
  {
    SCOPED_TRACE("redirected, no Host");
    EXPECT_EQ(status_line(Road::RedirectedPlain, "GET /none HTTP/1.1\r\nAccept: */*\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
  }
  EXPECT_EQ(routes_.intercepted(), 0);
  EXPECT_EQ(plain_.connections(), 0);
  EXPECT_EQ(tls_.connections(), 0);
  EXPECT_TRUE(entries_when_idle().empty());
}

}  // namespace
}  // namespace brevanto::network_proxy::test
