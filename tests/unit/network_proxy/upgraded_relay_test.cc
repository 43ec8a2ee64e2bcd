// An upgraded connection (a WebSocket after its 101) through the proxy, ws
// through the forward proxy and through a plain CONNECT tunnel, wss through
// one with TLS: both directions busy at once, a side that sends while it
// does not read, a steady upload beside the origin's messages, TLS records
// without data in the middle, and what an idle or stalled relay holds of the
// proxy's memory.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/platform/platform.h"
#include "mitm_ca/certificates.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"
#include "proxy_fixture.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
constexpr auto kPatience = 20s;

// The roads a WebSocket takes through the proxy: ws as a forward-proxy
// request (OkHttp's way) or through a plain CONNECT tunnel, wss through a
// CONNECT tunnel with TLS.
enum class Road { Forward, PlainTunnel, TlsTunnel };
constexpr Road kRoads[] = {Road::Forward, Road::PlainTunnel, Road::TlsTunnel};
std::string road_name(Road road) {
  switch (road) {
    case Road::Forward: return "ws through the forward proxy";
    case Road::PlainTunnel: return "ws through a CONNECT tunnel";
    case Road::TlsTunnel: return "wss through a CONNECT tunnel with TLS";
  }
  return "";
}
TestOrigin::Kind origin_kind(Road road) {
  return road == Road::TlsTunnel ? TestOrigin::Kind::Tls : TestOrigin::Kind::Plain;
}

std::string upgrade_request(std::string_view target) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",
      target);
}

// A count that one thread raises and another waits for.
class Counter {
 public:
  void add(size_t amount) {
    std::lock_guard lock(mutex_);
    value_ += amount;
    changed_.notify_all();
  }
  // True when the count reached `at_least` within kPatience.
  bool wait_for(size_t at_least) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return value_ >= at_least; });
  }
  size_t value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t value_ = 0;
};

// Every request is upgraded; `after` then has the connection. With
// `head_in_pieces`, the 101 goes out in two writes a moment apart, so that
// the proxy most likely reads it in two (and grows its buffer for it).
TestOrigin::Responder upgrading(std::function<void(ByteStream&, std::string&)> after, bool head_in_pieces = false) {
  return [after = std::move(after), head_in_pieces](const ParsedRequest&) {
    const size_t first = head_in_pieces ? 16 : kSwitching.size();
    OriginReply reply{std::string(kSwitching.substr(0, first))};
    reply.then = [after, first](ByteStream& stream, std::string& pending) {
      if (first < kSwitching.size()) {
        std::this_thread::sleep_for(20ms);
        if (!stream.write_all(kSwitching.substr(first), Clock::now() + kPatience)) return;
      }
      after(stream, pending);
    };
    reply.close_after = true;
    return reply;
  };
}

