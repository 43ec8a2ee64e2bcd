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

// `dumpsys package` of com.example.app as each Android release prints it,
// in part, on a device with two users (0 and 10) where the app also has a
// hidden system copy: `inode` is user 0's data directory's, `time` the
// first-install time printed in the device's zone (user 0's own from
// Android 14, the package's before), `user_10_time` user 10's.
std::string dumped_as(int android, const std::string& inode, const std::string& time,
                      const std::string& user_10_time = "2026-12-01 08:00:00") {
  std::string text =
      "Key Set Manager:\n  [com.example.app]\n      Signing KeySets: 57\n\nPackages:\n"
      "  Package [com.example.app.debug] (1111111):\n    appId=10300\n    firstInstallTime=2026-01-01 00:00:00\n"
      "    User 0: ceDataInode=777 installed=true hidden=false\n"
      "  Package [com.example.app] (7c1a5f3):\n";
  text += android <= 6 ? "    userId=10123 gids=[3003, 1028, 1015]\n" : android <= 12 ? "    userId=10123\n"
                                                                                       : "    appId=10123\n";
  text += "    pkg=Package{2d3e4f5 com.example.app}\n    codePath=/data/app/com.example.app-2\n"
          "    timeStamp=2026-12-16 04:40:00\n";
  if (android <= 13) text += "    firstInstallTime=" + time + "\n";
  text += "    lastUpdateTime=2026-12-16 04:40:00\n    installerPackageName=com.android.vending\n";
  auto user = [&](int id, const std::string& its_inode, const std::string& its_time) {
    std::string part = "    User " + std::to_string(id) + ": ";
    if (android <= 6) {
      part += "installed=true hidden=false stopped=false notLaunched=false enabled=0\n";
    } else if (android <= 14) {
      part += "ceDataInode=" + its_inode + " installed=true hidden=false suspended=false stopped=false "
              "notLaunched=false enabled=0 instant=false virtual=false\n";
    } else {
      part += "ceDataInode=" + its_inode + " deDataInode=90210 installed=true hidden=false suspended=false "
              "distractionFlags=0 stopped=false notLaunched=false enabled=0 instant=false virtual=false "
              "quarantined=false\n";
    }
    if (android >= 14) part += "      installReason=0\n      firstInstallTime=" + its_time + "\n      uninstallReason=0\n";
    part += "      gids=[3003]\n      runtime permissions:\n        android.permission.POST_NOTIFICATIONS: granted=true\n";
    return part;
  };
  // User 10 first where its part comes before user 0's would not matter:
  // each user's part is its own.
  text += user(10, "55501", user_10_time) + user(0, inode, time);
  text += "\nHidden system packages:\n  Package [com.example.app] (0abcdef):\n    appId=10123\n"
          "    firstInstallTime=2009-01-01 08:00:00\n    User 0: ceDataInode=1 installed=true\n\nQueries:\n";
  return text;
}

