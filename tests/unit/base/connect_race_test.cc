// Connects to a name's addresses as a race: an address that drops connect
// attempts (a network whose IPv6 is broken, an origin whose accept queue is
// full) holds up the next one only for the attempt delay, the families take
// turns, the end signal ends every attempt at once, and a failure names
// what became of each address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/name_lookup.h"
#include "base/platform/platform.h"
#include "base/socket_io.h"
#include "support/full_backlog.h"
#include "support/ports.h"
#include "support/test_name_server.h"

namespace brevanto::net {
namespace {

using namespace std::chrono_literals;

// A listener on `ip` ("127.0.0.2", "::1") at `port`; no socket when the
// address or the port cannot be had.
struct Listener {
  UniqueFd socket;

  Listener(const std::string& ip, uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ip.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) return;
      length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) return;
      length = sizeof(sockaddr_in);
    }
    auto made = platform::make_socket(address.ss_family, SOCK_STREAM);
    if (!made || ::bind(made->get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(made->get(), 4) != 0) {
      return;
    }
    socket = std::move(*made);
  }
  bool has_connection() const {
    pollfd ready{socket.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
};

// The families of the sockets a connect made, in order, and how many of
// the holds it was given are still held.
struct Watched {
  std::mutex mutex;
  std::vector<int> families;
  std::atomic<int> held{0};

  ConnectWatch watch(const NameLookup& names, int end_signal = -1) {
    ConnectWatch watch;
    watch.names = &names;
    watch.end_signal = end_signal;
    watch.on_socket = [this](int fd, bool&) -> std::shared_ptr<void> {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      {
        std::lock_guard lock(mutex);
        families.push_back(address.ss_family);
      }
      ++held;
      return std::shared_ptr<void>(nullptr, [this](void*) { --held; });
    };
    return watch;
  }
  size_t sockets() {
    std::lock_guard lock(mutex);
    return families.size();
  }

  // connect_address for a connect that must end at its deadline: one that
  // outlives it by far fails the test, naming the target, and is ended
  // through its end signal, rather than waiting out the kernel's SYN
  // retries (minutes) for its attempts to fail.
  std::expected<UniqueFd, IoFailure> connect_by_deadline(const NameLookup& names, const std::string& target,
                                                         std::chrono::milliseconds limit, std::shared_ptr<void>& kept) {
    auto pipe = platform::make_pipe();
    if (!pipe) {
      ADD_FAILURE() << "no pipe for the end signal";
      return std::unexpected(IoFailure{.error = pipe.error()});
    }
    auto running = std::async(std::launch::async, [&] {
      return connect_address(target, limit, watch(names, pipe->first.get()), kept);
    });
    if (running.wait_for(limit + 20s) != std::future_status::ready) {
      ADD_FAILURE() << "the connect to " << target << " was still under way 20 s after its deadline of "
                    << limit.count() << " ms";
      pipe->second.reset();
    }
    return running.get();
  }
};

// An address of the family, its last byte `tag` (to tell them apart).
ResolvedAddress address_of(int family, uint8_t tag) {
  ResolvedAddress entry;
  entry.address.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&entry.address)->sin6_addr.s6_addr[15] = tag;
    entry.length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in*>(&entry.address)->sin_addr.s_addr = htonl(tag);
    entry.length = sizeof(sockaddr_in);
  }
  return entry;
}

std::string tags(const std::vector<ResolvedAddress>& order) {
  std::string text;
  for (const ResolvedAddress& entry : order) {
    const bool v6 = entry.address.ss_family == AF_INET6;
    const unsigned tag = v6 ? reinterpret_cast<const sockaddr_in6*>(&entry.address)->sin6_addr.s6_addr[15]
                            : ntohl(reinterpret_cast<const sockaddr_in*>(&entry.address)->sin_addr.s_addr);
    text += fmt::format("{}{} ", v6 ? "v6." : "v4.", tag);
  }
  return text;
}