// Sends `out` while it takes in `in_size` bytes, as a peer that reads and
// writes at once; what came in (less when the stream ended or failed, or
// kPatience passed). `on_input` sees each piece as it comes.
std::string send_and_receive(ByteStream& stream, std::string_view out, size_t in_size,
                             const std::function<void(std::string_view)>& on_input = {}) {
  std::string in;
  size_t sent = 0;
  std::string buffer(65536, '\0');
  const auto deadline = Clock::now() + kPatience;
  while ((sent < out.size() || stream.output_held() > 0 || in.size() < in_size) && Clock::now() < deadline) {
    bool moved = false;
    if (sent < out.size() || stream.output_held() > 0) {
      auto took = stream.write_now(out.substr(sent));
      if (!took) break;
      sent += *took;
      moved = *took > 0;
    }
    if (in.size() < in_size) {
      auto got = stream.read_now(std::span<char>(buffer));
      if (!got || (*got && **got == 0)) break;
      if (*got) {
        in.append(buffer.data(), **got);
        if (on_input) on_input(std::string_view(buffer.data(), **got));
        moved = true;
      }
    }
    if (!moved) {
      pollfd wait{stream.socket(), static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
      ::poll(&wait, 1, 10);
    }
  }
  return in;
}

// Reads exactly `size` bytes (fewer when the stream ends first).
std::string read_exactly(ByteStream& stream, size_t size) {
  std::string all;
  std::string buffer(65536, '\0');
  const auto deadline = Clock::now() + kPatience;
  while (all.size() < size) {
    auto got = stream.read_some(std::span<char>(buffer.data(), std::min(buffer.size(), size - all.size())), deadline);
    if (!got || *got == 0) break;
    all.append(buffer.data(), *got);
  }
  return all;
}

class UpgradedRelay : public ProxyTest {
 protected:
  // A connection to `origin` whose request was upgraded: the client after
  // the 101's head has been read, and what came behind the head.
  struct Upgraded {
    std::unique_ptr<ByteStream> client;
    std::string after_head;
  };
  // `receive_buffer` as for connect_raw.
  Upgraded upgrade(const TestOrigin& origin, Road road, int receive_buffer = 0) {
    Upgraded upgraded;
    std::string target = "/socket";
    if (road == Road::Forward) {
      upgraded.client = connect_raw(receive_buffer);
      target = fmt::format("http://127.0.0.1:{}/socket", origin.port());
    } else {
      upgraded.client = open_tunnel(origin.port(), road == Road::TlsTunnel, receive_buffer);
    }
    EXPECT_TRUE(upgraded.client->write_all(upgrade_request(target), Clock::now() + 5s));
    std::string head = read_until(*upgraded.client, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with(kSwitching)) << head.substr(0, 200);
    if (head.size() > kSwitching.size()) upgraded.after_head = head.substr(kSwitching.size());
    return upgraded;
  }
};

// A download and an upload of several MiB each, at the same time: both
// arrive whole, byte for byte.
TEST_F(UpgradedRelay, BothDirectionsCarryMegabytesAtOnce) {
  start();
  const std::string download = patterned(8 << 20);
  const std::string upload = patterned((8 << 20) + 12345).substr(777);
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    std::string uploaded;
    Counter origin_done;
    TestOrigin origin(upgrading([&](ByteStream& stream, std::string& pending) {
                        uploaded = pending + send_and_receive(stream, download, upload.size() - pending.size());
                        origin_done.add(1);
                      }),
                      origin_kind(road));
    Upgraded upgraded = upgrade(origin, road);
    std::string downloaded =
        upgraded.after_head + send_and_receive(*upgraded.client, upload, download.size() - upgraded.after_head.size());
    EXPECT_EQ(downloaded.size(), download.size());
    EXPECT_TRUE(downloaded == download);
    ASSERT_TRUE(origin_done.wait_for(1));
    EXPECT_EQ(uploaded.size(), upload.size());
    EXPECT_TRUE(uploaded == upload);
    upgraded.client.reset();
    take_entries(1);
  }
}

// A client that uploads without pause does not hold back what the origin
// sends meanwhile: its message comes while the upload goes on.
TEST_F(UpgradedRelay, ASteadyUploadDoesNotHoldBackTheOrigin) {
  start();
  constexpr std::string_view kMessage = "the origin speaks;";
  constexpr size_t kBeforeSpeaking = 1 << 20;
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    TestOrigin origin(upgrading([&](ByteStream& stream, std::string& pending) {
                        size_t received = pending.size();
                        bool spoke = false;
                        char buffer[65536];
                        while (true) {
                          if (!spoke && received >= kBeforeSpeaking) {
                            spoke = true;
                            if (!stream.write_all(kMessage, Clock::now() + kPatience)) return;
                          }
                          auto got = stream.read_some(std::span<char>(buffer), Clock::now() + kPatience);
                          if (!got || *got == 0) return;
                          received += *got;
                        }
                      }),
                      origin_kind(road));
    Upgraded upgraded = upgrade(origin, road);
    // Sent as fast as the proxy takes it, the input looked at between steps.
    constexpr size_t kGiveUpAfter = size_t{512} << 20;
    const std::string step(64 * 1024, 'u');
    std::string heard = upgraded.after_head;
    size_t uploaded = 0;
    std::optional<size_t> uploaded_when_heard;
    char buffer[4096];
    while (uploaded < kGiveUpAfter) {
      ASSERT_TRUE(upgraded.client->write_all(step, Clock::now() + kPatience));
      uploaded += step.size();
      auto got = upgraded.client->read_now(std::span<char>(buffer));
      ASSERT_TRUE(got);
      if (*got && **got > 0) heard.append(buffer, **got);
      if (heard.find(kMessage) != std::string::npos) {
        uploaded_when_heard = uploaded;
        break;
      }
    }
    ASSERT_TRUE(uploaded_when_heard) << "nothing heard while uploading " << uploaded << " bytes";
    // Socket buffers and the relay's own hold a few MiB at most.
    EXPECT_LT(*uploaded_when_heard, kBeforeSpeaking + (64 << 20));
  }
}

