// The streams a proxied connection runs over: replayed bytes come first and
// alone, a TLS handshake with a silent peer ends at its deadline, and a second
// connection to an origin resumes the first one's session.
#include "network_proxy/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fcntl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/socket_io.h"
#include "mitm_ca/certificates.h"
#include "mitm_ca/openssl_handles.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "support/full_backlog.h"
#include "support/ports.h"
#include "support/scripted_stream.h"
#include "support/test_origin.h"

namespace brevanto::network_proxy {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStream;

std::string read_one(ByteStream& stream, size_t room) {
  std::string buffer(room, '\0');
  auto got = stream.read_some(std::span<char>(buffer), Clock::now() + 1s);
  EXPECT_TRUE(got);
  buffer.resize(got ? *got : 0);
  return buffer;
}

TEST(PrefixedStream, ReplaysThePrefixFirstWithoutMixingAndWritesGoThrough) {
  auto inner = std::make_unique<ScriptedStream>();
  ScriptedStream& scripted = *inner;
  scripted.data("inner").end();
  PrefixedStream stream(std::move(inner), "abcde");
  EXPECT_EQ(read_one(stream, 3), "abc");
  EXPECT_EQ(read_one(stream, 100), "de");
  EXPECT_EQ(read_one(stream, 100), "inner");
  EXPECT_EQ(read_one(stream, 100), "");
  ASSERT_TRUE(stream.write_all("out", Clock::now() + 1s));
  EXPECT_EQ(scripted.written(), "out");
}

TEST(TlsStream, AHandshakeWithASilentPeerEndsAtItsDeadline) {
  auto pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  auto context = make_origin_client_context();
  ASSERT_TRUE(context);
  auto ssl = new_origin_connection(context->get(), "localhost");
  ASSERT_TRUE(ssl);
  auto started = Clock::now();
  auto tls = TlsStream::connect(std::move(*ssl), std::make_unique<TcpStream>(std::move(pair->first)),
                                started + 100ms);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), ErrorKind::Timeout);
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(TlsStream, OriginNamesAreCheckedBeforeAnyConnection) {
  auto context = make_origin_client_context();
  ASSERT_TRUE(context);
  EXPECT_TRUE(new_origin_connection(context->get(), "example.com"));
  EXPECT_TRUE(new_origin_connection(context->get(), "[::1]"));
  EXPECT_FALSE(new_origin_connection(context->get(), "bad host"));
  EXPECT_FALSE(new_origin_connection(context->get(), ""));
}

TEST(TlsStream, ASecondConnectionToTheSameOriginResumesItsSession) {
  testing::test_roots();  // the origin's root becomes trusted
  testing::TestOrigin origin([](const ParsedRequest&) { return testing::text_reply("ok"); },
                             testing::TestOrigin::Kind::Tls);
  auto context = make_origin_client_context();
  ASSERT_TRUE(context);
  // Whether the connection resumed; one exchange each, since a TLS 1.3
  // session only arrives after the handshake.
  auto connect = [&](uint16_t session_port) {
    auto tcp = TcpStream::connect(fmt::format("127.0.0.1:{}", origin.port()), 5s);
    EXPECT_TRUE(tcp);
    auto ssl = new_origin_connection(context->get(), "localhost", session_port);
    EXPECT_TRUE(ssl);
    if (!tcp || !ssl) return false;
    auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), Clock::now() + 5s);
    EXPECT_TRUE(tls) << tls.error().outer();
    if (!tls) return false;
    EXPECT_TRUE((*tls)->write_all("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", Clock::now() + 5s));
    std::string pending;
    EXPECT_EQ(read_response(**tls, pending, "localhost", "GET").response.body, "ok");
    bool resumed = SSL_session_reused((*tls)->ssl()) == 1;
    // A connection dropped without a TLS close leaves no session to resume.
    (*tls)->close(Clock::now() + 5s);
    return resumed;
  };
  EXPECT_FALSE(connect(origin.port()));
  EXPECT_TRUE(connect(origin.port()));
  // Without a port nothing is offered; another port has no session of its own.
  EXPECT_FALSE(connect(0));
  EXPECT_FALSE(connect(static_cast<uint16_t>(origin.port() + 1)));
}

}  // namespace
}  // namespace brevanto::network_proxy

