// What bounds one proxy's threads and memory against clients that come in
// floods, trickle their heads or send more than it can hold: the connection
// cap, the whole-head deadline and the shared buffer budget.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <thread>

#include "base/memory_release.h"
#include "base/platform/platform.h"
#include "base/socket_io.h"
#include "network_proxy/flows.h"
#include "network_proxy/limits.h"
#include "network_proxy/readers.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/no_new_descriptors.h"

namespace brevanto::network_proxy::test {
namespace {

using namespace std::chrono_literals;

// True when the proxy has closed the connection (or closes it within `wait`).
bool closed_by_proxy(ByteStream& client, std::chrono::milliseconds wait = 10s) {
  char byte;
  auto got = client.read_some(std::span<char>(&byte, 1), Clock::now() + wait);
  if (!got) return got.error().kind() != ErrorKind::Timeout;
  return *got == 0;
}

TEST(BufferBudget, SharesGrowWithinTheLimitAndGiveEverythingBack) {
  BufferBudget budget(100);
  {
    BudgetShare first(&budget);
    BudgetShare second(&budget);
    EXPECT_TRUE(first.grow_to(60));
    EXPECT_TRUE(first.grow_to(40));  // never shrinks while held
    EXPECT_FALSE(second.grow_to(41));
    EXPECT_EQ(second.held(), 0u);
    EXPECT_TRUE(second.grow_to(40));
    EXPECT_EQ(budget.used(), 100u);
    BudgetShare moved = std::move(first);
    EXPECT_EQ(budget.used(), 100u);
  }
  EXPECT_EQ(budget.used(), 0u);
  BudgetShare unbounded;
  EXPECT_TRUE(unbounded.grow_to(SIZE_MAX));
}

// The proxy the device's trust store now trusts must be reachable from this
// machine alone: another address of the machine, or another loopback address,
// finds nothing listening.
TEST_F(ProxyTest, TheProxyListensOnTheLoopbackAddressOnly) {
  start();
  std::vector<std::string> others = {"127.0.0.2"};
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (ifaddrs* at = interfaces; at != nullptr; at = at->ifa_next) {
      if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string_view(text) != "127.0.0.1") others.push_back(text);
    }
    ::freeifaddrs(interfaces);
  }
  for (const std::string& address : others) {
    EXPECT_FALSE(net::connect_address(fmt::format("{}:{}", address, port()), 2s)) << address;
  }
  EXPECT_TRUE(net::connect_address(fmt::format("127.0.0.1:{}", port()), 2s));
}

TEST_F(ProxyTest, ConnectionsBeyondTheCapAreClosedAtOnceAndLoggedOncePerEpisode) {
  ProxyOptions options = test_options();
  options.max_connections = 2;
  start(options);
  testing::LogCapture logs;
  auto first = connect_raw();
  auto second = connect_raw();
  // The two the cap allows are being served: idle, but open.
  EXPECT_FALSE(closed_by_proxy(*first, 200ms));
  std::vector<std::unique_ptr<TcpStream>> refused;
  for (int i = 0; i < 20; ++i) {
    refused.push_back(connect_raw());
    EXPECT_TRUE(closed_by_proxy(*refused.back())) << i;
  }
  EXPECT_EQ(logs.with_message("Proxy connection limit reached; new connections are closed at once").size(), 1u);

  first.reset();
  // Once one has ended, a new connection is served again and the episode is counted.
  auto deadline = Clock::now() + 10s;
  std::unique_ptr<TcpStream> served;
  while (Clock::now() < deadline) {
    served = connect_raw();
    if (!closed_by_proxy(*served, 100ms)) break;
    served.reset();
  }
  ASSERT_TRUE(served) << "no connection was served after one ended";
  // One line for the whole episode, with its count (retries made while the
  // first connection was still ending count too).
  auto lines = logs.at_level(log::Level::Warn);
  ASSERT_EQ(lines.size(), 2u);
  unsigned long count = 0;
  ASSERT_EQ(std::sscanf(lines[1].message.c_str(), "Proxy connection limit: %lu connections were closed at once", &count),
            1)
      << lines[1].message;
  EXPECT_GE(count, 20u);
}