// The origin pushes many MiB to a client that does not read for a while but
// sends a small message now and then: every message reaches the origin as it
// is sent, and then every pushed byte reaches the client, which reads slowly.
TEST_F(UpgradedRelay, ASideThatDoesNotReadStillGetsItsMessagesThrough) {
  start();
  const std::string push = patterned(16 << 20);
  constexpr size_t kMessages = 8;
  constexpr size_t kMessageSize = 6;
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    Counter received;
    Counter origin_done;
    std::string messages;
    TestOrigin origin(upgrading([&](ByteStream& stream, std::string& pending) {
                        received.add(pending.size());
                        messages = pending + send_and_receive(stream, push, kMessages * kMessageSize - pending.size(),
                                                              [&](std::string_view piece) { received.add(piece.size()); });
                        origin_done.add(1);
                      }),
                      origin_kind(road));
    Upgraded upgraded = upgrade(origin, road);
    for (size_t i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(upgraded.client->write_all(fmt::format("msg-{};", i), Clock::now() + 5s));
      ASSERT_TRUE(received.wait_for((i + 1) * kMessageSize)) << "message " << i << " did not reach the origin";
    }
    // Then it reads, slowly: the relay's writes to it wait on each step.
    std::string pushed =
        upgraded.after_head + read_slowly(*upgraded.client, push.size() - upgraded.after_head.size(), 64 * 1024, 1ms);
    EXPECT_EQ(pushed.size(), push.size());
    EXPECT_TRUE(pushed == push);
    ASSERT_TRUE(origin_done.wait_for(1));
    EXPECT_EQ(messages, "msg-0;msg-1;msg-2;msg-3;msg-4;msg-5;msg-6;msg-7;");
    upgraded.client.reset();
    take_entries(1);
  }
}

// A side that takes nothing for the write bound ends the relay; what it sent
// before has reached the other side, and both learn of the end.
TEST_F(UpgradedRelay, ASideThatTakesNothingForTheWriteBoundEndsIt) {
  ProxyOptions options = test_options();
  options.timings.write_timeout = 1s;
  start(options);
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    Counter hello;
    std::atomic<bool> push_ended = false;
    TestOrigin origin(upgrading([&](ByteStream& stream, std::string&) {
                        if (read_until(stream, "hello;").find("hello;") == std::string::npos) return;
                        hello.add(1);
                        const std::string step(1 << 20, 'p');
                        for (int i = 0; i < 256 && stream.write_all(step, WriteLimit::idle_for(kPatience)); ++i) {
                        }
                        push_ended = true;
                      }),
                      origin_kind(road));
    Upgraded upgraded = upgrade(origin, road);
    ASSERT_TRUE(upgraded.client->write_all("hello;", Clock::now() + 5s));
    EXPECT_TRUE(hello.wait_for(1));
    for (auto end = Clock::now() + kPatience; !push_ended && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(push_ended) << "the origin went on pushing";
    // The client, reading at last, finds the end after what was on its way.
    EXPECT_TRUE(read_until_end(*upgraded.client).ended);
    take_entries(1);
  }
}

// The CPU time of this process (every thread's), in seconds.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A relay whose client has stopped reading waits for it without using the
// processor: over a second of the stall the process spends a small part of
// a second of CPU time (the relay's thread is the only one with anything to
// do). The origin pushes until its own socket is full too.
TEST_F(UpgradedRelay, ARelayStalledOnASideThatDoesNotReadWaitsWithoutSpinning) {
  start();
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    std::atomic<size_t> pushed = 0;
    TestOrigin origin(upgrading([&](ByteStream& stream, std::string&) {
                        const std::string step(64 * 1024, 'p');
                        while (stream.write_all(step, WriteLimit::idle_for(kPatience))) pushed += step.size();
                      }),
                      origin_kind(road));
    Upgraded upgraded = upgrade(origin, road, 4096);
    // Stalled once the origin has pushed nothing more for a while.
    size_t seen = 0;
    for (auto end = Clock::now() + kPatience; Clock::now() < end;) {
      std::this_thread::sleep_for(300ms);
      if (pushed.load() > 0 && pushed.load() == seen) break;
      seen = pushed.load();
    }
    ASSERT_GT(seen, 0u);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double spent = process_cpu_seconds() - before;
    EXPECT_EQ(pushed.load(), seen) << "the relay was not stalled";
    EXPECT_LT(spent, 0.3) << "CPU seconds over one second of the stall";
    upgraded.client.reset();
    take_entries(1);
  }
}