namespace brevanto::network_proxy {
namespace {

using namespace std::chrono_literals;

// A client connection to a TLS origin that answers every request with
// "data" and then ends the way `end` does.
struct EndingOrigin {
  explicit EndingOrigin(std::function<void(ByteStream&)> end)
      : origin([end = std::move(end)](const ParsedRequest&) {
          testing::OriginReply reply;
          reply.then = [end](ByteStream& stream, std::string&) { end(stream); };
          return reply;
        }, testing::TestOrigin::Kind::Tls) {}

  std::unique_ptr<TlsStream> connect() {
    auto context = make_origin_client_context();
    auto tcp = TcpStream::connect(fmt::format("127.0.0.1:{}", origin.port()), 5s);
    auto ssl = new_origin_connection(context->get(), "localhost");
    auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), Clock::now() + 5s);
    if (!tls) throw std::runtime_error(tls.error().outer());
    if (!(*tls)->write_all("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", Clock::now() + 5s)) throw std::runtime_error("write");
    return std::move(*tls);
  }

  testing::TestOrigin origin;
};

// Reads until the stream ends, fails or 5 s pass: the bytes, and the last
// read's result.
std::pair<std::string, Result<size_t>> read_all(ByteStream& stream) {
  std::string all;
  char buffer[4096];
  auto deadline = Clock::now() + 5s;
  while (true) {
    auto got = stream.read_some(std::span<char>(buffer), deadline);
    if (!got || *got == 0) return {all, std::move(got)};
    all.append(buffer, *got);
  }
}

TEST(TlsStream, ThePeersEndReadsAsTheEndAtOnceHoweverItCloses) {
  testing::test_roots();
  // The data and the close_notify in one write, the TCP connection kept
  // open: a read ahead takes both, and the next read must not wait.
  EndingOrigin notify([](ByteStream& stream) {
    SSL* ssl = dynamic_cast<TlsStream&>(stream).ssl();
    SSL_write(ssl, "data", 4);
    SSL_shutdown(ssl);
  });
  // TCP's end without a close_notify: many origins end so.
  EndingOrigin bare([](ByteStream& stream) {
    (void)stream.write_all("data", Clock::now() + 5s);
    ::shutdown(stream.socket(), SHUT_WR);
  });
  for (EndingOrigin* origin : {&notify, &bare}) {
    auto client = origin->connect();
    auto started = Clock::now();
    auto [bytes, last] = read_all(*client);
    EXPECT_EQ(bytes, "data");
    ASSERT_TRUE(last) << last.error().outer();
    EXPECT_EQ(*last, 0u);
    EXPECT_LT(Clock::now() - started, 4s);
  }
}

// A thread keeps the buffer of its outgoing records only while its
// connection is busy: an idle keep-alive connection holds none, after a
// large response as after a small one (thousands of idle connections would
// each keep the small one's).
TEST(TlsStream, AnIdleConnectionHandsBackItsOutputBuffer) {
  testing::test_roots();
  const size_t none = std::string().capacity();
  for (const size_t size : {size_t{512} * 1024, size_t{512}}) {
    SCOPED_TRACE(fmt::format("a response of {} bytes", size));
    std::atomic<size_t> after_write = 0;
    std::atomic<size_t> after_idle = 0;
    std::atomic<bool> measured = false;
    testing::TestOrigin origin(
        [&](const ParsedRequest&) {
          testing::OriginReply reply = testing::text_reply(std::string(size, 'x'));
          reply.then = [&](ByteStream& stream, std::string&) {
            after_write = tls_output_buffer_capacity();
            (void)stream.wait_readable(Clock::now() + 200ms);
            after_idle = tls_output_buffer_capacity();
            measured = true;
          };
          return reply;
        },
        testing::TestOrigin::Kind::Tls);
    auto context = make_origin_client_context();
    auto tcp = TcpStream::connect(fmt::format("127.0.0.1:{}", origin.port()), 5s);
    ASSERT_TRUE(tcp);
    auto ssl = new_origin_connection(context->get(), "localhost");
    auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), Clock::now() + 5s);
    ASSERT_TRUE(tls);
    ASSERT_TRUE((*tls)->write_all("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", Clock::now() + 5s));
    std::string pending;
    EXPECT_EQ(read_response(**tls, pending, "localhost", "GET").response.body.size(), size);
    for (auto end = Clock::now() + 10s; !measured && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(measured);
    EXPECT_GT(after_write, std::min(size, size_t{64} * 1024));
    EXPECT_EQ(after_idle, none);
  }
}

