// The capture proxy's intercepted TLS with real clients and local TLS
// origins: CONNECT with keep-alive, a ClientHello sent along with the
// CONNECT head, IP-address targets, origins that fail verification,
// transparent TLS by server name, and a large response through TLS.
#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <thread>

#include "network_proxy/http_codec.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

// curl fetches three URLs through the proxy in one run, so all three travel one CONNECT tunnel. In
// the expected output the count after each status is 1 for the first transfer and 0 for the other
// two, and the origin's record shows which connection each request came on.
TEST_F(ProxyTest, ConnectIsInterceptedAndKeepsOneUpstreamConnection) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  start();
  std::string base = fmt::format("https://localhost:{}", origin.port());
  auto out = curl_via_proxy({"-w", std::string(kTransferSummary), base + "/1", base + "/2", base + "/3"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /1|200 1|hello /2|200 0|hello /3|200 0|");
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Every request reaching the origin on connection 1 shows the proxy opened one upstream TLS
  // connection and reused it for all three.
  for (const auto& request : requests) EXPECT_EQ(request.connection, 1);

  auto entries = wait_for_entries(3);
  ASSERT_EQ(entries.size(), 3u);
  // Captured entries come in request order, and the recorded URL is the https one the client asked
  // for, port included.
  EXPECT_EQ(entries[0].url, base + "/1");
  EXPECT_TRUE(entries[0].is_https);
  EXPECT_EQ(entries[2].response_body, "hello /3");
}

// Writes the CONNECT head together with the first bytes of the TLS client,
// and hides the proxy's "200 Connection Established" from it.
class EagerConnect : public ByteStream {
 public:
  // head_ goes in front of the first write only; inner_ owns the connection to the proxy.
  EagerConnect(std::unique_ptr<ByteStream> inner, std::string head) : inner_(std::move(inner)), head_(std::move(head)) {}
  // Before any read reaches the caller, exactly kEstablished.size() bytes (39) are taken one at a
  // time into reply_seen_, so no byte after the reply is swallowed. An error or an end of stream
  // during this is handed back as it came. The bytes are kept, not checked, so the test compares
  // them itself.
  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override {
    while (reply_seen_.size() < kEstablished.size()) {
      char byte;
      auto got = inner_->read_some(std::span<char>(&byte, 1), deadline);
      if (!got || *got == 0) return got;
      reply_seen_ += byte;
    }
    return inner_->read_some(buffer, deadline);
  }
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override {
    // std::exchange empties head_, so the head goes out with the first write only and later writes
    // pass through unchanged; under TlsStream::connect that first write is the ClientHello.
    std::string out = std::exchange(head_, {}) + std::string(bytes);
    return inner_->write_all(out, limit);
  }
  // Public so the test can read what was hidden from the TLS client.
  std::string reply_seen_;
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string head_;
};

TEST_F(ProxyTest, AClientHelloSentWithTheConnectHeadIsNotLost) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  start();
  std::string head = fmt::format("CONNECT localhost:{} HTTP/1.1\r\nHost: localhost\r\n\r\n", origin.port());
  auto transport = std::make_unique<EagerConnect>(connect_raw(), head);
  // The reference is taken before the transport moves into the TLS stream, which then owns it and
  // keeps it alive while tls is in scope.
  EagerConnect& eager = *transport;
  std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
  ASSERT_TRUE(context);
  auto ssl = new_origin_connection(context.get(), "localhost");
  ASSERT_TRUE(ssl);
  // The handshake's first write carries the CONNECT head and the ClientHello together, so it
  // succeeds only if the proxy keeps the bytes that follow the head.
  auto tls = TlsStream::connect(std::move(*ssl), std::move(transport), Clock::now() + 10s);
  ASSERT_TRUE(tls) << tls.error().outer();
  // The whole reply was taken from the stream before any handshake bytes were read.
  EXPECT_EQ(eager.reply_seen_, EagerConnect::kEstablished);
  ASSERT_TRUE((*tls)->write_all("GET /eager HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", Clock::now() + 5s));
  std::string pending;
  // pending receives any bytes read past the response.
  ResponseRead got = read_response(**tls, pending, "test", "GET");
  ASSERT_EQ(got.status, ReadStatus::Message);
  EXPECT_EQ(got.response.body, "hello /eager");
}

