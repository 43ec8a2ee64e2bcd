// Against the real adb client of the host, on a private adb server port, so
// the bridge's assumptions about adb's output and exit statuses are checked
// without a device. Skipped where /usr/bin/adb is absent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include "adb/change_journal.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb_test_support.h"
#include "support/ports.h"
#include "base/platform/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "support/scoped_env.h"

namespace brevanto::adb::test {
namespace {

using brevanto::testing::free_port;
using brevanto::testing::ScopedEnv;

TEST(RealAdb, EmptyDeviceListAndMissingSerialOnAPrivateServer) {
  if (!std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "/usr/bin/adb is not installed";
  int port = free_port();
  ASSERT_GT(port, 0);
  ASSERT_NE(port, 5037);
  brevanto::testing::TempDir home;
  // Only the system adb, its server on our port, its keys in a private home.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv server_port("ANDROID_ADB_SERVER_PORT", std::to_string(port));
  ScopedEnv home_dir("HOME", home.path().string());
  ScopedEnv vendor_keys("ADB_VENDOR_KEYS", home.path().string());
  ScopedEnv scratch("TMPDIR", home.path().string());  // the server writes its log there
  Timings t;
  t.command_timeout = 20s;
  ScopedTimings bounded(t);

  auto devices = list_devices();
  auto missing = forward_port("brevanto-missing-serial", 43210, 18700);
  auto stopped = run_adb(std::nullopt, {"kill-server"}, 10s);

  ASSERT_TRUE(devices) << devices.error().outer();
  EXPECT_TRUE(devices->empty()) << devices->front().serial;
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().outer().starts_with("adb command failed (exit exit status: 1): "))
      << missing.error().outer();
  EXPECT_NE(missing.error().outer().find("'brevanto-missing-serial' not found"), std::string::npos)
      << missing.error().outer();
  // Real adb's text for a missing device is one the recovery would retry.
  EXPECT_TRUE(is_retryable_adb_transport_error(missing.error().outer()));
  EXPECT_TRUE(stopped) << stopped.error().outer();
}

// Listens on 127.0.0.1, as the server adb starts does, on ::1 with the
// same port, as another server may, and on a Unix socket at `unix_path`;
// counts the connections that reach each, every one ended at once.
class ServerStandIn {
 public:
  explicit ServerStandIn(const std::string& unix_path) : unix_(listen_on_path(unix_path)) {
    for (int attempt = 0; attempt < 20 && !v6_; ++attempt) {
      v4_ = listen_on(AF_INET, 0);
      port_ = bound_port(v4_.get());
      v6_ = listen_on(AF_INET6, port_);
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~ServerStandIn() {
    stop_ = true;
    watcher_.join();
  }
  bool usable() const { return v4_ && v6_ && unix_; }
  uint16_t port() const { return port_; }
  int connections_v4() const { return connections_v4_; }
  int connections_v6() const { return connections_v6_; }
  int connections_unix() const { return connections_unix_; }

 private:
  static UniqueFd listen_on(int family, uint16_t port) {
    auto made = platform::make_socket(family, SOCK_STREAM);
    UniqueFd fd = made ? std::move(*made) : UniqueFd();
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 16) != 0) {
      return UniqueFd();
    }
    return fd;
  }
  static UniqueFd listen_on_path(const std::string& path) {
    auto made = platform::make_socket(AF_UNIX, SOCK_STREAM);
    UniqueFd fd = made ? std::move(*made) : UniqueFd();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return UniqueFd();
    std::memcpy(address.sun_path, path.data(), path.size());
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      return UniqueFd();
    }
    return fd;
  }
  static uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }
  void watch() {
    while (!stop_) {
      pollfd fds[] = {{v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}, {unix_.get(), POLLIN, 0}};
      std::atomic<int>* counts[] = {&connections_v4_, &connections_v6_, &connections_unix_};
      if (::poll(fds, 3, 20) <= 0) continue;
      for (size_t i = 0; i < std::size(fds); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        UniqueFd peer(::accept(fds[i].fd, nullptr, nullptr));
        if (peer) ++*counts[i];
      }
    }
  }

