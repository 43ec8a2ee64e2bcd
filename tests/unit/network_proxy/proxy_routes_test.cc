// The capture proxy with the route interceptor the NetworkRoute stream
// installs, driven through real flows: what a test's continue does to the
// exchange when the app talks to a local origin on a port of its own.
#include <fmt/format.h>

#include "network_proxy/http_parse.h"
#include "proxy_fixture.h"
#include "route_stream.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

// A continue that moves the request to `url`.
::brevanto::RouteDecision continue_to(std::string url) {
  ::brevanto::RouteDecision decision;
  decision.mutable_continue_()->set_url(std::move(url));
  return decision;
}

// A continue to the origin the request was going to anyway (its own port, off
// the scheme's default) only changes the path: the request keeps the open
// connection and the app's own headers, and the record keeps the port.
TEST_F(ProxyTest, AContinueToTheSameOriginOnItsOwnPortKeepsTheConnection) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  const std::string base = fmt::format("https://localhost:{}", origin.port());
  RouteStream stream([&](const auto&) { return continue_to(base + "/api/moved"); });
  ASSERT_TRUE(stream.handler()->register_route("r", "**/api/**"));
  start().set_handler(stream.handler());

  auto out = curl_via_proxy({"-H", "Accept-Encoding: br", "-w", std::string(kTransferSummary), base + "/api/a",
                             base + "/plain"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /api/moved|200 1|hello /plain|200 0|");
  EXPECT_EQ(stream.intercepted(), 1);

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request.target, "/api/moved");
  // One upstream connection for both, as for any keep-alive client.
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
  const HeaderList& sent = requests[0].request.headers;
  EXPECT_EQ(get_header(sent, "host"), fmt::format("localhost:{}", origin.port()));
  EXPECT_EQ(get_header(sent, "accept-encoding"), "br");
  EXPECT_FALSE(get_header(sent, "connection"));

  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].url, base + "/api/moved");
  EXPECT_EQ(entries[0].disposition, Disposition::Continued);
}

TEST_F(ProxyTest, AContinueToTheSameOriginOnItsOwnPortGoesStraightThroughTheForwardProxy) {
  TestOrigin origin(standard_reply);
  const std::string base = fmt::format("http://127.0.0.1:{}", origin.port());
  RouteStream stream([&](const auto&) { return continue_to(base + "/api/moved"); });
  ASSERT_TRUE(stream.handler()->register_route("r", "**/api/**"));
  start().set_handler(stream.handler());

  auto out = curl({"--proxy", proxy_url(), "-H", "Accept-Encoding: br", base + "/api/a"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /api/moved");

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HeaderList& sent = requests[0].request.headers;
  EXPECT_EQ(get_header(sent, "host"), fmt::format("127.0.0.1:{}", origin.port()));
  EXPECT_EQ(get_header(sent, "accept-encoding"), "br");

  auto entries = wait_for_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].disposition, Disposition::Continued);
  EXPECT_TRUE(entries[0].url.starts_with(base)) << entries[0].url;
}

// A continue to another origin on a port of its own goes there through the
// upstream fetch, and the port stays in its Host header and in the record.
TEST_F(ProxyTest, AContinueToAnotherOriginKeepsItsPort) {
  TestOrigin first(standard_reply, TestOrigin::Kind::Tls);
  TestOrigin other(standard_reply);
  const std::string other_base = fmt::format("http://127.0.0.1:{}", other.port());
  RouteStream stream([&](const auto&) { return continue_to(other_base + "/elsewhere"); });
  ASSERT_TRUE(stream.handler()->register_route("r", "**/api/**"));
  start().set_handler(stream.handler());

  auto out = curl_via_proxy({fmt::format("https://localhost:{}/api/a", first.port())});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /elsewhere");
  EXPECT_TRUE(first.requests().empty());
  auto requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(get_header(requests[0].request.headers, "host"), fmt::format("127.0.0.1:{}", other.port()));

  auto entries = wait_for_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, other_base + "/elsewhere");
  EXPECT_FALSE(entries[0].is_https);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
