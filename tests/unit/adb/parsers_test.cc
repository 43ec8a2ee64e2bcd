// The pure readers of adb output, fed with output as adb and devices print it.
#include "adb/parsers.h"

#include <gtest/gtest.h>

namespace brevanto::adb {
namespace {

TEST(DeviceList, ReadsRowsAfterTheHeading) {
  struct Case {
    const char* label;
    std::string output;
    std::vector<AdbDevice> devices;
  } cases[] = {
      {"no device", "List of devices attached\n\n", {}},
      {"rows of every state",
       "List of devices attached\n"
       "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 device:emu64xa "
       "transport_id:1\n"
       "R58M123ABC             unauthorized usb:1-1 transport_id:2\n"
       "192.168.1.5:5555       offline transport_id:3\n"
       "\n",
       {{"emulator-5554", "device"}, {"R58M123ABC", "unauthorized"}, {"192.168.1.5:5555", "offline"}}},
      {"CRLF and blank lines between rows",
       "List of devices attached\r\n\r\nemulator-5554\tdevice\r\n   \r\nemulator-5556\tdevice\r\n",
       {{"emulator-5554", "device"}, {"emulator-5556", "device"}}},
      {"one word gives unknown", "List of devices attached\nlonely\n", {{"lonely", "unknown"}}},
      {"daemon banners before the heading",
       "* daemon not running; starting now at tcp:5037\n"
       "* daemon started successfully\n"
       "List of devices attached\n"
       "emulator-5554\tdevice\n\n",
       {{"emulator-5554", "device"}}},
      {"adb server restart notice",
       "adb server version (40) doesn't match this client (41); killing...\n"
       "* daemon started successfully\r\n"
       "List of devices attached\r\n"
       "emulator-5554\tdevice\r\n",
       {{"emulator-5554", "device"}}},
      {"last line without newline", "List of devices attached\nemulator-5554 device", {{"emulator-5554", "device"}}},
  };
  for (const auto& c : cases) {
    auto devices = parse_device_list(c.output);
    ASSERT_TRUE(devices) << c.label << ": " << devices.error().outer();
    EXPECT_EQ(*devices, c.devices) << c.label;
  }
}

// Without adb's heading the output is something else (an adb that talked to
// an HTTP server printed its answer): no listing, and the error shows what it was.
TEST(DeviceList, OutputWithoutTheHeadingIsAFailedListingThatQuotesItsFirstLine) {
  const std::string no_list = "adb printed no device list (no \"List of devices attached\" line); ";
  struct Case {
    const char* label;
    std::string output;
    std::string error;
  } cases[] = {
      {"an HTTP response", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       no_list + "its first line: \"HTTP/1.1 200 OK\""},
      {"rows without a heading", "\n  emulator-5554 device\nemulator-5556 offline\n",
       no_list + "its first line: \"emulator-5554 device\""},
      {"only a banner", "* daemon started successfully\n",
       no_list + "its first line: \"* daemon started successfully\""},
      {"empty output", "", no_list + "it printed nothing"},
      {"blank lines", "\r\n \n", no_list + "it printed nothing"},
      {"a long line is cut at a character", std::string(199, 'a') + "\u00e9" + std::string(300, 'b'),
       no_list + "its first line: \"" + std::string(199, 'a') + "\u2026\""},
  };
  for (const auto& c : cases) {
    auto devices = parse_device_list(c.output);
    ASSERT_FALSE(devices) << c.label;
    EXPECT_EQ(devices.error().outer(), c.error) << c.label;
  }
}

TEST(WebViewSockets, TakesTheLastWordOfMatchingLines) {
  const std::string output =
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412345 @webview_devtools_remote_4321\r\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412346 @chrome_devtools_remote\n"
      "\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412347 @@webview_devtools_remote_+12\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412348 @jdwp-control devtools_remote\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 2412349 @webview_devtools_remote_4321\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412350 /dev/socket/zygote\n"
      "   @com.app_devtools_remote_x  \n";
  EXPECT_EQ(parse_webview_sockets(output), (std::vector<WebViewSocket>{
                                               {"webview_devtools_remote_4321", "", 4321},
                                               {"chrome_devtools_remote", "", 0},
                                               {"webview_devtools_remote_+12", "", 12},
                                               {"devtools_remote", "", 0},
                                               {"webview_devtools_remote_4321", "", 4321},  // duplicates stay
                                               {"com.app_devtools_remote_x", "", 0},
                                           }));
  EXPECT_TRUE(parse_webview_sockets("").empty());
}

TEST(WebViewSockets, PidIsTheSigned32BitNumberAfterTheLastUnderscore) {
  struct Case {
    const char* name;
    int32_t pid;
  } cases[] = {
      {"webview_devtools_remote_4321", 4321}, {"webview_devtools_remote_-5", -5},
      {"webview_devtools_remote_+7", 7},      {"chrome_devtools_remote", 0},
      {"webview_devtools_remote_", 0},        {"webview_devtools_remote_-", 0},
      {"webview_devtools_remote_12a", 0},     {"webview_devtools_remote_2147483647", 2147483647},
      {"webview_devtools_remote_2147483648", 0}, {"x_-2147483648", -2147483647 - 1},
      {"x_-2147483649", 0},                   {"12345", 12345},
      {"x_99999999999999999999", 0},          {"x_ 1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_from_socket_name(c.name), c.pid) << c.name;
}

TEST(ProcessCmdline, StripsNulsThenWhiteSpace) {
  EXPECT_EQ(parse_process_cmdline(std::string("com.example.app\0\0", 17)), "com.example.app");
  EXPECT_EQ(parse_process_cmdline(std::string("\0 com.android.chrome \n\0", 23)), "com.android.chrome");
  EXPECT_EQ(parse_process_cmdline(""), "");
  EXPECT_EQ(parse_process_cmdline(std::string("\0\0", 2)), "");
}

TEST(PackageList, MatchesTheWholeLine) {
  const std::string listing = "package:com.example.debug\r\npackage:com.other\npackage:com.example\n";
  EXPECT_TRUE(package_list_contains(listing, "com.example"));
  EXPECT_TRUE(package_list_contains(listing, "com.other"));
  EXPECT_FALSE(package_list_contains("package:com.example.debug\n", "com.example"));
  EXPECT_FALSE(package_list_contains("package:com.example\n", "com.exampl"));
  EXPECT_FALSE(package_list_contains("", "com.example"));
  EXPECT_FALSE(package_list_contains("com.example\n", "com.example"));
}

// `dumpsys package` as devices print it: the block of the package asked
// for, with its user id ("userId=" before Android 12, "appId=" since, with
// the groups beside it on Android 6) and its first-install time; blocks of
// other packages, and the hidden copy of an updated system app after it,
// say nothing of it.
TEST(AppInstallation, IsReadFromThePackagesOwnBlock) {
  const std::string android6 =
      "Packages:\r\n  Package [com.example.app] (3c4d5e6):\r\n    userId=10058 gids=[3003, 1028, 1015]\r\n"
      "    pkg=Package{1a2b3c4 com.example.app}\r\n    firstInstallTime=2016-03-01 09:15:02\r\n"
      "    lastUpdateTime=2016-03-02 10:00:00\r\n";
  const std::string android13 =
      "Key Set Manager:\n  [com.example.app]\n      Signing KeySets: 57\n\nPackages:\n"
      "  Package [com.example.app.debug] (1111111):\n    appId=10300\n    firstInstallTime=2026-01-01 00:00:00\n"
      "  Package [com.example.app] (7c1a5f3):\n    appId=10123\n    pkg=Package{2d3e4f5 com.example.app}\n"
      "    timeStamp=2026-12-16 04:35:53\n    firstInstallTime=2026-12-16 04:35:53\n"
      "    lastUpdateTime=2026-12-16 04:40:00\n    User 0: ceDataInode=12345 installed=true hidden=false\n\n"
      "Hidden system packages:\n  Package [com.example.app] (0abcdef):\n    appId=10123\n"
      "    firstInstallTime=2009-01-01 08:00:00\n";
  struct Case {
    std::string name;
    std::string output;
    std::optional<AppInstallation> installation;
  } cases[] = {
      {"Android 6", android6, AppInstallation{.uid = "10058", .first_installed = "2016-03-01T09:15:02"}},
      {"Android 13", android13, AppInstallation{.uid = "10123", .first_installed = "2026-12-16T04:35:53"}},
      {"not installed", "Dexopt state:\n  Unable to find package: com.example.app\n", std::nullopt},
      {"another package only", "Packages:\n  Package [com.example.apps] (1):\n    userId=10001\n"
                               "    firstInstallTime=2026-12-16 04:35:53\n", std::nullopt},
      {"its block ends before its time", "Packages:\n  Package [com.example.app] (1):\n    userId=10001\n"
                                         "Queries:\n    firstInstallTime=2026-12-16 04:35:53\n", std::nullopt},
      {"a system user", "  Package [com.example.app] (1):\n    userId=1000\n    firstInstallTime=2026-12-16 04:35:53\n",
       std::nullopt},
      {"a time in another form", "  Package [com.example.app] (1):\n    userId=10001\n    firstInstallTime=1765859753\n",
       std::nullopt},
      {"no time", "  Package [com.example.app] (1):\n    userId=10001\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_app_installation(c.output, "com.example.app"), c.installation);
  }
}

}  // namespace
}  // namespace brevanto::adb