// The race's order: the lookup's within each family, the families taking
// turns from the first address's, the rest of the longer one at the end.
TEST(ConnectRace, TheFamiliesTakeTurnsFromTheFirstAddressOn) {
  struct Case {
    std::vector<ResolvedAddress> found;
    std::string order;
  };
  const Case cases[] = {
      {{address_of(AF_INET6, 1)}, "v6.1 "},
      {{address_of(AF_INET6, 1), address_of(AF_INET6, 2), address_of(AF_INET, 1), address_of(AF_INET, 2)},
       "v6.1 v4.1 v6.2 v4.2 "},
      {{address_of(AF_INET, 1), address_of(AF_INET, 2), address_of(AF_INET, 3), address_of(AF_INET6, 1)},
       "v4.1 v6.1 v4.2 v4.3 "},
      {{address_of(AF_INET, 1), address_of(AF_INET6, 1), address_of(AF_INET6, 2), address_of(AF_INET6, 3),
        address_of(AF_INET, 2)},
       "v4.1 v6.1 v4.2 v6.2 v6.3 "},
      {{address_of(AF_INET, 3), address_of(AF_INET, 1), address_of(AF_INET, 2)}, "v4.3 v4.1 v4.2 "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(tags(test.found));
    std::vector<ResolvedAddress> order = test.found;
    put_in_racing_order(order);
    EXPECT_EQ(tags(order), test.order);
  }
}

// "127.0.0.1", "::1": an address of a lookup's answer.
std::string ip_of(const ResolvedAddress& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&entry.address)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&entry.address)->sin_addr, text, sizeof text);
  }
  return text;
}

// The name's first address, in the lookup's order, drops connect attempts
// (its accept queue is full): the next one starts after the attempt delay
// and wins, well within a second, where a connect that tried them one after
// the other waited out its whole limit on the first. Two IPv4 addresses,
// and (where the machine has IPv6's loopback) an IPv6 and an IPv4 one,
// whichever the lookup puts first dropping: a network whose IPv6 is broken.
// Another loopback address than 127.0.0.1 (Linux answers all of 127/8;
// macOS only the addresses given to its loopback interface).
bool second_loopback_address() { return Listener("127.0.0.2", 0).socket.get() >= 0; }

TEST(ConnectRace, AnAddressThatDropsConnectAttemptsIsOvertakenByTheNext) {
  if (!second_loopback_address()) GTEST_SKIP() << "this machine does not answer on 127.0.0.2";
  testing::TestNameServer server;
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  std::vector<std::vector<std::string>> cases = {{"127.0.0.1", "127.0.0.2"}};
  if (Listener("::1", 0).socket) cases.push_back({"::1", "127.0.0.1"});
  for (const std::vector<std::string>& addresses : cases) {
    SCOPED_TRACE(fmt::format("{} and {}", addresses[0], addresses[1]));
    server.add("race.test", addresses);
    Resolution order = names->resolve("race.test", "80", -1, Clock::now() + 10s);
    ASSERT_TRUE(order) << order.error().text();
    ASSERT_EQ(order->size(), 2u);
    // A port free on both addresses: the dropping one's, taken on the other.
    std::optional<testing::FullBacklog> dropping;
    std::optional<Listener> answering;
    for (int attempt = 0; attempt < 20 && !answering; ++attempt) {
      dropping.emplace(ip_of((*order)[0]));
      if (!dropping->full()) GTEST_SKIP() << "this system accepted every queued connect";
      answering.emplace(ip_of((*order)[1]), dropping->port());
      if (!answering->socket) answering.reset();
    }
    ASSERT_TRUE(answering) << "no port was free on both addresses";
    Watched watched;
    std::shared_ptr<void> kept;
    auto connected = connect_address(fmt::format("race.test:{}", dropping->port()), 1s, watched.watch(*names), kept);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(answering->has_connection());
    EXPECT_EQ(watched.families,
              (std::vector<int>{(*order)[0].address.ss_family, (*order)[1].address.ss_family}));
    // The winner's hold is the caller's; the loser's went with its socket.
    EXPECT_EQ(watched.held.load(), 1);
    kept.reset();
  }
}

