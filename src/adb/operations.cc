// The device operations: one adb argument list or shell command each.
#include "adb/operations.h"

#include <fmt/format.h>

#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "base/log.h"
#include "base/text.h"

namespace brevanto::adb {

namespace {

// Builds adb's TCP endpoint spec; port 8080 gives "tcp:8080". forward, reverse and their removals
// all build both sides with it.
std::string tcp(uint16_t port) { return fmt::format("tcp:{}", port); }

// Keeps only the success or the error of an adb run and drops its text, for operations whose
// output carries nothing.
Result<void> discard(Result<std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return ok();
}

// Renders the optional size for the span field: absent gives "None", and 720 by 1280 gives
// "Some((720, 1280))".
std::string size_debug(std::optional<ScreenSize> size) {
  if (!size) return "None";
  return fmt::format("Some(({}, {}))", size->width, size->height);
}

// Runs `getprop` through the device shell within command_timeout. It decodes the bytes leniently
// as UTF-8 and trims surrounding whitespace, such as the trailing newline. An empty answer is
// still a success, with an empty string.
Result<std::string> getprop(const std::string& serial, const char* property) {
  auto bytes = run_adb(serial, {"shell", "getprop", property}, timings().command_timeout);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::string(trim(lossy_utf8(*bytes)));
}

}  // namespace

// The host path passes through safe_host_path before it joins adb's arguments, and `-r` lets adb
// replace an installed copy. The install runs under transport recovery with the label "install
// APK". Any output of a successful install is dropped.
Result<void> install_apk(const std::string& serial, const std::string& apk_path) {
  log::Span span(log::Level::Info, kLogTarget, "install_apk", {log::text("serial", serial)});
  return discard(run_adb_with_transport_recovery(serial, {"install", "-r", safe_host_path(apk_path)},
                                                 timings().install_timeout, "install APK"));
}

Result<void> forward_port(const std::string& serial, uint16_t host_port, uint16_t device_port) {
  log::Span span(log::Level::Info, kLogTarget, "forward_port",
                 {log::text("serial", serial), log::number("host_port", host_port),
                  log::number("device_port", device_port)});
  // Host port first, then device port; reverse_port takes them the other way round.
  auto result = run_adb(serial, {"forward", tcp(host_port), tcp(device_port)}, timings().command_timeout);
  if (!result) return fail(std::move(result.error()));
  BLOG_DEBUG(kLogTarget, "Port forwarding established", log::number("host_port", host_port),
             log::number("device_port", device_port));
  return ok();
}

Result<void> remove_forward_with_timeout(const std::string& serial, uint16_t host_port, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "remove_forward_with_timeout",
                 {log::text("serial", serial), log::number("host_port", host_port), log::duration("timeout", timeout)});
  // The caller chooses the deadline, so a teardown path can give removal a shorter wait than
  // command_timeout.
  return discard(run_adb(serial, {"forward", "--remove", tcp(host_port)}, timeout));
}

Result<void> remove_forward(const std::string& serial, uint16_t host_port) {
  log::Span span(log::Level::Info, kLogTarget, "remove_forward",
                 {log::text("serial", serial), log::number("host_port", host_port)});
  // Delegates with command_timeout; the inner call opens a second span nested inside this one.
  return remove_forward_with_timeout(serial, host_port, timings().command_timeout);
}

Result<void> forward_abstract_socket_with_timeout(const std::string& serial, uint16_t host_port,
                                                  const std::string& socket_name, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "forward_abstract_socket_with_timeout",
                 {log::text("serial", serial), log::number("host_port", host_port),
                  log::text("socket_name", socket_name), log::duration("timeout", timeout)});
  // The socket name is joined after "localabstract:" as a single adb argument; no device shell
  // parses it, so it is not quoted.
  auto result = run_adb(serial, {"forward", tcp(host_port), "localabstract:" + socket_name}, timeout);
  if (!result) return fail(std::move(result.error()));
  BLOG_DEBUG(kLogTarget, "Abstract socket forwarding established", log::number("host_port", host_port),
             log::text("socket_name", socket_name));
  return ok();
}

