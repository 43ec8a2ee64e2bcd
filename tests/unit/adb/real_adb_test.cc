// Against the real adb client of the host, on a private adb server port, so
// the bridge's assumptions about adb's output and exit statuses are checked
// without a device. Skipped where /usr/bin/adb is absent.
#include <filesystem>

#include "adb/operations.h"
#include "adb/runner.h"
#include "adb_test_support.h"
#include "support/ports.h"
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

}  // namespace
}  // namespace brevanto::adb::test
