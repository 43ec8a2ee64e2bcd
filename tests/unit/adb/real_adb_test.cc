// Against the real adb client of the host, on a private adb server port, so
// the bridge's assumptions about adb's output and exit statuses are checked
// without a device. Skipped where /usr/bin/adb is absent.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "adb/operations.h"
#include "adb/runner.h"
#include "adb_test_support.h"

namespace brevanto::adb::test {
namespace {

// A port nothing listens on right now (bound once, then released).
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class EnvironmentOverride {
 public:
  EnvironmentOverride(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) previous_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvironmentOverride() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

TEST(RealAdb, EmptyDeviceListAndMissingSerialOnAPrivateServer) {
  if (!std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "/usr/bin/adb is not installed";
  int port = free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_NE(port, 5037);
  brevanto::testing::TempDir home;
  // Only the system adb, its server on our port, its keys in a private home.
  EnvironmentOverride path("PATH", "/usr/bin:/bin");
  EnvironmentOverride server_port("ANDROID_ADB_SERVER_PORT", std::to_string(port));
  EnvironmentOverride home_dir("HOME", home.path().string());
  EnvironmentOverride vendor_keys("ADB_VENDOR_KEYS", home.path().string());
  EnvironmentOverride scratch("TMPDIR", home.path().string());  // the server writes its log there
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

}  // namespace
}  // namespace brevanto::adb::test