  UniqueFd unix_, v4_, v6_;
  uint16_t port_ = 0;
  std::atomic<int> connections_v4_{0};
  std::atomic<int> connections_v6_{0};
  std::atomic<int> connections_unix_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// The daemon names the adb server it reaches devices through as adb reads
// the environment: every spelling that brings the real adb to one server
// names that server, and one that brings it nowhere (or elsewhere) names
// another. Each spelling is given to `adb kill-server` (which never starts
// a server) beside a stand-in for the default server, one on the IPv6
// loopback, on a port of the test's own, and one on a Unix socket.
TEST(RealAdb, EverySpellingThatReachesAServerNamesIt) {
  if (!std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "/usr/bin/adb is not installed";
  brevanto::testing::TempDir home;
  const std::string unix_path = (home.path() / "adb-server").string();
  ServerStandIn server(unix_path);
  if (!server.usable()) GTEST_SKIP() << "no port free on both 127.0.0.1 and ::1, or no Unix socket at " << unix_path;
  const uint16_t p = server.port();
  const std::string port = std::to_string(p);
  const std::string named = fmt::format("tcp:localhost:{}", p);
  const std::string named_ipv6 = fmt::format("tcp:[::1]:{}", p);
  const std::string named_unix = "localfilesystem:" + unix_path;
  const std::vector<std::vector<std::string>> spellings = {
      {"ANDROID_ADB_SERVER_PORT=" + port},
      {"ANDROID_ADB_SERVER_PORT=0" + port},
      {fmt::format("ANDROID_ADB_SERVER_PORT=0x{:x}", p)},
      {fmt::format("ANDROID_ADB_SERVER_PORT=0X{:X}", p)},
      {"ANDROID_ADB_SERVER_PORT= " + port},
      {"ANDROID_ADB_SERVER_PORT=\t+" + port},
      {"ANDROID_ADB_SERVER_PORT=" + port + " "},
      {"ANDROID_ADB_SERVER_PORT=-" + port},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=localhost"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=127.0.0.1"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=0.0.0.0"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=127.1"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=[::1]"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=[::]"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=::1"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS=127.0.0.2"},
      {"ANDROID_ADB_SERVER_PORT=" + port, "ANDROID_ADB_SERVER_ADDRESS="},
      {"ADB_SERVER_SOCKET=tcp:" + port},
      {"ADB_SERVER_SOCKET=tcp:0" + port},
      {fmt::format("ADB_SERVER_SOCKET=tcp:0x{:x}", p)},
      {"ADB_SERVER_SOCKET=tcp:localhost:0" + port},
      {"ADB_SERVER_SOCKET=tcp:0.0.0.0:" + port},
      {"ADB_SERVER_SOCKET=tcp:[::1]:" + port},
      {"ADB_SERVER_SOCKET=tcp:[::]:" + port},
      {"ADB_SERVER_SOCKET=tcp:[::ffff:127.0.0.1]:" + port},
      {"ADB_SERVER_SOCKET=tcp:[::ffff:0.0.0.0]:" + port},
      {"ADB_SERVER_SOCKET=localfilesystem:" + unix_path},
      {"ADB_SERVER_SOCKET=local:" + unix_path},
      {"ADB_SERVER_SOCKET=localabstract:" + unix_path},
      {"ADB_SERVER_SOCKET=localreserved:" + unix_path},
      {"ADB_SERVER_SOCKET=tcp:localhost: +" + port},
      {"ADB_SERVER_SOCKET=tcp:localhost:" + port + " "},
      {fmt::format("ADB_SERVER_SOCKET=tcp:localhost:0x{:x}", p)},
      {"ADB_SERVER_SOCKET=tcp:127.0.0.2:" + port},
      {"ADB_SERVER_SOCKET=tcp:" + port + "x"},
      {"ADB_SERVER_SOCKET=", "ANDROID_ADB_SERVER_PORT=" + port},
      {"ADB_SERVER_SOCKET=tcp:" + port, "ANDROID_ADB_SERVER_PORT=1"},
  };
  for (const auto& spelling : spellings) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                    "ADB_VENDOR_KEYS=" + home.path().string(), "TMPDIR=" + home.path().string()};
    std::optional<std::string> socket, address, port_value;
    for (const std::string& entry : spelling) {
      env.push_back(entry);
      const std::string value = entry.substr(entry.find('=') + 1);
      if (entry.starts_with("ADB_SERVER_SOCKET=")) socket = value;
      if (entry.starts_with("ANDROID_ADB_SERVER_ADDRESS=")) address = value;
      if (entry.starts_with("ANDROID_ADB_SERVER_PORT=")) port_value = value;
    }
    const std::string shown = debug_list(env);
    const int before_v4 = server.connections_v4();
    const int before_v6 = server.connections_v6();
    const int before_unix = server.connections_unix();
    auto ran = process::run({.program = "/usr/bin/adb", .args = {"kill-server"}, .env = env}, 20s);
    ASSERT_TRUE(ran) << shown << ": " << ran.error().outer();
    const bool reached_v4 = server.connections_v4() > before_v4;
    const bool reached_v6 = server.connections_v6() > before_v6;
    const bool reached_unix = server.connections_unix() > before_unix;
    const std::string name = adb_server_name(socket ? socket->c_str() : nullptr, address ? address->c_str() : nullptr,
                                             port_value ? port_value->c_str() : nullptr);
    EXPECT_EQ(name == named, reached_v4) << shown << " is named " << name << "; adb "
                                         << (reached_v4 ? "reached" : "did not reach") << " the server on 127.0.0.1:"
                                         << port;
    EXPECT_EQ(name == named_ipv6, reached_v6) << shown << " is named " << name << "; adb "
                                              << (reached_v6 ? "reached" : "did not reach") << " the server on [::1]:"
                                              << port;
    EXPECT_EQ(name == named_unix, reached_unix) << shown << " is named " << name << "; adb "
                                                << (reached_unix ? "reached" : "did not reach") << " the server on "
                                                << unix_path;
  }
}