Result<void> reverse_port(const std::string& serial, uint16_t device_port, uint16_t host_port) {
  log::Span span(log::Level::Info, kLogTarget, "reverse_port",
                 {log::text("serial", serial), log::number("device_port", device_port),
                  log::number("host_port", host_port)});
  // `adb reverse` names the device-side endpoint first, so device_port leads here.
  auto result = run_adb(serial, {"reverse", tcp(device_port), tcp(host_port)}, timings().command_timeout);
  if (!result) return fail(std::move(result.error()));
  BLOG_DEBUG(kLogTarget, "Reverse port forwarding established", log::number("device_port", device_port),
             log::number("host_port", host_port));
  return ok();
}

Result<void> remove_reverse_with_timeout(const std::string& serial, uint16_t device_port, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "remove_reverse_with_timeout",
                 {log::text("serial", serial), log::number("device_port", device_port),
                  log::duration("timeout", timeout)});
  return discard(run_adb(serial, {"reverse", "--remove", tcp(device_port)}, timeout));
}

Result<std::vector<AdbDevice>> list_devices() {
  log::Span span(log::Level::Info, kLogTarget, "list_devices");
  // No serial, since the device list is global to the adb server.
  auto bytes = run_adb(std::nullopt, {"devices", "-l"}, timings().command_timeout);
  if (!bytes) return fail(std::move(bytes.error()));
  auto devices = parse_device_list(lossy_utf8(*bytes));
  // A parse error is returned unchanged, without the debug count.
  if (!devices) return devices;
  BLOG_DEBUG(kLogTarget, "Found ADB devices", log::number("count", devices->size()));
  return devices;
}

// shell_quote keeps the package name one word on the device shell; "com.a.b" gives `pidof` plus
// that quoted name.
std::string pidof_command(std::string_view package) { return "pidof " + shell_quote(package); }

bool shell_is_root(const std::string& serial) {
  // A probe that fails, or output without "uid=0", both count as not root.
  auto identity = shell_lenient(serial, "id");
  return identity && identity->find("uid=0") != std::string::npos;
}

Result<bool> is_package_installed(const std::string& serial, const std::string& package) {
  log::Span span(log::Level::Info, kLogTarget, "is_package_installed",
                 {log::text("serial", serial), log::text("package", package)});
  // The name goes into a device shell command line.
  if (auto valid = validate_package_name(package); !valid) return fail(std::move(valid.error()));
  // The name is joined unquoted here, which is why it is validated first. shell_lenient does not
  // fail on the command's exit status.
  auto output = shell_lenient(serial, "pm list packages " + package);
  if (!output) return fail(std::move(output.error()));
  // The listing is checked for the exact name rather than trusting any non-empty output.
  return package_list_contains(*output, package);
}

Result<AppInstallation> read_app_installation(const std::string& serial, const std::string& package,
                                              Duration timeout, std::string* inode_unread) {
  if (auto valid = validate_package_name(package); !valid) return fail(std::move(valid.error()));
  const std::string command = "dumpsys package " + shell_quote(package);
  // The shell command runs within the caller's timeout; this function opens no log span of its
  // own.
  auto output = shell_with_timeout(serial, command, timeout);
  if (!output) return fail(fmt::format("`{}` failed: {}", command, output.error().outer()));
  // When parsing finds no installation of this package, the error names the dumpsys command that
  // was run.
  auto installation = parse_app_installation(*output, package);
  if (!installation) return fail(fmt::format("`{}` names no installation of it", command));
  // The inode lookup runs only when dumpsys printed no inode for the data directory.
  if (installation->data_inode.empty()) {
    // The shell's own look first (root's); the app's user may always look at
    // its own directory where run-as may enter it.
    const std::string directory = shell_quote("/data/data/" + package);
    // For package com.example.app this runs stat on the quoted /data/data/com.example.app
    // directory and, if that fails, the same stat under `run-as` for the quoted package. The first
    // attempt's stderr is silenced so that only the fallback's complaint is left.
    const std::string look = fmt::format("stat -c %i {0} 2>/dev/null || run-as {1} stat -c %i {0}", directory,
                                         shell_quote(package));
    auto inode = shell_output_with_timeout(serial, look, timeout);
    // Empty when the command could not run at all, so the check below fails for that case too.
    const std::string said = inode ? std::string(trim(inode->stdout_text())) : std::string();
    // Needs all three: the command ran, it exited successfully, and its trimmed stdout is an inode
    // number. Otherwise the installation is returned without an inode.
    if (inode && inode->success() && is_inode_number(said)) {
      installation->data_inode = said;
    } else if (inode_unread) {
      *inode_unread = fmt::format("`{}` names no inode of its data directory, and `{}` {}", command, look,
                                  !inode ? "failed: " + inode.error().outer()
                                         : fmt::format("answered {}", debug_quote(trim(lossy_utf8(
                                                                          said.empty() ? inode->stderr_text() : said)))));
    }
  }
  return std::move(*installation);
}

