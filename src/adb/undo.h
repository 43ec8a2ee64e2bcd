// Undoing one change the daemon made on an Android device, checked: after the
// removal the device's own state is read back, and the change counts as
// undone only when that read shows it gone. A removal that reported success
// proves nothing (an unmount that was refused, a setting written to a device
// that went away); only the read does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adb/change_journal.h"
#include "adb/timings.h"
#include "base/error.h"

namespace brevanto::adb {

// Removes the change, then reads back, each command within `timeout` (the
// redirect's commands and the overlay's removal have their own deadlines):
// - the redirect: the nat table first, and the chain removed only where it
//   holds the capture's own rules to the change's device port (another
//   chain there stays, with an INFO; one whose line does not say the port,
//   as an earlier version wrote it, stays with a WARN saying how to remove
//   it by hand); then OUTPUT's rules must not jump to the chain
//   (cleanup_iptables_redirect);
// - the global proxy setting: read first, and written only where it still
//   reads the capture's own (127.0.0.1:PORT of the change): anything else
//   the device shows stays, and the change counts as undone (an INFO says
//   what the device shows). Then `settings get global http_proxy` must
//   read the device's own setting that was put back, or for none ":0"
//   (what the removal wrote) or "null"; an own setting of the form a
//   capture writes is put back only if it still leads somewhere
//   (where_proxy_setting_leads), and is otherwise reset, with a WARN. A
//   value of any other form (not host:port, empty) is someone's too; only
//   an answer that is no one value (is_setting_value) is "could not be
//   checked";
// - a reverse mapping: `adb reverse --list` first, and removed only where
//   it maps the device port to the capture's own host port (a mapping
//   another tool made there since stays, with an INFO; one whose line does
//   not say the host port, as an earlier version wrote it, stays with a
//   WARN saying how to remove it by hand); then the list must not list the
//   device port;
// - the trust-store overlay: /proc/mounts, which must list nothing on the system store;
// - the CA file: removed only while it holds the capture's CA (its digest
//   the change's; see holds_capture_ca), then the file must not be there;
// - a recording: the file, which must not be there;
// - an app-state archive or a cut restore: first every process whose command
//   line names the archive is ended (`pkill -l KILL -f`, as the app's user
//   through run-as and as the shell's) and `pgrep -f` must list none for
//   either, so that nothing still works on what is removed or cleared (where
//   run-as refuses the app, no longer debuggable, the shell's `pgrep` must
//   list none at all); then the file must not be there, and the app is whole
//   or cleared as the restore's entry says (a clear read back as root or
//   through run-as; for an app run-as refuses, which no user the daemon may
//   run as can read, the package manager's own "Success"). An app no
//   longer installed (`pm path` prints nothing), or installed again since
//   (match_installation finds the installation `dumpsys package` names
//   another than the change's, whatever the device's zone or locale), has
//   only its archive left, which the shell's user removes: the data the
//   restore worked on went with the uninstall. A restore's files are only
//   ever given the owner the app has now.
// Each read must answer in its own form (an error text printed with exit 0,
// as adb gives it on Android 6 and older, is no listing): anything else is
// "could not be checked". The error is one text: what is, or may still be,
// on the device, why, and how to remove it by hand. Its adb calls are an
// undo's (UndoCalls).
Result<void> undo_change(const std::string& serial, const DeviceChange& change, Duration timeout);
// The longest undo_change of such a change takes.
Duration undo_bound(ChangeKind kind, Duration timeout);
// A cut restore put right by clearing the app's data, whatever its unpack
// reached, for a call that clears the app's data itself (ClearAppData,
// LaunchApp with clear_data): whichever installation the device has now is
// cleared by that call anyway, so only whether the app is still installed
// is asked (one that is gone has only what works on its archive left).
// Then as undo_change: its commands ended, `pm clear`, read back.
Result<void> undo_restore_by_clearing(const std::string& serial, const DeviceChange& change, Duration timeout);
// After a call's own `pm clear` of the app answered Success: ends what may
// still work on the cut restore's archive (as undo_change does), then reads
// back that the app's data directory holds only what a clear leaves there.
// Ok once both are seen; otherwise what is left, or why it cannot be told.
Result<void> confirm_restore_cleared(const std::string& serial, const DeviceChange& change, Duration timeout);
// The longest confirm_restore_cleared takes.
Duration confirm_cleared_bound(Duration timeout);
// What a person runs to remove the change by hand.
std::string removal_by_hand(const std::string& serial, const DeviceChange& change);

// Whether `adb reverse --list` output maps the device port: a line of
// "{transport} tcp:{port} {host side}".
bool reverse_list_maps(std::string_view listing, uint16_t device_port);
// The host side ("tcp:8888") that listing maps the device's port to, if any.
std::optional<std::string_view> reverse_host_side(std::string_view listing, uint16_t device_port);
// Whether output is such a listing: each line "{transport} {proto}:{x}
// {proto}:{y}"; nothing at all is an empty one.
bool is_reverse_listing(std::string_view listing);
// Whether `settings get global http_proxy` output is a setting: "null", or
// one line that is_proxy_setting takes (":0" included).
bool is_proxy_setting_answer(std::string_view value);
// Whether `settings get global http_proxy` output is one value of any form
// (one line, or nothing): what someone set there, not a failure to read it
// (more lines, or an error's text, "Error: …", printed with exit 0).
bool is_setting_value(std::string_view value);
// Whether `settings get global http_proxy` output is a proxy setting that
// sends no traffic anywhere: ":0", or "null" for none.
bool http_proxy_is_reset(std::string_view value);

}  // namespace brevanto::adb