// A TLS record without data (a key update, asked to be answered or not, a
// session ticket sent late) in the middle of a wss relay: what the other
// side sends next goes through at once, and so does all that follows.
TEST_F(UpgradedRelay, ATlsRecordWithoutDataDoesNotStopAWssRelay) {
  start();
  enum class Side { Client, Origin };
  struct Case {
    std::string name;
    Side side;
    std::function<void(SSL*)> event;
  };
  const Case cases[] = {
      {"the client updates its keys", Side::Client, [](SSL* ssl) { SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED); }},
      {"the client updates its keys and asks for an update", Side::Client,
       [](SSL* ssl) { SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED); }},
      {"the origin updates its keys", Side::Origin, [](SSL* ssl) { SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED); }},
      {"the origin updates its keys and asks for an update", Side::Origin,
       [](SSL* ssl) { SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED); }},
      {"the origin sends a session ticket late", Side::Origin, [](SSL* ssl) { SSL_new_session_ticket(ssl); }},
  };
  // Many records, not a whole number of them, nor of the relay's reads.
  constexpr size_t kBulk = 256 * 1024 + 1000;
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Counter event_sent;
    Counter go_on;
    TestOrigin origin(upgrading([&](ByteStream& stream, std::string&) {
                        SSL* ssl = dynamic_cast<TlsStream&>(stream).ssl();
                        if (read_until(stream, "one;").find("one;") == std::string::npos) return;
                        // Once the client has its echo, the next record
                        // travels on its own.
                        if (!stream.write_all("echo:one;", Clock::now() + kPatience) || !go_on.wait_for(1)) return;
                        if (test_case.side == Side::Origin) {
                          // Then the origin waits for the client's next message.
                          test_case.event(ssl);
                          if (SSL_do_handshake(ssl) != 1) return;
                          event_sent.add(1);
                        } else if (!stream.write_all("news;", Clock::now() + kPatience)) {
                          // The origin speaks first, with nothing from the
                          // client since its record.
                          return;
                        }
                        if (test_case.side == Side::Origin &&
                            (read_until(stream, "two;").find("two;") == std::string::npos ||
                             !stream.write_all("echo:two;", Clock::now() + kPatience))) {
                          return;
                        }
                        // Then many records each way: the relay goes on
                        // reading what its TLS side buffered, too.
                        std::string bulk = read_exactly(stream, kBulk);
                        if (!stream.write_all(bulk, Clock::now() + kPatience)) return;
                        char buffer[16];
                        (void)stream.read_some(std::span<char>(buffer), Clock::now() + kPatience);
                      }),
                      TestOrigin::Kind::Tls);
    Upgraded upgraded = upgrade(origin, Road::TlsTunnel);
    ByteStream& client = *upgraded.client;
    ASSERT_TRUE(client.write_all("one;", Clock::now() + 5s));
    ASSERT_NE(read_until(client, "echo:one;").find("echo:one;"), std::string::npos);
    if (test_case.side == Side::Client) {
      SSL* ssl = dynamic_cast<TlsStream&>(client).ssl();
      test_case.event(ssl);
      ASSERT_EQ(SSL_do_handshake(ssl), 1);
      go_on.add(1);
      EXPECT_NE(read_until(client, "news;").find("news;"), std::string::npos);
    } else {
      go_on.add(1);
      ASSERT_TRUE(event_sent.wait_for(1));
      ASSERT_TRUE(client.write_all("two;", Clock::now() + 5s));
      EXPECT_NE(read_until(client, "echo:two;").find("echo:two;"), std::string::npos);
    }
    // And on it goes, both ways.
    const std::string bulk = patterned(kBulk);
    ASSERT_TRUE(client.write_all(bulk, Clock::now() + kPatience));
    EXPECT_TRUE(read_exactly(client, kBulk) == bulk);
    upgraded.client.reset();
    take_entries(1);
  }
}

