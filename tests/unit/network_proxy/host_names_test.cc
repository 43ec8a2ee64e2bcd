// The names clients give the proxy, as it looks them up, certifies and
// records them: a trailing dot names the same host, an international name
// goes on in its ASCII form, and a name no host may have is refused.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/name_lookup.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/pac.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "route_stream.h"
#include "support/log_capture.h"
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
  // The client's side of a TLS handshake over `transport` that sends
  // `server_name`: how it failed, or "" when it did not.
  std::string handshake_failure(std::unique_ptr<ByteStream> transport, const std::string& server_name) {
    std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
    if (!context) return "no client context";
    mitm_ca::SslPtr ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1) return "no server name set";
    auto stream = TlsStream::connect(std::move(ssl), std::move(transport), Clock::now() + 10s);
    return stream ? "" : stream.error().outer();
  }
  // The first line of what the proxy answers to `request`, sent on a
  // connection of its own and read to its end.
  std::string answer_line(const std::string& request) {
    auto client = connect_raw();
    if (!client->write_all(request, Clock::now() + 5s)) return "write failed";
    const std::string answer = read_to_end(*client);
    return answer.substr(0, answer.find("\r\n"));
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

// A name no host may have (a space that maps to a blank, a mark UTS #46
// disallows, bytes that are not UTF-8) is answered 400 on every road that
// names its origin in text, and nothing is looked up or opened for it.
TEST_F(HostNames, ANameNoHostMayHaveIsAnswered400) {
  TestOrigin plain(standard_reply);
  start_with_names(plain.port());
  const std::string refused[] = {"bü\u00A0cher.test", "bü\u200Echer.test", "b\xFC" "cher.test"};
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

// ASCII no host may hold, each a name that would be read one way here and
// another by the name server, a URL parser or whoever reads the log: a NUL
// ends the C string c-ares is asked for (it would look up "a"), a blank
// splits a request line, "@" marks a user, a control starts a log line or
// steers a terminal, quotes and "<" end a string or a tag.
const std::string kNamesNoHostHolds[] = {
    std::string("a\0b.test", 8), "a b.test",  "a\tb.test", "a\x01" "b.test", "a\x1b" "b.test",
    "user@fq.test",               "a<b>.test", "a\"b.test", "a!b.test",
};

// Each such name, wherever a client gives it (a forward URL, a CONNECT
// target, a redirected request's Host header, a TLS server name on a
// redirected connection or in a tunnel), is answered 400, or the
// handshake's unrecognized_name alert, with the reason at DEBUG, said once
// as a refusal: nothing is looked up, no origin is reached (not "a"'s, which
// a name cut at its NUL or blank would name), nothing is recorded. A PAC
// fetch with such a Host is answered 400 too: its script would name the
// proxy by it.
TEST_F(HostNames, ANameWithAsciiNoHostHoldsIsRefusedOnEveryRoad) {
  TestOrigin plain(standard_reply);
  TestOrigin tls(standard_reply, TestOrigin::Kind::Tls, "shop.test");
  names_.add("a", {"127.0.0.1"});
  names_.add("fq.test", {"127.0.0.1"});
  ProxyOptions options = test_options();
  options.names = net::NameLookup::asking(names_.address());
  options.transparent_http_port = plain.port();
  options.transparent_tls_port = tls.port();
  start(options);
  testing::LogCapture logs("debug");
  // The refusal's DEBUG line names the character, or the blank that split
  // the request line; a handshake's may come just after the client's end.
  auto said_why = [&] {
    for (const Clock::time_point deadline = Clock::now() + 10s; Clock::now() < deadline;
         std::this_thread::sleep_for(5ms)) {
      for (const std::string& message : logs.messages(log::Level::Debug)) {
        if (message.find("which no name may hold") != std::string::npos ||
            message.find("carries user information") != std::string::npos ||
            message.starts_with("Rejecting an invalid HTTP request line")) {
          return true;
        }
      }
    }
    return false;
  };
  for (const std::string& name : kNamesNoHostHolds) {
    SCOPED_TRACE(::testing::PrintToString(name));
    {
      SCOPED_TRACE("forward");
      logs.clear();
      auto client = connect_raw();
      EXPECT_EQ(get(*client, fmt::format("http://{}:{}/forward", name, plain.port()), "shop.test").response.status,
                400);
      EXPECT_TRUE(said_why());
    }
    {
      SCOPED_TRACE("CONNECT");
      logs.clear();
      EXPECT_EQ(tunnel(fmt::format("{}:{}", name, tls.port())).second, "HTTP/1.1 400 Bad Request");
      EXPECT_TRUE(said_why());
    }
    {
      SCOPED_TRACE("redirected plain HTTP");
      logs.clear();
      auto client = connect_raw();
      EXPECT_EQ(get(*client, "/redirected", name).response.status, 400);
      EXPECT_TRUE(said_why());
    }
    {
      SCOPED_TRACE("PAC fetch");
      EXPECT_EQ(answer_line(fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", kPacPath, name, port())),
                "HTTP/1.1 400 Bad Request");
    }
    // OpenSSL's client takes a server name as a C string: none with a NUL
    // can be sent (OpenSSL's server refuses one itself).
    if (name.find('\0') != std::string::npos) continue;
    {
      SCOPED_TRACE("redirected TLS");
      logs.clear();
      EXPECT_NE(handshake_failure(connect_raw(), name).find("unrecognized name"), std::string::npos);
      EXPECT_TRUE(said_why());
      (void)entries_when_idle();
      EXPECT_FALSE(logs.contains("handshake failed"));
    }
    {
      SCOPED_TRACE("TLS in a CONNECT tunnel");
      logs.clear();
      auto [transport, answer] = tunnel(fmt::format("shop.test:{}", tls.port()));
      ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established");
      EXPECT_NE(handshake_failure(std::move(transport), name).find("unrecognized name"), std::string::npos);
      EXPECT_TRUE(said_why());
    }
  }
  EXPECT_EQ(names_.questions(), 0);
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_EQ(tls.connections(), 0);
  EXPECT_TRUE(entries_when_idle().empty());
}

// Names UTS #46 refuses, and names with an empty label, which DNS cannot
// carry (a single trailing dot is the fully qualified form and names the
// host; two, a leading one or "." alone name none): each is refused before
// anything is looked up or opened, wherever a client gives it, and nothing
// is recorded. A TLS server name like it gets the unrecognized_name alert,
// not a failure to make its leaf.
TEST_F(HostNames, AnEmptyLabelOrACodePointUts46DisallowsIsRefusedOnEveryRoad) {
  TestOrigin plain(standard_reply);
  TestOrigin tls(standard_reply, TestOrigin::Kind::Tls, "shop.test");
  names_.add("fq.test", {"127.0.0.1"});
  names_.add("test", {"127.0.0.1"});
  ProxyOptions options = test_options();
  options.names = net::NameLookup::asking(names_.address());
  options.transparent_http_port = plain.port();
  options.transparent_tls_port = tls.port();
  start(options);
  const std::string refused[] = {
      "fq.test..",          ".",                  "..",                 ".fq.test",
      "fq..test",           "a\u1680b.test",      "a\u180Eb.test",      "a\u3164b.test",
      "a\u115Fb.test",      "a\U000E0041b.test",  "a\u200Eb.test",      "fq.test.\u3002",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(::testing::PrintToString(name));
    {
      SCOPED_TRACE("forward");
      auto client = connect_raw();
      EXPECT_EQ(get(*client, fmt::format("http://{}:{}/forward", name, plain.port()), "fq.test").response.status,
                400);
    }
    {
      SCOPED_TRACE("CONNECT");
      EXPECT_EQ(tunnel(fmt::format("{}:{}", name, tls.port())).second, "HTTP/1.1 400 Bad Request");
    }
    {
      SCOPED_TRACE("redirected plain HTTP");
      auto client = connect_raw();
      EXPECT_EQ(get(*client, "/redirected", name).response.status, 400);
    }
    {
      SCOPED_TRACE("PAC fetch");
      EXPECT_EQ(answer_line(fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", kPacPath, name, port())),
                "HTTP/1.1 400 Bad Request");
    }
    {
      SCOPED_TRACE("redirected TLS");
      EXPECT_NE(handshake_failure(connect_raw(), name).find("unrecognized name"), std::string::npos);
    }
    {
      SCOPED_TRACE("TLS in a CONNECT tunnel");
      auto [transport, answer] = tunnel(fmt::format("shop.test:{}", tls.port()));
      ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established");
      EXPECT_NE(handshake_failure(std::move(transport), name).find("unrecognized name"), std::string::npos);
    }
  }
  EXPECT_EQ(names_.questions(), 0);
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_EQ(tls.connections(), 0);
  EXPECT_TRUE(entries_when_idle().empty());
}

// One host has one spelling: "FQ.TEST", and "ＦＱ.ｔｅｓｔ" in fullwidth
// letters, are fq.test wherever a client writes them, so a route for
// fq.test matches them on every road and the record names fq.test.
TEST_F(HostNames, CapitalsAndFullwidthLettersNameTheOneHostRoutesAndRecordsSee) {
  RouteStream routes([](const ::brevanto::InterceptedRequest&) {
    ::brevanto::RouteDecision decision;
    decision.mutable_fulfill()->set_body("routed");
    return decision;
  });
  ASSERT_TRUE(routes.handler()->register_route("up", "*://fq.test/up-*"));
  start_with_names();
  proxy_->set_handler(routes.handler());
  const std::string wide = "\uFF26\uFF31.\uFF54\uFF45\uFF53\uFF54";
  const auto said = [](const ResponseRead& read) { return read.response.body; };
  {
    SCOPED_TRACE("forward");
    auto client = connect_raw();
    EXPECT_EQ(said(get(*client, "http://FQ.TEST/up-forward", "FQ.TEST")), "routed");
  }
  for (const std::string& name : {std::string("FQ.TEST"), wide}) {
    SCOPED_TRACE(name);
    {
      SCOPED_TRACE("CONNECT with TLS");
      auto [transport, answer] = tunnel(fmt::format("{}:443", name));
      ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established");
      auto client = tls_over(std::move(transport), "", "fq.test");
      ASSERT_TRUE(client) << "no TLS with the proxy for the CONNECT's host";
      EXPECT_EQ(said(get(*client, "/up-tunnel", name)), "routed");
    }
    {
      SCOPED_TRACE("redirected plain HTTP");
      auto client = connect_raw();
      EXPECT_EQ(said(get(*client, "/up-redirected", name)), "routed");
    }
  }
  {
    SCOPED_TRACE("redirected TLS");
    auto client = tls_over(connect_raw(), "FQ.TEST", "fq.test");
    ASSERT_TRUE(client) << "no TLS with the proxy for FQ.TEST";
    EXPECT_EQ(said(get(*client, "/up-sni", "FQ.TEST")), "routed");
  }
  const std::vector<std::string> expected = {
      "http://fq.test/up-forward", "https://fq.test/up-tunnel",    "http://fq.test/up-redirected",
      "https://fq.test/up-tunnel", "http://fq.test/up-redirected", "https://fq.test/up-sni",
  };
  EXPECT_EQ(routes.urls(), expected);
  std::vector<std::string> recorded;
  for (const CapturedEntry& entry : entries_when_idle()) recorded.push_back(entry.url);
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(names_.questions(), 0);
}

// The PAC script names the proxy in the form a name server knows, whatever
// the spelling of the Host the device fetched it with.
TEST_F(HostNames, ThePacScriptNamesTheProxyInItsAsciiForm) {
  start_with_names();
  const std::pair<std::string, std::string> cases[] = {
      {"BÜCHER.test:9000", "PROXY xn--bcher-kva.test:9000; DIRECT"},
      {"FQ.TEST:9000", "PROXY fq.test:9000; DIRECT"},
      {"fq.test.:9000", "PROXY fq.test:9000; DIRECT"},
  };
  for (const auto& [host, directive] : cases) {
    SCOPED_TRACE(host);
    auto client = connect_raw();
    ASSERT_TRUE(
        client->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", kPacPath, host), Clock::now() + 5s));
    const std::string answer = read_to_end(*client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find(directive), std::string::npos) << answer;
  }
}

// A TLS server name holding a line break, as a client may send to forge a
// line of the daemon's log: every event the refusal logs stays one line,
// the break written as "\n".
TEST_F(HostNames, AServerNameWithALineBreakLeavesOneLogLine) {
  start_with_names();
  testing::LogCapture logs("trace");
  const std::string forged = "shop.test\n2026-01-01T00:00:00.000000Z  WARN brevanto_core::network_proxy: injected";
  EXPECT_NE(handshake_failure(connect_raw(), forged).find("unrecognized name"), std::string::npos);
  EXPECT_TRUE(entries_when_idle().empty());
  bool shown = false;
  for (const std::string& line : logs.lines()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    if (line.find("shop.test\\n2026-01-01T00:00:00.000000Z  WARN") != std::string::npos) shown = true;
  }
  EXPECT_TRUE(shown) << "no event names the server name";
}

// A request line that is not method, target and version (a bare LF cuts
// it short, a blank splits its target) and a host of tens of kilobytes are
// answered 400 on every road, before anything is looked up or opened.
TEST_F(HostNames, AMalformedRequestLineOrAHugeHostIsAnswered400OnEveryRoad) {
  TestOrigin plain(standard_reply);
  names_.add("a", {"127.0.0.1"});
  start_with_names(plain.port());
  const std::string huge(40 * 1024, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"CONNECT, a bare LF in its line", "CONNECT shop.test:443\nHTTP/1.1\r\n\r\n"},
      {"forward, a bare LF in its line", fmt::format("GET http://shop.test:{}/\nHTTP/1.1\r\n\r\n", plain.port())},
      {"redirected, a bare LF in its line", "GET /\nHTTP/1.1\r\nHost: shop.test\r\n\r\n"},
      {"CONNECT, a blank in its target", "CONNECT a b.test:443 HTTP/1.1\r\n\r\n"},
      {"forward, a blank in its target", fmt::format("GET http://a b.test:{}/sp HTTP/1.1\r\n\r\n", plain.port())},
      {"redirected, a blank in its target", "GET /a b HTTP/1.1\r\nHost: shop.test\r\n\r\n"},
      {"CONNECT, a huge host", fmt::format("CONNECT {}:443 HTTP/1.1\r\n\r\n", huge)},
      {"forward, a huge host", fmt::format("GET http://{}:{}/ HTTP/1.1\r\n\r\n", huge, plain.port())},
      {"redirected, a huge Host", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", huge)},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer_line(request), "HTTP/1.1 400 Bad Request");
  }
  {
    SCOPED_TRACE("a later request in a CONNECT tunnel, a bare LF in its line");
    auto [client, answer] = tunnel(fmt::format("shop.test:{}", plain.port()));
    ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established");
    ASSERT_TRUE(client->write_all("GET /\nHTTP/1.1\r\nHost: shop.test\r\n\r\n", Clock::now() + 5s));
    const std::string refused = read_to_end(*client);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 400 Bad Request");
  }
  EXPECT_EQ(names_.questions(), 0);
  EXPECT_EQ(plain.connections(), 0);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
