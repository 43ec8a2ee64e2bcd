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

// Which installation of an app a device has: the user id the system gave it
// and when it was first installed. An uninstall takes the app's data with
// it, and the next install gets a first-install time of its own (and often
// another user id); an update keeps both, and the data.
struct AppInstallation {
  std::string uid{};              // "10123": an app's user id, 10000 to 19999
  std::string first_installed{};  // "2026-12-16T04:35:53", the device's local time

  bool operator==(const AppInstallation&) const = default;
};
// "user 10123, first installed 2026-12-16T04:35:53".
std::string describe_installation(const AppInstallation& installation);
// From `dumpsys package {package}` output: the first block that begins
// "Package [{package}] (...):", its "userId=" (older systems) or "appId="
// and its "firstInstallTime=YYYY-MM-DD HH:MM:SS". Nothing when the output
// has no such block (the app is not installed), or the block lacks either
// or holds one in another form (a user id that is not an app's).
std::optional<AppInstallation> parse_app_installation(std::string_view output, std::string_view package);

}  // namespace brevanto::adb
