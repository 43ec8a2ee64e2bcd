// The names clients give the proxy, as it looks them up, certifies and
// records them: a trailing dot names the same host, an international name
// goes on in its ASCII form, and a name no host may have is refused.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/name_lookup.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "support/test_name_server.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

class HostNames : public ProxyTest {
 protected:
  HostNames() {
    names_.add("shop.test", {"127.0.0.1"});
    names_.add("xn--bcher-kva.test", {"127.0.0.1"});
  }
  void start_with_names(uint16_t transparent_port = 0) {
    ProxyOptions options = test_options();
    options.names = net::NameLookup::asking(names_.address());
    if (transparent_port != 0) {
      options.transparent_http_port = transparent_port;
      options.transparent_tls_port = transparent_port;
    }
    start(options);
  }
  // A CONNECT tunnel to `target`, its answer read; the first line of that
  // answer, or what ended it.
  std::pair<std::unique_ptr<TcpStream>, std::string> tunnel(const std::string& target) {
    auto client = connect_raw();
    if (!client->write_all(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target), Clock::now() + 5s)) {
      return {std::move(client), "write failed"};
    }
    std::string head;
    char byte;
    while (!head.ends_with("\r\n\r\n")) {
      auto got = client->read_some(std::span<char>(&byte, 1), Clock::now() + 10s);
      if (!got || *got == 0) break;
      head += byte;
    }
    return {std::move(client), head.substr(0, head.find("\r\n"))};
  }
  // TLS over `transport` sending `server_name` as its SNI (none when empty)
  // and verifying the leaf for `verified` against the proxy's CA.
  std::unique_ptr<ByteStream> tls_over(std::unique_ptr<ByteStream> transport, const std::string& server_name,
                                       const std::string& verified) {
    std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
    if (!context) return nullptr;
    mitm_ca::SslPtr ssl(SSL_new(context.get()));
    if (!ssl || SSL_set1_host(ssl.get(), verified.c_str()) != 1) return nullptr;
    if (!server_name.empty() && SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1) return nullptr;
    auto stream = TlsStream::connect(std::move(ssl), std::move(transport), Clock::now() + 10s);
    if (!stream) return nullptr;
    return std::move(*stream);
  }
  static ResponseRead get(ByteStream& client, const std::string& target, const std::string& host) {
    if (!client.write_all(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host), Clock::now() + 5s)) {
      return {};
    }
    std::string pending;
    return read_response(client, pending, "test", "GET", Timings{.read_timeout = 20s});
  }

  testing::TestNameServer names_;
};

// "shop.test." is shop.test: a TLS client that sends it as its server name
// (Python's does, for a URL written with the dot) gets shop.test's leaf
// through CONNECT and on a redirected connection, and every road records
// and reaches the name without the dot.
TEST_F(HostNames, ATrailingDotNamesTheSameHost) {
  TestOrigin plain(standard_reply);
  TestOrigin tls(standard_reply, TestOrigin::Kind::Tls, "shop.test");
  start_with_names(tls.port());
  {
    SCOPED_TRACE("CONNECT with TLS");
    auto [transport, answer] = tunnel(fmt::format("shop.test.:{}", tls.port()));
    ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established");
    auto client = tls_over(std::move(transport), "shop.test.", "shop.test");
    ASSERT_TRUE(client) << "no TLS with the proxy for shop.test.";
    EXPECT_EQ(get(*client, "/dot", "shop.test.").response.body, "hello /dot");
    EXPECT_EQ(take_entries(1).at(0).url, fmt::format("https://shop.test:{}/dot", tls.port()));
  }
  {
    SCOPED_TRACE("transparent TLS");
    auto client = tls_over(connect_raw(), "shop.test.", "shop.test");
    ASSERT_TRUE(client) << "no TLS with the proxy for shop.test.";
    EXPECT_EQ(get(*client, "/redirected", "shop.test.").response.body, "hello /redirected");
    EXPECT_EQ(take_entries(1).at(0).url, "https://shop.test/redirected");
  }
  {
    SCOPED_TRACE("forward");
    auto client = connect_raw();
    EXPECT_EQ(get(*client, fmt::format("http://shop.test.:{}/forward", plain.port()), "shop.test.").response.body,
              "hello /forward");
    EXPECT_EQ(take_entries(1).at(0).url, fmt::format("http://shop.test:{}/forward", plain.port()));
    ASSERT_FALSE(plain.requests().empty());
    EXPECT_EQ(get_header(plain.requests().back().request.headers, "host"), fmt::format("shop.test:{}", plain.port()));
  }
}