// What the daemon points its adb children at, where its server is named by
// a host name, reaches with the real adb the very server the name names:
// ADB_SERVER_SOCKET wins over the name the environment still carries (which
// the system here does not even resolve), and its address form is one adb
// takes, the IPv6 one in brackets included.
TEST(RealAdb, ThePinnedSpellingReachesTheServerTheNameNames) {
  if (!std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "/usr/bin/adb is not installed";
  brevanto::testing::TempDir home;
  ServerStandIn server((home.path() / "adb-server").string());
  if (!server.usable()) GTEST_SKIP() << "no port free on both 127.0.0.1 and ::1";
  const std::string port = std::to_string(server.port());
  const HostLookup lookup = [](const std::string& name, const std::string&) -> Result<std::vector<std::string>> {
    if (name == "both-box.test" || name == "LocalHost") return std::vector<std::string>{"::1", "127.0.0.1"};
    if (name == "ip6-box.test") return std::vector<std::string>{"::1"};
    return fail("not known");
  };
  for (const std::string name : {"both-box.test", "LocalHost", "ip6-box.test"}) {
    SCOPED_TRACE(name);
    const AdbServerAtStart at_start = adb_server_for_children(nullptr, name.c_str(), port.c_str(), lookup);
    ASSERT_TRUE(at_start.children_socket);
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                          "ADB_VENDOR_KEYS=" + home.path().string(),
                                          "TMPDIR=" + home.path().string(), "ANDROID_ADB_SERVER_ADDRESS=" + name,
                                          "ANDROID_ADB_SERVER_PORT=" + port,
                                          "ADB_SERVER_SOCKET=" + *at_start.children_socket};
    const int before_v4 = server.connections_v4();
    const int before_v6 = server.connections_v6();
    auto ran = process::run({.program = "/usr/bin/adb", .args = {"kill-server"}, .env = env}, 20s);
    ASSERT_TRUE(ran) << ran.error().outer();
    EXPECT_EQ(server.connections_v4() > before_v4, at_start.name == "tcp:localhost:" + port) << at_start.name;
    EXPECT_EQ(server.connections_v6() > before_v6, at_start.name == "tcp:[::1]:" + port) << at_start.name;
  }
}

}  // namespace
}  // namespace brevanto::adb::test
