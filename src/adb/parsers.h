// Pure readers of adb and device output: the device list, the web view debug
// sockets of /proc/net/unix, a process's cmdline and the package list.
#pragma once

#include <cstdint>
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

}  // namespace brevanto::adb
