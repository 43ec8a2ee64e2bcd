/*
 * Test kit for the capture proxy: free helpers build proxy options, predictable bodies and the
 * origin's standard replies, and the ProxyTest fixture runs a proxy and drives it with curl, raw
 * TCP or TLS clients. The constructor loads the CA before any test calls start, and start puts the
 * proxy into proxy_, which port(), reach and the entry waits all read. Entries the proxy records
 * pile up in drained_ across drains until take_entries empties it. The destructor stops the proxy
 * and polls until no connection is live, so each test ends with nothing still running.
 */
#include "proxy_fixture.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <thread>

#include "base/text.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/tls_stream.h"

namespace brevanto::network_proxy::test {

using namespace std::chrono_literals;

namespace {

// Bounds every polling wait below: checked every kPollStep, so at most about 4000 checks (20 s / 5
// ms) before the wait gives up.
constexpr auto kWaitLimit = 20s;
constexpr auto kPollStep = 5ms;

}  // namespace

ProxyOptions test_options() {
  ProxyOptions options;
  // Bounds for a hang: curl, a child, may stall for seconds on a busy machine.
  options.timings.read_timeout = 60s;
  options.timings.write_timeout = 60s;
  options.timings.connect_timeout = 60s;
  options.timings.handshake_timeout = 60s;
  options.timings.handler_timeout = 60s;
  options.timings.stop_grace = 0ms;
  return options;
}

ProxyOptions transparent_to(const TestOrigin& origin) {
  ProxyOptions options = test_options();
  // Only the transparent plain HTTP port changes; all other timings stay as test_options sets
  // them.
  options.transparent_http_port = origin.port();
  return options;
}

std::string chunk_encoded(std::string_view body, size_t chunk_size, std::string_view trailers) {
  std::string out;
  // Each chunk is its hex length, CRLF, data, CRLF: a 10-byte body with chunk_size 4 gives "4",
  // "4", "2" chunks, then "0\r\n", the trailers and the closing CRLF. An empty body yields just
  // "0\r\n" plus trailers and CRLF.
  for (size_t at = 0; at < body.size(); at += chunk_size) {
    std::string_view chunk = body.substr(at, chunk_size);
    out += fmt::format("{:x}\r\n", chunk.size());
    out += chunk;
    out += "\r\n";
  }
  return out + "0\r\n" + std::string(trailers) + "\r\n";
}

std::string patterned(size_t size) {
  std::string body(size, '\0');
  // Since 7 and 26 share no factor, the letters cycle every 26 bytes, and i / 4099 shifts that
  // cycle each 4099 bytes. For example, i = 4099 gives (28693 + 1) % 26 = 16, 'q', where the
  // unshifted cycle would give 'p', so a block moved by a whole period still differs.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return body;
}

OriginReply standard_reply(const ParsedRequest& request) {
  const std::string& target = request.target;
  // The byte count follows the 5-character "/big/" prefix; std::stoul throws if it is not a
  // number. "/chunked/" is 9 characters and is sent in 64 KiB chunks.
  if (target.starts_with("/big/")) return testing::text_reply(patterned(std::stoul(target.substr(5))));
  if (target.starts_with("/chunked/")) {
    return OriginReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       chunk_encoded(patterned(std::stoul(target.substr(9))), 65536)};
  }
  if (target.starts_with("/unframed/")) {
    // No Content-Length and no chunking, so the body ends only when the origin closes, which
    // close_after makes it do.
    OriginReply reply{"HTTP/1.1 200 OK\r\n\r\nuntil the end"};
    reply.close_after = true;
    return reply;
  }
  if (target.starts_with("/close/")) {
    OriginReply reply = testing::text_reply("bye " + target, 200, "Connection: close\r\n");
    reply.close_after = true;
    return reply;
  }
  return testing::text_reply("hello " + target + (request.body.empty() ? "" : " body=" + request.body), 200,
                             "Content-Type: text/plain\r\n");
}

std::string way_name(Way way) { return way == Way::Forward ? "forward proxy" : "CONNECT with TLS"; }

TestOrigin::Kind origin_kind(Way way) { return way == Way::Forward ? TestOrigin::Kind::Plain : TestOrigin::Kind::Tls; }