// The bytes a relay holds for a side that does not read count against the
// proxy's buffer budget, and an idle relay holds none of it (nor anything of
// the upgrade's own messages).
TEST_F(UpgradedRelay, ARelayHoldsItsBuffersInTheBudgetAndNoneWhileIdle) {
  start();
  const std::string push = patterned(32 << 20);
  // What the connections hold of the budget reaches `expected`; the relays
  // change it as their peers move, so it is polled for.
  auto budget_in_use_becomes = [&](const std::function<bool(size_t)>& expected) {
    for (auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (expected(proxy_->buffers_in_use())) return true;
    }
    return expected(proxy_->buffers_in_use());
  };
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    TestOrigin origin(upgrading(
                          [&](ByteStream& stream, std::string&) {
                            if (!stream.write_all(push, WriteLimit::idle_for(kPatience))) return;
                            // Then an echo for the idle relays' one message.
                            char buffer[4096];
                            auto got = stream.read_some(std::span<char>(buffer), Clock::now() + kPatience);
                            if (got && *got > 0) {
                              (void)stream.write_all(std::string_view(buffer, *got), Clock::now() + kPatience);
                            }
                            (void)stream.read_some(std::span<char>(buffer), Clock::now() + kPatience);
                          },
                          /*head_in_pieces=*/true),
                      origin_kind(road));
    Upgraded stalled = upgrade(origin, road);
    EXPECT_TRUE(budget_in_use_becomes([](size_t used) { return used >= kRelayReadSize; }))
        << "a stalled relay's buffer is not in the budget";
    std::string pushed = stalled.after_head + read_exactly(*stalled.client, push.size() - stalled.after_head.size());
    EXPECT_TRUE(pushed == push);
    // Now idle, with a few more beside it that carried the same and a message.
    std::vector<Upgraded> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(upgrade(origin, road));
      Upgraded& relay = idle.back();
      EXPECT_TRUE(relay.after_head + read_exactly(*relay.client, push.size() - relay.after_head.size()) == push);
      ASSERT_TRUE(relay.client->write_all("ping;", Clock::now() + 5s));
      EXPECT_EQ(read_exactly(*relay.client, 5), "ping;");
    }
    EXPECT_TRUE(budget_in_use_becomes([](size_t used) { return used == 0; }))
        << "idle relays hold " << proxy_->buffers_in_use() << " bytes of the budget";
    stalled.client.reset();
    idle.clear();
    take_entries(5);
  }
}

// An idle relay gives back the TLS output buffer its thread had from a large
// write (the thread then waits on the relay's sockets for minutes). After
// the relay, only the room its last records took is left, and none once
// the stream is gone: the thread may then wait idle in its pool.
TEST(UpgradedRelayThread, AnIdleRelayHandsBackTheThreadsTlsOutputBuffer) {
  testing::test_roots();
  constexpr size_t kLargeWrite = 512 * 1024;
  TestOrigin origin(upgrading([](ByteStream& stream, std::string& pending) {
                      (void)read_exactly(stream, kLargeWrite - pending.size());
                      char buffer[4096];
                      (void)stream.read_some(std::span<char>(buffer), Clock::now() + kPatience);
                    }),
                    TestOrigin::Kind::Tls);
  auto pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  UniqueFd client_peer = std::move(pair->second);
  std::atomic<size_t> before_relay = 0;
  std::atomic<size_t> after_relay = 0;
  std::atomic<size_t> after_stream = 0;
  std::thread relay([&, client_fd = std::move(pair->first)]() mutable {
    auto context = make_origin_client_context();
    auto tcp = TcpStream::connect(fmt::format("127.0.0.1:{}", origin.port()), 5s);
    if (!context || !tcp) return;
    auto ssl = new_origin_connection(context->get(), "localhost");
    if (!ssl) return;
    auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), Clock::now() + 5s);
    if (!tls) return;
    ByteStream& to_origin = **tls;
    std::string pending;
    if (!to_origin.write_all(upgrade_request("/socket"), Clock::now() + 5s) ||
        read_response(to_origin, pending, "localhost", "GET").response.status != 101) {
      return;
    }
    // A large write leaves its records' room in the thread's buffer.
    if (!to_origin.write_all(std::string(kLargeWrite, 'b'), Clock::now() + 5s)) return;
    before_relay = tls_output_buffer_capacity();
    TcpStream to_client(std::move(client_fd));
    relay_upgraded(to_client, {}, to_origin, std::move(pending), "localhost", Timings{});
    after_relay = tls_output_buffer_capacity();
    tls->reset();
    after_stream = tls_output_buffer_capacity();
  });
  // The relay's client leaves; the relay has waited on its sockets at least
  // once by the time it sees that.
  client_peer.reset();
  relay.join();
  EXPECT_GT(before_relay, 64u * 1024);
  EXPECT_LT(after_relay, 64u * 1024);
  EXPECT_EQ(after_stream, std::string().capacity());
}

