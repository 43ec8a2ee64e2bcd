// What network capture changes on an Android device: the capture CA in the
// device's trust store, the iptables redirect to the proxy's device port, and
// the global HTTP proxy setting used when the redirect cannot be set up.
#pragma once

#include <cstdint>
#include <string>

#include "adb/change_journal.h"
#include "adb/iptables.h"
#include "adb/timings.h"
#include "base/error.h"

namespace brevanto::adb {

inline constexpr std::string_view kSystemCaDir = "/system/etc/security/cacerts";
inline constexpr std::string_view kUserCaDir = "/data/misc/user/0/cacerts-added";
// Since Android 14 the trust store is read from here, not from kSystemCaDir.
inline constexpr std::string_view kApexCaDir = "/apex/com.android.conscrypt/cacerts";

// The capture CA's certificate file is a few kilobytes: one far larger,
// on the host or read back from a device, is not the capture's.
inline constexpr size_t kMaxCaCertificateBytes = 64 * 1024;

struct InstalledCa {
  std::string device_path;  // the certificate's path in the store it went into
  // The system store was overlaid with a tmpfs, bind-mounted over the APEX
  // store in the zygotes and apps: undo_apex_ca_overlay removes it all.
  bool apex_overlay = false;
};

// Puts the CA into the system store (a rooted device) or else the user store.
// Errors are the texts the capture reply shows as a warning. What it puts on
// the device is journaled before it is put there, with the SHA-256 of what
// it is, and struck out again when a failed step takes it back. The file
// at `ca_pem_path` is read once: what goes to the device is a private copy
// of those bytes, so that the digest is of the very file pushed.
Result<InstalledCa> install_ca_cert(const std::string& serial, const std::string& ca_pem_path,
                                    const std::string& cert_filename, ChangeJournal& journal = ChangeJournal::none());

// The system store before Android 14: remount, then copy. Never an error.
bool try_install_system_ca(const std::string& serial, const std::string& device_path, const std::string& system_path,
                           const std::string& cert_filename, ChangeJournal& journal = ChangeJournal::none(),
                           const std::string& digest = "");

// Android 14 and later (when kApexCaDir exists): a tmpfs over the system
// store holding its certificates plus ours, bind-mounted over kApexCaDir in
// every zygote's and app's mount namespace. An overlay already there (a
// killed run's) is removed first, so that overlays never stack. False (with
// everything undone) when a step fails, or when whether one is there cannot
// be told.
bool try_install_apex_ca(const std::string& serial, const std::string& device_path, const std::string& cert_filename,
                         ChangeJournal& journal = ChangeJournal::none());
// Whether /proc/mounts output lists a mount on `mount_point`.
bool mounts_list(std::string_view mounts, std::string_view mount_point);
// Whether output is /proc/mounts: at least one line, each "{device} {mount
// point} {type} {options} {n} {n}". An error text or nothing is not.
bool is_mounts_listing(std::string_view mounts);
// Removes the overlay from every namespace and the tmpfs; failures are logged.
Result<void> undo_apex_ca_overlay(const std::string& serial);

// The BREVANTO_REDIRECT chain sending ports 80 and 443 to the device port,
// verified, with one retry; Failed (and no chain left) when it cannot be set
// up, Refused when iptables refused a shell that is not root before
// anything was made.
RedirectSetup setup_iptables_redirect(const std::string& serial, uint16_t device_port);

// The device's own global proxy setting (`settings get global http_proxy`),
// for the undo to put back: "" for none (":0" or "null"). A setting of the
// form a capture writes is a WARN saying what it was taken for: a leftover
// of a daemon that did not undo it ("", reset by the undo) when the journal
// records it or it leads nowhere (no `adb reverse` for its device port, or
// one whose host port has no listener); else the device's own, put back.
// An error when the answer is not a setting that can be put back as it is.
Result<std::string> read_global_http_proxy(const std::string& serial, ChangeJournal& journal = ChangeJournal::none());

// Whether a proxy setting has the form a capture writes: "127.0.0.1:{port}".
bool is_capture_proxy_setting(std::string_view value);

// Where such a setting leads now: nowhere (`leftover`) when no `adb reverse`
// maps its device port, or the host port its reverse leads to has no
// listener (a connection there is refused); anything that cannot be told
// counts as leading somewhere, and keeps the device's own value. `why` says
// which, for the WARN. Each of its two looks (`adb reverse --list`, the
// connection) within `timeout`.
struct ProxyJudgment {
  bool leftover = false;
  std::string why;
};
ProxyJudgment where_proxy_setting_leads(const std::string& serial, std::string_view setting, Duration timeout);

// "settings put global http_proxy 127.0.0.1:{port}".
Result<void> set_global_http_proxy(const std::string& serial, uint16_t device_port);

}  // namespace brevanto::adb