// Addresses that all fail: each is named with its failure, in the order
// tried; one address alone keeps the system's words, as before. A lookup
// that gets no answer says so, not "connect timed out".
TEST(ConnectRace, AFailureNamesWhatBecameOfEachAddress) {
  if (!second_loopback_address()) GTEST_SKIP() << "this machine does not answer on 127.0.0.2";
  testing::TestNameServer server;
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  Watched watched;
  std::shared_ptr<void> kept;
  // A port nothing listens on, on two loopback addresses.
  uint16_t closed_port = 0;
  {
    Listener probe("127.0.0.1", 0);
    ASSERT_TRUE(probe.socket);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(probe.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    closed_port = ntohs(address.sin_port);
  }
  server.add("refused.test", {"127.0.0.1", "127.0.0.2"});
  auto refused = connect_address(fmt::format("refused.test:{}", closed_port), 10s, watched.watch(*names), kept);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_EQ(refused.error().error, ECONNREFUSED);
  EXPECT_EQ(refused.error().text(),
            "every address failed (127.0.0.1: Connection refused (os error 111); 127.0.0.2: Connection refused (os "
            "error 111))");
  server.add("alone.test", {"127.0.0.1"});
  auto alone = connect_address(fmt::format("alone.test:{}", closed_port), 10s, watched.watch(*names), kept);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "Connection refused (os error 111)");

  testing::FullBacklog first;
  if (!first.full()) GTEST_SKIP() << "this system accepted every queued connect";
  testing::FullBacklog second("127.0.0.2", first.port());
  if (!second.full()) GTEST_SKIP() << "no second full queue at 127.0.0.2:" << first.port();
  server.add("dropping.test", {"127.0.0.1", "127.0.0.2"});
  auto late = watched.connect_by_deadline(*names, fmt::format("dropping.test:{}", first.port()), 700ms, kept);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().timed_out);
  EXPECT_EQ(late.error().text(), "connect timed out after 700ms (127.0.0.1: no answer; 127.0.0.2: no answer)");
  EXPECT_EQ(watched.held.load(), 0);
  // A third address the deadline came before: its turn (after two delays)
  // never came.
  testing::FullBacklog third("127.0.0.3", first.port());
  if (third.full()) {
    server.add("dropping.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    auto short_of_it =
        watched.connect_by_deadline(*names, fmt::format("dropping.test:{}", first.port()), 400ms, kept);
    ASSERT_FALSE(short_of_it);
    EXPECT_TRUE(short_of_it.error().timed_out);
    EXPECT_TRUE(short_of_it.error().text().starts_with("connect timed out after 400ms (127.0.0.1: no answer; "))
        << short_of_it.error().text();
    EXPECT_TRUE(short_of_it.error().text().ends_with("; 127.0.0.3: not tried)")) << short_of_it.error().text();
  }

  server.hold("slow.test");
  auto lookup = watched.connect_by_deadline(*names, "slow.test:80", 300ms, kept);
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().timed_out);
  EXPECT_EQ(lookup.error().text(), "lookup of slow.test timed out after 300ms");
}

// Nineteen addresses that refuse before the one that answers (the lookup
// puts 127.1.0.1 after the 127.0.0 ones, which share more with the source
// address): each that fails lets the next start at once, so the twentieth
// connects long before nineteen attempt delays would let it. Ten that all
// refuse are each named, in the order tried.
TEST(ConnectRace, AddressesThatRefuseLetTheNextStartAtOnce) {
  if (!second_loopback_address()) GTEST_SKIP() << "this machine does not answer on 127.0.0.2";
  testing::TestNameServer server;
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  std::optional<Listener> answering;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && !answering; ++attempt) {
    port = testing::free_port();
    answering.emplace("127.1.0.1", port);
    if (!answering->socket) answering.reset();
  }
  ASSERT_TRUE(answering) << "no port was free on 127.1.0.1";
  std::vector<std::string> refusing;
  for (int i = 2; i <= 20; ++i) refusing.push_back(fmt::format("127.0.0.{}", i));
  std::vector<std::string> addresses = refusing;
  addresses.push_back("127.1.0.1");
  server.add("many.test", addresses);
  Resolution order = names->resolve("many.test", "80", -1, Clock::now() + 10s);
  ASSERT_TRUE(order) << order.error().text();
  ASSERT_EQ(order->size(), 20u);
  ASSERT_EQ(ip_of(order->back()), "127.1.0.1") << "this machine's lookup puts 127.1.0.1 elsewhere";
  Watched watched;
  std::shared_ptr<void> kept;
  // Well short of nineteen attempt delays.
  auto connected = connect_address(fmt::format("many.test:{}", port), 2s, watched.watch(*names), kept);
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_TRUE(answering->has_connection());
  EXPECT_EQ(watched.sockets(), 20u);
  kept.reset();

  server.add("refused.test", std::vector<std::string>(refusing.begin(), refusing.begin() + 10));
  Resolution tried = names->resolve("refused.test", "80", -1, Clock::now() + 10s);
  ASSERT_TRUE(tried) << tried.error().text();
  std::string expected = "every address failed (";
  for (size_t i = 0; i < tried->size(); ++i) {
    expected += fmt::format("{}{}: Connection refused (os error 111)", i > 0 ? "; " : "", ip_of((*tried)[i]));
  }
  auto refused = connect_address(fmt::format("refused.test:{}", port), 10s, watched.watch(*names), kept);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), expected + ")");
}

