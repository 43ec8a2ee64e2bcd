// The programs bench/proxy_bench.sh runs to compare the capture proxy with
// direct connections to the same origin. The proxy runs in a process of its
// own, so that its CPU time and memory can be read from /proc without the
// clients' counted in; the clients are ours because no load generator at
// hand speaks TLS through a CONNECT tunnel, and because every body must be
// checked: a fast proxy that corrupts data must not look like a good one.
//   proxy_bench proxy              the capture proxy alone, until stdin closes
//   proxy_bench body SIZE          the content the origin serves, to stdout
//   proxy_bench client MEASURE     TLS clients (options below, at usage())
//   proxy_bench origin CERT KEY SIZE  a TLS origin whose responses run until
//                                  the connection ends, until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mitm_ca/mitm_authority.h"
#include "network_proxy/network_proxy.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Non-repeating bytes (a splitmix64 stream seeded by the size), so that a
// proxy that drops, repeats or reorders any block of a body is caught.
std::string expected_body(size_t size) {
  std::string body(size, '\0');
  uint64_t state = size;
  for (size_t at = 0; at < size; at += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(body.data() + at, &z, std::min<size_t>(8, size - at));
  }
  return body;
}

// User and system CPU of a whole process so far, the threads that already
// ended included, in milliseconds, from its stat file (/proc/PID/stat, which
// the script names: the client itself stays plain POSIX). 0 without one.
double process_cpu_ms(const std::string& stat_file) {
  if (stat_file.empty()) return 0;
  std::ifstream file(stat_file);
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after it don't.
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's own CPU so far, all threads, in milliseconds.
double own_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Every verification failure of the run; the first few are told at once.
class Failures {
 public:
  void add(std::string_view side, const std::string& what) {
    std::lock_guard lock(mutex_);
    if (++count_ <= kTold) std::fprintf(stderr, "FAILURE (%.*s): %s\n", int(side.size()), side.data(), what.c_str());
    if (count_ == kTold + 1) std::fprintf(stderr, "FAILURE: further failures are only counted\n");
  }
  long count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  static constexpr long kTold = 20;
  mutable std::mutex mutex_;
  long count_ = 0;
};

Failures failures;
// Responses whose every byte was as expected, warm-ups included.
std::atomic<long> verified{0};

// Where a connection goes: the TLS origin, directly or through the proxy's
// CONNECT tunnel, or a plain origin through the proxy as a forward-proxy
// request. The TLS origin is always named localhost, the name in its
// certificate and the one the proxy makes its leaf for.
struct Route {
  std::string side;       // "direct", "intercepted", "name" or "address", for messages
  uint16_t origin = 0;
  uint16_t proxy = 0;     // 0: direct
  std::string forward;    // set: plain requests for this host of the origin, sent to the proxy
};

std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no OpenSSL error queued" : text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

enum class Outcome { Ok, Failed, Closed };

// One TLS client connection over a blocking socket. Plain OpenSSL rather
// than the proxy's own streams, so that a fault in those cannot hide on both
// sides of a comparison.
class Connection {
 public:
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);  // close_notify only; the answer is not awaited
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Null with `error` set when the TCP connect, the CONNECT or the handshake fails.
  static std::unique_ptr<Connection> open(const Route& route, SSL_CTX* context, bool tls, std::string& error) {
    std::unique_ptr<Connection> connection(new Connection);
    if (!connection->connect_tcp(route.proxy ? route.proxy : route.origin, error)) return nullptr;
    if (route.proxy && route.forward.empty() && !connection->tunnel(route.origin, error)) return nullptr;
    if (tls && !connection->handshake(context, error)) return nullptr;
    return connection;
  }

  bool send(std::string_view bytes, std::string& error) {
    if (!ssl_) {
      while (!bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), 0);
        if (sent <= 0) {
          error = std::string("write failed: ") + std::strerror(errno);
          return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
      }
      return true;
    }
    int written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (written == static_cast<int>(bytes.size())) return true;
    error = "write failed: " + openssl_errors();
    return false;
  }

  // Reads one response and compares it with a 200 carrying `expected`.
  // `keep` tells whether the connection may carry the next request.
  Outcome read_response(const std::string& expected, bool& keep, std::string& error) {
    keep = false;
    size_t head_end;
    while ((head_end = std::string_view(buffer_.data() + begin_, end_ - begin_).find("\r\n\r\n")) ==
           std::string_view::npos) {
      if (end_ - begin_ > kMaxHead) return fail(error, "response head over 64 KiB");
      long got = fill(error);
      if (got == 0 && end_ == begin_) return Outcome::Closed;
      if (got <= 0) return fail(error, got == 0 ? "stream ended inside a response head" : error);
    }
    std::string head(buffer_.data() + begin_, head_end);
    begin_ += head_end + 4;

    std::string_view lines = head;
    size_t line_end = lines.find("\r\n");
    std::string_view status_line = lines.substr(0, line_end);
    lines = line_end == std::string_view::npos ? std::string_view() : lines.substr(line_end + 2);
    if (status_line.substr(0, 9) != "HTTP/1.1 " && status_line.substr(0, 9) != "HTTP/1.0 ")
      return fail(error, "bad status line '" + std::string(status_line) + "'");
    int status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    std::optional<size_t> length;
    bool chunked = false;
    keep = status_line.substr(0, 8) == "HTTP/1.1";
    while (!lines.empty()) {
      line_end = lines.find("\r\n");
      std::string_view line = lines.substr(0, line_end);
      lines = line_end == std::string_view::npos ? std::string_view() : lines.substr(line_end + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail(error, "header line without a colon");
      std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (iequals(name, "content-length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      if (iequals(name, "transfer-encoding")) chunked = iequals(value, "chunked");
      if (iequals(name, "connection")) keep = !iequals(value, "close") && (keep || iequals(value, "keep-alive"));
    }

    Body body{expected, 0, std::nullopt};
    bool read_ok;
    if (chunked) {
      read_ok = read_chunked(body, error);
    } else if (length) {
      read_ok = read_exactly(*length, body, error);
    } else {
      keep = false;
      read_ok = read_to_end(body, error);
    }
    if (!read_ok) return fail(error, error);
    body_whole_at_ = body.whole_at == SteadyClock::time_point::min() ? SteadyClock::now() : body.whole_at;
    if (status != 200) return fail(error, "status " + std::to_string(status));
    if (body.received != expected.size())
      return fail(error, "body of " + std::to_string(body.received) + " bytes, expected " +
                             std::to_string(expected.size()));
    if (body.first_difference)
      return fail(error, "body differs from byte " + std::to_string(*body.first_difference) + " of " +
                             std::to_string(expected.size()));
    ++verified;
    return Outcome::Ok;
  }

  int fd() const { return fd_; }
  // After read_response: when the last byte of the body came (for a body
  // that runs until the stream ends, its end came later).
  SteadyClock::time_point body_whole_at() const { return body_whole_at_; }

 private:
  static constexpr size_t kMaxHead = 64 * 1024;
  static constexpr size_t kBufferSize = 256 * 1024;

  // Compared with the expected bytes as they arrive, so a large body is
  // never held whole.
  struct Body {
    const std::string& expected;
    size_t received = 0;
    std::optional<size_t> first_difference;
    // When the last expected byte came; min() until then.
    SteadyClock::time_point whole_at = SteadyClock::time_point::min();

    void take(const char* bytes, size_t size) {
      if (!first_difference) {
        size_t comparable = received < expected.size() ? std::min(size, expected.size() - received) : 0;
        if (comparable < size || std::memcmp(bytes, expected.data() + received, comparable) != 0) {
          size_t at = 0;
          while (at < comparable && bytes[at] == expected[received + at]) ++at;
          first_difference = received + at;
        }
      }
      received += size;
      if (whole_at == SteadyClock::time_point::min() && received >= expected.size()) whole_at = SteadyClock::now();
    }
  };

  Connection() : buffer_(kBufferSize) {}

  static Outcome fail(std::string& error, const std::string& what) {
    error = what;
    return Outcome::Failed;
  }

  bool connect_tcp(uint16_t port, std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A proxy that hangs must not hang the bench.
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  bool tunnel(uint16_t origin, std::string& error) {
    std::string request = "CONNECT localhost:" + std::to_string(origin) + " HTTP/1.1\r\nHost: localhost:" +
                          std::to_string(origin) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      error = std::string("CONNECT not sent: ") + std::strerror(errno);
      return false;
    }
    std::string answer;
    char chunk[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0 || answer.size() > kMaxHead) {
        error = "no answer to CONNECT" + (got < 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
      }
      answer.append(chunk, static_cast<size_t>(got));
    }
    if (answer.compare(0, 13, "HTTP/1.1 200 ") != 0 && answer.compare(0, 13, "HTTP/1.0 200 ") != 0) {
      error = "CONNECT refused: " + answer.substr(0, answer.find("\r\n"));
      return false;
    }
    // The proxy cannot send anything before the ClientHello it waits for.
    if (answer.find("\r\n\r\n") + 4 != answer.size()) {
      error = "bytes after the CONNECT answer";
      return false;
    }
    return true;
  }

  bool handshake(SSL_CTX* context, std::string& error) {
    ssl_ = SSL_new(context);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set_tlsext_host_name(ssl_, "localhost") != 1 ||
        SSL_set1_host(ssl_, "localhost") != 1) {
      error = "TLS set-up: " + openssl_errors();
      return false;
    }
    if (SSL_connect(ssl_) != 1) {
      long verdict = SSL_get_verify_result(ssl_);
      error = "handshake: " + openssl_errors();
      if (verdict != X509_V_OK) error += std::string(" (certificate: ") + X509_verify_cert_error_string(verdict) + ")";
      return false;
    }
    return true;
  }

  // Bytes read, 0 at a clean end of the stream, -1 on an error.
  long fill(std::string& error) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (!ssl_) {
      ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (got < 0) error = std::string("read failed: ") + std::strerror(errno);
      if (got > 0) end_ += static_cast<size_t>(got);
      return got < 0 ? -1 : static_cast<long>(got);
    }
    int got = SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_));
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return got;
    }
    int reason = SSL_get_error(ssl_, got);
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
      error = "stream ended without close_notify";
      return -1;
    }
    error = "read failed: " + (reason == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno)) : openssl_errors());
    return -1;
  }

  bool read_exactly(size_t size, Body& body, std::string& error) {
    while (size > 0) {
      if (begin_ == end_) {
        long got = fill(error);
        if (got <= 0) {
          if (got == 0) error = "stream ended inside a body";
          return false;
        }
      }
      size_t take = std::min(size, end_ - begin_);
      body.take(buffer_.data() + begin_, take);
      begin_ += take;
      size -= take;
    }
    return true;
  }

  bool read_line(std::string& line, std::string& error) {
    size_t at;
    while ((at = std::string_view(buffer_.data() + begin_, end_ - begin_).find("\r\n")) == std::string_view::npos) {
      if (end_ - begin_ > kMaxHead) {
        error = "chunk line over 64 KiB";
        return false;
      }
      long got = fill(error);
      if (got <= 0) {
        if (got == 0) error = "stream ended inside a chunk line";
        return false;
      }
    }
    line.assign(buffer_.data() + begin_, at);
    begin_ += at + 2;
    return true;
  }

  bool read_chunked(Body& body, std::string& error) {
    std::string line;
    for (;;) {
      if (!read_line(line, error)) return false;
      char* end = nullptr;
      unsigned long long size = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str()) {
        error = "bad chunk size line '" + line + "'";
        return false;
      }
      if (size == 0) break;
      if (!read_exactly(size, body, error) || !read_line(line, error)) return false;
      if (!line.empty()) {
        error = "chunk data longer than its size";
        return false;
      }
    }
    do {  // trailers, up to the empty line
      if (!read_line(line, error)) return false;
    } while (!line.empty());
    return true;
  }

  bool read_to_end(Body& body, std::string& error) {
    for (;;) {
      if (begin_ == end_) {
        long got = fill(error);
        if (got == 0) return true;
        if (got < 0) return false;
      }
      body.take(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  SteadyClock::time_point body_whole_at_{};
};

struct Options {
  uint16_t origin = 0;
  uint16_t proxy = 0;
  std::string proxy_stat;                 // the proxy's stat file
  std::vector<std::string> trust;
  std::string path = "/";
  size_t size = 0;
  int connections = 1;
  double seconds = 3;
  int rounds = 3;
  long requests = 0;
  bool bare = false;
  std::vector<std::string> origin_stats;  // the origin's processes' stat files
};

std::shared_ptr<SSL_CTX> client_context(const Options& options) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return nullptr;
  for (const std::string& file : options.trust) {
    if (SSL_CTX_load_verify_locations(context.get(), file.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "cannot load trusted root %s: %s\n", file.c_str(), openssl_errors().c_str());
      return nullptr;
    }
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // Every new connection is a full handshake, direct and intercepted alike,
  // as for a client that meets the host for the first time.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
  return context;
}

struct Tally {
  long requests = 0;
  long attempts = 0;
  long failures = 0;
  double seconds = 0;
  double proxy_cpu_ms = 0;
  double origin_cpu_ms = 0;
  double client_cpu_ms = 0;
  std::vector<double> latencies_ms;
  std::vector<double> exchanges_ms;  // from the request to the stream's end

  void add(const Tally& other) {
    requests += other.requests;
    attempts += other.attempts;
    failures += other.failures;
    seconds += other.seconds;
    proxy_cpu_ms += other.proxy_cpu_ms;
    origin_cpu_ms += other.origin_cpu_ms;
    client_cpu_ms += other.client_cpu_ms;
    latencies_ms.insert(latencies_ms.end(), other.latencies_ms.begin(), other.latencies_ms.end());
    exchanges_ms.insert(exchanges_ms.end(), other.exchanges_ms.begin(), other.exchanges_ms.end());
  }
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double per_request_us(double cpu_ms) const {
    return requests ? cpu_ms * 1000 / static_cast<double>(requests) : 0;
  }
};

// The CPU that the proxy (when it carries the requests), the origin and this
// client spend from its making to finish().
class CpuMeter {
 public:
  CpuMeter(const Options& options, bool proxied)
      : origin_stats_(options.origin_stats), proxy_stat_(proxied ? options.proxy_stat : ""),
        proxy_(process_cpu_ms(proxy_stat_)), origin_(origin_cpu()), client_(own_cpu_ms()) {}
  void finish(Tally& tally) const {
    tally.proxy_cpu_ms = process_cpu_ms(proxy_stat_) - proxy_;
    tally.origin_cpu_ms = origin_cpu() - origin_;
    tally.client_cpu_ms = own_cpu_ms() - client_;
  }

 private:
  double origin_cpu() const {
    double total = 0;
    for (const std::string& file : origin_stats_) total += process_cpu_ms(file);
    return total;
  }
  std::vector<std::string> origin_stats_;
  std::string proxy_stat_;
  double proxy_, origin_, client_;
};

// Keeps one connection busy with requests until `more` says no, making a
// new connection whenever the last one ended or failed.
void keep_alive_client(const Route& route, SSL_CTX* context, const std::string& request, const std::string& expected,
                       const std::function<bool()>& more, Tally& tally) {
  std::unique_ptr<Connection> connection;
  std::string error;
  while (more()) {
    ++tally.attempts;
    if (!connection) connection = Connection::open(route, context, route.forward.empty(), error);
    bool keep = false;
    Outcome outcome = Outcome::Failed;
    if (connection && connection->send(request, error)) outcome = connection->read_response(expected, keep, error);
    if (outcome == Outcome::Ok) {
      ++tally.requests;
    } else {
      ++tally.failures;
      failures.add(route.side, outcome == Outcome::Closed ? "connection closed before a response" : error);
      std::this_thread::sleep_for(1ms);  // a dead proxy must not turn this into a busy loop
    }
    if (!keep) connection.reset();
  }
}

// `connections` clients at once for `seconds`, or until `requests`
// responses (when set) were asked for in all.
Tally run_keep_alive(const Route& route, SSL_CTX* context, const Options& options, double seconds, long requests,
                     bool proxied) {
  const std::string expected = expected_body(options.size);
  const std::string authority = (route.forward.empty() ? "localhost" : route.forward) + ":" +
                                std::to_string(options.origin);
  const std::string target = route.forward.empty() ? options.path : "http://" + authority + options.path;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: proxy_bench\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> claimed{0};
  auto more = [&] { return requests > 0 ? claimed.fetch_add(1) < requests : !stop.load(); };
  std::vector<Tally> tallies(static_cast<size_t>(options.connections));
  std::vector<std::thread> threads;
  CpuMeter cpu(options, proxied);
  auto started = SteadyClock::now();
  for (Tally& tally : tallies)
    threads.emplace_back([&, &tally = tally] { keep_alive_client(route, context, request, expected, more, tally); });
  if (requests == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  for (auto& thread : threads) thread.join();
  Tally total;
  for (const Tally& tally : tallies) total.add(tally);
  total.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  cpu.finish(total);
  return total;
}

// Times of one exchange on its own connection: from the TCP connect, from
// the request's send, and its end.
struct Exchange {
  SteadyClock::time_point began, asked, ended;
};

// New connections one after another for `seconds`, each with one request;
// `took` files each whole exchange's times into the tally.
Tally run_one_per_connection(const Route& route, SSL_CTX* context, const Options& options, double seconds,
                             bool proxied, const std::function<void(Tally&, const Exchange&, Connection&)>& took) {
  const std::string expected = expected_body(options.size);
  const std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(options.origin) + "\r\nUser-Agent: proxy_bench\r\n\r\n";
  Tally tally;
  CpuMeter cpu(options, proxied);
  auto started = SteadyClock::now();
  auto end = started + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  std::string error;
  while (SteadyClock::now() < end) {
    ++tally.attempts;
    Exchange times;
    times.began = SteadyClock::now();
    auto connection = Connection::open(route, context, true, error);
    bool keep = false;
    Outcome outcome = Outcome::Failed;
    times.asked = SteadyClock::now();
    if (connection && connection->send(request, error)) outcome = connection->read_response(expected, keep, error);
    times.ended = SteadyClock::now();
    if (outcome == Outcome::Ok) {
      ++tally.requests;
      took(tally, times, *connection);
    } else {
      ++tally.failures;
      failures.add(route.side, outcome == Outcome::Closed ? "connection closed before a response" : error);
      std::this_thread::sleep_for(1ms);
    }
    connection.reset();
  }
  tally.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  cpu.finish(tally);
  return tally;
}

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Timed from the TCP connect to the end of the response.
Tally run_new_connections(const Route& route, SSL_CTX* context, const Options& options, double seconds,
                          bool proxied) {
  return run_one_per_connection(route, context, options, seconds, proxied,
                                [](Tally& tally, const Exchange& times, Connection&) {
                                  tally.latencies_ms.push_back(ms_between(times.began, times.ended));
                                });
}

// Each response runs until the connection ends (no length, not chunked):
// how long after the body's last byte its end comes, which is what a client
// reading until the end waits for. The client sends its request and then
// only reads, as most do: its system acknowledges what it reads late
// (delayed ACKs).
Tally run_until_close(const Route& route, SSL_CTX* context, const Options& options, double seconds, bool proxied) {
  return run_one_per_connection(route, context, options, seconds, proxied,
                                [](Tally& tally, const Exchange& times, Connection& connection) {
                                  tally.latencies_ms.push_back(ms_between(connection.body_whole_at(), times.ended));
                                  tally.exchanges_ms.push_back(ms_between(times.asked, times.ended));
                                });
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

using Runner = std::function<Tally(const Route&, double seconds, bool proxied)>;

// One side of a comparison: where its requests go, and whether the proxy
// carries them (its CPU is then counted).
struct Side {
  Route route;
  bool proxied = false;
};

// Two sides in alternating rounds (the first first in even rounds, the
// second first in odd ones), so that whatever else the machine does falls on
// both alike; `round_ratios` gets each round's `figure` of the second over
// the first. Both sides are warmed up first: the leaf for the origin's name
// is made and the proxy's session with the origin is kept before anything
// counts.
std::pair<Tally, Tally> interleave(const Options& options, const Side& first, const Side& second, const Runner& run,
                                   const std::function<double(const Tally&)>& figure,
                                   std::vector<double>& round_ratios) {
  double warm_up = std::min(0.5, options.seconds);
  run(first.route, warm_up, first.proxied);
  run(second.route, warm_up, second.proxied);
  Tally first_total, second_total;
  for (int round = 0; round < options.rounds; ++round) {
    Tally first_round, second_round;
    if (round % 2 == 0) {
      first_round = run(first.route, options.seconds, first.proxied);
      second_round = run(second.route, options.seconds, second.proxied);
    } else {
      second_round = run(second.route, options.seconds, second.proxied);
      first_round = run(first.route, options.seconds, first.proxied);
    }
    if (figure(first_round) > 0) round_ratios.push_back(figure(second_round) / figure(first_round));
    first_total.add(first_round);
    second_total.add(second_round);
  }
  return {first_total, second_total};
}

// Direct and intercepted, their rates compared round by round.
std::pair<Tally, Tally> interleave(const Options& options, const Runner& run, std::vector<double>& round_ratios) {
  return interleave(options, {{"direct", options.origin, 0, ""}, false},
                    {{"intercepted", options.origin, options.proxy, ""}, true}, run,
                    [](const Tally& tally) { return tally.rate(); }, round_ratios);
}

// The CPU per request of the origin and of this client on each side: the
// origin's should match, and a client near a core per connection thread
// would be what holds a side back.
std::string others(const Tally& direct, const Tally& intercepted) {
  char text[256];
  std::snprintf(text, sizeof text,
                "direct_origin_cpu_us_per_request=%.1f proxy_origin_cpu_us_per_request=%.1f "
                "direct_client_cpu_us_per_request=%.1f proxy_client_cpu_us_per_request=%.1f",
                direct.per_request_us(direct.origin_cpu_ms), intercepted.per_request_us(intercepted.origin_cpu_ms),
                direct.per_request_us(direct.client_cpu_ms), intercepted.per_request_us(intercepted.client_cpu_ms));
  return text;
}

// Each side's requests, the proxy's CPU and the spread of the per-round
// ratios, as key=value pairs on one line for the script to read.
int transfer(const Options& options, SSL_CTX* context) {
  std::vector<double> ratios;
  auto [direct, intercepted] = interleave(
      options,
      [&](const Route& route, double seconds, bool proxied) {
        return run_keep_alive(route, context, options, seconds, 0, proxied);
      },
      ratios);
  constexpr double kMiB = 1024.0 * 1024.0;
  auto mb_per_s = [&](const Tally& tally) {
    return tally.seconds > 0 ? static_cast<double>(tally.requests) * static_cast<double>(options.size) / 1e6 /
                                   tally.seconds
                             : 0;
  };
  double intercepted_mib = static_cast<double>(intercepted.requests) * static_cast<double>(options.size) / kMiB;
  std::printf(
      "direct_rate=%.1f direct_mbps=%.1f direct_requests=%ld proxy_rate=%.1f proxy_mbps=%.1f proxy_requests=%ld "
      "proxy_cpu_ms=%.0f proxy_cpu_us_per_request=%.1f proxy_cpu_ms_per_mib=%.2f ratio_min=%.3f ratio_max=%.3f "
      "%s failures=%ld verified=%ld\n",
      direct.rate(), mb_per_s(direct), direct.requests, intercepted.rate(), mb_per_s(intercepted),
      intercepted.requests, intercepted.proxy_cpu_ms, intercepted.per_request_us(intercepted.proxy_cpu_ms),
      intercepted_mib > 0 ? intercepted.proxy_cpu_ms / intercepted_mib : 0,
      ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
      ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()), others(direct, intercepted).c_str(),
      failures.count(), verified.load());
  return 0;
}

int new_connections(const Options& options, SSL_CTX* context) {
  std::vector<double> ratios;
  auto [direct, intercepted] = interleave(
      options,
      [&](const Route& route, double seconds, bool proxied) {
        return run_new_connections(route, context, options, seconds, proxied);
      },
      ratios);
  std::printf(
      "direct_p50_ms=%.3f direct_p99_ms=%.3f direct_samples=%zu proxy_p50_ms=%.3f proxy_p99_ms=%.3f "
      "proxy_samples=%zu proxy_cpu_us_per_connection=%.0f %s failures=%ld verified=%ld\n",
      quantile(direct.latencies_ms, 0.5), quantile(direct.latencies_ms, 0.99), direct.latencies_ms.size(),
      quantile(intercepted.latencies_ms, 0.5), quantile(intercepted.latencies_ms, 0.99),
      intercepted.latencies_ms.size(), intercepted.per_request_us(intercepted.proxy_cpu_ms),
      others(direct, intercepted).c_str(), failures.count(), verified.load());
  return 0;
}

int until_close(const Options& options, SSL_CTX* context) {
  std::vector<double> ratios;
  auto [direct, intercepted] = interleave(
      options,
      [&](const Route& route, double seconds, bool proxied) {
        return run_until_close(route, context, options, seconds, proxied);
      },
      ratios);
  std::printf(
      "direct_end_p50_ms=%.3f direct_end_p99_ms=%.3f proxy_end_p50_ms=%.3f proxy_end_p99_ms=%.3f "
      "direct_exchange_p50_ms=%.3f proxy_exchange_p50_ms=%.3f direct_samples=%zu proxy_samples=%zu "
      "proxy_cpu_us_per_connection=%.0f %s failures=%ld verified=%ld\n",
      quantile(direct.latencies_ms, 0.5), quantile(direct.latencies_ms, 0.99), quantile(intercepted.latencies_ms, 0.5),
      quantile(intercepted.latencies_ms, 0.99), quantile(direct.exchanges_ms, 0.5),
      quantile(intercepted.exchanges_ms, 0.5), direct.latencies_ms.size(), intercepted.latencies_ms.size(),
      intercepted.per_request_us(intercepted.proxy_cpu_ms), others(direct, intercepted).c_str(), failures.count(),
      verified.load());
  return 0;
}

// Forward-proxy requests to the plain origin by the name "localhost" and by
// its address, at `connections` at once, in alternating rounds: the rate of
// each, and the proxy's CPU per request, the name's over the address's
// round by round (what looking the name up adds to a request).
int names(const Options& options, SSL_CTX* context) {
  std::vector<double> ratios;
  const Side address{{"address", options.origin, options.proxy, "127.0.0.1"}, true};
  const Side name{{"name", options.origin, options.proxy, "localhost"}, true};
  auto [by_address, by_name] = interleave(
      options, address, name,
      [&](const Route& route, double seconds, bool proxied) {
        return run_keep_alive(route, context, options, seconds, 0, proxied);
      },
      [](const Tally& tally) { return tally.per_request_us(tally.proxy_cpu_ms); }, ratios);
  const double address_cpu = by_address.per_request_us(by_address.proxy_cpu_ms);
  const double name_cpu = by_name.per_request_us(by_name.proxy_cpu_ms);
  std::printf(
      "address_rate=%.1f name_rate=%.1f address_requests=%ld name_requests=%ld address_cpu_us_per_request=%.1f "
      "name_cpu_us_per_request=%.1f cpu_ratio=%.3f ratio_min=%.3f ratio_max=%.3f failures=%ld verified=%ld\n",
      by_address.rate(), by_name.rate(), by_address.requests, by_name.requests, address_cpu, name_cpu,
      address_cpu > 0 ? name_cpu / address_cpu : 0, ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
      ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()), failures.count(), verified.load());
  return 0;
}

// A fixed number of intercepted requests, for the memory measure.
int count(const Options& options, SSL_CTX* context) {
  Route intercepted{"intercepted", options.origin, options.proxy, ""};
  Tally tally = run_keep_alive(intercepted, context, options, 0, options.requests, true);
  std::printf("requests=%ld seconds=%.2f rate=%.1f proxy_cpu_us_per_request=%.1f failures=%ld verified=%ld\n",
              tally.requests, tally.seconds, tally.rate(), tally.per_request_us(tally.proxy_cpu_ms), failures.count(),
              verified.load());
  return 0;
}

// Opens `connections` connections to the proxy and holds them until stdin
// closes. Bare ones send nothing; the others each carry one intercepted
// request first and then sit in keep-alive, as an app's pooled connections
// do. Prints how many are open once all were tried.
int idle(const Options& options, SSL_CTX* context) {
  Route intercepted{"intercepted", options.origin, options.proxy, ""};
  const std::string expected = expected_body(options.size);
  const std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(options.origin) + "\r\nUser-Agent: proxy_bench\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> held(static_cast<size_t>(options.connections));
  std::atomic<size_t> next{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < 8; ++i) {
    openers.emplace_back([&] {
      std::string error;
      for (size_t at; (at = next.fetch_add(1)) < held.size();) {
        auto connection = Connection::open(options.bare ? Route{"bare", options.proxy, 0, ""} : intercepted, context,
                                           !options.bare, error);
        bool keep = false;
        if (connection && !options.bare) {
          Outcome outcome = Outcome::Failed;
          if (connection->send(request, error)) outcome = connection->read_response(expected, keep, error);
          if (outcome != Outcome::Ok) {
            failures.add(intercepted.side, outcome == Outcome::Closed ? "connection closed before a response" : error);
            connection.reset();
          }
        } else if (!connection) {
          failures.add(options.bare ? "bare" : intercepted.side, error);
        }
        held[at] = std::move(connection);
      }
    });
  }
  for (auto& thread : openers) thread.join();
  // Give the proxy a moment to close what it will not keep, then count
  // what it kept: a closed socket reads as its end at once.
  std::this_thread::sleep_for(500ms);
  long open = 0;
  for (const auto& connection : held) {
    if (!connection) continue;
    char byte;
    ssize_t got = ::recv(connection->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++open;
  }
  std::printf("open=%ld tried=%d failures=%ld verified=%ld\n", open, options.connections, failures.count(),
              verified.load());
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: proxy_bench proxy\n"
               "       proxy_bench body SIZE\n"
               "       proxy_bench origin CERT KEY SIZE\n"
               "       proxy_bench client transfer|connect|until-close|count|idle|names --origin PORT [--proxy PORT]\n"
               "           --trust PEM... --path PATH --size BYTES [--connections N] [--seconds S] [--rounds N]\n"
               "           [--requests N] [--bare] [--proxy-stat FILE] [--origin-stat FILE]...\n"
               "  transfer: kept-alive requests, direct and intercepted in alternating rounds\n"
               "  connect:  a new connection per request, likewise; latency quantiles\n"
               "  until-close: likewise, to an origin whose responses run until the connection ends;\n"
               "            quantiles of the time from the body's last byte to the end\n"
               "  count:    --requests intercepted requests over --connections connections\n"
               "  idle:     --connections connections held open until stdin closes\n"
               "  names:    forward-proxy requests to a plain origin by name and by address, alternating\n"
               "  the stat files (/proc/PID/stat) are read for the CPU of the proxy and the origin\n");
  return 2;
}

int client(int argc, char** argv) {
  if (argc < 3) return usage();
  // A peer that closes mid-write is a failure to count, not the end of the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view measure = argv[2];
  Options options;
  for (int i = 3; i < argc; ++i) {
    std::string_view flag = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (flag == "--origin") options.origin = static_cast<uint16_t>(std::atoi(value()));
    else if (flag == "--proxy") options.proxy = static_cast<uint16_t>(std::atoi(value()));
    else if (flag == "--proxy-stat") options.proxy_stat = value();
    else if (flag == "--trust") options.trust.emplace_back(value());
    else if (flag == "--path") options.path = value();
    else if (flag == "--size") options.size = std::strtoull(value(), nullptr, 10);
    else if (flag == "--connections") options.connections = std::max(1, std::atoi(value()));
    else if (flag == "--seconds") options.seconds = std::atof(value());
    else if (flag == "--rounds") options.rounds = std::max(1, std::atoi(value()));
    else if (flag == "--requests") options.requests = std::atol(value());
    else if (flag == "--bare") options.bare = true;
    else if (flag == "--origin-stat") options.origin_stats.emplace_back(value());
    else return usage();
  }
  if (options.origin == 0 ||
      (measure != "transfer" && measure != "connect" && measure != "until-close" && options.proxy == 0)) {
    return usage();
  }
  auto context = client_context(options);
  if (!context) return 1;
  int status;
  if (measure == "transfer") status = transfer(options, context.get());
  else if (measure == "connect") status = new_connections(options, context.get());
  else if (measure == "until-close") status = until_close(options, context.get());
  else if (measure == "count" && options.requests > 0) status = count(options, context.get());
  else if (measure == "idle") status = idle(options, context.get());
  else if (measure == "names") status = names(options, context.get());
  else return usage();
  if (failures.count() > 0) {
    std::fprintf(stderr, "FAILURE: %ld requests failed verification\n", failures.count());
    return 1;
  }
  return status;
}

// The capture proxy and nothing else, so that /proc shows its CPU and memory
// alone. HOME is the caller's choice: the CA is made there. Entries are
// drained as a capture's stop would take them, so a long run does not grow
// by what a capture would have handed over.
int proxy() {
  using namespace brevanto;
  auto authority = mitm_ca::MitmAuthority::load_or_create();
  if (!authority) {
    std::fprintf(stderr, "no CA: %s\n", authority.error().outer().c_str());
    return 1;
  }
  auto proxy = network_proxy::NetworkProxy::start(*authority);
  if (!proxy) {
    std::fprintf(stderr, "proxy did not start: %s\n", proxy.error().outer().c_str());
    return 1;
  }
  std::printf("port=%u ca=%s\n", proxy->port(), (*authority)->ca_cert_path().c_str());
  std::fflush(stdout);
  std::atomic<bool> done = false;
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

// One connection of the origin below: its request's head read, the
// response written, then close_notify and the close.
void serve_until_close(SSL_CTX* context, int fd, const std::string& response) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A client that hangs must not keep its thread for ever.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(context);
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) break;
      head.append(chunk, static_cast<size_t>(got));
    }
    if (head.find("\r\n\r\n") != std::string::npos &&
        SSL_write(ssl, response.data(), static_cast<int>(response.size())) == static_cast<int>(response.size())) {
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// A TLS origin whose every response runs until its connection ends, as an
// HTTP/1.0 server's or a streaming one's may: nginx frames everything it
// serves. One request per connection, answered with `size` bytes of
// expected_body; prints its port, and serves until it is killed.
int until_close_origin(const char* certificate, const char* key, const char* size) {
  std::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate_chain_file(context.get(), certificate) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), key, SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "origin: cannot load its certificate: %s\n", openssl_errors().c_str());
    return 1;
  }
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                               expected_body(std::strtoull(size, nullptr, 10));
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1024) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "origin: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("port=%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  while (true) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "origin: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    std::thread(serve_until_close, context.get(), fd, std::cref(response)).detach();
  }
}

int body(const char* size) {
  std::string bytes = expected_body(std::strtoull(size, nullptr, 10));
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "proxy" && argc == 2) return proxy();
  if (mode == "body" && argc == 3) return body(argv[2]);
  if (mode == "origin" && argc == 5) return until_close_origin(argv[2], argv[3], argv[4]);
  if (mode == "client") return client(argc, argv);
  return usage();
}