// As over plain HTTP: a slow reader behind a CONNECT tunnel, taking bytes
// all the time, gets the whole response however long it takes. With an
// interceptor the response is held whole and goes out in one write, which
// outlasts the write limit: only a limit on idle time lets it through.
TEST_F(ProxyTest, ASlowReaderThroughATunnelGetsTheWholeResponse) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  // A 4 s write limit makes a response that takes longer than that to read the case under test.
  options.timings.write_timeout = 4s;
  start(options).set_handler(handler_);
  // The interceptor's decision for the one request sent below.
  handler_->queue_decision(PassThrough{});
  // 9 MiB (9437184 bytes) stays under kMaxProxyBody (10485760), so the response is held whole and
  // not relayed.
  constexpr size_t kSize = 9 * 1024 * 1024;
  auto client = connect_raw(64 * 1024);
  ASSERT_TRUE(client->write_all(fmt::format("CONNECT localhost:{} HTTP/1.1\r\n\r\n", origin.port()),
                                Clock::now() + 5s));
  // Reading exactly the 39-byte reply leaves the TLS bytes for the handshake that follows.
  EXPECT_EQ(read_slowly(*client, EagerConnect::kEstablished.size(), 4096, 0ms), EagerConnect::kEstablished);
  std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
  ASSERT_TRUE(context);
  auto ssl = new_origin_connection(context.get(), "localhost");
  ASSERT_TRUE(ssl);
  auto tls = TlsStream::connect(std::move(*ssl), std::move(client), Clock::now() + 10s);
  ASSERT_TRUE(tls) << tls.error().outer();
  ASSERT_TRUE((*tls)->write_all(fmt::format("GET /big/{} HTTP/1.1\r\nHost: localhost\r\n\r\n", kSize),
                                Clock::now() + 5s));
  // About 800 KB/s: what the sockets buffer at once (a few MiB) leaves more
  // than the write limit's worth to read, and no pause comes near it.
  std::string got = read_slowly(**tls, testing::text_reply(patterned(kSize)).raw.size(), 32 * 1024, 40ms);
  // At 32 KiB every 40 ms (819200 bytes a second) the 9437184-byte body takes about 11.5 s, almost
  // three times the 4 s write limit. The read stops at the length of a plain text reply with the
  // same body.
  size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Everything after the blank line is the body, so its length must be exactly kSize.
  EXPECT_EQ(got.size() - head_end - 4, kSize);
  // The last 1000 bytes of the pattern show the tail arrived in order, not just in the right
  // amount.
  EXPECT_TRUE(got.ends_with(patterned(kSize).substr(kSize - 1000)));
}

