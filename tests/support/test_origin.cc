/*
 * Runs loopback HTTP/1.1 origins for the proxy tests, each with an accept thread and one thread
 * per connection. accept_loop hands every accepted socket to serve(), which optionally completes a
 * TLS handshake, then loops: answered_early() may reply from the request head, else read_request()
 * reads the whole request, it is recorded and the responder's reply written. Threads share mutex_
 * over the recorded requests, open sockets and finished connections; finished threads are joined
 * as new connections arrive and the rest by the destructor. test_roots() makes the two signing
 * roots once per process and points SSL_CERT_FILE at the trusted one.
 */
#include "support/test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "mitm_ca/openssl_handles.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/streams.h"
#include "network_proxy/tls_stream.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

using network_proxy::ByteStream;
using network_proxy::Clock;

namespace {

// Each read, handshake and close waits at most this long.
constexpr auto kOriginTimeout = std::chrono::seconds(20);
// A reply's write gives up only once the proxy has taken nothing for that
// long: a slow client behind the proxy takes a large body for longer, the
// more so on a loaded machine.
const network_proxy::WriteLimit kOriginWrite = network_proxy::WriteLimit::idle_for(kOriginTimeout);

// Turns a failed certificate result into an exception carrying its outer message.
mitm_ca::KeyAndCertificate must(Result<mitm_ca::KeyAndCertificate> made) {
  if (!made) throw std::runtime_error(made.error().outer());
  return std::move(*made);
}

// Issues a leaf for `host` under `root` and loads it into a fresh server context shared by every
// connection.
std::shared_ptr<SSL_CTX> server_settings(const mitm_ca::KeyAndCertificate& root, const std::string& host) {
  mitm_ca::KeyAndCertificate leaf = must(mitm_ca::issue_leaf(root.certificate.get(), root.key.get(), host));
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (SSL_CTX_use_certificate(context.get(), leaf.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), leaf.key.get()) != 1) {
    throw std::runtime_error("cannot set up the test origin's certificate");
  }
  return context;
}

}  // namespace

// The function-local static is initialised once even with concurrent callers; the roots are never
// freed, so the reference stays valid to the process's end.
const TestRoots& test_roots() {
  static const TestRoots* roots = [] {
    // Static so the PEM file outlives every test that reads it.
    static TempDir directory;
    auto* made = new TestRoots{must(mitm_ca::generate_ca()), must(mitm_ca::generate_ca()),
                               directory.file("trusted-root.pem")};
    write_file(made->trusted_pem_path, mitm_ca::certificate_pem(made->trusted.certificate.get()));
    ::setenv("SSL_CERT_FILE", made->trusted_pem_path.c_str(), 1);
    return made;
  }();
  return *roots;
}

// The reason phrase is "OK" whatever the status; `extra_headers` must end each header with CRLF.
// text_reply("hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
OriginReply text_reply(std::string body, int status, std::string extra_headers) {
  return OriginReply{fmt::format("HTTP/1.1 {} OK\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                                 extra_headers, body)};
}

TestOrigin::TestOrigin(Responder responder, Kind kind, std::string tls_host)
    : responder_(std::move(responder)), kind_(kind) {
  if (kind_ != Kind::Plain) {
    const TestRoots& roots = test_roots();
    // Tls signs with the root in SSL_CERT_FILE, UntrustedTls with the other one.
    tls_ = server_settings(kind_ == Kind::Tls ? roots.trusted : roots.untrusted, tls_host);
  }
  auto socket = platform::make_socket(AF_INET, SOCK_STREAM, true);
  if (!socket) throw std::runtime_error("cannot make the origin's socket");
  listener_ = std::move(*socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binds port 0 on loopback so the system picks a free port, read back by getsockname.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 256) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen for the origin");
  }
  port_ = ntohs(address.sin_port);
  auto pipe = platform::make_pipe();
  if (!pipe) throw std::runtime_error("cannot make the origin's stop pipe");
  stop_read_ = std::move(pipe->first);
  stop_write_ = std::move(pipe->second);
  // Started last, once every member the thread uses is set.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// Stops in an order each step relies on: stopping_ is set and every open socket shut down so
// blocked reads return; hanging replies are woken; the stop pipe closes so accept_loop returns;
// only after that join is threads_ taken, so no thread can be added afterwards.
TestOrigin::~TestOrigin() {
  std::map<int, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [connection, socket] : open_sockets_) ::shutdown(socket.get(), SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  stop_write_.reset();
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& [connection, thread] : threads) thread.join();
}

// A copy, taken under the lock while connections may still be adding.
std::vector<OriginRequest> TestOrigin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Connections already accepted keep their buffer.
void TestOrigin::limit_receive_buffer(int bytes) {
  // Connections accepted from now on take the listener's setting.
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void TestOrigin::answer_heads(HeadResponder responder) {
  std::lock_guard lock(mutex_);
  head_responder_ = std::move(responder);
}

// The responder is copied under the lock so answer_heads() may replace it meanwhile. A read
// failure, end of stream or unparseable head ends the connection. When the responder declines, the
// head stays in `pending` for read_request() to parse again.
bool TestOrigin::answered_early(ByteStream& stream, std::string& pending, int connection) {
  HeadResponder responder;
  {
    std::lock_guard lock(mutex_);
    responder = head_responder_;
  }
  if (!responder) return false;
  size_t head_end = std::string::npos;
  while ((head_end = network_proxy::find_head_end(pending)) == std::string::npos) {
    auto got = network_proxy::read_into(stream, pending, 8192, Clock::now() + kOriginTimeout);
    if (!got || *got == 0) return true;
  }
  // The recorded request has an empty body, and its raw text is only the head.
  std::optional<network_proxy::RequestHead> head = network_proxy::parse_request_head(pending.substr(0, head_end));
  if (!head) return true;
  network_proxy::ParsedRequest request{head->method, head->target, head->headers, {}, pending.substr(0, head_end),
                                       std::nullopt};
  std::optional<OriginReply> reply = responder(request);
  if (!reply) return false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({connection, std::move(request)});
  }
  // A failed write is ignored; the connection is closed below either way.
  if (!reply->raw.empty()) (void)stream.write_all(reply->raw, kOriginWrite);
  if (reply->then) reply->then(stream, pending);
  if (reply->hang) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait(lock, [&] { return stopping_; });
  }
  // Reached after a hang only once the destructor sets stopping_.
  stream.close(Clock::now() + kOriginTimeout);
  return true;
}