void echo_each_read(ByteStream& stream, std::string& pending) {
  std::string bytes = std::exchange(pending, {});
  char buffer[4096];
  while (true) {
    // Bytes pending from the request are taken first so they are echoed before anything read
    // later; each read of up to 4096 bytes becomes its own "echo:...;" frame. The loop ends on a
    // failed write, a read error or end of stream.
    if (!bytes.empty() && !stream.write_all("echo:" + bytes + ";", Clock::now() + 10s)) return;
    auto got = stream.read_some(std::span<char>(buffer), Clock::now() + 20s);
    if (!got || *got == 0) return;
    bytes.assign(buffer, *got);
  }
}

std::string read_until(ByteStream& stream, std::string_view text) {
  std::string seen;
  char buffer[4096];
  // One deadline covers the whole wait. Whatever has arrived is returned even if `text` never
  // came, so callers must check the result.
  auto deadline = Clock::now() + 10s;
  while (seen.find(text) == std::string::npos) {
    auto got = stream.read_some(std::span<char>(buffer), deadline);
    if (!got || *got == 0) break;
    seen.append(buffer, *got);
  }
  return seen;
}

ProxyTest::ProxyTest() {
  // The trusted test root goes into SSL_CERT_FILE before any TLS settings are made.
  testing::test_roots();
  // Members initialise before this body, so HOME already points at the private temp dir when the
  // CA is loaded or created.
  auto authority = mitm_ca::MitmAuthority::load_or_create();
  if (!authority) throw std::runtime_error(authority.error().outer());
  authority_ = std::move(*authority);
  ca_file_ = authority_->ca_cert_path().string();
}