std::string app_data_owner_command(const std::string& uid, const std::string& quoted_directory) {
  // Each entry of the directory but `lib`, by name (./ keeps a name that
  // starts with "-" from being an option); the globs that match nothing stay
  // as they are and are passed over. `chown -R` changes links, not what
  // they lead to.
  const std::string owner = shell_quote(uid + ":" + uid);
  // `*`, `.[!.]*` and `..?*` together match every entry except "." and "..". A glob that matches
  // nothing stays literal and fails both the -e and -L tests, while -L keeps dangling links. `exit
  // 1` stops at the first failed chown. The final chown changes the directory itself without
  // recursing. Doubled braces are literal braces for fmt. For uid 10123 the owner is the quoted
  // "10123:10123".
  return fmt::format("cd {1} && for f in * .[!.]* ..?*; do if [ \"$f\" != lib ] && {{ [ -e \"$f\" ] || [ -L "
                     "\"$f\" ]; }}; then chown -R {0} \"./$f\" || exit 1; fi; done && chown {0} .",
                     owner, quoted_directory);
}

Result<void> push_file(const std::string& serial, const std::string& local_path, const std::string& remote_path) {
  // Same as the timed variant with command_timeout.
  return push_file_with_timeout(serial, local_path, remote_path, timings().command_timeout);
}

Result<void> push_file_with_timeout(const std::string& serial, const std::string& local_path,
                                    const std::string& remote_path, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "push_file", {log::text("serial", serial)});
  // The remote path is checked before adb runs, and its error is returned as is.
  if (auto checked = check_remote_path(remote_path); !checked) return checked;
  auto result = run_adb(serial, {"push", safe_host_path(local_path), remote_path}, timeout);
  if (!result) return fail(std::move(result.error()));
  BLOG_DEBUG(kLogTarget, "File pushed to device", log::text("local_path", local_path),
             log::text("remote_path", remote_path));
  return ok();
}

Result<void> pull_file(const std::string& serial, const std::string& remote_path, const std::string& local_path) {
  // Defaults to pull_timeout, not command_timeout.
  return pull_file_with_timeout(serial, remote_path, local_path, timings().pull_timeout);
}

Result<void> pull_file_with_timeout(const std::string& serial, const std::string& remote_path,
                                    const std::string& local_path, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "pull_file", {log::text("serial", serial)});
  if (auto checked = check_remote_path(remote_path); !checked) return checked;
  auto result = run_adb(serial, {"pull", remote_path, safe_host_path(local_path)}, timeout);
  if (!result) return fail(std::move(result.error()));
  BLOG_DEBUG(kLogTarget, "File pulled from device", log::text("remote_path", remote_path),
             log::text("local_path", local_path));
  return ok();
}

