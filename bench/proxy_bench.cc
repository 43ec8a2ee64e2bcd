// The capture proxy against direct connections to the same local origins
// (bench/proxy_vs_tinyproxy.sh compares it with another proxy): plain HTTP requests per second at 1 and 50
// concurrent clients (forward-proxy requests, one connection each as the
// proxy serves them, and transparent keep-alive), the per-request latency of
// a kept-alive intercepted TLS connection, and the cost of a new intercepted
// TLS connection whose leaf is cached. Clients and origins run in this
// process on loopback, so the figures compare, they do not measure a network.
//   proxy_bench [SECONDS_PER_LOAD_RUN] [LATENCY_SAMPLES]
//   proxy_bench serve      (see bench/proxy_vs_tinyproxy.sh)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "mitm_ca/mitm_authority.h"
#include "network_proxy/network_proxy.h"
#include "network_proxy/readers.h"
#include "network_proxy/streams.h"
#include "network_proxy/tls_stream.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"

namespace {

using namespace brevanto;
using namespace brevanto::network_proxy;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kBody(512, 'b');

testing::OriginReply reply(const ParsedRequest&) { return testing::text_reply(kBody); }

std::unique_ptr<ByteStream> tcp(uint16_t port) {
  auto stream = TcpStream::connect(fmt::format("127.0.0.1:{}", port), 10s);
  if (!stream) throw std::runtime_error(stream.error().outer());
  return std::move(*stream);
}

std::unique_ptr<ByteStream> tls(std::unique_ptr<ByteStream> transport, SSL_CTX* context) {
  auto ssl = new_origin_connection(context, "localhost");
  if (!ssl) throw std::runtime_error(ssl.error().outer());
  auto stream = TlsStream::connect(std::move(*ssl), std::move(transport), Clock::now() + 10s);
  if (!stream) throw std::runtime_error(stream.error().outer());
  return std::move(*stream);
}

// One request and its whole response; false when it did not come back.
bool exchange(ByteStream& stream, std::string_view request, std::string& pending) {
  if (!stream.write_all(request, Clock::now() + 10s)) return false;
  ResponseRead got = read_response(stream, pending, "bench", "GET");
  return got.status == ReadStatus::Message && got.response.status == 200 && got.response.body == kBody;
}

// Requests per second of `clients` threads, each running `session` (which
// makes requests until told to stop and returns how many succeeded).
double rate(int clients, std::chrono::milliseconds duration,
            const std::function<long(const std::atomic<bool>& stop)>& session) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  auto started = SteadyClock::now();
  for (int i = 0; i < clients; ++i) threads.emplace_back([&] { total += session(stop); });
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  return static_cast<double>(total.load()) / seconds;
}

// A new connection for every request (what the forward-proxy path does).
long one_per_connection(uint16_t port, const std::string& request, const std::atomic<bool>& stop) {
  long done = 0;
  while (!stop) {
    auto stream = tcp(port);
    std::string pending;
    if (exchange(*stream, request, pending)) ++done;
  }
  return done;
}

long kept_alive(uint16_t port, const std::string& request, const std::atomic<bool>& stop) {
  long done = 0;
  auto stream = tcp(port);
  std::string pending;
  while (!stop && exchange(*stream, request, pending)) ++done;
  return done;
}

struct Quantiles {
  double p50 = 0, p99 = 0;
};

Quantiles quantiles(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

Quantiles time_each(int samples, const std::function<void()>& step) {
  for (int i = 0; i < samples / 10; ++i) step();  // warm-up
  std::vector<double> micros;
  for (int i = 0; i < samples; ++i) {
    auto started = SteadyClock::now();
    step();
    micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - started).count());
  }
  return quantiles(std::move(micros));
}

std::shared_ptr<SSL_CTX> client_context(const std::string& ca_file) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// A TLS connection to the origin through a CONNECT tunnel of the proxy.
std::unique_ptr<ByteStream> tunnel(uint16_t proxy_port, uint16_t origin_port, SSL_CTX* context) {
  auto stream = tcp(proxy_port);
  std::string connect = fmt::format("CONNECT localhost:{} HTTP/1.1\r\nHost: localhost\r\n\r\n", origin_port);
  constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string answer(kEstablished.size(), '\0');
  size_t got_bytes = 0;
  if (!stream->write_all(connect, Clock::now() + 10s)) throw std::runtime_error("CONNECT not written");
  while (got_bytes < answer.size()) {
    auto got = stream->read_some(std::span<char>(answer.data() + got_bytes, answer.size() - got_bytes),
                                 Clock::now() + 10s);
    if (!got || *got == 0) throw std::runtime_error("no CONNECT answer");
    got_bytes += *got;
  }
  return tls(std::move(stream), context);
}

}  // namespace