// What the reader takes of each release's form: the user id, user 0's
// inode (none on Android 6) and its first-install time, never another
// user's, another package's or the hidden system copy's.
TEST(AppInstallation, IsReadFromThePackagesOwnBlockInEachRelease) {
  for (int android : {6, 11, 13, 14, 15}) {
    SCOPED_TRACE(android);
    EXPECT_EQ(parse_app_installation(dumped_as(android, "8312", "2026-12-16 04:35:53"), "com.example.app"),
              (AppInstallation{.uid = "10123", .data_inode = android <= 6 ? "" : "8312",
                               .first_installed = "2026-12-16T04:35:53"}));
  }
  const std::string android6 =
      "Packages:\r\n  Package [com.example.app] (3c4d5e6):\r\n    userId=10058 gids=[3003, 1028, 1015]\r\n"
      "    pkg=Package{1a2b3c4 com.example.app}\r\n    firstInstallTime=2016-03-01 09:15:02\r\n"
      "    lastUpdateTime=2016-03-02 10:00:00\r\n";
  struct Case {
    std::string name;
    std::string output;
    std::optional<AppInstallation> installation;
  } cases[] = {
      {"Android 6 through CRLF", android6, AppInstallation{.uid = "10058", .first_installed = "2016-03-01T09:15:02"}},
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
      // A locale whose digits are not ASCII prints the time in them: the inode alone tells.
      {"a time in other digits",
       "  Package [com.example.app] (1):\n    appId=10123\n    firstInstallTime=\u0662\u0660\u0662\u0666-\u0661\u0662-"
       "\u0661\u0666 \u0660\u0664:\u0663\u0665:\u0665\u0663\n    User 0: ceDataInode=8312 installed=true\n",
       AppInstallation{.uid = "10123", .data_inode = "8312"}},
      // 0 is no inode (user 0's storage not yet unlocked, say).
      {"an inode of 0", "  Package [com.example.app] (1):\n    appId=10123\n    firstInstallTime=2026-12-16 04:35:53\n"
                        "    User 0: ceDataInode=0 installed=true\n",
       AppInstallation{.uid = "10123", .first_installed = "2026-12-16T04:35:53"}},
      {"an inode of 0 and no time", "  Package [com.example.app] (1):\n    appId=10123\n"
                                    "    User 0: ceDataInode=0 installed=true\n", std::nullopt},
      {"an inode that is no number", "  Package [com.example.app] (1):\n    appId=10123\n"
                                     "    User 0: ceDataInode=-1 installed=true\n", std::nullopt},
      // Uninstalled for user 0 alone: the package stays for user 10.
      {"not installed for user 0", "  Package [com.example.app] (1):\n    appId=10123\n"
                                   "    firstInstallTime=2026-12-16 04:35:53\n"
                                   "    User 0: ceDataInode=0 installed=false hidden=false\n"
                                   "    User 10: ceDataInode=55501 installed=true hidden=false\n",
       std::nullopt},
      // Android 14 prints no time of the package's: another user's is not user 0's.
      {"only another user's time", "  Package [com.example.app] (1):\n    appId=10123\n"
                                   "    User 10: ceDataInode=55501 installed=true\n"
                                   "      firstInstallTime=2026-12-01 08:00:00\n"
                                   "    User 0: installed=true\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_app_installation(c.output, "com.example.app"), c.installation);
  }
}

TEST(AppInstallation, TimesAreOneMomentOnlyAZonesOffsetApart) {
  struct Case {
    std::string first, second;
    bool one;
  } cases[] = {
      {"2026-12-16T04:35:53", "2026-12-16T04:35:53", true},
      {"2026-12-15T14:31:46", "2026-12-15T23:31:46", true},   // UTC and Tokyo
      {"2026-12-31T23:45:00", "2027-01-01T05:30:00", true},   // over a year's end, India
      {"2026-03-01T00:00:00", "2026-02-28T18:15:00", true},   // over a month's end, Nepal's 5:45
      {"2028-02-29T12:00:00", "2028-03-01T14:00:00", true},   // 26 hours over a leap day
      {"2000-02-29T23:00:00", "2000-03-01T04:00:00", true},   // over the 400 years' first March
      {"1999-12-31T20:00:00", "2000-01-02T00:00:00", false},  // over a century, more than any two zones
      {"2028-02-29T12:00:00", "2028-03-01T14:15:00", false},  // more than any two zones
      {"2026-12-16T04:35:53", "2026-12-16T04:35:54", false},  // installed again a second later
      {"2026-12-16T04:35:53", "2026-12-16T05:00:00", false},
      {"2026-12-16T04:35:53", "2026-12-16 04:35:53", false},  // not the journal's form
      {"2026-12-16T04:35:53", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_be_one_moment(c.first, c.second), c.one) << c.first << " / " << c.second;
    EXPECT_EQ(may_be_one_moment(c.second, c.first), c.one) << c.second << " / " << c.first;
  }
}

// An installation is told apart by what a zone, daylight-saving time or a
// locale does not move, in each release's form: a zone change alone is the
// same installation; a user's `pm uninstall --user 0` and `pm
// install-existing` (a new data directory for user 0; the package's first
// install kept up to Android 13, user 0's own new from 14) is another, as is
// an uninstall and install (a later first install, even where the file
// system gave the new directory the old one's inode).
TEST(AppInstallation, AReinstallIsToldApartFromAZoneChangeInEachRelease) {
  for (int android : {11, 13, 14, 15}) {
    SCOPED_TRACE(android);
    auto read = [&](const std::string& inode, const std::string& time) {
      return *parse_app_installation(dumped_as(android, inode, time), "com.example.app");
    };
    const AppInstallation then = read("8312", "2026-12-15 14:31:46");
    EXPECT_EQ(match_installation(then, read("8312", "2026-12-15 23:31:46")), InstallationMatch::Same);
    EXPECT_EQ(match_installation(then, read("8312", "2026-12-15 15:31:46")), InstallationMatch::Same);
    const std::string kept_or_new = android >= 14 ? "2026-12-16 09:00:07" : "2026-12-15 14:31:46";
    EXPECT_EQ(match_installation(then, read("8407", kept_or_new)), InstallationMatch::Another);
    EXPECT_EQ(match_installation(then, read("8312", "2026-12-16 09:00:07")), InstallationMatch::Another);
  }
}

TEST(AppInstallation, WhatCannotBeComparedIsUntold) {
  const AppInstallation both{.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"};
  const AppInstallation earlier_line{.uid = "10123", .first_installed = "2026-12-16T04:35:53"};
  struct Case {
    std::string name;
    AppInstallation then, now;
    InstallationMatch match;
  } cases[] = {
      {"another user id", both, {.uid = "10200", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"},
       InstallationMatch::Another},
      {"the inode alone, the time in other digits", both, {.uid = "10123", .data_inode = "8312"},
       InstallationMatch::Same},
      {"no inode now", both, {.uid = "10123", .first_installed = "2026-12-16T04:35:53"}, InstallationMatch::Untold},
      {"an earlier version's line, the zone changed since", earlier_line,
       {.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T13:35:53"}, InstallationMatch::Same},
      {"an earlier version's line, installed again", earlier_line,
       {.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:40:02"}, InstallationMatch::Another},
      {"an earlier version's line, no time now", earlier_line, {.uid = "10123", .data_inode = "8312"},
       InstallationMatch::Untold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_installation(c.then, c.now), c.match);
  }
}

}  // namespace
}  // namespace brevanto::adb