// A name with characters beyond ASCII, written raw into a CONNECT target or
// a forward URL, or a redirected request's Host header: the name server is
// asked for its ASCII form, the client gets that form's leaf, the origin
// is told it, and it is what the record says. The raw name goes nowhere.
TEST_F(HostNames, AnInternationalNameGoesOnInItsAsciiForm) {
  TestOrigin plain(standard_reply);
  TestOrigin tls(standard_reply, TestOrigin::Kind::Tls, "xn--bcher-kva.test");
  start_with_names(plain.port());
  {
    SCOPED_TRACE("CONNECT with TLS, no server name");
    auto [transport, answer] = tunnel(fmt::format("bücher.test:{}", tls.port()));
    ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established");
    auto client = tls_over(std::move(transport), "", "xn--bcher-kva.test");
    ASSERT_TRUE(client) << "no TLS with the proxy for the CONNECT's host";
    EXPECT_EQ(get(*client, "/tls", "bücher.test").response.body, "hello /tls");
    EXPECT_EQ(take_entries(1).at(0).url, fmt::format("https://xn--bcher-kva.test:{}/tls", tls.port()));
  }
  {
    SCOPED_TRACE("forward");
    auto client = connect_raw();
    EXPECT_EQ(get(*client, fmt::format("http://Bücher.test:{}/forward", plain.port()), "bücher.test").response.body,
              "hello /forward");
    EXPECT_EQ(take_entries(1).at(0).url, fmt::format("http://xn--bcher-kva.test:{}/forward", plain.port()));
    ASSERT_FALSE(plain.requests().empty());
    EXPECT_EQ(get_header(plain.requests().back().request.headers, "host"),
              fmt::format("xn--bcher-kva.test:{}", plain.port()));
  }
  {
    SCOPED_TRACE("transparent HTTP");
    auto client = connect_raw();
    EXPECT_EQ(get(*client, "/redirected", "bücher.test").response.body, "hello /redirected");
    EXPECT_EQ(take_entries(1).at(0).url, "http://xn--bcher-kva.test/redirected");
  }
  EXPECT_EQ(names_.asked("bücher.test"), 0);
  EXPECT_GE(names_.asked("xn--bcher-kva.test"), 3);
}

// A name no host may have (a symbol, a zero-width space, bytes that are not
// UTF-8) is answered 400 on every road that names its origin in text, and
// nothing is looked up or opened for it.
TEST_F(HostNames, ANameNoHostMayHaveIsAnswered400) {
  TestOrigin plain(standard_reply);
  start_with_names(plain.port());
  const std::string refused[] = {"bü\u00A9cher.test", "bü\u200Bcher.test", "b\xFC" "cher.test"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto [connect_client, answer] = tunnel(fmt::format("{}:443", name));
    EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request");
    auto forward = connect_raw();
    EXPECT_EQ(get(*forward, fmt::format("http://{}:{}/forward", name, plain.port()), name).response.status, 400);
    auto redirected = connect_raw();
    EXPECT_EQ(get(*redirected, "/redirected", name).response.status, 400);
  }
  EXPECT_EQ(names_.questions(), 0);
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_TRUE(entries_when_idle().empty());
}

}  // namespace
}  // namespace brevanto::network_proxy::test