// A write its peer stops taking partway (the socket shut for sending while
// the write waits, as a capture's stop does): what write_counted says was
// delivered is what the peer reads, over TCP and over TLS, where only
// records handed over whole count.
TEST(WriteCounted, WhatWasDeliveredIsWhatThePeerReads) {
  const testing::TestRoots& roots = testing::test_roots();
  auto leaf = mitm_ca::issue_leaf(roots.trusted.certificate.get(), roots.trusted.key.get(), "localhost");
  ASSERT_TRUE(leaf);
  std::shared_ptr<SSL_CTX> server_settings(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(server_settings.get(), leaf->certificate.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_settings.get(), leaf->key.get()), 1);
  auto client_settings = make_origin_client_context();
  ASSERT_TRUE(client_settings);
  const std::string payload(8 << 20, 'p');
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    // A TCP connection on loopback whose reader holds little: the system
    // takes a write in small pieces.
    testing::LoopbackListener listener = testing::listen_on_loopback();
    auto reader_socket = platform::make_socket(AF_INET, SOCK_STREAM, /*nonblocking=*/false);
    ASSERT_TRUE(reader_socket);
    int small = 16 * 1024;
    ::setsockopt(reader_socket->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(reader_socket->get(), reinterpret_cast<sockaddr*>(&listener.address),
                        sizeof listener.address),
              0);
    UniqueFd writer_socket(::accept(listener.socket.get(), nullptr, nullptr));
    ASSERT_TRUE(writer_socket);
    const int writer_fd = writer_socket.get();
    ::setsockopt(writer_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::unique_ptr<ByteStream> writer = std::make_unique<TcpStream>(std::move(writer_socket));
    std::unique_ptr<ByteStream> reader = std::make_unique<TcpStream>(std::move(*reader_socket));
    if (tls) {
      std::thread accepting([&] {
        auto accepted = TlsStream::accept(mitm_ca::SslPtr(SSL_new(server_settings.get())), std::move(writer),
                                          Clock::now() + 10s);
        if (accepted) writer = std::move(*accepted);
      });
      auto ssl = new_origin_connection(client_settings->get(), "localhost");
      ASSERT_TRUE(ssl);
      auto connected = TlsStream::connect(std::move(*ssl), std::move(reader), Clock::now() + 10s);
      accepting.join();
      ASSERT_TRUE(connected) << connected.error().outer();
      ASSERT_TRUE(writer);
      reader = std::move(*connected);
    }
    size_t delivered = 0;
    std::thread write([&] {
      EXPECT_FALSE(writer->write_counted(payload, Clock::now() + 20s, delivered));
    });
    // Its first bytes have come: the write goes on until the socket is full.
    char buffer[65536];
    auto first = reader->read_some(std::span<char>(buffer), Clock::now() + 10s);
    ASSERT_TRUE(first && *first > 0);
    size_t read = *first;
    ::shutdown(writer_fd, SHUT_WR);
    write.join();
    EXPECT_GE(delivered, read);
    EXPECT_LT(delivered, payload.size());
    while (true) {
      auto got = reader->read_some(std::span<char>(buffer), Clock::now() + 10s);
      if (!got || *got == 0) break;
      read += *got;
    }
    EXPECT_EQ(read, delivered);
  }
}