ProxyTest::~ProxyTest() {
  handler_->release_stalls();
  // The handler is released before the proxy stops; stop consumes the proxy as an rvalue.
  if (proxy_) std::move(*proxy_).stop();
  // No connection of this test may run on into the next one.
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (live_proxy_connections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
  EXPECT_EQ(live_proxy_connections(), 0u);
}

NetworkProxy& ProxyTest::start(const ProxyOptions& options) {
  auto started = NetworkProxy::start(authority_, options);
  if (!started) throw std::runtime_error(started.error().outer());
  // emplace destroys any proxy held from an earlier start before holding the new one.
  proxy_.emplace(std::move(*started));
  return *proxy_;
}

std::shared_ptr<SSL_CTX> ProxyTest::client_trusting_proxy() const {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Only the proxy's CA file is loaded, with no default roots, so with SSL_VERIFY_PEER a handshake
  // succeeds only if the certificate chains to that CA.
  if (!context || SSL_CTX_load_verify_locations(context.get(), ca_file_.c_str(), nullptr) != 1) return nullptr;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

std::string ProxyTest::proxy_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

process::Output ProxyTest::curl(std::vector<std::string> args) {
  // The 300 s --max-time sits under the 330 s process limit, so curl's own timeout fires first and
  // reports its error.
  args.insert(args.begin(), {"-sS", "--max-time", "300"});
  process::Command command{.program = "curl", .args = std::move(args)};
  // No proxy settings of the machine's own.
  command.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.path().string()};
  auto output = process::run(command, 330s);
  if (!output) throw std::runtime_error(output.error().outer());
  return *output;
}

process::Output ProxyTest::curl_via_proxy(std::vector<std::string> args) {
  // Prepended, so the caller's arguments come after the proxy and CA options.
  args.insert(args.begin(), {"--proxy", proxy_url(), "--cacert", ca_file_});
  return curl(std::move(args));
}

std::unique_ptr<TcpStream> ProxyTest::connect_raw(int receive_buffer) {
  if (receive_buffer == 0) {
    auto stream = TcpStream::connect(fmt::format("127.0.0.1:{}", port()), 10s);
    if (!stream) throw std::runtime_error(stream.error().outer());
    return std::move(*stream);
  }
  // Set before connecting, so the window offered to the proxy stays small.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The receive buffer is set before connect because the window scale is agreed in the handshake;
  // setting it later would not shrink what the proxy may send.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    throw std::runtime_error("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  return std::make_unique<TcpStream>(std::move(fd));
}

std::string ProxyTest::read_slowly(ByteStream& stream, size_t size, size_t step, std::chrono::milliseconds pause) {
  std::string all;
  std::string buffer(step, '\0');
  size_t since_pause = 0;
  while (all.size() < size) {
    // A read never crosses a step boundary: with size 10 and step 4 the reads are 4, pause, 4,
    // pause, 2, with no pause after the last. After a short read of 3, the next read asks for 1.
    auto got = stream.read_some(std::span<char>(buffer.data(), std::min(step - since_pause, size - all.size())),
                                Clock::now() + 20s);
    if (!got || *got == 0) break;
    all.append(buffer.data(), *got);
    since_pause += *got;
    if (since_pause == step) {
      since_pause = 0;
      std::this_thread::sleep_for(pause);
    }
  }
  return all;
}

std::string ProxyTest::read_to_end(ByteStream& stream, std::chrono::seconds within) {
  return read_until_end(stream, within).bytes;
}

ProxyTest::ToEnd ProxyTest::read_until_end(ByteStream& stream, std::chrono::seconds within) {
  ToEnd all;
  char buffer[65536];
  auto deadline = Clock::now() + within;
  while (true) {
    auto got = stream.read_some(std::span<char>(buffer), deadline);
    if (!got || *got == 0) {
      // ended is true on end of stream or any error other than Timeout, and false only when the
      // deadline passed.
      all.ended = got.has_value() || got.error().kind() != ErrorKind::Timeout;
      return all;
    }
    all.bytes.append(buffer, *got);
  }
}

std::unique_ptr<ByteStream> ProxyTest::open_tunnel(uint16_t port, bool tls, int receive_buffer,
                                                   const std::string& host) {
  auto client = connect_raw(receive_buffer);
  constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Exactly the length of the expected reply is read, with no pause, so bytes after it stay for
  // the tunnel. The reply must match byte for byte.
  if (!client->write_all(fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}\r\n\r\n", host, port),
                         Clock::now() + 5s) ||
      read_slowly(*client, kEstablished.size(), kEstablished.size(), 0ms) != kEstablished) {
    throw std::runtime_error("the proxy did not establish the tunnel");
  }
  if (!tls) return client;
  std::shared_ptr<SSL_CTX> context = client_trusting_proxy();
  if (!context) throw std::runtime_error("no TLS client settings");
  auto ssl = new_origin_connection(context.get(), host);
  if (!ssl) throw std::runtime_error(ssl.error().outer());
  // TlsStream takes the raw client, so the returned stream owns the connection.
  auto stream = TlsStream::connect(std::move(*ssl), std::move(client), Clock::now() + 10s);
  if (!stream) throw std::runtime_error(stream.error().outer());
  return std::move(*stream);
}

ProxyTest::Reach ProxyTest::reach(Way way, const TestOrigin& origin, std::string_view path, int receive_buffer) {
  if (way == Way::Forward) {
    // The forward proxy needs the absolute URL in the request line. Through the tunnel the request
    // goes inside TLS straight to the origin, so only the path is used.
    return {connect_raw(receive_buffer), fmt::format("http://127.0.0.1:{}{}", origin.port(), path)};
  }
  return {open_tunnel(origin.port(), true, receive_buffer), std::string(path)};
}

std::vector<CapturedEntry> ProxyTest::wait_for_entries(size_t count) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (true) {
    // Entries add to those drained before, so the result can hold more than `count`. On timeout
    // the EXPECT records a failure but whatever came is still returned.
    for (CapturedEntry& entry : proxy_->drain_entries()) drained_.push_back(std::move(entry));
    if (drained_.size() >= count || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }
  EXPECT_GE(drained_.size(), count);
  return drained_;
}

std::vector<CapturedEntry> ProxyTest::take_entries(size_t count) {
  wait_for_entries(count);
  // Clearing drained_ makes the next count start from zero.
  return std::exchange(drained_, {});
}

std::vector<CapturedEntry> ProxyTest::entries_when_idle() {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (live_proxy_connections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
  EXPECT_EQ(live_proxy_connections(), 0u);
  for (CapturedEntry& entry : proxy_->drain_entries()) drained_.push_back(std::move(entry));
  return drained_;
}

}  // namespace brevanto::network_proxy::test