// A stream that takes every byte it is given at once and holds what its
// peer has no room for, as TLS does with the records of a write.
class HoldingStream : public TcpStream {
 public:
  using TcpStream::TcpStream;
  Result<size_t> write_now(std::string_view bytes) override {
    held_ += bytes;
    auto sent = TcpStream::write_now(held_);
    if (!sent) return fail(std::move(sent.error()));
    held_.erase(0, *sent);
    return bytes.size();
  }
  size_t output_held() const override { return held_.size(); }

 private:
  std::string held_;
};

// Connected socket pairs for a relay the test runs itself, {the relay's end,
// the peer's} for the client's side and the origin's; the client's pair
// holds about 4 KiB each way.
using SocketPair = std::pair<UniqueFd, UniqueFd>;
std::optional<std::pair<SocketPair, SocketPair>> small_client_pairs() {
  auto client_pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  auto origin_pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  if (!client_pair || !origin_pair) return std::nullopt;
  for (int fd : {client_pair->first.get(), client_pair->second.get()}) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return std::pair(std::move(*client_pair), std::move(*origin_pair));
}

// What a stream held for a peer that did not read goes out once that peer
// reads, though nothing more comes to be relayed.
TEST(UpgradedRelayThread, WhatAStreamHoldsForItsPeerGoesOutOnceThePeerReads) {
  auto pairs = small_client_pairs();
  ASSERT_TRUE(pairs);
  auto& [client_pair, origin_pair] = *pairs;
  TcpStream client_peer(std::move(client_pair.second));
  TcpStream origin_peer(std::move(origin_pair.second));
  std::thread relay([client_fd = std::move(client_pair.first), origin_fd = std::move(origin_pair.first)]() mutable {
    HoldingStream to_client(std::move(client_fd));
    TcpStream to_origin(std::move(origin_fd));
    relay_upgraded(to_client, {}, to_origin, {}, "localhost", Timings{});
  });
  // Each of the relay's writes is far more than the client's socket takes:
  // the stream holds the rest, the last write's too.
  const std::string push = patterned(1 << 20);
  std::atomic<bool> pushed = false;
  std::thread origin([&] { pushed = bool(origin_peer.write_all(push, Clock::now() + kPatience)); });
  EXPECT_TRUE(read_exactly(client_peer, push.size()) == push);
  origin.join();
  EXPECT_TRUE(pushed);
  origin_peer.close(Clock::now() + 5s);
  relay.join();
}