// Many tunnels to several origins at once: upstream handshakes finish
// together and share the session cache, leaves are made and cached
// concurrently. Run under ThreadSanitizer by scripts/fuzz.sh tsan.
TEST_F(ProxyTest, ManyTunnelsToSeveralOriginsAtOnce) {
  std::vector<std::unique_ptr<TestOrigin>> origins;
  // Four TLS origins, each on its own port.
  for (int i = 0; i < 4; ++i) origins.push_back(std::make_unique<TestOrigin>(standard_reply, TestOrigin::Kind::Tls));
  start();
  std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
  ASSERT_TRUE(context);
  constexpr int kClients = 24;
  constexpr int kRounds = 3;
  std::atomic<int> answered{0};
  for (int round = 0; round < kRounds; ++round) {
    // A fresh latch each round holds all 24 clients until every one has connected, so their
    // CONNECTs go out together.
    std::latch together(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // Client i uses origin i mod 4: six clients per origin per round.
        uint16_t origin_port = origins[static_cast<size_t>(i) % origins.size()]->port();
        auto client = connect_raw();
        together.arrive_and_wait();
        // Any failure returns without counting, so it shows up below as a shortfall in answered,
        // not as a failure inside the thread.
        if (!client->write_all(fmt::format("CONNECT localhost:{} HTTP/1.1\r\n\r\n", origin_port), Clock::now() + 10s) ||
            read_slowly(*client, EagerConnect::kEstablished.size(), 4096, 0ms) != EagerConnect::kEstablished) {
          return;
        }
        auto ssl = new_origin_connection(context.get(), "localhost");
        if (!ssl) return;
        auto tls = TlsStream::connect(std::move(*ssl), std::move(client), Clock::now() + 20s);
        if (!tls) return;
        std::string target = fmt::format("/c{}", i);
        if (!(*tls)->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target), Clock::now() + 10s)) {
          return;
        }
        std::string pending;
        ResponseRead got = read_response(**tls, pending, "test", "GET");
        // answered is atomic because all 24 threads update it at once.
        if (got.status == ReadStatus::Message && got.response.body == "hello " + target) ++answered;
      });
    }
    for (auto& client : clients) client.join();
  }
  // 24 clients times 3 rounds: 72 answers, each with the body for its own target, and 72 captured
  // entries.
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_EQ(wait_for_entries(kClients * kRounds).size(), static_cast<size_t>(kClients * kRounds));
}

TEST_F(ProxyTest, AnIpAddressTargetGetsALeafForTheAddressAndAVerifiedOrigin) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls, "127.0.0.1");
  start();
  // The URL names the bare address, with no host name, and the captured URL keeps that address and
  // the port.
  auto out = curl_via_proxy({fmt::format("https://127.0.0.1:{}/ip", origin.port())});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /ip");
  EXPECT_EQ(wait_for_entries(1)[0].url, fmt::format("https://127.0.0.1:{}/ip", origin.port()));
}

TEST_F(ProxyTest, AnOriginThatFailsVerificationGetsTheClientA502AndIsRecorded) {
  // The first origin's certificate is not trusted; the second is given other.example but reached
  // as localhost.
  TestOrigin untrusted(standard_reply, TestOrigin::Kind::UntrustedTls);
  TestOrigin wrong_name(standard_reply, TestOrigin::Kind::Tls, "other.example");
  start();
  // Capture starts before both attempts, so the handshake failure count covers the two.
  testing::LogCapture logs("brevanto_core=debug");
  for (const TestOrigin* origin : {&untrusted, &wrong_name}) {
    auto out = curl_via_proxy({"-i", fmt::format("https://localhost:{}/x", origin->port())});
    // curl succeeds because the proxy completes the client's handshake and answers 502 inside the
    // tunnel; only the upstream handshake fails.
    ASSERT_TRUE(out.success()) << out.stderr_text();
    // curl shows the proxy's CONNECT answer, then the origin's stand-in.
    EXPECT_TRUE(out.stdout_text().ends_with(
        "\r\n\r\nHTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"))
        << out.stdout_text();
    // With the upstream handshake failed, no request reached either origin.
    EXPECT_TRUE(origin->requests().empty());
  }
  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  for (const CapturedEntry& entry : entries) {
    EXPECT_EQ(entry.status_code, 502);
    EXPECT_TRUE(entry.url.starts_with("https://localhost:") && entry.url.ends_with("/x")) << entry.url;
    EXPECT_EQ(entry.response_headers, bad_gateway_response().headers);
  }
  size_t handshake_failures = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("TLS handshake with upstream localhost failed:") != std::string::npos) ++handshake_failures;
  }
  // One upstream handshake failure logged per origin.
  EXPECT_EQ(handshake_failures, 2u);
}