// For an outside load generator: a plain origin and the proxy in front of it,
// their ports on one line, until standard input closes.
int serve() {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  testing::TestOrigin plain_origin(reply);
  auto authority = mitm_ca::MitmAuthority::load_or_create();
  if (!authority) return 1;
  auto proxy = NetworkProxy::start(*authority);
  if (!proxy) return 1;
  std::printf("origin=%u proxy=%u\n", plain_origin.port(), proxy->port());
  std::fflush(stdout);
  std::atomic<bool> done = false;
  // Entries are taken as a capture's stop would, so a long run does not grow.
  std::thread drain([&] {
    while (!done) {
      std::this_thread::sleep_for(500ms);
      (void)proxy->drain_entries();
    }
  });
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  done = true;
  drain.join();
  std::move(*proxy).stop();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve") return serve();
  auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
  int samples = argc > 2 ? std::atoi(argv[2]) : 2000;

  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const testing::TestRoots& roots = testing::test_roots();  // SSL_CERT_FILE for the proxy
  testing::TestOrigin plain_origin(reply);
  testing::TestOrigin tls_origin(reply, testing::TestOrigin::Kind::Tls);
  auto authority = mitm_ca::MitmAuthority::load_or_create();
  if (!authority) return 1;
  ProxyOptions options;
  options.transparent_http_port = plain_origin.port();
  auto proxy = NetworkProxy::start(*authority, options);
  if (!proxy) return 1;
  uint16_t proxy_port = proxy->port();
  uint16_t origin_port = plain_origin.port();

  std::string origin_request = "GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string absolute_request =
      fmt::format("GET http://127.0.0.1:{}/r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", origin_port);
  std::printf("plain HTTP, %lld s per run, 512-byte responses; requests per second\n",
              static_cast<long long>(duration.count() / 1000));
  for (int clients : {1, 50}) {
    double direct_new = rate(clients, duration, [&](auto& stop) { return one_per_connection(origin_port, origin_request, stop); });
    double proxy_new = rate(clients, duration, [&](auto& stop) { return one_per_connection(proxy_port, absolute_request, stop); });
    double direct_kept = rate(clients, duration, [&](auto& stop) { return kept_alive(origin_port, origin_request, stop); });
    double proxy_kept = rate(clients, duration, [&](auto& stop) { return kept_alive(proxy_port, origin_request, stop); });
    (void)proxy->drain_entries();
    std::printf("  %2d clients: new connection per request: direct %.0f, forward proxy %.0f (%.2f x direct)\n", clients,
                direct_new, proxy_new, proxy_new / direct_new);
    std::printf("  %2d clients: keep-alive:                  direct %.0f, transparent proxy %.0f (%.2f x direct)\n",
                clients, direct_kept, proxy_kept, proxy_kept / direct_kept);
  }

  auto mitm_client = client_context((*authority)->ca_cert_path().string());
  auto origin_client = client_context(roots.trusted_pem_path);
  std::string tls_request = "GET /r HTTP/1.1\r\nHost: localhost\r\n\r\n";
  {
    auto direct = tls(tcp(tls_origin.port()), origin_client.get());
    auto intercepted = tunnel(proxy_port, tls_origin.port(), mitm_client.get());
    std::string direct_pending, intercepted_pending;
    Quantiles direct_latency = time_each(samples, [&] { exchange(*direct, tls_request, direct_pending); });
    Quantiles mitm_latency = time_each(samples, [&] { exchange(*intercepted, tls_request, intercepted_pending); });
    std::printf("TLS keep-alive, one request at a time (%d samples); microseconds\n", samples);
    std::printf("  direct p50 %.0f p99 %.0f; intercepted p50 %.0f p99 %.0f (p50 %.2f x direct)\n", direct_latency.p50,
                direct_latency.p99, mitm_latency.p50, mitm_latency.p99, mitm_latency.p50 / direct_latency.p50);
  }
  (void)proxy->drain_entries();
  {
    int connections = std::max(50, samples / 10);
    Quantiles direct_new = time_each(connections, [&] {
      auto stream = tls(tcp(tls_origin.port()), origin_client.get());
      std::string pending;
      exchange(*stream, tls_request, pending);
    });
    Quantiles mitm_new = time_each(connections, [&] {
      auto stream = tunnel(proxy_port, tls_origin.port(), mitm_client.get());
      std::string pending;
      exchange(*stream, tls_request, pending);
    });
    std::printf("new TLS connection + one request, leaf cached (%d samples); microseconds\n", connections);
    std::printf("  direct p50 %.0f p99 %.0f; intercepted p50 %.0f p99 %.0f (p50 +%.2f ms over direct)\n",
                direct_new.p50, direct_new.p99, mitm_new.p50, mitm_new.p99, (mitm_new.p50 - direct_new.p50) / 1000);
  }
  std::move(*proxy).stop();
  return 0;
}