// A real TLS client on a socket that holds 4 KiB and starts reading only
// after a moment: every record the relay makes for it meets a full socket,
// the last one too, and the relay hands on the tail it holds of that one as
// soon as the client reads, though the origin sends nothing more.
TEST(UpgradedRelayThread, TheTailOfTheLastRecordForAFullTlsClientGoesOutWithoutMoreTraffic) {
  auto pairs = small_client_pairs();
  ASSERT_TRUE(pairs);
  auto& [client_pair, origin_pair] = *pairs;
  const mitm_ca::KeyAndCertificate& root = testing::test_roots().trusted;
  auto leaf = mitm_ca::issue_leaf(root.certificate.get(), root.key.get(), "localhost");
  ASSERT_TRUE(leaf);
  std::shared_ptr<SSL_CTX> server_settings(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(server_settings.get(), leaf->certificate.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_settings.get(), leaf->key.get()), 1);
  std::shared_ptr<SSL_CTX> client_settings(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(client_settings.get(), SSL_VERIFY_NONE, nullptr);

  TcpStream origin_peer(std::move(origin_pair.second));
  std::thread relay([&, client_fd = std::move(client_pair.first), origin_fd = std::move(origin_pair.first)]() mutable {
    auto to_client = TlsStream::accept(mitm_ca::SslPtr(SSL_new(server_settings.get())),
                                       std::make_unique<TcpStream>(std::move(client_fd)), Clock::now() + kPatience);
    if (!to_client) return;
    TcpStream to_origin(std::move(origin_fd));
    relay_upgraded(**to_client, {}, to_origin, {}, "localhost", Timings{});
  });
  auto client = TlsStream::connect(mitm_ca::SslPtr(SSL_new(client_settings.get())),
                                   std::make_unique<TcpStream>(std::move(client_pair.second)), Clock::now() + kPatience);
  ASSERT_TRUE(client);
  const std::string push = patterned(256 * 1024);
  std::atomic<bool> pushed = false;
  std::thread origin([&] { pushed = bool(origin_peer.write_all(push, Clock::now() + kPatience)); });
  std::this_thread::sleep_for(500ms);
  const std::string received = read_exactly(**client, push.size());
  EXPECT_EQ(received.size(), push.size());
  EXPECT_TRUE(received == push);
  origin.join();
  EXPECT_TRUE(pushed);
  origin_peer.close(Clock::now() + 5s);
  relay.join();
}

// An origin that takes nothing of what the relay writes without waiting
// (as one that does not read would), and says when the relay first tried.
class ShutOrigin : public TcpStream {
 public:
  using TcpStream::TcpStream;
  Result<size_t> write_now(std::string_view bytes) override {
    if (!bytes.empty()) tried.add(1);
    return 0;
  }
  Counter tried;
};

// The relay ends for a side that failed (a client gone while bytes waited
// for it): what that side sent before still reaches the other side.
TEST(UpgradedRelayThread, WhatASideSentStillReachesTheOtherWhenTheRelayEndsForIt) {
  auto client_pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  auto origin_pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(client_pair && origin_pair);
  auto client_peer = std::make_unique<TcpStream>(std::move(client_pair->second));
  TcpStream origin_peer(std::move(origin_pair->second));
  auto to_origin = std::make_unique<ShutOrigin>(std::move(origin_pair->first));
  std::thread relay([&, client_fd = std::move(client_pair->first)]() mutable {
    TcpStream to_client(std::move(client_fd));
    relay_upgraded(to_client, {}, *to_origin, {}, "localhost", Timings{});
  });
  // The origin's bytes wait for a client that does not read; the client's
  // message waits in the relay for an origin that takes nothing.
  const std::string push = patterned(4 << 20);
  std::thread pushing([&] { (void)origin_peer.write_all(push, Clock::now() + kPatience); });
  ASSERT_TRUE(client_peer->write_all("hello;", Clock::now() + 5s));
  ASSERT_TRUE(to_origin->tried.wait_for(1));
  // The client goes: the relay's next write to it fails, and it ends.
  client_peer.reset();
  EXPECT_EQ(read_exactly(origin_peer, 6), "hello;");
  relay.join();
  to_origin.reset();
  pushing.join();
}

// A side that takes nothing without waiting but takes a whole write, so a
// relay's last delivery to it shows.
class TakesOnlyWholeWrites : public TcpStream {
 public:
  using TcpStream::TcpStream;
  Result<size_t> write_now(std::string_view) override { return 0; }
  Result<void> write_all(std::string_view bytes, const WriteLimit&) override {
    std::lock_guard lock(mutex_);
    taken_ += bytes;
    return ok();
  }
  std::string taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::string taken_;
};

// Both sides stop taking what the relay has for them: the side the write
// bound ends the relay for first still gets what waited for it, since the
// other side sent it before the end.
TEST(UpgradedRelayThread, AtTheWriteBoundWhatWaitsForTheOtherSideStillGoesOut) {
  auto client_pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  auto origin_pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(client_pair && origin_pair);
  TcpStream client_peer(std::move(client_pair->second));
  TcpStream origin_peer(std::move(origin_pair->second));
  TakesOnlyWholeWrites to_client(std::move(client_pair->first));
  TakesOnlyWholeWrites to_origin(std::move(origin_pair->first));
  ASSERT_TRUE(client_peer.write_all("hello;", Clock::now() + 5s));
  ASSERT_TRUE(origin_peer.write_all("world;", Clock::now() + 5s));
  Timings timings;
  timings.write_timeout = 300ms;
  relay_upgraded(to_client, {}, to_origin, {}, "localhost", timings);
  // Which bound came first is the scheduler's: either way, one delivery.
  const bool client_got_it = to_client.taken() == "world;";
  const bool origin_got_it = to_origin.taken() == "hello;";
  EXPECT_TRUE(client_got_it != origin_got_it) << "client took " << to_client.taken() << ", origin took "
                                              << to_origin.taken();
}

}  // namespace
}  // namespace brevanto::network_proxy::test