// Outside a stop, a client's close waits as long as the client keeps taking
// what is queued for it: a slow but steady reader gets every byte, and no
// cut is told, though taking it all lasts well past one linger.
TEST(ClientClose, WaitsWhileTheClientKeepsTakingWhatIsQueued) {
  if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what is still queued";
  testing::LoopbackListener listener = testing::listen_on_loopback();
  auto client = platform::make_socket(AF_INET, SOCK_STREAM, /*nonblocking=*/false);
  ASSERT_TRUE(client);
  // A small window makes the client's reads free room often; a large send
  // buffer keeps much queued on the proxy's side once the write is done.
  int small = 16 * 1024;
  int large = 1 << 20;
  ::setsockopt(client->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(client->get(), reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address), 0);
  UniqueFd served(::accept(listener.socket.get(), nullptr, nullptr));
  ASSERT_TRUE(served);
  const int served_fd = served.get();
  ::setsockopt(served_fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  auto sockets = std::make_shared<ConnectionSockets>();
  std::atomic<bool> cut{false};
  ClientDelivery delivery;
  auto stream = TcpStream::accepted(std::move(served), sockets, {.idle = 30s, .stop_linger = 1s}, delivery,
                                    [&](TcpStream::Unreached, uint64_t) { cut = true; });

  const std::string payload(512 * 1024, 'q');
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    char buffer[8 * 1024];
    const Clock::time_point give_up = Clock::now() + 60s;
    while (Clock::now() < give_up) {
      auto got = net::read_some(client->get(), buffer, sizeof buffer, Clock::now() + 10s);
      if (!got || *got == 0) return;
      read += *got;
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(stream->write_all(payload, Clock::now() + 30s));
  const std::optional<size_t> queued = platform::unsent_bytes(served_fd);
  stream.reset();
  reader.join();
  EXPECT_EQ(read.load(), payload.size());
  EXPECT_FALSE(cut.load()) << "queued at the close: " << queued.value_or(0);
}

TEST(TlsStream, AHandshakeThePeerCutsSaysSo) {
  auto pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  std::thread peer([fd = std::move(pair->second)]() mutable {
    char hello[4096];
    (void)::read(fd.get(), hello, sizeof hello);
    fd.reset();
  });
  auto context = make_origin_client_context();
  ASSERT_TRUE(context);
  auto ssl = new_origin_connection(context->get(), "localhost");
  ASSERT_TRUE(ssl);
  auto tls = TlsStream::connect(std::move(*ssl), std::make_unique<TcpStream>(std::move(pair->first)),
                                Clock::now() + 5s);
  peer.join();
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().outer(), "the peer closed the connection during the TLS handshake");
}

// A watched connect to an origin whose accept queue is full: the watch hears
// of the socket before the connect starts and holds its handle until the
// socket closes; the end signal alone (no shutdown of the socket) ends the
// connect under way with ECANCELED long before its deadline; and an abandon
// at the socket's birth makes no connect at all.
TEST(WatchedConnect, TheEndSignalEndsAConnectUnderWayAndAnAbandonMakesNone) {
  testing::FullBacklog origin;
  if (!origin.full()) GTEST_SKIP() << "this system accepted every queued connect";
  const std::string address = fmt::format("127.0.0.1:{}", origin.port());
  auto signal = platform::make_pipe();
  ASSERT_TRUE(signal);
  std::atomic<int> sockets_seen = 0;
  // Whether the socket was still open when its handle was dropped.
  std::atomic<bool> dropped_while_open = false;
  std::shared_ptr<void> handle;
  net::ConnectWatch watch{.on_socket = [&](int fd, bool&) -> std::shared_ptr<void> {
                            if (++sockets_seen > 1) return nullptr;
                            handle = std::shared_ptr<void>(nullptr, [&dropped_while_open, fd](void*) {
                              dropped_while_open = ::fcntl(fd, F_GETFD) != -1;
                            });
                            return std::move(handle);
                          },
                          .end_signal = signal->first.get()};
  std::thread ender([&] {
    for (auto end = Clock::now() + 20s; sockets_seen.load() == 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    signal->second.reset();
  });
  std::shared_ptr<void> kept;
  const auto before = Clock::now();
  auto connected = net::connect_address(address, 60s, watch, kept);
  ender.join();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().error, ECANCELED);
  EXPECT_FALSE(connected.error().timed_out);
  EXPECT_LT(Clock::now() - before, 30s);
  EXPECT_EQ(sockets_seen.load(), 1);
  EXPECT_EQ(kept.use_count(), 0);
  EXPECT_TRUE(dropped_while_open.load()) << "the watch's handle outlived its socket";

  // Ended already: a connect is not even begun.
  EXPECT_EQ(origin.take_queued(), 1u);
  auto again = net::connect_address(address, 60s, watch, kept);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, ECANCELED);
  // An abandon at the socket's birth: nothing reaches the origin either.
  net::ConnectWatch abandoning{.on_socket = [](int, bool& abandon) -> std::shared_ptr<void> {
    abandon = true;
    return nullptr;
  }};
  auto abandoned = net::connect_address(address, 60s, abandoning, kept);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().error, ECANCELED);
  EXPECT_EQ(origin.take_queued(), 0u);
  // Unwatched, the same address connects: the queue has room again.
  net::ConnectWatch none;
  auto plain = net::connect_address(address, 10s, none, kept);
  EXPECT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(origin.take_queued(), 1u);
}

}  // namespace
}  // namespace brevanto::network_proxy
