// Pure readers of adb and device output: the device list, the web view debug
// sockets of /proc/net/unix, a process's cmdline, the package list and what
// the package manager says of an app's installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::adb {

// One row of `adb devices -l`.
struct AdbDevice {
  std::string serial{};
  std::string state{};  // "device", "offline", "unauthorized", ...; "unknown" when the row has one word

  bool operator==(const AdbDevice&) const = default;
};

// One web view debug socket on a device.
struct WebViewSocket {
  std::string socket_name{};   // abstract name without the leading "@"
  std::string package_name{};  // process name from /proc/{pid}/cmdline; empty when unknown
  int32_t pid = 0;             // from the socket name; 0 when it carries none

  bool operator==(const WebViewSocket&) const = default;
};

// The rows after adb's heading line ("List of devices attached"). Daemon
// banners ("* daemon not running; ..."), which older adb clients print on
// stdout, are not rows. Output without the heading is no listing, whatever it
// holds (an adb that talked to something other than its server printed an
// HTTP response, say): the error quotes its first line.
Result<std::vector<AdbDevice>> parse_device_list(std::string_view output);

// Sockets named in the output of `cat /proc/net/unix | grep devtools_remote`,
// in output order, with `pid` filled and `package_name` empty.
std::vector<WebViewSocket> parse_webview_sockets(std::string_view output);

// The number after the last "_" (the whole name without one), 0 when it is no
// signed 32-bit decimal number.
int32_t pid_from_socket_name(std::string_view socket_name);

// The process name from /proc/{pid}/cmdline output: NULs, then white space,
// removed at both ends.
std::string parse_process_cmdline(std::string_view output);

// Whether `pm list packages` output has the line "package:{package}" exactly
// (com.example is not installed because com.example.debug is).
bool package_list_contains(std::string_view output, std::string_view package);

// Which installation of an app a device has, told by what no change of the
// device's time zone, daylight-saving time or locale moves: the user id the
// system gave the app and the inode of user 0's data directory, which every
// installation for the user makes afresh (an uninstall takes the directory,
// and the app's data, with it; so does a user's `pm uninstall --user 0`
// before `pm install-existing`) and an update keeps. The first-install time
// is printed in the zone the device has when it is asked: it tells an
// installation only up to a zone's offset (may_be_one_moment), and is kept
// beside the inode, since a file system may give a removed directory's
// inode to the next one. A line an earlier version wrote names the time
// alone.
struct AppInstallation {
  std::string uid{};              // "10123": an app's user id, 10000 to 19999
  std::string data_inode{};       // "8312"; none where the device names none
  std::string first_installed{};  // "2026-12-16T04:35:53", the device's local time; none in other digits

  bool operator==(const AppInstallation&) const = default;
};
// "user 10123, data directory inode 8312, first installed 2026-12-16T04:35:53",
// without what it lacks.
std::string describe_installation(const AppInstallation& installation);
// An app's user id as the system prints it: "10000" to "19999".
bool is_app_uid(std::string_view text);
// A first-install time as an installation keeps it: "YYYY-MM-DDTHH:MM:SS",
// each field its digits.
bool is_install_time(std::string_view text);
// An inode as the system prints it: a decimal number of at most 20 digits
// without leading zeros; 0, which stands for none, is not one.
bool is_inode_number(std::string_view text);
// From `dumpsys package {package}` output: the first block that begins
// "Package [{package}] (...):", its "userId=" (older systems) or "appId=",
// the "ceDataInode=" of its "User 0:" line (Android 7 and later; 0 is
// none), and its "firstInstallTime=YYYY-MM-DD HH:MM:SS": user 0's own
// (Android 14 and later print one in each user's part, and none for the
// package), else the package's. Nothing when the output has no such block
// (the app is not installed), user 0's line says "installed=false", the
// user id is not an app's, or neither the inode nor the time is there in
// its form.
std::optional<AppInstallation> parse_app_installation(std::string_view output, std::string_view package);

// Whether two first-install times ("YYYY-MM-DDTHH:MM:SS"), each printed in
// the zone the device had then, may be the same moment: the same text, or
// apart by a whole number of quarter hours up to 26 hours, as two zones'
// offsets from UTC are (every zone's is a whole number of quarter hours,
// from -12 to +14 hours, daylight-saving time included). A new install is
// later than the one before it by however long passed, which is such a
// span only by chance.
bool may_be_one_moment(std::string_view first, std::string_view second);

// Whether the device's installation `now` is the one `then` names: another
// when the user id differs, or the inode, or the times cannot be one moment;
// the same when an inode, or the times, were there to compare and agree;
// untold when `then` names an inode and `now` has none, or nothing could be
// compared at all.
enum class InstallationMatch : uint8_t { Same, Another, Untold };
InstallationMatch match_installation(const AppInstallation& then, const AppInstallation& now);

}  // namespace brevanto::adb