// Connections come while the process has no descriptor left: the accept
// loop says so once (not every 100 ms while it lasts), waits longer between
// tries, and accepts them once descriptors are free again, saying how many
// accepts failed meanwhile; each is then served.
TEST_F(ProxyTest, AcceptsWithoutDescriptorsAreSaidOnceAndServedOnceDescriptorsAreFree) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  testing::LogCapture logs("warn");
  constexpr int kClients = 4;
  // Made before the limit comes down: connecting them needs no descriptor.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    auto made = platform::make_socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(made);
    clients.push_back(std::move(*made));
  }
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  proxy.sin_port = htons(port());
  {
    testing::NoNewDescriptors spent;
    if (!spent.held()) GTEST_SKIP() << "the open-files limit cannot be lowered";
    for (UniqueFd& client : clients) {
      ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
    }
    std::this_thread::sleep_for(1500ms);
    spent.release();
    EXPECT_EQ(logs.messages(log::Level::Warn),
              std::vector<std::string>{"Proxy accept error: too many open files; new connections wait to be accepted "
                                       "until descriptors are free (see the open-files limit at the daemon's start)"});
  }
  for (UniqueFd& client : clients) {
    TcpStream stream(std::move(client));
    ASSERT_TRUE(stream.write_all("GET /served HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
    std::string pending;
    EXPECT_EQ(read_response(stream, pending, "test", "GET", Timings{.read_timeout = 10s}).response.body,
              "hello /served");
  }
  std::vector<std::string> warnings = logs.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  unsigned long failed = 0;
  EXPECT_EQ(std::sscanf(warnings[1].c_str(),
                        "Proxy accept error: too many open files: %lu accepts failed before descriptors were free again",
                        &failed),
            1)
      << warnings[1];
  // One a try, the tries ever further apart: a handful in 1.5 s, not one
  // every 100 ms.
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 6u);
}

// An accept that fails for another reason than spent descriptors (here the
// listening socket shut down under the loop, which Linux answers EINVAL) is
// said at WARN in the system's words, and the loop waits before it tries
// again rather than spinning.
TEST_F(ProxyTest, AnAcceptErrorOtherThanSpentDescriptorsIsSaid) {
  start();
  testing::LogCapture logs("warn");
  // The proxy's listening socket, among this process's descriptors.
  int listening = -1;
  for (int fd = 3; fd < 65536 && listening < 0; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port()) {
      continue;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0) listening = fd;
  }
  ASSERT_GE(listening, 0) << "no listening socket on port " << port();
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  std::vector<std::string> warnings;
  for (const Clock::time_point deadline = Clock::now() + 10s; warnings.empty() && Clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    warnings = logs.messages(log::Level::Warn);
  }
  ASSERT_FALSE(warnings.empty()) << "no accept error was said";
  EXPECT_EQ(warnings[0], "Proxy accept error: Invalid argument (os error 22)");
}

// A head that trickles in line by line is given up at the head deadline
// after its first byte, on a connection's first request and on later ones.
TEST_F(ProxyTest, AHeadTrickledLineByLineIsGivenUpAtItsDeadline) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.timings.head_timeout = 300ms;
  start(options);
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "second request" : "first request");
    auto client = connect_raw();
    if (after_a_request) {
      ASSERT_TRUE(client->write_all("GET /one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s));
      std::string pending;
      ASSERT_EQ(read_response(*client, pending, "test", "GET").status, ReadStatus::Message);
    }
    ASSERT_TRUE(client->write_all("GET /trickled HTTP/1.1\r\n", Clock::now() + 5s));
    auto started = Clock::now();
    // Each line comes well within the read timeout; the head never ends.
    bool closed = false;
    for (int line = 0; line < 200 && !closed; ++line) {
      closed = !client->write_all(fmt::format("X-Line-{}: y\r\n", line), Clock::now() + 5s) ||
               closed_by_proxy(*client, 50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - started, 8s);
  }
  EXPECT_EQ(origin.requests().size(), 1u);
}

// A request the budget has no room for is answered 503; a response is not
// refused but goes on to its client as it arrives instead of being held.
TEST_F(ProxyTest, TheBufferBudgetTurnsRequestsAwayAndLetsResponsesFlow) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.buffer_budget = 256 * 1024;
  // With a handler a response is held whole for it, unless it cannot be.
  start(options).set_handler(handler_);
  handler_->queue_decision(PassThrough{});
  testing::LogCapture logs;

  auto client = connect_raw();
  // The answer comes before the body: the length announced is beyond the budget.
  ASSERT_TRUE(client->write_all(fmt::format("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                                            512 * 1024),
                                Clock::now() + 10s));
  EXPECT_EQ(read_to_end(*client), kBusyReply);
  EXPECT_EQ(logs.with_message("Proxy buffer budget spent; requests are answered 503 until some end").size(), 1u);

  constexpr size_t kSize = 1024 * 1024;
  auto out = curl({"-H", "Host: 127.0.0.1", proxy_url() + fmt::format("/big/{}", kSize)});
  ASSERT_TRUE(out.success()) << out.stderr_text();
  EXPECT_TRUE(out.stdout_text() == patterned(kSize));
  auto entries = wait_for_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].response_body_size, kSize);
  // The budget had no room for the record's copy of the body either.
  EXPECT_EQ(entries[0].response_body, "");
  EXPECT_EQ(entries[0].note, "response body left out: the proxy's buffer budget was full");
  EXPECT_TRUE(entries[0].bodies_left_out);
  // Relayed, not held: the handler was not asked to change it.
  for (const auto& call : handler_->calls()) EXPECT_NE(call.operation, "on_response");
  EXPECT_EQ(logs.with_message("Proxy buffer budget: 1 requests were answered 503").size(), 1u);
  EXPECT_EQ(origin.requests().size(), 1u);
}