// An address the system has no route to fails the moment its connect
// starts (ENETUNREACH, as every IPv6 address does where IPv6 is broken;
// here a multicast address, to which TCP never connects): the next address
// starts at once, not after the attempt delay, while an earlier one still
// waits. Two IPv4 addresses drop attempts, each followed (the families
// taking turns) by an IPv6 one that fails at once, and a third IPv4 one
// answers: it starts after two attempt delays, not four, within the limit.
TEST(ConnectRace, AnAddressThatFailsAtOnceLetsTheNextStartAtOnce) {
  if (!second_loopback_address()) GTEST_SKIP() << "this machine does not answer on 127.0.0.2";
  constexpr const char* kNoRoute[] = {"ff02::1", "ff02::2"};
  for (const char* ip : kNoRoute) {
    auto probe = connect_address(fmt::format("[{}]:80", ip), 1s);
    if (probe || probe.error().timed_out || probe.error().error != ENETUNREACH) {
      GTEST_SKIP() << "a connect to " << ip << " does not fail at once here";
    }
  }
  testing::TestNameServer server;
  server.add("unroutable.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3", kNoRoute[0], kNoRoute[1]});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  Resolution order = names->resolve("unroutable.test", "80", -1, Clock::now() + 10s);
  ASSERT_TRUE(order) << order.error().text();
  ASSERT_EQ(order->size(), 5u);
  for (size_t i = 0; i < order->size(); ++i) {
    if ((*order)[i].address.ss_family != (i < 3 ? AF_INET : AF_INET6)) {
      GTEST_SKIP() << "this machine's lookup does not put the IPv4 addresses first";
    }
  }
  // The lookup's first two IPv4 addresses drop attempts, the third answers.
  std::optional<testing::FullBacklog> first;
  std::optional<testing::FullBacklog> second;
  std::optional<Listener> answering;
  for (int attempt = 0; attempt < 20 && !answering; ++attempt) {
    first.emplace(ip_of((*order)[0]));
    if (!first->full()) GTEST_SKIP() << "this system accepted every queued connect";
    second.emplace(ip_of((*order)[1]), first->port());
    if (!second->full()) continue;
    answering.emplace(ip_of((*order)[2]), first->port());
    if (!answering->socket) answering.reset();
  }
  ASSERT_TRUE(answering) << "no port was free on all three addresses";
  Watched watched;
  std::shared_ptr<void> kept;
  // Four attempt delays (1 s) are past the limit; two are well within it.
  auto connected =
      connect_address(fmt::format("unroutable.test:{}", first->port()), 800ms, watched.watch(*names), kept);
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_TRUE(answering->has_connection());
  EXPECT_EQ(watched.families, (std::vector<int>{AF_INET, AF_INET6, AF_INET, AF_INET6, AF_INET}));
  kept.reset();
}

// Both addresses drop attempts, both attempts under way: the end signal
// ends the race at once, and no socket of it is left (every hold dropped).
TEST(ConnectRace, TheEndSignalEndsEveryAttempt) {
  if (!second_loopback_address()) GTEST_SKIP() << "this machine does not answer on 127.0.0.2";
  testing::FullBacklog first;
  if (!first.full()) GTEST_SKIP() << "this system accepted every queued connect";
  testing::FullBacklog second("127.0.0.2", first.port());
  if (!second.full()) GTEST_SKIP() << "no second full queue at 127.0.0.2:" << first.port();
  testing::TestNameServer server;
  server.add("dropping.test", {"127.0.0.1", "127.0.0.2"});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  Watched watched;
  std::thread ender([&] {
    for (const auto give_up = Clock::now() + 30s; watched.sockets() < 2 && Clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    pipe->second.reset();
  });
  std::shared_ptr<void> kept;
  auto ended = connect_address(fmt::format("dropping.test:{}", first.port()), 120s,
                               watched.watch(*names, pipe->first.get()), kept);
  ender.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().error, ECANCELED) << ended.error().text();
  EXPECT_EQ(watched.sockets(), 2u);
  EXPECT_EQ(watched.held.load(), 0);
  EXPECT_EQ(kept, nullptr);
}

}  // namespace
}  // namespace brevanto::net