TEST_F(ProxyTest, TransparentTlsFollowsTheServerNameWithKeepAlive) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  ProxyOptions options = test_options();
  // Only the upstream port is set; the host comes from the server name curl sends.
  options.transparent_tls_port = origin.port();
  start(options);
  std::string base = fmt::format("https://localhost:{}", port());
  auto out = curl({"--cacert", ca_file(), "--resolve", fmt::format("localhost:{}:127.0.0.1", port()), "-w",
                   std::string(kTransferSummary), base + "/t1", base + "/t2"});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_EQ(out.stdout_text(), "hello /t1|200 1|hello /t2|200 0|");
  auto entries = wait_for_entries(2);
  ASSERT_EQ(entries.size(), 2u);
  // The captured URL has no port, since the transparent connection names only the host.
  EXPECT_EQ(entries[1].url, "https://localhost/t2");
  for (const auto& request : origin.requests()) EXPECT_EQ(request.connection, 1);
}

TEST_F(ProxyTest, TransparentTlsWithoutAServerNameIsDropped) {
  start();
  testing::LogCapture logs("brevanto_core=debug");
  // -noservername makes the ClientHello carry no server name.
  auto out = process::run({.program = "openssl",
                           .args = {"s_client", "-connect", fmt::format("127.0.0.1:{}", port()), "-noservername"},
                           .stdin_data = ""},
                          30s);
  ASSERT_TRUE(out);
  // openssl exits with failure because the proxy drops the connection.
  EXPECT_FALSE(out->success());
  EXPECT_TRUE(entries_when_idle().empty());
  // The ClientHello was parsed but held no server name, and without dst_host there is no upstream
  // to pick.
  EXPECT_TRUE(logs.has_message("transparent TLS: extracted SNI from ClientHello"));
  EXPECT_TRUE(logs.has_message("transparent TLS: no SNI and no dst_host — cannot determine upstream, dropping"));
}

TEST_F(ProxyTest, AClientThatStopsInItsClientHelloIsDroppedAtTheHandshakeDeadline) {
  ProxyOptions options = test_options();
  // 300 ms for the handshake, far below the 5 s the test allows.
  options.timings.handshake_timeout = 300ms;
  start(options);
  testing::LogCapture logs("brevanto_core=debug");
  auto client = connect_raw();
  // A TLS record header, then nothing.
  ASSERT_TRUE(client->write_all(std::string("\x16\x03\x01\x02\x00", 5), Clock::now() + 5s));
  auto started = Clock::now();
  // The proxy sends nothing and closes.
  EXPECT_EQ(read_to_end(*client), "");
  // Ending well under 5 s shows the 300 ms handshake limit closed the connection.
  EXPECT_LT(Clock::now() - started, 5s);
  entries_when_idle();
  EXPECT_TRUE(logs.has_message("timed out reading TLS ClientHello"));
}

TEST_F(ProxyTest, ALargeResponseThroughInterceptedTlsReachesTheClientWhole) {
  TestOrigin origin(standard_reply, TestOrigin::Kind::Tls);
  start();
  // 20971520 bytes, twice the proxy's body limit.
  constexpr size_t kSize = 2 * kMaxProxyBody;
  testing::TempDir downloads;
  auto out = curl_via_proxy({"-o", downloads.file("big"), fmt::format("https://localhost:{}/big/{}", origin.port(), kSize)});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  // Compared with == so a mismatch does not print 20 MiB of text.
  EXPECT_TRUE(testing::read_file(downloads.file("big")) == patterned(kSize));
  auto entries = wait_for_entries(1);
  // The entry counts every body byte but keeps only the first kCapturedBodyLimit of them.
  EXPECT_EQ(entries[0].response_body_size, kSize);
  EXPECT_EQ(entries[0].response_body.size(), kCapturedBodyLimit);
}

}  // namespace
}  // namespace brevanto::network_proxy::test