// A chunked body announces no length: the budget refuses it once what was
// read of it outgrows the room, with the same 503 and log line, and the
// origin never sees it.
TEST_F(ProxyTest, AChunkedRequestBodyThatOutgrowsTheBudgetIsAnswered503) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.buffer_budget = 256 * 1024;
  start(options);
  testing::LogCapture logs;

  auto client = connect_raw();
  ASSERT_TRUE(client->write_all("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                                Clock::now() + 10s));
  // Four times the budget, a chunk at a time, until the proxy stops taking it.
  const std::string chunk = fmt::format("10000\r\n{}\r\n", patterned(64 * 1024));
  for (int i = 0; i < 16; ++i) {
    if (!client->write_all(chunk, Clock::now() + 10s)) break;
  }
  EXPECT_EQ(read_to_end(*client), kBusyReply);
  EXPECT_EQ(logs.with_message("Proxy buffer budget spent; requests are answered 503 until some end").size(), 1u);
  EXPECT_TRUE(origin.requests().empty());
}

// The proxy's own limit on what its recorded exchanges hold: past it the
// oldest bodies go and every exchange stays.
TEST_F(ProxyTest, HeldEntriesStayWithinTheirLimit) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  options.held_capture_limit = 3 * kCapturedBodyLimit;
  start(options);
  for (int i = 0; i < 3; ++i) {
    auto out = curl({"-H", "Host: 127.0.0.1", proxy_url() + fmt::format("/big/{}", kCapturedBodyLimit)});
    ASSERT_TRUE(out.success()) << out.stderr_text();
  }
  auto entries = wait_for_entries(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].bodies_left_out);
  EXPECT_EQ(entries[0].response_body, "");
  EXPECT_EQ(entries[0].response_body_size, kCapturedBodyLimit);
  EXPECT_EQ(entries[0].note, "bodies left out: the capture held more than 3 MiB");
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(entries[i].response_body, patterned(kCapturedBodyLimit));
}

// Freed memory goes back to the system once the entries are taken and once
// the last connection has ended, each on its own: a kept-alive connection
// may stay open long after its entries were taken.
TEST_F(ProxyTest, MemoryGoesBackWhenEntriesAreTakenAndWhenTheLastConnectionEnds) {
  TestOrigin origin(standard_reply);
  start(transparent_to(origin));
  MemoryRelease& release = MemoryRelease::process();
  auto trimmed_after = [&](uint64_t count) {
    const auto deadline = Clock::now() + 20s;
    while (release.releases() <= count && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return release.releases() > count;
  };
  auto client = connect_raw();
  ASSERT_TRUE(client->write_all("GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 10s));
  std::string reply;
  char buffer[4096];
  while (reply.find("hello /kept") == std::string::npos) {
    auto got = client->read_some(std::span<char>(buffer), Clock::now() + 10s);
    ASSERT_TRUE(got && *got > 0);
    reply.append(buffer, *got);
  }
  // The connection stays open: only the entries' taking asks for a trim.
  const uint64_t before_taking = release.releases();
  ASSERT_EQ(wait_for_entries(1).size(), 1u);
  EXPECT_TRUE(trimmed_after(before_taking));

  const uint64_t before_closing = release.releases();
  client.reset();
  EXPECT_TRUE(trimmed_after(before_closing));
}

// What a response relayed to a client that stopped reading holds (its read
// buffer, and the start of its body kept for the record while there is
// room) counts against the budget as long as the relay lasts: a stalled
// download leaves that much less room for a request's body, rather than
// growing the proxy past its bound.
TEST_F(ProxyTest, AStalledDownloadHoldsItsBuffersInTheBudget) {
  TestOrigin origin(standard_reply);
  ProxyOptions options = transparent_to(origin);
  // A relay's read buffer (64 KiB) and a little more.
  options.buffer_budget = 100 * 1024;
  start(options);
  const std::string upload =
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 49152\r\nConnection: close\r\n\r\n" +
      std::string(48 * 1024, 'u');
  {
    // A small receive window: the client takes the head and then nothing.
    auto stalled = connect_raw(16 * 1024);
    ASSERT_TRUE(stalled->write_all(fmt::format("GET /big/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20 << 20),
                                   Clock::now() + 5s));
    EXPECT_EQ(read_slowly(*stalled, 4, 4, 0ms), "HTTP");
    auto client = connect_raw();
    ASSERT_TRUE(client->write_all(upload, Clock::now() + 5s));
    EXPECT_EQ(read_to_end(*client), kBusyReply);
  }
  // The download gone, so are its buffers; its record kept no body, since
  // the budget had no room for one.
  auto entries = entries_when_idle();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].bodies_left_out);
  auto after = connect_raw();
  ASSERT_TRUE(after->write_all(upload, Clock::now() + 5s));
  EXPECT_TRUE(read_to_end(*after).starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace brevanto::network_proxy::test