void TestOrigin::accept_loop() {
  while (true) {
    pollfd waits[2] = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    // The stop pipe is checked first, so a pending connection is not accepted after it closes.
    if (waits[0].revents != 0) return;
    auto accepted = platform::accept_connection(listener_.get());
    if (!accepted) continue;
    // Connection numbers start at 1 and rise with each accepted socket.
    int connection = ++connections_;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock so no thread starts after the destructor has shut down the open
      // sockets; the accepted socket is dropped.
      if (stopping_) return;
      // Threads of connections that ended are joined as new ones come.
      for (int finished : finished_) {
        done.push_back(std::move(threads_[finished]));
        threads_.erase(finished);
      }
      finished_.clear();
      // A separate descriptor lets the destructor shut the connection down from outside while the
      // serving thread owns the original.
      open_sockets_[connection] = UniqueFd(::fcntl(accepted->get(), F_DUPFD_CLOEXEC, 0));
      threads_[connection] =
          std::thread([this, fd = std::move(*accepted), connection]() mutable { serve(std::move(fd), connection); });
    }
    // Joined after the lock is released, so other connections' threads can take it meanwhile.
    for (std::thread& thread : done) thread.join();
  }
}

void TestOrigin::serve(UniqueFd fd, int connection) {
  std::unique_ptr<ByteStream> stream = std::make_unique<network_proxy::TcpStream>(std::move(fd));
  // Closes the duplicate socket and queues this thread to be joined by accept_loop or left to the
  // destructor; every return path calls it.
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    open_sockets_.erase(connection);
    finished_.push_back(connection);
  };
  if (tls_) {
    mitm_ca::SslPtr ssl(SSL_new(tls_.get()));
    auto tls = network_proxy::TlsStream::accept(std::move(ssl), std::move(stream), Clock::now() + kOriginTimeout);
    // A failed handshake ends the connection before any request is recorded.
    if (!tls) return forget();
    stream = std::move(*tls);
  }
  network_proxy::Timings timings;
  timings.read_timeout = kOriginTimeout;
  std::string pending;
  while (true) {
    // Tried before each request, so a head responder set mid-connection applies from the next
    // request.
    if (answered_early(*stream, pending, connection)) break;
    auto read = network_proxy::read_request(*stream, pending, "origin", timings);
    // End of stream, a timeout or a malformed request all end the connection.
    if (read.status != network_proxy::ReadStatus::Message) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({connection, read.request});
    }
    OriginReply reply = responder_(read.request);
    if (!stream->write_all(reply.raw, kOriginWrite)) break;
    if (reply.then) reply.then(*stream, pending);
    // Holds the connection unread and open until the destructor sets stopping_.
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      stopping_cv_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (reply.close_after) {
      stream->close(Clock::now() + kOriginTimeout);
      break;
    }
  }
  forget();
}

}  // namespace brevanto::testing
