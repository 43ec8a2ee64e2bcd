// Name lookups for connects, the system's way, pointed at a test's name
// server: every address tried in order, the connect's end and deadline
// ending a lookup that gets no answer, the resolver's words for a name that
// does not exist.
#include "base/name_lookup.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/process.h"
#include "support/no_new_descriptors.h"
#include "support/temp_dir.h"
#include "support/test_name_server.h"

namespace brevanto::net {
namespace {

using namespace std::chrono_literals;

// A listener on one address of a lookup's answer, at `port` (0: any).
struct Listener {
  UniqueFd socket;
  uint16_t port = 0;

  Listener(const ResolvedAddress& at, uint16_t wanted) {
    sockaddr_storage address = at.address;
    const bool v6 = address.ss_family == AF_INET6;
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(wanted);
    } else {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(wanted);
    }
    auto made = platform::make_socket(address.ss_family, SOCK_STREAM);
    if (!made) return;
    socklen_t length = at.length;
    if (::bind(made->get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(made->get(), 4) != 0 ||
        ::getsockname(made->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    socket = std::move(*made);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  // A connection waits to be accepted.
  bool has_connection() const {
    pollfd ready{socket.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
};

// A connect that looks names up with `names`.
ConnectWatch looking_up_with(const NameLookup& names) {
  ConnectWatch watch;
  watch.names = &names;
  return watch;
}

// A name with an IPv6 and an IPv4 address, a server on only one of them:
// whichever comes first, the connect goes on to the one that answers. With
// servers on both, the first address in the lookup's order gets it.
TEST(NameLookup, EveryAddressOfANameIsTriedInOrderUntilOneConnects) {
  testing::TestNameServer server;
  server.add("dual.test", {"::1", "127.0.0.1"});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  Resolution order = names->resolve("dual.test", "80", -1, Clock::now() + 10s);
  ASSERT_TRUE(order) << order.error().text();
  ASSERT_EQ(order->size(), 2u);
  ASSERT_NE((*order)[0].address.ss_family, (*order)[1].address.ss_family);
  const ConnectWatch watch = looking_up_with(*names);
  std::shared_ptr<void> kept;
  for (size_t listening : {0, 1}) {
    SCOPED_TRACE(fmt::format("a server on the {} address only", listening == 0 ? "first" : "second"));
    Listener only((*order)[listening], 0);
    ASSERT_TRUE(only.socket);
    auto connected = connect_address(fmt::format("dual.test:{}", only.port), 10s, watch, kept);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(only.has_connection());
  }
  // The same port on both: a port the first family gave may be taken on the
  // other, so a few are tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Listener first((*order)[0], 0);
    ASSERT_TRUE(first.socket);
    Listener second((*order)[1], first.port);
    if (!second.socket) continue;
    auto connected = connect_address(fmt::format("dual.test:{}", first.port), 10s, watch, kept);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(first.has_connection());
    EXPECT_FALSE(second.has_connection());
    return;
  }
  FAIL() << "no port was free on both addresses";
}

// A name server that does not answer: the lookup ends at the connect's
// deadline, or as soon as the connect's end signal comes, whichever is
// first, and the connect that follows it never starts. The lookups it left
// unfinished leave nothing behind: when their answers come late, the next
// lookup on the same thread gets its own.
TEST(NameLookup, ALookupWithoutAnAnswerEndsAtTheDeadlineOrTheEndSignal) {
  testing::TestNameServer server;
  server.hold("slow.test");
  server.add("dual.test", {"::1", "127.0.0.1"});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  std::shared_ptr<void> kept;
  auto late = connect_address("slow.test:80", 300ms, looking_up_with(*names), kept);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().timed_out) << late.error().text();
  {
    // The deadline bounds the wait, not the resolver's own time-out
    // (seconds): a lookup given less never sends a question again. They go
    // to a socket nobody reads until the lookup has ended.
    auto quiet = platform::make_socket(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(quiet);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(quiet->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(quiet->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    Resolution unanswered = NameLookup::asking(fmt::format("127.0.0.1:{}", ntohs(address.sin_port)))
                                ->resolve("quiet.test", "80", -1, Clock::now() + 300ms);
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(unanswered.error().timed_out) << unanswered.error().text();
    std::set<std::string> questions;
    size_t sent = 0;
    char packet[1500];
    for (ssize_t got; (got = ::recv(quiet->get(), packet, sizeof packet, MSG_DONTWAIT)) > 0; ++sent) {
      questions.emplace(packet, static_cast<size_t>(got));
    }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(questions.size(), sent) << "a question went again: the lookup waited for the resolver's own time-out";
  }

  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  std::atomic<bool> asked{false};
  std::thread ender([&] {
    // The second lookup has asked: its end comes while it waits.
    for (const auto give_up = Clock::now() + 30s; server.askers("slow.test") < 2 && Clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    asked = server.askers("slow.test") >= 2;
    pipe->second.reset();
  });
  std::atomic<bool> socket_made{false};
  const ConnectWatch ending{.on_socket = [&](int, bool&) -> std::shared_ptr<void> {
                              socket_made = true;
                              return nullptr;
                            },
                            .end_signal = pipe->first.get(),
                            .names = names.get()};
  auto ended = connect_address("slow.test:80", 120s, ending, kept);
  ender.join();
  EXPECT_TRUE(asked.load());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().error, ECANCELED) << ended.error().text();
  EXPECT_FALSE(socket_made.load());

  const int answered = server.answered();
  server.release();
  for (const auto give_up = Clock::now() + 30s; server.answered() == answered && Clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  Resolution next = names->resolve("dual.test", "80", -1, Clock::now() + 10s);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->size(), 2u);
}

// An address written out is used as it stands, in every form the system
// reads one (IPv4's short ones included), and no name server is asked.
TEST(NameLookup, AnAddressWrittenOutIsUsedWithoutAskingAnyone) {
  testing::TestNameServer server;
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  sockaddr_storage loopback4{};
  loopback4.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&loopback4)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage loopback6{};
  loopback6.ss_family = AF_INET6;
  reinterpret_cast<sockaddr_in6*>(&loopback6)->sin6_addr = in6addr_loopback;
  Listener v4({loopback4, sizeof(sockaddr_in)}, 0);
  Listener v6({loopback6, sizeof(sockaddr_in6)}, 0);
  ASSERT_TRUE(v4.socket && v6.socket);
  const std::pair<std::string, const Listener*> written[] = {
      {"127.0.0.1", &v4}, {"127.1", &v4}, {"2130706433", &v4}, {"[::1]", &v6}, {"[::ffff:127.0.0.1]", &v4}};
  std::shared_ptr<void> kept;
  for (const auto& [host, listener] : written) {
    SCOPED_TRACE(host);
    auto connected = connect_address(fmt::format("{}:{}", host, listener->port), 10s, looking_up_with(*names), kept);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(listener->has_connection());
    UniqueFd taken(::accept(listener->socket.get(), nullptr, nullptr));
  }
  EXPECT_EQ(server.questions(), 0);
}

// A name the name server does not know is said so in the resolver's words;
// so are name servers that cannot be asked, at each lookup.
TEST(NameLookup, ANameThatDoesNotResolveIsSaidSoInTheResolversWords) {
  testing::TestNameServer server;
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  std::shared_ptr<void> kept;
  auto connected = connect_address("nowhere.test:80", 10s, looking_up_with(*names), kept);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "failed to resolve 'nowhere.test': Domain name not found");
  // A name server whose port refuses (nothing listens there): c-ares's own
  // words, not a descriptor's want the lookup never had.
  uint16_t closed_port = 0;
  {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    closed_port = ntohs(address.sin_port);
  }
  std::shared_ptr<const NameLookup> refusing = NameLookup::asking(fmt::format("127.0.0.1:{}", closed_port));
  Resolution refused = refusing->resolve("origin.test", "80", -1, Clock::now() + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to resolve 'origin.test': Could not contact DNS servers");
  std::shared_ptr<const NameLookup> unusable = NameLookup::asking("not a server");
  Resolution found = unusable->resolve("dual.test", "80", -1, Clock::now() + 10s);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text().starts_with("failed to resolve 'dual.test': the name servers 'not a server': "))
      << found.error().text();
}

// The first address of an answer, written out ("127.0.0.9").
std::string first_address(const Resolution& found) {
  if (!found || found->empty()) return found ? "no address" : found.error().text();
  const auto& address = reinterpret_cast<const sockaddr_in&>((*found)[0].address);
  char text[INET_ADDRSTRLEN] = {};
  if (address.sin_family != AF_INET || ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
    return "not an IPv4 address";
  }
  return text;
}

// Where the tests below run in a mount namespace of their own, with this
// file bound over /etc/hosts (c-ares reads no other).
constexpr const char* kPrivateHosts = "BREVANTO_TEST_PRIVATE_HOSTS";

// Runs this binary's test `name` again in a mount namespace of its own,
// with a hosts file holding `text` bound over /etc/hosts and named by
// kPrivateHosts, and expects it to pass there; why not, when this machine
// cannot. The file lies on a ramfs, whose times move in the kernel's clock
// ticks: ext4 and tmpfs on a recent kernel give a file looked at since its
// last change finer times at its next, so no two writes, however close,
// would leave its times as they were.
std::optional<std::string> rerun_with_private_hosts(const std::string& name, const std::string& text) {
  if (::geteuid() != 0) return "a mount namespace of the test's own needs root";
  if (!std::filesystem::exists("/usr/bin/unshare") || !std::filesystem::exists("/usr/bin/mount")) {
    return "no unshare or mount (util-linux) in /usr/bin on this machine";
  }
  // This test binary, as it was started (the way gtest's death tests start
  // it again).
  std::error_code unknown;
  const std::filesystem::path self = std::filesystem::absolute(::testing::internal::GetArgvs().front(), unknown);
  if (unknown || !std::filesystem::exists(self)) return "this test binary's own path is unknown";
  testing::TempDir dir;
  const std::string text_file = dir.file("text");
  testing::write_file(text_file, text);
  const std::string ticks = dir.file("ticks");
  std::filesystem::create_directory(ticks);
  auto ran = process::run(
      {.program = "/usr/bin/unshare",
       .args = {"-m", "--", "/bin/sh", "-c",
                fmt::format("/usr/bin/mount -t ramfs ramfs \"$1\" && hosts=\"$1/hosts\" && "
                            "/bin/cp \"$0\" \"$hosts\" && /usr/bin/mount --bind \"$hosts\" /etc/hosts && "
                            "shift && exec /usr/bin/env {}=\"$hosts\" \"$@\"",
                            kPrivateHosts),
                text_file, ticks, self.string(), "--gtest_filter=" + name}},
      60s);
  if (!ran) {
    ADD_FAILURE() << ran.error().outer();
    return std::nullopt;
  }
  if (!ran->success() && ran->stdout_text().find("[ RUN      ]") == std::string::npos) {
    return "no mount namespace with a hosts file of its own: " + ran->stderr_text();
  }
  EXPECT_TRUE(ran->success()) << ran->stdout_text() << ran->stderr_text();
  EXPECT_NE(ran->stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_text();
  return std::nullopt;
}

// Inside the mount namespace: the private hosts file's path. Outside it:
// none, once the running test has run again there with a hosts file of
// `text` (its outcome expected), or with why this machine cannot in
// `skipped`.
const char* private_hosts_or_rerun(const std::string& text, std::optional<std::string>& skipped) {
  if (const char* inside = std::getenv(kPrivateHosts)) return inside;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  skipped = rerun_with_private_hosts(fmt::format("{}.{}", test->test_suite_name(), test->name()), text);
  return nullptr;
}

// Writes `text` over the start of the file, in place: the same file, its
// size unchanged when the text is as long as what was there.
void write_in_place(const char* path, const std::string& text) {
  FILE* in_place = std::fopen(path, "r+");
  ASSERT_NE(in_place, nullptr);
  std::fputs(text.c_str(), in_place);
  std::fclose(in_place);
}

// Answers of the hosts file may be kept, but a lookup answers as the file
// is now: one written again in place (even to its size and modification
// time as they were) is read again, and what the name servers say is asked
// each time. Runs itself again in a mount namespace of its own.
TEST(NameLookup, TheHostsFileAndTheNameServersAnswerAsTheyAreNow) {
  std::optional<std::string> skipped;
  const char* private_hosts = private_hosts_or_rerun("127.0.0.9 kept.test\n", skipped);
  if (skipped) GTEST_SKIP() << *skipped;
  if (private_hosts == nullptr) return;
  testing::TestNameServer server;
  server.add("served.test", {"127.0.0.5"});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  auto look_up = [&](const std::string& host) {
    return first_address(names->resolve(host, "80", -1, Clock::now() + 10s));
  };
  EXPECT_EQ(look_up("kept.test"), "127.0.0.9");
  EXPECT_EQ(look_up("kept.test"), "127.0.0.9");
  EXPECT_EQ(look_up("served.test"), "127.0.0.5");
  server.add("served.test", {"127.0.0.6"});
  EXPECT_EQ(look_up("served.test"), "127.0.0.6");

  // File times move in clock ticks: the next write lands in a later one.
  std::this_thread::sleep_for(20ms);
  struct stat before {};
  ASSERT_EQ(::stat(private_hosts, &before), 0);
  write_in_place(private_hosts, "127.0.0.8 kept.test\n");
  const unsigned __int128 modified = platform::modified_time_ns(before).value_or(0);
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified / 1'000'000'000u);
  times[1].tv_nsec = static_cast<long>(modified % 1'000'000'000u);
  ASSERT_EQ(::utimensat(AT_FDCWD, private_hosts, times, 0), 0);
  EXPECT_EQ(look_up("kept.test"), "127.0.0.8");

  std::this_thread::sleep_for(20ms);
  write_in_place(private_hosts, "127.0.0.77 kept.test\n");
  EXPECT_EQ(look_up("kept.test"), "127.0.0.77");

  // Lookups at once on many threads while the file keeps changing: each
  // answer is one the file gave.
  write_in_place(private_hosts, "127.0.0.77 kept.test\n127.0.0.79 other.test\n");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::mutex wrong_mutex;
  std::string first_wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6000; ++i) {
        const std::string got = look_up(i % 2 == 0 ? "kept.test" : "other.test");
        if (got != "127.0.0.77" && got != "127.0.0.78" && got != "127.0.0.79" && wrong++ == 0) {
          std::lock_guard lock(wrong_mutex);
          first_wrong = got;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      write_in_place(private_hosts, i % 2 == 0 ? "127.0.0.78 kept.test\n127.0.0.79 other.test\n"
                                : "127.0.0.77 kept.test\n127.0.0.79 other.test\n");
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0) << "the first: " << first_wrong;
}

// A hosts file written in place again at once after each lookup, as an
// editor or a test set-up may: the writes land within one tick of the
// file's times, which with its size then stay as they were, yet each
// lookup answers what the file says now. Runs itself again in a mount
// namespace of its own.
TEST(NameLookup, AHostsFileChangedWithinATickOfItsTimesIsReadAgain) {
  std::optional<std::string> skipped;
  const char* private_hosts = private_hosts_or_rerun("127.0.0.9 kept.test\n", skipped);
  if (skipped) GTEST_SKIP() << *skipped;
  if (private_hosts == nullptr) return;
  std::shared_ptr<const NameLookup> names = NameLookup::asking("127.0.0.1:9");
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::string address = i % 2 == 0 ? "127.0.0.8" : "127.0.0.9";
    write_in_place(private_hosts, address + " kept.test\n");
    EXPECT_EQ(first_address(names->resolve("kept.test", "80", -1, Clock::now() + 10s)), address);
  }
}

// What the hosts file alone answered, once the file has been left alone for
// longer than a tick of its times, is kept a while: the next lookup of the
// name within the answer's life opens nothing, so it needs no descriptor.
// Runs itself again in a mount namespace of its own.
TEST(NameLookup, TheAnswerOfAHostsFileLeftAloneIsKeptAWhile) {
  std::optional<std::string> skipped;
  const char* private_hosts = private_hosts_or_rerun("127.0.0.9 kept.test\n", skipped);
  if (skipped) GTEST_SKIP() << *skipped;
  if (private_hosts == nullptr) return;
  struct stat info {};
  ASSERT_EQ(::stat(private_hosts, &info), 0);
  const unsigned __int128 changed =
      std::max(platform::modified_time_ns(info).value_or(0), platform::changed_time_ns(info).value_or(0));
  const auto tick = static_cast<unsigned __int128>(std::chrono::nanoseconds(kFileTimeTick).count());
  auto wall_clock = [] {
    return static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  while (wall_clock() <= changed + tick) std::this_thread::sleep_for(50ms);
  std::shared_ptr<const NameLookup> names = NameLookup::asking("127.0.0.1:9");
  // A machine too loaded to look again within the answer's life looks once more.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Clock::time_point first = Clock::now();
    ASSERT_EQ(first_address(names->resolve("kept.test", "80", -1, Clock::now() + 10s)), "127.0.0.9");
    Resolution again;
    {
      testing::NoNewDescriptors spent;
      ASSERT_TRUE(spent.held()) << "the open-files limit cannot be lowered";
      again = names->resolve("kept.test", "80", -1, Clock::now() + 10s);
    }
    if (again || Clock::now() - first < kHostsAnswerLife) {
      EXPECT_EQ(first_address(again), "127.0.0.9");
      return;
    }
  }
  ADD_FAILURE() << "no second lookup came within the answer's life";
}

// A lookup that cannot make the socket it asks from (the process has spent
// its descriptors) says so, rather than blaming the name server it never
// asked ("Could not contact DNS servers").
TEST(NameLookup, ALookupWithoutADescriptorLeftSaysSo) {
  testing::TestNameServer server;
  server.add("origin.test", {"127.0.0.1"});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  // A channel in the pool already: the lookup needs only its socket.
  ASSERT_TRUE(names->resolve("origin.test", "80", -1, Clock::now() + 10s));
  Resolution found;
  {
    testing::NoNewDescriptors spent;
    if (!spent.held()) GTEST_SKIP() << "the open-files limit cannot be lowered";
    found = names->resolve("origin.test", "80", -1, Clock::now() + 10s);
  }
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().error, EMFILE);
  EXPECT_EQ(found.error().text(), "failed to resolve 'origin.test': Too many open files (os error 24)");
  EXPECT_TRUE(names->resolve("origin.test", "80", -1, Clock::now() + 10s));
}

// A thread per connection looks the connection's origin up once and then
// lives on while the connection idles: what the lookups keep meanwhile is a
// few pooled channels (some 70 kB each), not one for every thread that
// ever asked.
TEST(NameLookup, ThreadsThatLookedANameUpKeepNoChannelEach) {
  const std::optional<size_t> before = platform::heap_in_use();
  if (!before) GTEST_SKIP() << "this allocator cannot tell what it has handed out";
  constexpr size_t kThreads = 200;
  testing::TestNameServer server;
  server.add("origin.test", {"127.0.0.1"});
  std::shared_ptr<const NameLookup> names = NameLookup::asking(server.address());
  ASSERT_TRUE(names->resolve("origin.test", "80", -1, Clock::now() + 10s));
  const size_t start = *platform::heap_in_use();
  std::mutex mutex;
  std::condition_variable changed;
  size_t looked_up = 0;
  bool release = false;
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (!names->resolve("origin.test", "80", -1, Clock::now() + 30s)) ++failures;
      std::unique_lock lock(mutex);
      ++looked_up;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  size_t held = 0;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return looked_up == kThreads; });
    held = *platform::heap_in_use();
    release = true;
    changed.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0u);
  const size_t grown = held > start ? held - start : 0;
  EXPECT_LT(grown, (kPooledLookupChannels + 8) * 100 * 1024) << grown / kThreads << " bytes a thread";
}

}  // namespace
}  // namespace brevanto::net