Result<std::string> screencap(const std::string& serial) {
  log::Span span(log::Level::Info, kLogTarget, "screencap", {log::text("serial", serial)});
  // `exec-out` returns the image bytes as written, which is why the result is binary rather than
  // text.
  auto bytes = run_adb(serial, {"exec-out", "screencap", "-p"}, timings().screencap_timeout);
  if (!bytes) return fail(std::move(bytes.error()));
  // Fewer than 8 bytes cannot hold the 8-byte PNG signature, so such output is rejected before the
  // signature check.
  if (bytes->size() < 8) {
    return fail(fmt::format("screencap returned too few bytes ({}), device may be locked", bytes->size()));
  }
  // Only the first four signature bytes are compared.
  if (!bytes->starts_with("\x89PNG")) return fail("screencap output does not appear to be valid PNG data");
  BLOG_DEBUG(kLogTarget, "Screenshot captured", log::number("bytes", bytes->size()));
  return bytes;
}

std::string screenrecord_command(const std::string& remote_path, std::optional<ScreenSize> size) {
  std::string command = "screenrecord";
  // A 720 by 1280 size adds " --size 720x1280"; without a size, screenrecord uses its own default.
  if (size) command += fmt::format(" --size {}x{}", size->width, size->height);
  command += ' ';
  command += shell_quote(remote_path);
  return command;
}

Result<process::Child> screenrecord_spawn(const std::string& serial, const std::string& remote_path,
                                          std::optional<ScreenSize> size) {
  log::Span span(log::Level::Info, kLogTarget, "screenrecord_spawn",
                 {log::text("serial", serial), log::text("remote_path", remote_path),
                  log::display("size", size_debug(size))});
  // The whole screenrecord line is one shell argument. If building the adb command fails, that
  // error gets the same context as a spawn failure.
  auto command = adb_command({"-s", serial, "shell", screenrecord_command(remote_path, size)});
  if (!command) return fail(std::move(command.error()).context("Failed to spawn adb screenrecord"));
  // All three streams are null, so no pipe is left for anyone to drain while recording runs.
  process::SpawnOptions options{.stdin_mode = process::Stdio::Null,
                                .stdout_mode = process::Stdio::Null,
                                .stderr_mode = process::Stdio::Null};
  BLOG_DEBUG(kLogTarget, "Spawning adb shell screenrecord", log::text("serial", serial),
             log::text("remote_path", remote_path));
  auto child = process::Child::spawn(*command, options);
  if (!child) return fail(std::move(child.error()).context("Failed to spawn adb screenrecord"));
  return child;
}

Result<std::vector<WebViewSocket>> list_webview_sockets(const std::string& serial) {
  log::Span span(log::Level::Info, kLogTarget, "list_webview_sockets", {log::text("serial", serial)});
  // Copied once, so the listing and every cmdline lookup use timeouts from one snapshot.
  const Timings t = timings();
  auto listing =
      shell_lenient_with_timeout(serial, "cat /proc/net/unix 2>/dev/null | grep devtools_remote", t.webview_list_timeout);
  if (!listing) return fail(std::move(listing.error()));
  auto sockets = parse_webview_sockets(*listing);
  if (sockets.empty()) return sockets;
  for (auto& socket : sockets) {
    // A socket without a positive pid gets no process lookup and keeps its package name unset.
    if (socket.pid <= 0) continue;
    // This is one shell run per socket, each bounded by webview_cmdline_timeout.
    auto cmdline = shell_lenient_with_timeout(serial, fmt::format("cat /proc/{}/cmdline", socket.pid),
                                              t.webview_cmdline_timeout);
    if (!cmdline) continue;  // the process may be gone; the socket is still worth listing
    socket.package_name = parse_process_cmdline(*cmdline);
  }
  BLOG_DEBUG(kLogTarget, "Found WebView debug sockets", log::number("count", sockets.size()));
  return sockets;
}

Result<std::string> get_device_model(const std::string& serial) {
  log::Span span(log::Level::Info, kLogTarget, "get_device_model", {log::text("serial", serial)});
  // Model name from ro.product.model, read through getprop.
  return getprop(serial, "ro.product.model");
}

Result<std::string> get_device_os_version(const std::string& serial) {
  log::Span span(log::Level::Info, kLogTarget, "get_device_os_version", {log::text("serial", serial)});
  // Android release string from ro.build.version.release, read through getprop.
  return getprop(serial, "ro.build.version.release");
}

}  // namespace brevanto::adb
