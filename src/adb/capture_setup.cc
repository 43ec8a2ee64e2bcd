// The device side of network capture: trust store, redirect chain and the
// global HTTP proxy setting.
#include "adb/capture_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>

#include "adb/iptables.h"
#include "adb/readiness.h"
#include "adb/runner.h"
#include "adb/operations.h"
#include "adb/shell_safety.h"
#include "adb/timings.h"
#include "adb/undo.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/scratch_dir.h"
#include "base/socket_io.h"
#include "base/text.h"

namespace brevanto::adb {

namespace {

// Where the APEX store's certificates wait while the tmpfs is mounted.
constexpr std::string_view kOverlayStaging = "/data/local/tmp/brevanto-cacerts";

// The zygotes and every app they started, for the mount namespaces to enter.
constexpr std::string_view kZygoteAndAppPids =
    "zygotes=$(pidof zygote zygote64); pids=\"$zygotes $(for z in $zygotes; do pgrep -P $z; done)\"";

std::string q(std::string_view value) { return shell_quote(value); }

// Whether the system store has a mount on it: a trust-store overlay. The
// check reads the listing itself, so that a listing that could not be had
// is never taken for "none".
Result<bool> system_store_mounted(const std::string& serial, Duration timeout) {
  auto mounts = shell_with_timeout(serial, "cat /proc/mounts", timeout);
  if (!mounts) return fail(std::move(mounts.error()).context("cannot tell whether an overlay is already mounted"));
  if (!is_mounts_listing(*mounts)) {
    return fail(fmt::format("cannot tell whether an overlay is already mounted: `cat /proc/mounts` answered {}",
                            debug_quote(trim(*mounts))));
  }
  return mounts_list(*mounts, kSystemCaDir);
}

// Takes back what a failed step may have made; it stays in the journal
// (with a WARN saying what is left) unless the device shows it gone.
void take_back(const std::string& serial, const DeviceChange& change, ChangeJournal& journal) {
  if (auto undone = journal.undo(serial, change, timings().journal_undo_timeout); !undone) {
    BLOG_WARN(kLogTarget, undone.error().outer(), log::text("serial", serial));
  }
}

}  // namespace

bool is_mounts_listing(std::string_view mounts) {
  bool any = false;
  for (std::string_view line : split_lines(mounts)) {
    auto fields = split_white_space(line);
    if (fields.empty()) continue;
    if (fields.size() != 6 || !std::all_of(fields[4].begin(), fields[4].end(), is_ascii_digit) ||
        !std::all_of(fields[5].begin(), fields[5].end(), is_ascii_digit)) {
      return false;
    }
    any = true;
  }
  return any;
}

bool mounts_list(std::string_view mounts, std::string_view mount_point) {
  for (std::string_view line : split_lines(mounts)) {
    auto fields = split_white_space(line);
    if (fields.size() >= 2 && fields[1] == mount_point) return true;
  }
  return false;
}

Result<InstalledCa> install_ca_cert(const std::string& serial, const std::string& ca_pem_path,
                                    const std::string& cert_filename, ChangeJournal& journal) {
  const Timings t = timings();
  if (shell_is_root(serial)) {
    BLOG_DEBUG(kLogTarget, "adb already running as root, skipping adb root", log::text("serial", serial));
  } else {
    auto root = run_adb_lenient(serial, {"root"});
    if (!root) {
      BLOG_WARN(kLogTarget, fmt::format("adb root failed: {} \u2014 CA must be installed manually", root.error().outer()),
                log::text("serial", serial));
      return fail(fmt::format("adb root failed: {} \u2014 HTTPS traffic will not be captured", root.error().outer()));
    }
    if (root->find("cannot run as root") != std::string::npos) {
      BLOG_WARN(kLogTarget, "Device does not support adb root \u2014 CA must be installed manually",
                log::text("serial", serial));
      return fail(
          "Device does not support adb root \u2014 HTTPS traffic will not be captured. Install the CA cert manually "
          "from ~/.brevanto/ca.pem");
    }
    BLOG_DEBUG(kLogTarget, "adb root succeeded, waiting for device", log::text("serial", serial));
    std::this_thread::sleep_for(t.root_settle);
    (void)run_adb(serial, {"wait-for-device"}, t.root_wait_for_device);
  }

  const std::string device_path = fmt::format("/data/local/tmp/brevanto-ca-{}.pem", cert_filename);
  // Read once; the device gets these very bytes, and the journal their digest.
  auto pem = file_io::read_whole_file(ca_pem_path, kMaxCaCertificateBytes);
  if (!pem) return fail(std::move(pem.error()).context(fmt::format("cannot read the CA file {}", ca_pem_path)));
  auto scratch = ScratchDir::create("brevanto-ca-");
  if (!scratch) return fail(std::move(scratch.error()).context("cannot make a private copy of the CA to push"));
  const std::string copy = scratch->file("ca.pem");
  if (auto written = replace_file(copy, *pem, 0600); !written) {
    return fail(std::move(written.error()).context("cannot make a private copy of the CA to push"));
  }
  const std::string digest = ca_digest(*pem);
  auto installed = [&]() -> Result<InstalledCa> {
    if (auto pushed = push_file(serial, copy, device_path); !pushed) return fail(pushed.error());
    const std::string system_path = fmt::format("{}/{}", kSystemCaDir, cert_filename);
    auto apex = shell_lenient(serial, fmt::format("ls -d {} 2>/dev/null", kApexCaDir));
    if (apex && apex->find(kApexCaDir) != std::string::npos) {
      // Android 14+: a copy in the system directory alone is never trusted.
      if (try_install_apex_ca(serial, device_path, cert_filename, journal)) {
        return InstalledCa{.device_path = system_path, .apex_overlay = true};
      }
    } else if (try_install_system_ca(serial, device_path, system_path, cert_filename, journal, digest)) {
      return InstalledCa{.device_path = system_path};
    }
    const std::string user_path = fmt::format("{}/{}", kUserCaDir, cert_filename);
    if (auto made = shell(serial, fmt::format("mkdir -p {}", kUserCaDir)); !made) return fail(made.error());
    const DeviceChange user_ca = ca_file_change(user_path, digest);
    if (auto recorded = journal.record(serial, user_ca); !recorded) return fail(recorded.error());
    if (auto copied = shell(serial, fmt::format("cp {} {}", q(device_path), q(user_path))); !copied) {
      take_back(serial, user_ca, journal);
      return fail(copied.error());
    }
    if (auto mode = shell(serial, fmt::format("chmod 644 {}", q(user_path))); !mode) {
      take_back(serial, user_ca, journal);
      return fail(mode.error());
    }
    BLOG_INFO(kLogTarget, "CA certificate installed in user store (apps need network_security_config.xml to trust it)",
              log::text("serial", serial), log::text("cert_filename", cert_filename));
    return InstalledCa{.device_path = user_path};
  }();
  (void)shell(serial, fmt::format("rm -f {}", q(device_path)));
  return installed;
}

bool try_install_system_ca(const std::string& serial, const std::string& device_path, const std::string& system_path,
                           const std::string& cert_filename, ChangeJournal& journal, const std::string& digest) {
  if (auto remounted = run_adb_lenient(serial, {"remount"}); !remounted) {
    BLOG_DEBUG(kLogTarget,
               fmt::format("adb remount failed: {} \u2014 falling back to user CA store", remounted.error().outer()),
               log::text("serial", serial));
    return false;
  }
  if (!wait_for_device_ready(serial, timings().remount_ready_timeout)) {
    BLOG_DEBUG(kLogTarget, "Device did not become ready after remount", log::text("serial", serial));
    return false;
  }
  const std::string probe = fmt::format("{}/.brevanto-probe", kSystemCaDir);
  if (!shell(serial, fmt::format("touch {0} && rm -f {0}", probe))) {
    BLOG_DEBUG(kLogTarget, "System CA dir is not writable after remount \u2014 falling back to user CA store",
               log::text("serial", serial));
    return false;
  }
  const DeviceChange system_ca = ca_file_change(system_path, digest);
  if (auto recorded = journal.record(serial, system_ca); !recorded) {
    BLOG_DEBUG(kLogTarget, recorded.error().outer(), log::text("serial", serial));
    return false;
  }
  if (auto copied = shell(serial, fmt::format("cp {} {}", q(device_path), q(system_path))); !copied) {
    take_back(serial, system_ca, journal);
    BLOG_DEBUG(kLogTarget,
               fmt::format("Failed to copy CA to system store: {} \u2014 falling back to user CA store",
                           copied.error().outer()),
               log::text("serial", serial));
    return false;
  }
  if (auto mode = shell(serial, fmt::format("chmod 644 {}", q(system_path))); !mode) {
    BLOG_DEBUG(kLogTarget, fmt::format("Failed to chmod system CA cert: {}", mode.error().outer()),
               log::text("serial", serial));
    take_back(serial, system_ca, journal);
    return false;
  }
  BLOG_INFO(kLogTarget, "CA certificate installed in system store (trusted by all apps)", log::text("serial", serial),
            log::text("cert_filename", cert_filename));
  return true;
}

bool try_install_apex_ca(const std::string& serial, const std::string& device_path, const std::string& cert_filename,
                         ChangeJournal& journal) {
  const auto timeout = timings().ca_overlay_timeout;
  auto fall_back = [&](const std::string& reason) {
    BLOG_DEBUG(kLogTarget,
               fmt::format("Failed to overlay the APEX CA store: {} \u2014 falling back to user CA store", reason),
               log::text("serial", serial));
    return false;
  };
  // A second tmpfs over the first would hide it, and the undo would take
  // only the top one away: the CA of the one below would stay trusted.
  auto mounted = system_store_mounted(serial, timeout);
  if (mounted && *mounted) {
    // Not another running daemon's: the capture has claimed the device's
    // journal, and what an earlier run journaled is undone by then.
    BLOG_WARN(kLogTarget, "A trust-store overlay is already mounted on the system CA store; removing it first",
              log::text("serial", serial));
    if (auto removed = undo_apex_ca_overlay(serial); !removed) return fall_back(removed.error().outer());
    mounted = system_store_mounted(serial, timeout);
    if (mounted && *mounted) return fall_back("the overlay already mounted could not be removed");
  }
  if (!mounted) return fall_back(mounted.error().outer());
  const std::vector<std::string> steps = {
      fmt::format("rm -rf {0} && mkdir -p -m 700 {0} && cp {1}/* {0}/", kOverlayStaging, kApexCaDir),
      fmt::format("cp {} {}/{}", q(device_path), kOverlayStaging, q(cert_filename)),
      fmt::format("mount -t tmpfs tmpfs {}", kSystemCaDir),
      fmt::format("cp {0}/* {1}/ && chown root:root {1}/* && chmod 644 {1}/* && chcon u:object_r:system_file:s0 {1}/*",
                  kOverlayStaging, kSystemCaDir),
      // An app that ended since pgrep listed it (gone, or a zombie not yet
      // reaped) has no namespace left to overlay; a failure in a process
      // still alive, or one whose state cannot be read, fails the overlay.
      fmt::format("{}; for pid in $pids; do nsenter --mount=/proc/$pid/ns/mnt -- mount --bind {} {} && continue; "
                  "if [ -d /proc/$pid ] && ! grep -q '^State:[[:space:]]*[ZX]' /proc/$pid/status 2>/dev/null; then "
                  "echo \"cannot overlay the CA store of running process $pid\" >&2; exit 1; fi; done",
                  kZygoteAndAppPids, kSystemCaDir, kApexCaDir),
  };
  if (auto recorded = journal.record(serial, ca_overlay_change()); !recorded) return fall_back(recorded.error().outer());
  for (const auto& step : steps) {
    if (auto done = shell_with_timeout(serial, step, timeout); !done) {
      take_back(serial, ca_overlay_change(), journal);
      return fall_back(done.error().outer());
    }
  }
  (void)shell_with_timeout(serial, fmt::format("rm -rf {}", kOverlayStaging), timeout);
  BLOG_INFO(kLogTarget, "CA certificate installed in system store (trusted by all apps)", log::text("serial", serial),
            log::text("cert_filename", cert_filename));
  return true;
}

Result<void> undo_apex_ca_overlay(const std::string& serial) {
  // Every unmount is attempted, whatever the others do: a namespace without
  // the overlay (an app started later) is fine.
  auto undone = shell_with_timeout(
      serial,
      fmt::format("{}; for pid in $pids; do nsenter --mount=/proc/$pid/ns/mnt -- umount {} 2>/dev/null; done; "
                  "umount {} 2>/dev/null; rm -rf {}; true",
                  kZygoteAndAppPids, kApexCaDir, kSystemCaDir, kOverlayStaging),
      timings().ca_overlay_timeout);
  if (!undone) return fail(undone.error());
  return ok();
}

RedirectSetup setup_iptables_redirect(const std::string& serial, uint16_t device_port) {
  const Timings t = timings();
  remove_iptables_chain(serial);
  const std::vector<std::string> commands = {
      fmt::format("iptables -t nat -N {}", kIptablesChain),
      fmt::format("iptables -t nat -A {} -d 127.0.0.0/8 -j RETURN", kIptablesChain),
      fmt::format("iptables -t nat -A {} -p tcp --dport 80 -j REDIRECT --to-port {}", kIptablesChain, device_port),
      fmt::format("iptables -t nat -A {} -p tcp --dport 443 -j REDIRECT --to-port {}", kIptablesChain, device_port),
      fmt::format("iptables -t nat -I OUTPUT -j {}", kIptablesChain),
  };
  auto configured = [&] {
    std::this_thread::sleep_for(t.iptables_settle);
    BLOG_INFO(kLogTarget, "iptables transparent redirect configured", log::text("serial", serial),
              log::number("proxy_port", device_port));
    return RedirectSetup::Configured;
  };
  // Where iptables cannot work on the nat table at all (a shell that is not
  // root, a kernel without the table, a shell that cannot run it) its first
  // command is refused: nothing was made, and nothing is left to undo. Only
  // a failure of the transport leaves the redirect as "may have been made".
  if (auto first = run_iptables_command(serial, commands.front()); !first) {
    BLOG_WARN(kLogTarget, fmt::format("iptables command failed: {}", first.error().outer()), log::text("serial", serial),
              log::text("cmd", commands.front()));
    if (iptables_cannot_run(first.error().outer())) return RedirectSetup::Refused;
    remove_iptables_chain(serial);
    return RedirectSetup::Failed;
  }
  const std::vector<std::string> rest(commands.begin() + 1, commands.end());
  if (!apply_iptables_commands(serial, rest)) return RedirectSetup::Failed;
  if (verify_iptables_chain(serial)) return configured();
  BLOG_WARN(kLogTarget, "iptables verification failed \u2014 chain not in OUTPUT, retrying setup",
            log::text("serial", serial));
  remove_iptables_chain(serial);
  std::this_thread::sleep_for(t.iptables_retry_pause);
  if (!apply_iptables_commands(serial, commands)) return RedirectSetup::Failed;
  if (verify_iptables_chain(serial)) return configured();
  BLOG_WARN(kLogTarget, "iptables verification failed after retry \u2014 giving up", log::text("serial", serial));
  remove_iptables_chain(serial);
  return RedirectSetup::Failed;
}

namespace {

// A port as adb and the setting write it: 1 to 65535 in decimal.
std::optional<uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A capture's leftover when a journal records it, or when it leads nowhere.
ProxyJudgment judge_setting_read(const std::string& serial, std::string_view setting, ChangeJournal& journal) {
  const auto port = port_of(setting.substr(setting.rfind(':') + 1));
  for (const auto& change : journal.held(serial)) {
    if (port && change.kind == ChangeKind::HttpProxy && change.port == *port) {
      return {true, "the change journal records it as a capture's setting"};
    }
  }
  return where_proxy_setting_leads(serial, setting, timings().journal_undo_timeout);
}

}  // namespace

ProxyJudgment where_proxy_setting_leads(const std::string& serial, std::string_view setting, Duration timeout) {
  const auto port = port_of(setting.substr(setting.rfind(':') + 1));
  if (!port) return {false, "its port cannot be read"};
  auto listing = run_adb(serial, {"reverse", "--list"}, timeout);
  const std::string mappings = listing ? lossy_utf8(*listing) : "";
  if (!listing || !is_reverse_listing(mappings)) {
    return {false, fmt::format("where it leads could not be checked (`adb reverse --list` {})",
                               listing ? fmt::format("answered {}", debug_quote(trim(mappings)))
                                       : "failed: " + listing.error().outer())};
  }
  const auto host_side = reverse_host_side(mappings, *port);
  if (!host_side) return {true, fmt::format("no adb reverse maps its device port {}", *port)};
  const std::string device_side = fmt::format("tcp:{}", *port);
  const auto host_port = host_side->starts_with("tcp:") ? port_of(host_side->substr(4)) : std::nullopt;
  if (!host_port) return {false, fmt::format("adb reverse {} leads to {} on the host", device_side, *host_side)};
  auto connected = net::connect_loopback(*host_port, timeout);
  if (connected) {
    return {false,
            fmt::format("adb reverse {} leads to host port {}, where a program listens", device_side, *host_port)};
  }
  if (connected.error().error == ECONNREFUSED) {
    return {true, fmt::format("adb reverse {} leads to host port {}, where nothing listens", device_side, *host_port)};
  }
  return {false, fmt::format("whether anything listens on host port {}, where adb reverse {} leads, could not be "
                             "checked: {}",
                             *host_port, device_side, connected.error().text())};
}

Result<std::string> read_global_http_proxy(const std::string& serial, ChangeJournal& journal) {
  auto value = shell(serial, "settings get global http_proxy");
  if (!value) return fail(std::move(value.error()).context("cannot read the device's own proxy setting to put it back"));
  const std::string_view seen = trim(*value);
  if (seen == "null" || seen == ":0") return std::string();
  // A setting of the form a capture writes is a killed daemon's leftover
  // only when it leads nowhere: putting that back would send the device's
  // traffic to a proxy that is gone. One that leads to a listener is the
  // device's own (a debugging proxy of the user's through adb reverse).
  if (is_capture_proxy_setting(seen)) {
    const ProxyJudgment judged = judge_setting_read(serial, seen, journal);
    if (judged.leftover) {
      BLOG_WARN(kLogTarget,
                fmt::format("The device's proxy setting {} is taken for one a capture wrote, left by a brevanto-core "
                            "that did not undo it: {}. It is not put back: the undo resets the setting",
                            seen, judged.why),
                log::text("serial", serial));
      return std::string();
    }
    BLOG_WARN(kLogTarget,
              fmt::format("The device's proxy setting {} has the form a capture writes, but is taken for the device's "
                          "own: {}. It is put back when the capture stops",
                          seen, judged.why),
              log::text("serial", serial));
  }
  if (!is_proxy_setting(seen)) {
    return fail(fmt::format("cannot read the device's own proxy setting to put it back: `settings get global "
                            "http_proxy` answered {}",
                            debug_quote(lossy_utf8(seen))));
  }
  return std::string(seen);
}

bool is_capture_proxy_setting(std::string_view value) {
  constexpr std::string_view kCaptureHost = "127.0.0.1:";
  return value.starts_with(kCaptureHost) && is_proxy_setting(value);
}

Result<void> set_global_http_proxy(const std::string& serial, uint16_t device_port) {
  auto set = shell(serial, fmt::format("settings put global http_proxy 127.0.0.1:{}", device_port));
  if (!set) return fail(set.error());
  return ok();
}

}  // namespace brevanto::adb
