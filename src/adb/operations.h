// What the daemon does to an Android device through adb: install, forwards and
// reversals, device list, package query, push and pull, screen capture and
// recording, web view sockets, and the device property reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adb/parsers.h"
#include "adb/timings.h"
#include "base/error.h"
#include "base/process.h"

namespace brevanto::adb {

// `install -r path`, 120 s per attempt, with transport recovery ("install APK").
Result<void> install_apk(const std::string& serial, const std::string& apk_path);

// `forward tcp:{host_port} tcp:{device_port}`, 30 s.
Result<void> forward_port(const std::string& serial, uint16_t host_port, uint16_t device_port);
// `forward --remove tcp:{host_port}`.
Result<void> remove_forward_with_timeout(const std::string& serial, uint16_t host_port, Duration timeout);
Result<void> remove_forward(const std::string& serial, uint16_t host_port);  // 30 s
// `forward tcp:{host_port} localabstract:{socket_name}`.
Result<void> forward_abstract_socket_with_timeout(const std::string& serial, uint16_t host_port,
                                                  const std::string& socket_name, Duration timeout);

// `reverse tcp:{device_port} tcp:{host_port}`, 30 s. The device port comes first.
Result<void> reverse_port(const std::string& serial, uint16_t device_port, uint16_t host_port);
// `reverse --remove tcp:{device_port}`.
Result<void> remove_reverse_with_timeout(const std::string& serial, uint16_t device_port, Duration timeout);

// `adb devices -l` (no serial), 30 s; every row, whatever its state.
Result<std::vector<AdbDevice>> list_devices();

// "pidof {package}", the name quoted for the device shell.
std::string pidof_command(std::string_view package);

// Whether the device shell runs as root (`id` says uid=0); a failed probe is no.
bool shell_is_root(const std::string& serial);

// `pm list packages {package}` (exit status ignored), 30 s. The package name
// must be a valid one (letters, digits, "." and "_"); yes only for an exact line.
Result<bool> is_package_installed(const std::string& serial, const std::string& package);

// `dumpsys package {package}`: which installation of the app the device has
// now (parse_app_installation). Where it names no inode of the app's data
// directory (Android 6 prints none), `stat -c %i` reads it, as the shell's
// user (root on a rooted device) or else through run-as, each command
// within `timeout`; where that fails too, the installation has none, and
// `inode_unread`, when given, says why. The package name must be a valid
// one. Errors: "`dumpsys package '{package}'` failed: ..." and "`dumpsys
// package '{package}'` names no installation of it".
Result<AppInstallation> read_app_installation(const std::string& serial, const std::string& package,
                                              Duration timeout, std::string* inode_unread = nullptr);

// What gives every file of an app's data directory (`quoted_directory`, as
// shell_quote gives it) the owner `uid`, as root, but the link to the app's
// native libraries (`lib`), which the system made and keeps as its own.
std::string app_data_owner_command(const std::string& uid, const std::string& quoted_directory);

// `push local remote`, 30 s.
Result<void> push_file(const std::string& serial, const std::string& local_path, const std::string& remote_path);
// The same with its own deadline (a large file takes longer than a command).
Result<void> push_file_with_timeout(const std::string& serial, const std::string& local_path,
                                    const std::string& remote_path, Duration timeout);
// `pull remote local`, 300 s.
Result<void> pull_file(const std::string& serial, const std::string& remote_path, const std::string& local_path);
// The same with its own deadline (a large file takes longer).
Result<void> pull_file_with_timeout(const std::string& serial, const std::string& remote_path,
                                    const std::string& local_path, Duration timeout);

// `exec-out screencap -p`, 15 s; PNG bytes. Errors of its own:
// "screencap returned too few bytes ({n}), device may be locked",
// "screencap output does not appear to be valid PNG data".
Result<std::string> screencap(const std::string& serial);

struct ScreenSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// screenrecord [--size WxH] 'remote path'
std::string screenrecord_command(const std::string& remote_path, std::optional<ScreenSize> size);
// Starts `adb -s serial shell "screenrecord ..."` with null stdio and returns at
// once; destroying the handle kills the adb process. Error context:
// "Failed to spawn adb screenrecord".
Result<process::Child> screenrecord_spawn(const std::string& serial, const std::string& remote_path,
                                          std::optional<ScreenSize> size);

// The devtools sockets of /proc/net/unix (5 s), each with its process name from
// /proc/{pid}/cmdline (2 s per lookup, failures leave it empty).
Result<std::vector<WebViewSocket>> list_webview_sockets(const std::string& serial);

// getprop ro.product.model / ro.build.version.release, 30 s, trimmed.
Result<std::string> get_device_model(const std::string& serial);
Result<std::string> get_device_os_version(const std::string& serial);

}  // namespace brevanto::adb
