// The checked undo of each kind of change over a fake adb: a change counts
// as undone only when the device's state read back shows it gone, whatever
// the removal command reported; the error says what is or may be left and
// how to remove it by hand.
#include "adb/undo.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb_test_support.h"
#include "base/text.h"
#include "support/ports.h"

namespace brevanto::adb::test {
namespace {

constexpr const char* kSerial = "emulator-5554";
const std::string kCaFile = "/system/etc/security/cacerts/9a5ba575.0";
const std::string kUserCaFile = "/data/misc/user/0/cacerts-added/9a5ba575.0";
const std::string kRecording = "/sdcard/brevanto-recording-0f8fad5b-d9cb-469f-a165-70867728950e.mp4";
const std::string kArchive = "/data/local/tmp/brevanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e.tar.gz";
// The archive's name as `pkill -f` and `pgrep -f` look for it, which their own command line does not match.
const std::string kArchiveProcesses = "[b]revanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e";

json shell_rule(const std::string& command, const std::string& out, int exit = 0) {
  return {{"args", Argv{"-s", kSerial, "shell", command}}, {"stdout", out}, {"exit", exit},
          {"stderr", exit ? "error: device offline\n" : ""}};
}
json adb_rule(const Argv& args, const std::string& out, int exit = 0, const std::string& err = "") {
  return {{"args", args}, {"stdout", out}, {"exit", exit}, {"stderr", err}};
}

// pgrep or pkill matching nothing: no output, exit status 1.
json none_left(const std::string& pgrep) { return adb_rule({"-s", kSerial, "shell", pgrep}, "", 1); }
// The commands that end and list what works on the archive, as the shell's
// user (run-as and the package before them for the app's).
const std::string kKill = "pkill -l KILL -f '" + kArchiveProcesses + "'";
const std::string kList = "pgrep -f '" + kArchiveProcesses + "'";
// run-as refusing an app that is no longer debuggable (updated in place to a
// release build).
json not_debuggable(const std::string& command) {
  return adb_rule({"-s", kSerial, "shell", "run-as 'com.example.app' " + command}, "", 1,
                  "run-as: package not debuggable: com.example.app\n");
}
// `pm path` of an app that is installed, and of one that is gone.
json installed() {
  return adb_rule({"-s", kSerial, "shell", "pm path 'com.example.app'"},
                  "package:/data/app/com.example.app-1/base.apk\n");
}
json gone() { return adb_rule({"-s", kSerial, "shell", "pm path 'com.example.app'"}, "", 1); }
// `dumpsys package` of the app, as Android 11 prints it (in part): its user
// id and first-install time say which installation it is.
json dumped(const std::string& uid = "10123", const std::string& first_installed = "2026-12-16 04:35:53",
           const std::string& inode = "8312") {
  return adb_rule({"-s", kSerial, "shell", "dumpsys package 'com.example.app'"},
                  "Packages:\n  Package [com.example.app] (5d1c2e7):\n    userId=" + uid +
                      "\n    pkg=Package{9a0b1c2 com.example.app}\n    firstInstallTime=" + first_installed +
                      "\n    lastUpdateTime=" + first_installed + "\n    User 0: ceDataInode=" + inode +
                      " installed=true\n");
}
// The same as Android 6 prints it: no inode on the user's line, which the
// shell's `stat` (root's), or the app's through run-as, reads instead.
json dumped_without_inode(const std::string& first_installed = "2026-12-16 04:35:53") {
  return adb_rule({"-s", kSerial, "shell", "dumpsys package 'com.example.app'"},
                  "Packages:\n  Package [com.example.app] (5d1c2e7):\n    userId=10123 gids=[3003]\n"
                  "    firstInstallTime=" + first_installed + "\n    User 0: installed=true hidden=false stopped=false\n");
}
const std::string kInodeLook =
    "stat -c %i '/data/data/com.example.app' 2>/dev/null || run-as 'com.example.app' stat -c %i "
    "'/data/data/com.example.app'";
// The installation the restore worked on, as the journal names it; and as
// an earlier version named it.
const AppInstallation kInstalled{.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"};
const AppInstallation kInstalledEarlier{.uid = "10123", .first_installed = "2026-12-16T04:35:53"};
// What gives the restored files the app's owner, and what finds one that is not.
std::string owner_fix(const std::string& uid) {
  return "cd '/data/data/com.example.app' && for f in * .[!.]* ..?*; do if [ \"$f\" != lib ] && { [ -e \"$f\" ] || "
         "[ -L \"$f\" ]; }; then chown -R '" + uid + ":" + uid + "' \"./$f\" || exit 1; fi; done && chown '" + uid +
         ":" + uid + "' .";
}
std::string not_owned(const std::string& uid) {
  return "find '/data/data/com.example.app' ! -user " + uid + " -o ! -group " + uid + " | head -n 2";
}

// The first read of the proxy setting, before the undo writes anything:
// the capture's own.
json capture_setting_first() {
  json rule = shell_rule("settings get global http_proxy", "127.0.0.1:41000\n");
  rule["times"] = 1;
  return rule;
}

std::string file_check(const std::string& path) { return "[ -e '" + path + "' ] && echo present || echo absent"; }

// The capture CA as its file holds it.
const std::string kCaPem = "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";
// The file is there at the first look (the one before its removal).
json present_once(const std::string& path) {
  json rule = shell_rule(file_check(path), "present\n");
  rule["times"] = 1;
  return rule;
}
// What `adb exec-out cat` reads of the file.
json holding(const std::string& path, const std::string& content) {
  return adb_rule({"-s", kSerial, "exec-out", "cat '" + path + "'"}, content);
}
// The capture's own mapping, at the first look.
json mapped_once(const Argv& list) {
  json rule = adb_rule(list, "host-19 tcp:41000 tcp:41000\n");
  rule["times"] = 1;
  return rule;
}

const std::string kOffline = "adb command failed (exit exit status: 1): error: device offline\n";

class Undo : public AdbFixture {};

TEST_F(Undo, EachKindIsUndoneOnlyWhenTheDeviceShowsItGone) {
  const Argv reverse_list = {"-s", kSerial, "reverse", "--list"};
  const Argv reverse_remove = {"-s", kSerial, "reverse", "--remove", "tcp:41000"};
  struct Case {
    std::string name;
    DeviceChange change;
    json device;
    std::string error;  // empty: undone
  } cases[] = {
      {"proxy setting reset", http_proxy_change(41000),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy :0", ""),
                    shell_rule("settings get global http_proxy", ":0\n")}),
       ""},
      {"proxy setting never set", http_proxy_change(41000),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy :0", ""),
                    shell_rule("settings get global http_proxy", "null\n")}),
       ""},
      {"proxy setting still there", http_proxy_change(41000),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy :0", ""),
                    shell_rule("settings get global http_proxy", "127.0.0.1:41000\n")}),
       "The device emulator-5554 still has the global HTTP proxy setting (127.0.0.1:41000): `settings put global "
       "http_proxy :0` reported success, and `settings get global http_proxy` reads \"127.0.0.1:41000\". Remove it by "
       "hand: adb -s emulator-5554 shell settings put global http_proxy :0"},
      {"proxy setting unreadable", http_proxy_change(41000),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy :0", "", 1),
                    shell_rule("settings get global http_proxy", "", 1)}),
       "The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:41000): whether it is gone "
       "could not be checked (`settings get global http_proxy` failed: " + kOffline +
           "), and `settings put global http_proxy :0` failed: " + kOffline +
           ". Remove it by hand: adb -s emulator-5554 shell settings put global http_proxy :0"},
      {"the device's own proxy setting put back", http_proxy_change(41000, "10.1.2.3:3128"),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy '10.1.2.3:3128'", ""),
                    shell_rule("settings get global http_proxy", "10.1.2.3:3128\n")}),
       ""},
      {"the device's own proxy setting not back", http_proxy_change(41000, "10.1.2.3:3128"),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy '10.1.2.3:3128'", ""),
                    shell_rule("settings get global http_proxy", ":0\n")}),
       "The device emulator-5554 still has the global HTTP proxy setting (127.0.0.1:41000 over the device's own "
       "10.1.2.3:3128): `settings put global http_proxy '10.1.2.3:3128'` reported success, and `settings get global "
       "http_proxy` reads \":0\". Remove it by hand: adb -s emulator-5554 shell settings put global http_proxy "
       "10.1.2.3:3128"},
      // A put back that had no effect leaves the capture's own setting, which
      // is no reset either: only the device's own value is put back.
      {"the device's own proxy setting not back: the capture's is still there",
       http_proxy_change(41000, "10.1.2.3:3128"),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy '10.1.2.3:3128'", ""),
                    shell_rule("settings get global http_proxy", "127.0.0.1:41000\n")}),
       "The device emulator-5554 still has the global HTTP proxy setting (127.0.0.1:41000 over the device's own "
       "10.1.2.3:3128): `settings put global http_proxy '10.1.2.3:3128'` reported success, and `settings get global "
       "http_proxy` reads \"127.0.0.1:41000\". Remove it by hand: adb -s emulator-5554 shell settings put global "
       "http_proxy 10.1.2.3:3128"},
      // Where adb passes no exit status back, an error comes with exit 0.
      {"proxy setting answered with an error", http_proxy_change(41000),
       json::array({capture_setting_first(), shell_rule("settings put global http_proxy :0", ""),
                    shell_rule("settings get global http_proxy", "Error: closed\n")}),
       "The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:41000): whether it is gone "
       "could not be checked (`settings get global http_proxy` failed: it answered \"Error: closed\"), and `settings "
       "put global http_proxy :0` reported success. Remove it by hand: adb -s emulator-5554 shell settings put global "
       "http_proxy :0"},
      {"reverse list answered with an error", reverse_change(41000, 41000),
       json::array({adb_rule(reverse_list, "error: device offline\n")}),
       "The device emulator-5554 may still have adb reverse tcp:41000: whether it is gone could not be checked (`adb "
       "reverse --list` failed: it answered \"error: device offline\"), and nothing was removed. Remove it by hand: "
       "adb -s emulator-5554 reverse --remove tcp:41000"},
      {"mounts answered with an error", ca_overlay_change(),
       json::array({{{"args_regex", "shell zygotes="}}, shell_rule("cat /proc/mounts", "cat: /proc/mounts: Permission denied\n")}),
       "The device emulator-5554 may still have the capture CA's trust-store overlay: whether it is gone could not be "
       "checked (`cat /proc/mounts` failed: it answered \"cat: /proc/mounts: Permission denied\"), and `the overlay's "
       "unmounts` reported success. Remove it by hand: adb -s emulator-5554 reboot (the overlay is a tmpfs, gone once "
       "the device restarts)"},
      // The list is read first: only the capture's own mapping is removed.
      {"reverse removed", reverse_change(41000, 41000),
       json::array({mapped_once(reverse_list), adb_rule(reverse_remove, ""),
                    adb_rule(reverse_list, "host-19 tcp:41001 tcp:5037\n")}),
       ""},
      {"reverse already gone", reverse_change(41000, 41000),
       json::array({adb_rule(reverse_list, "host-19 tcp:41001 tcp:5037\n")}), ""},
      {"reverse adb no longer knows", reverse_change(41000, 41000),
       json::array({mapped_once(reverse_list),
                    adb_rule(reverse_remove, "", 1, "adb: error: listener 'tcp:41000' not found\n"),
                    adb_rule(reverse_list, "")}),
       ""},
      {"reverse still listed", reverse_change(41000, 41000),
       json::array({mapped_once(reverse_list), adb_rule(reverse_remove, ""),
                    adb_rule(reverse_list, "host-19 tcp:41000 tcp:41000\n")}),
       "The device emulator-5554 still has adb reverse tcp:41000: `adb reverse --remove tcp:41000` reported success, "
       "and `adb reverse --list` still lists tcp:41000. Remove it by hand: adb -s emulator-5554 reverse --remove "
       "tcp:41000"},
      {"reverse list unreadable", reverse_change(41000, 41000),
       json::array({adb_rule(reverse_list, "", 1, "error: device offline\n")}),
       "The device emulator-5554 may still have adb reverse tcp:41000: whether it is gone could not be checked (`adb "
       "reverse --list` failed: " + kOffline + "), and nothing was removed. Remove it by hand: adb -s emulator-5554 "
       "reverse --remove tcp:41000"},
      {"overlay gone", ca_overlay_change(),
       json::array({{{"args_regex", "shell zygotes="}}, shell_rule("cat /proc/mounts", "tmpfs /dev tmpfs rw 0 0\n")}),
       ""},
      // Its command ends in "true": only the mounts tell.
      {"overlay still mounted", ca_overlay_change(),
       json::array({{{"args_regex", "shell zygotes="}},
                    shell_rule("cat /proc/mounts", "tmpfs /system/etc/security/cacerts tmpfs rw 0 0\n")}),
       "The device emulator-5554 still has the capture CA's trust-store overlay: `the overlay's unmounts` reported "
       "success, and /proc/mounts still lists a mount on /system/etc/security/cacerts. Remove it by hand: adb -s "
       "emulator-5554 reboot (the overlay is a tmpfs, gone once the device restarts)"},
      {"overlay mounts unreadable", ca_overlay_change(),
       json::array({{{"args_regex", "shell zygotes="}}, shell_rule("cat /proc/mounts", "", 1)}),
       "The device emulator-5554 may still have the capture CA's trust-store overlay: whether it is gone could not be "
       "checked (`cat /proc/mounts` failed: " + kOffline + "), and `the overlay's unmounts` reported success. Remove "
       "it by hand: adb -s emulator-5554 reboot (the overlay is a tmpfs, gone once the device restarts)"},
      // The file is read first: only one that holds the capture CA is removed.
      {"system CA removed", ca_file_change(kCaFile, ca_digest(kCaPem)),
       json::array({present_once(kCaFile), holding(kCaFile, kCaPem), shell_rule("rm -f '" + kCaFile + "'", ""),
                    shell_rule(file_check(kCaFile), "absent\n")}),
       ""},
      {"system CA already gone", ca_file_change(kCaFile, ca_digest(kCaPem)),
       json::array({shell_rule(file_check(kCaFile), "absent\n")}), ""},
      {"system CA still there", ca_file_change(kCaFile, ca_digest(kCaPem)),
       json::array({holding(kCaFile, kCaPem), shell_rule("rm -f '" + kCaFile + "'", "", 1),
                    shell_rule(file_check(kCaFile), "present\n")}),
       "The device emulator-5554 still has the capture CA " + kCaFile + ": `rm -f '" + kCaFile + "'` failed: " +
           kOffline + ", and the file is still there. Remove it by hand: adb -s emulator-5554 root; adb -s "
           "emulator-5554 remount; adb -s emulator-5554 shell rm -f " + kCaFile},
      {"user CA check answers something else", ca_file_change(kUserCaFile, ca_digest(kCaPem)),
       json::array({shell_rule(file_check(kUserCaFile), "")}),
       "The device emulator-5554 may still have the capture CA " + kUserCaFile + ": whether it is gone could not be "
       "checked (`" + file_check(kUserCaFile) + "` failed: it answered \"\"), and nothing was removed. Remove it by "
       "hand: adb -s emulator-5554 shell rm -f " + kUserCaFile},
      {"user CA content unreadable", ca_file_change(kUserCaFile, ca_digest(kCaPem)),
       json::array({shell_rule(file_check(kUserCaFile), "present\n"),
                    adb_rule({"-s", kSerial, "exec-out", "cat '" + kUserCaFile + "'"}, "", 1, "error: closed\n")}),
       "The device emulator-5554 may still have the capture CA " + kUserCaFile + ": whether it is gone could not be "
       "checked (`cat '" + kUserCaFile + "'` failed: exit status: 1: error: closed), and nothing was removed. Remove "
       "it by hand: adb -s emulator-5554 shell rm -f " + kUserCaFile},
      {"recording removed", recording_change(kRecording),
       json::array({shell_rule("rm -f '" + kRecording + "'", ""), shell_rule(file_check(kRecording), "absent\n")}),
       ""},
      {"recording still there", recording_change(kRecording),
       json::array({shell_rule("rm -f '" + kRecording + "'", ""), shell_rule(file_check(kRecording), "present\n")}),
       "The device emulator-5554 still has the screen recording " + kRecording + ": `rm -f '" + kRecording +
           "'` reported success, and the file is still there. Remove it by hand: adb -s emulator-5554 shell rm -f " +
           kRecording},
      // A restore cut before its unpack was seen to finish: cleared again,
      // read back as the restore ran (through run-as, or as root).
      {"restore cleared again", app_state_restore_change("com.example.app", "", false),
       json::array({installed(), dumped(), shell_rule("pm clear 'com.example.app'", "Success\n"),
                    shell_rule("run-as 'com.example.app' ls -A '/data/data/com.example.app'", "cache\ncode_cache\nlib\n")}),
       ""},
      // Old adb ends its lines with CRLF, and the last may come without its LF.
      {"restore cleared again, read through CRLF", app_state_restore_change("com.example.app", "10123", false),
       json::array({installed(), dumped(), shell_rule("pm clear 'com.example.app'", "Success\r\n"),
                    shell_rule("ls -A '/data/data/com.example.app'", "cache\r\ncode_cache\r")}),
       ""},
      {"restore not cleared", app_state_restore_change("com.example.app", "10123", false),
       json::array({installed(), dumped(), shell_rule("pm clear 'com.example.app'", "Error: busy\n"),
                    shell_rule("ls -A '/data/data/com.example.app'", "cache\nshared_prefs\n")}),
       "The device emulator-5554 still has the cut app state restore of com.example.app (its data cleared): `pm clear "
       "'com.example.app'` answered \"Error: busy\", and its data directory still holds \"shared_prefs\". Remove it "
       "by hand: adb -s emulator-5554 shell pm clear com.example.app (the app's data is lost; restore it again)"},
      // Unpacked as root: its files get the app's owner and labels.
      {"restore finished", app_state_restore_change("com.example.app", "10123", true),
       json::array({installed(), dumped(), shell_rule(owner_fix("10123"), ""),
                    shell_rule("restorecon -R '/data/data/com.example.app'", ""),
                    shell_rule(not_owned("10123"), "/data/data/com.example.app/lib\n"),
                    shell_rule("restorecon -R -n -v '/data/data/com.example.app' | head -n 1", "")}),
       ""},
      // Labels that restorecon would still change are not fixed: cleared instead.
      {"restore labels not fixed, cleared instead", app_state_restore_change("com.example.app", "10123", true),
       json::array({installed(), dumped(), shell_rule(owner_fix("10123"), ""),
                    shell_rule("restorecon -R '/data/data/com.example.app'", ""),
                    shell_rule(not_owned("10123"), "/data/data/com.example.app/lib\n"),
                    shell_rule("restorecon -R -n -v '/data/data/com.example.app' | head -n 1",
                               "SELinux: Would relabel /data/data/com.example.app/shared_prefs from "
                               "u:object_r:system_data_file:s0 to u:object_r:app_data_file:s0\n"),
                    shell_rule("pm clear 'com.example.app'", "Success\n"),
                    shell_rule("ls -A '/data/data/com.example.app'", "cache\n")}),
       ""},
      // A fix that cannot be seen done clears the app instead.
      {"restore fix fails, cleared instead", app_state_restore_change("com.example.app", "10123", true),
       json::array({installed(), dumped(), shell_rule(owner_fix("10123"), ""),
                    shell_rule("restorecon -R '/data/data/com.example.app'", ""),
                    shell_rule(not_owned("10123"),
                               "/data/data/com.example.app/shared_prefs\n"),
                    shell_rule("restorecon -R -n -v '/data/data/com.example.app' | head -n 1", ""),
                    shell_rule("pm clear 'com.example.app'", "Success\n"),
                    shell_rule("ls -A '/data/data/com.example.app'", "cache\ncode_cache\n")}),
       ""},
      // What still works on a restore's archive is ended, as the app's user
      // and as the shell's, and read back gone before anything is removed or
      // cleared.
      {"archive: its unpack ended, then removed", app_state_archive_change(kArchive, "com.example.app"),
       json::array({installed(), dumped(), none_left("run-as 'com.example.app' " + kKill),
                    none_left(kKill), none_left("run-as 'com.example.app' " + kList), none_left(kList),
                    shell_rule("rm -f '" + kArchive + "'", ""), shell_rule(file_check(kArchive), "absent\n")}),
       ""},
      {"archive: its unpack ended at the second look", app_state_archive_change(kArchive),
       json::array({{{"args", Argv{"-s", kSerial, "shell", kList}}, {"stdout", "4242\n"}, {"times", 1}},
                    none_left(kList), shell_rule(kKill, ""),
                    shell_rule("rm -f '" + kArchive + "'", ""), shell_rule(file_check(kArchive), "absent\n")}),
       ""},
      // What the kill said is in the error: here the shell's user may not
      // signal the app's process.
      {"archive: its unpack will not end", app_state_archive_change(kArchive),
       json::array({adb_rule({"-s", kSerial, "shell", kKill}, "", 1, "pkill: KILL->4242: Operation not permitted\n"),
                    shell_rule(kList, "4242\n")}),
       "The device emulator-5554 still runs a command on the app state archive " + kArchive + " (`" + kList +
           "` lists \"4242\"; `" + kKill + "` failed: exit status: 1: \"pkill: KILL->4242: Operation not "
           "permitted\"), so nothing of it was removed. End it by hand: adb -s emulator-5554 shell \"" + kKill + "\""},
      {"restore: whether its unpack runs cannot be read", app_state_restore_change("com.example.app", "", false, kArchive),
       json::array({installed(), dumped(), shell_rule("run-as 'com.example.app' " + kKill, ""), none_left(kKill),
                    {{"args", Argv{"-s", kSerial, "shell", "run-as 'com.example.app' " + kList}},
                     {"stderr", "error: closed\n"}, {"exit", 1}}}),
       "The device emulator-5554 may still run a command on the cut app state restore of com.example.app (its data "
       "cleared): whether one is left could not be checked (`run-as 'com.example.app' " + kList +
           "` failed: it answered \"error: closed\"), so nothing of it was "
           "removed. End it by hand: adb -s emulator-5554 shell \"run-as 'com.example.app' " + kKill +
           "\"; adb -s emulator-5554 shell \"" + kKill + "\""},
      // An app uninstalled since: its archive is the shell's to end and
      // remove (run-as would only say "unknown package"), and a cut restore
      // of it has nothing left to put right.
      {"archive of an app that is gone", app_state_archive_change(kArchive, "com.example.app"),
       json::array({gone(), none_left(kKill), none_left(kList), shell_rule("rm -f '" + kArchive + "'", ""),
                    shell_rule(file_check(kArchive), "absent\n")}),
       ""},
      {"restore of an app that is gone", app_state_restore_change("com.example.app", "10123", true, kArchive),
       json::array({gone(), none_left(kKill), none_left(kList)}), ""},
      // An app installed again since is a new app, whatever its user id:
      // the data the restore worked on went with the uninstall, and nothing
      // is given the owner the journal names. Its archive is the shell's.
      {"restore of an app installed again under another user",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled),
       json::array({installed(), dumped("10200", "2026-12-16 05:00:00"), none_left(kKill), none_left(kList)}), ""},
      {"restore of an app installed again under its user", app_state_restore_change("com.example.app", "", false,
                                                                                  kArchive, kInstalled),
       json::array({installed(), dumped("10123", "2026-12-16 05:00:00"), none_left(kKill), none_left(kList)}), ""},
      // A line of an earlier version names no installation: the owner it
      // names is the app's while the system gives the app that user.
      {"restore of an earlier version's line, the app under another user",
       app_state_restore_change("com.example.app", "10123", true, kArchive),
       json::array({installed(), dumped("10200"), none_left(kKill), none_left(kList)}), ""},
      {"archive of an app installed again", app_state_archive_change(kArchive, "com.example.app", kInstalled),
       json::array({installed(), dumped("10123", "2026-12-17 00:00:00"), none_left(kKill), none_left(kList),
                    shell_rule("rm -f '" + kArchive + "'", ""), shell_rule(file_check(kArchive), "absent\n")}),
       ""},
      // Where the installation cannot be read, a restore changes nothing;
      // its archive is ended as the app's user, as before.
      {"which installation cannot be told", app_state_restore_change("com.example.app", "10123", true, kArchive,
                                                                     kInstalled),
       json::array({installed(), shell_rule("dumpsys package 'com.example.app'", "", 1)}),
       "The device emulator-5554 may still have the cut app state restore of com.example.app (unpacked, its owner and "
       "labels not yet fixed): whether the app is still the one the restore worked on could not be told (`dumpsys "
       "package 'com.example.app'` failed: " + kOffline + "), so nothing of it was changed. Remove it by hand: adb -s "
       "emulator-5554 shell pm clear com.example.app (the app's data is lost; restore it again)"},
      {"archive, which installation cannot be told", app_state_archive_change(kArchive, "com.example.app", kInstalled),
       json::array({installed(), adb_rule({"-s", kSerial, "shell", "dumpsys package 'com.example.app'"}, "Dexopt state:\n"),
                    none_left("run-as 'com.example.app' " + kKill), none_left(kKill),
                    none_left("run-as 'com.example.app' " + kList), none_left(kList),
                    shell_rule("rm -f '" + kArchive + "'", ""), shell_rule(file_check(kArchive), "absent\n")}),
       ""},
      // Only an answer that says so is "gone": one that cannot tell, where
      // the installation cannot be read either, changes nothing.
      {"whether the app is there cannot be told",
       app_state_restore_change("com.example.app", "", false, kArchive),
       json::array({adb_rule({"-s", kSerial, "shell", "pm path 'com.example.app'"}, "", 1,
                             "Error: Could not access the Package Manager.  Is the system running?\n"),
                    adb_rule({"-s", kSerial, "shell", "dumpsys package 'com.example.app'"}, "", 1,
                             "Can't find service: package\n")}),
       "The device emulator-5554 may still have the cut app state restore of com.example.app (its data cleared): "
       "whether the app is still the one the restore worked on could not be told (`pm path 'com.example.app'` "
       "answered \"Error: Could not access the Package Manager.  Is the system running?\"), so nothing of it was "
       "changed. Remove it by hand: adb -s emulator-5554 shell pm clear com.example.app (the app's data is lost; "
       "restore it again)"},
      // Only the device's zone changed since (UTC to Tokyo): the time is
      // printed 9 hours on, the app is the same, and its files are given
      // their owner. So for a line an earlier version wrote (the time alone).
      {"restore unpacked, the device's zone changed since",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled),
       json::array({installed(), dumped("10123", "2026-12-16 13:35:53"), none_left(kKill), none_left(kList),
                    shell_rule(owner_fix("10123"), ""), shell_rule("restorecon -R '/data/data/com.example.app'", ""),
                    shell_rule(not_owned("10123"), "/data/data/com.example.app/lib\n"),
                    shell_rule("restorecon -R -n -v '/data/data/com.example.app' | head -n 1", "")}),
       ""},
      {"restore unpacked, an earlier version's line, the device's zone changed since",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalledEarlier),
       json::array({installed(), dumped("10123", "2026-12-15 23:35:53"), none_left(kKill), none_left(kList),
                    shell_rule(owner_fix("10123"), ""), shell_rule("restorecon -R '/data/data/com.example.app'", ""),
                    shell_rule(not_owned("10123"), "/data/data/com.example.app/lib\n"),
                    shell_rule("restorecon -R -n -v '/data/data/com.example.app' | head -n 1", "")}),
       ""},
      // A user's `pm uninstall --user 0` and `pm install-existing`: user 0's
      // data directory is a new one, the package's first install the same.
      {"restore of an app its user uninstalled and installed again",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled),
       json::array({installed(), dumped("10123", "2026-12-16 04:35:53", "9120"), none_left(kKill), none_left(kList)}),
       ""},
      // Android 6 names no inode: the shell's `stat` reads it.
      {"restore unpacked, Android 6",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled),
       json::array({installed(), dumped_without_inode(), shell_rule(kInodeLook, "8312\n"), none_left(kKill),
                    none_left(kList), shell_rule(owner_fix("10123"), ""), shell_rule("restorecon -R '/data/data/com.example.app'", ""),
                    shell_rule(not_owned("10123"), "/data/data/com.example.app/lib\n"),
                    shell_rule("restorecon -R -n -v '/data/data/com.example.app' | head -n 1", "")}),
       ""},
      {"restore of an app its user uninstalled and installed again, Android 6",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled),
       json::array({installed(), dumped_without_inode(), shell_rule(kInodeLook, "9120\n"), none_left(kKill),
                    none_left(kList)}),
       ""},
      {"restore, Android 6, the inode unreadable",
       app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled),
       json::array({installed(), dumped_without_inode(),
                    adb_rule({"-s", kSerial, "shell", kInodeLook}, "", 1,
                             "run-as: package not debuggable: com.example.app\n")}),
       "The device emulator-5554 may still have the cut app state restore of com.example.app (unpacked, its owner and "
       "labels not yet fixed): whether the app is still the one the restore worked on could not be told (the "
       "installation now (user 10123, first installed 2026-12-16T04:35:53) cannot be held against the one it worked "
       "on (user 10123, data directory inode 8312, first installed 2026-12-16T04:35:53): `dumpsys package "
       "'com.example.app'` names no inode of its data directory, and `" + kInodeLook + "` answered \"run-as: package "
       "not debuggable: com.example.app\"), so nothing of it was changed. Remove it by hand: adb -s emulator-5554 "
       "shell pm clear com.example.app (the app's data is lost; restore it again)"},
      // An app updated in place to a build run-as may not enter: the shell's
      // own `pgrep` sees every process, the app's among them, and must list
      // none; the archive is the shell's; the clear is the package
      // manager's, whose word stands where no user may read the app's data.
      {"restore through run-as of an app no longer debuggable",
       app_state_restore_change("com.example.app", "", false, kArchive, kInstalled),
       json::array({installed(), dumped(), not_debuggable(kKill), none_left(kKill), none_left(kList),
                    shell_rule("pm clear 'com.example.app'", "Success\n"),
                    not_debuggable("ls -A '/data/data/com.example.app'")}),
       ""},
      {"restore through run-as of an app no longer debuggable, its clear failed",
       app_state_restore_change("com.example.app", "", false, kArchive, kInstalled),
       json::array({installed(), dumped(), not_debuggable(kKill), none_left(kKill), none_left(kList),
                    shell_rule("pm clear 'com.example.app'", "Failed\n"),
                    not_debuggable("ls -A '/data/data/com.example.app'")}),
       "The device emulator-5554 still has the cut app state restore of com.example.app (its data cleared): `pm clear "
       "'com.example.app'` answered \"Failed\", and no user the daemon may run as can read its data. Remove it by "
       "hand: adb -s emulator-5554 shell pm clear com.example.app (the app's data is lost; restore it again)"},
      {"restore through run-as of an app no longer debuggable, its unpack still running",
       app_state_restore_change("com.example.app", "", false, kArchive, kInstalled),
       json::array({installed(), dumped(), not_debuggable(kKill),
                    adb_rule({"-s", kSerial, "shell", kKill}, "", 1, "pkill: KILL->4242: Operation not permitted\n"),
                    shell_rule(kList, "4242\n")}),
       "The device emulator-5554 still runs a command on the cut app state restore of com.example.app (its data "
       "cleared) (`" + kList + "` lists \"4242\"; `" + kKill + "` failed: exit status: 1: \"pkill: KILL->4242: "
       "Operation not permitted\") as the user of com.example.app, which run-as may no longer enter (the app is not "
       "debuggable) and the shell may not end, so nothing of it was removed. It ends once its work is done, or with "
       "a restart of the device: adb -s emulator-5554 reboot"},
      {"archive of an app no longer debuggable", app_state_archive_change(kArchive, "com.example.app", kInstalled),
       json::array({installed(), dumped(), not_debuggable(kKill), none_left(kKill), none_left(kList),
                    shell_rule("rm -f '" + kArchive + "'", ""), shell_rule(file_check(kArchive), "absent\n")}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.device);
    auto undone = undo_change(kSerial, c.change, 10s);
    EXPECT_EQ(undone ? "" : undone.error().outer(), c.error);
    // Each command the row lists was run: an undo that skips a step (a
    // clear after a failed fix, say) and still succeeds is caught.
    const auto calls = adb_calls();
    for (const auto& rule : c.device) {
      if (!rule.is_object() || !rule.contains("args") || !rule["args"].is_array()) continue;
      const Argv expected = rule["args"].get<Argv>();
      EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << "never ran: " << expected.back();
    }
    env_.forget_calls();
  }
}

// A cut restore put right for a call that clears the app's data itself:
// which installation the device has is not asked (the call clears
// whichever it is); an app that is gone has only what works on its archive
// ended; one whose presence `pm path` cannot tell is cleared, and the
// clear's read back decides. Each says so in its log line.
TEST_F(Undo, ARestorePutRightForAClearingCallAsksOnlyWhetherTheAppIsThere) {
  const DeviceChange root_restore = app_state_restore_change("com.example.app", "10123", true, kArchive, kInstalled);
  const json cleared = json::array({shell_rule("pm clear 'com.example.app'", "Success\n"),
                                    shell_rule("ls -A '/data/data/com.example.app'", "cache\ncode_cache\nlib\n")});
  const std::string put_right =
      "The app state restore of com.example.app on emulator-5554 was cut: the app's data was cleared for a call that "
      "clears it, and not restored";
  const std::string gone_line =
      "The app state restore of com.example.app on emulator-5554 was cut, and the app is no longer installed: "
      "nothing is left to put right";
  struct Case {
    std::string name;
    json device;
    log::Level level;
    std::string line;
  } cases[] = {
      {"installed", json::array({installed(), none_left(kKill), none_left(kList), cleared[0], cleared[1]}),
       log::Level::Warn, put_right},
      {"gone", json::array({gone(), none_left(kKill), none_left(kList)}), log::Level::Info, gone_line},
      {"whether it is there cannot be told",
       json::array({adb_rule({"-s", kSerial, "shell", "pm path 'com.example.app'"}, "", 1,
                             "Error: Could not access the Package Manager.  Is the system running?\n"),
                    none_left(kKill), none_left(kList), cleared[0], cleared[1]}),
       log::Level::Warn, put_right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    logs_.clear();
    scenario(c.device);
    auto undone = undo_restore_by_clearing(kSerial, root_restore, 10s);
    EXPECT_TRUE(undone) << undone.error().outer();
    const auto calls = adb_calls();
    for (const auto& rule : c.device) {
      const Argv expected = rule["args"].get<Argv>();
      EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << "never ran: " << expected.back();
    }
    EXPECT_EQ(calls.size(), c.device.size());
    const auto said = logs_.with_message(c.line);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(logs_.lines());
    EXPECT_EQ(said[0].level, c.level);
    EXPECT_EQ(said[0].field("serial"), kSerial);
    EXPECT_EQ(said[0].field("pkg"), "com.example.app");
  }
}

// The device's own setting of the form a capture writes, through the
// user's own `adb reverse tcp:8888`, is judged again when it is put back:
// back only if it still leads to a listener, else reset with a WARN; a way
// that cannot be told keeps the device's own.
TEST_F(Undo, AnOwnLoopbackProxySettingGoesBackOnlyWhileItLeadsToAListener) {
  const testing::LoopbackListener listener = testing::listen_on_loopback();
  const uint16_t live = ntohs(listener.address.sin_port);
  const uint16_t gone = testing::free_port();
  const Argv reverse_list = {"-s", kSerial, "reverse", "--list"};
  const std::string put_back = "settings put global http_proxy '127.0.0.1:8888'";
  const std::string reset = "settings put global http_proxy :0";
  struct Case {
    std::string name;
    json reverse;
    bool put_back;
    std::string warning;  // empty: none
  } cases[] = {
      {"a listener there", adb_rule(reverse_list, fmt::format("host-19 tcp:8888 tcp:{}\n", live)), true, ""},
      {"its listener gone", adb_rule(reverse_list, fmt::format("host-19 tcp:8888 tcp:{}\n", gone)), false,
       fmt::format("The device's proxy setting 127.0.0.1:8888, taken for the device's own when the capture began, is "
                   "not put back: adb reverse tcp:8888 leads to host port {}, where nothing listens. The undo resets "
                   "the setting",
                   gone)},
      {"its reverse gone", adb_rule(reverse_list, "host-19 tcp:41000 tcp:41000\n"), false,
       "The device's proxy setting 127.0.0.1:8888, taken for the device's own when the capture began, is not put "
       "back: no adb reverse maps its device port 8888. The undo resets the setting"},
      {"its way not told", adb_rule(reverse_list, "", 1, "error: device offline\n"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    logs_.clear();
    scenario(json::array({capture_setting_first(), c.reverse, shell_rule(c.put_back ? put_back : reset, ""),
                          shell_rule("settings get global http_proxy", c.put_back ? "127.0.0.1:8888\n" : ":0\n")}));
    auto undone = undo_change(kSerial, http_proxy_change(41000, "127.0.0.1:8888"), 10s);
    EXPECT_TRUE(undone) << undone.error().outer();
    const Argv read = {"-s", kSerial, "shell", "settings get global http_proxy"};
    EXPECT_EQ(adb_calls(),
              (std::vector<Argv>{read, reverse_list, {"-s", kSerial, "shell", c.put_back ? put_back : reset}, read}));
    EXPECT_EQ(logs_.messages(log::Level::Warn),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  // Another host is the device's own whatever it leads to: no look at all.
  env_.forget_calls();
  scenario(json::array({capture_setting_first(), shell_rule("settings put global http_proxy '10.1.2.3:3128'", ""),
                        shell_rule("settings get global http_proxy", "10.1.2.3:3128\n")}));
  EXPECT_TRUE(undo_change(kSerial, http_proxy_change(41000, "10.1.2.3:3128"), 10s));
  EXPECT_EQ(adb_calls().size(), 3u);
}

// Only the capture's own setting is written over: what the device shows
// otherwise (none, its own already back, a setting someone made since)
// stays, the change counts as undone, and an INFO says what the device
// shows. A read that cannot tell writes nothing and keeps the change.
TEST_F(Undo, AProxySettingThatIsNotTheCapturesOwnStays) {
  const Argv read = {"-s", kSerial, "shell", "settings get global http_proxy"};
  struct Case {
    std::string name;
    json answer;
    std::string error;  // empty: undone
  } cases[] = {
      {"none", shell_rule("settings get global http_proxy", ":0\n"), ""},
      {"never set", shell_rule("settings get global http_proxy", "null\n"), ""},
      {"the device's own back", shell_rule("settings get global http_proxy", "10.1.2.3:3128\n"), ""},
      {"someone's since", shell_rule("settings get global http_proxy", "evil.example:3128\n"), ""},
      {"another capture port", shell_rule("settings get global http_proxy", "127.0.0.1:41001\n"), ""},
      // Values of no form the daemon writes are someone's all the same.
      {"a host alone", shell_rule("settings get global http_proxy", "proxyhost\n"), ""},
      {"an empty text", shell_rule("settings get global http_proxy", "\n"), ""},
      {"a URL", shell_rule("settings get global http_proxy", "http://proxy.corp:3128\n"), ""},
      {"unreadable", shell_rule("settings get global http_proxy", "", 1),
       "The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:41000 over the device's own "
       "10.1.2.3:3128): whether it is gone could not be checked (`settings get global http_proxy` failed: " +
           kOffline + "), and nothing was put back yet. Remove it by hand: adb -s emulator-5554 shell settings put "
           "global http_proxy 10.1.2.3:3128"},
      {"more than one line", shell_rule("settings get global http_proxy", "proxy\nhost\n"),
       "The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:41000 over the device's own "
       "10.1.2.3:3128): whether it is gone could not be checked (`settings get global http_proxy` failed: it "
       "answered \"proxy\\nhost\"), and nothing was put back yet. Remove it by hand: adb -s emulator-5554 shell "
       "settings put global http_proxy 10.1.2.3:3128"},
      {"an error with exit 0", shell_rule("settings get global http_proxy", "Error: closed\n"),
       "The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:41000 over the device's own "
       "10.1.2.3:3128): whether it is gone could not be checked (`settings get global http_proxy` failed: it "
       "answered \"Error: closed\"), and nothing was put back yet. Remove it by hand: adb -s emulator-5554 shell "
       "settings put global http_proxy 10.1.2.3:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    logs_.clear();
    scenario(json::array({c.answer}));
    auto undone = undo_change(kSerial, http_proxy_change(41000, "10.1.2.3:3128"), 10s);
    EXPECT_EQ(undone ? "" : undone.error().outer(), c.error);
    EXPECT_EQ(adb_calls(), std::vector<Argv>{read});
    if (c.error.empty()) {
      const std::string shown(trim(c.answer["stdout"].get<std::string>()));
      EXPECT_EQ(logs_.messages(log::Level::Info),
                std::vector<std::string>{"The device's proxy setting reads \"" + shown +
                                         "\", not the capture's own 127.0.0.1:41000: it is left as it is"});
    }
  }
}

// What the device shows that is not the capture's own is left as it is,
// and the change counts as undone: a mapping another tool made on the
// device port since (INFO), a CA file that holds another certificate
// (INFO), and what a line an earlier version wrote cannot tell the
// capture's (WARN, with how to remove it by hand). Nothing is removed.
TEST_F(Undo, WhatTheDeviceShowsIsNotTheCapturesOwnStays) {
  const Argv reverse_list = {"-s", kSerial, "reverse", "--list"};
  const std::string other_pem = "-----BEGIN CERTIFICATE-----\nMIIBother\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    DeviceChange change;
    json device;
    log::Level level;
    std::string line;
  } cases[] = {
      {"a reverse made again by another tool", reverse_change(41000, 8123),
       json::array({adb_rule(reverse_list, "host-19 tcp:41000 tcp:9999\n")}), log::Level::Info,
       "The device's adb reverse tcp:41000 leads to tcp:9999, not to the capture's own tcp:8123: it is left as it is"},
      {"a reverse of an earlier version's line", reverse_change(41000),
       json::array({adb_rule(reverse_list, "host-19 tcp:41000 tcp:41000\n")}), log::Level::Warn,
       "The device emulator-5554 may still have adb reverse tcp:41000: the journal's line for it, written by an "
       "earlier version, does not say which host port the capture mapped it to, and the device maps it to tcp:41000, "
       "so it is left as it is. If it is the capture's, remove it by hand: adb -s emulator-5554 reverse --remove "
       "tcp:41000"},
      {"a CA file holding another certificate", ca_file_change(kUserCaFile, ca_digest(kCaPem)),
       json::array({shell_rule(file_check(kUserCaFile), "present\n"), holding(kUserCaFile, other_pem)}),
       log::Level::Info,
       "The device's " + kUserCaFile + " does not hold the capture CA (its SHA-256 is " + ca_digest(other_pem) +
           ", the capture CA's " + ca_digest(kCaPem) + "): it is left as it is"},
      {"a CA file larger than any certificate", ca_file_change(kUserCaFile, ca_digest(kCaPem)),
       json::array({shell_rule(file_check(kUserCaFile), "present\n"),
                    holding(kUserCaFile, std::string(kMaxCaCertificateBytes + 1, 'x'))}),
       log::Level::Info,
       "The device's " + kUserCaFile + " does not hold the capture CA (it is larger than any certificate): it is "
       "left as it is"},
      {"a CA file of an earlier version's line", ca_file_change(kUserCaFile),
       json::array({shell_rule(file_check(kUserCaFile), "present\n")}), log::Level::Warn,
       "The device emulator-5554 may still have the capture CA " + kUserCaFile + ": the journal's line for it, "
       "written by an earlier version, does not say which certificate the capture put there, so it is left as it "
       "is. If it is the capture CA, remove it by hand: adb -s emulator-5554 shell rm -f " + kUserCaFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    logs_.clear();
    scenario(c.device);
    auto undone = undo_change(kSerial, c.change, 10s);
    EXPECT_TRUE(undone) << undone.error().outer();
    for (const auto& call : adb_calls()) {
      EXPECT_TRUE(call.size() < 4 || (call[3] != "--remove" && !call[3].starts_with("rm "))) << debug_list(call);
    }
    EXPECT_EQ(logs_.messages(c.level), std::vector<std::string>{c.line});
    for (const auto& event : logs_.at_level(c.level)) EXPECT_EQ(event.field("serial"), kSerial);
  }
}

TEST(UndoReads, TheReverseListAndTheProxySetting) {
  EXPECT_TRUE(reverse_list_maps("UsbFfs tcp:41000 tcp:50051\n", 41000));
  EXPECT_TRUE(reverse_list_maps("host-19 tcp:8080 tcp:1\r\nhost-19 tcp:41000 tcp:41000\r\n", 41000));
  EXPECT_FALSE(reverse_list_maps("host-19 tcp:41001 tcp:41000\n", 41000));  // the host side is not the device's
  EXPECT_FALSE(reverse_list_maps("host-19 tcp:410000 tcp:1\n", 41000));
  EXPECT_FALSE(reverse_list_maps("tcp:41000\n", 41000));
  EXPECT_FALSE(reverse_list_maps("", 41000));
  for (std::string_view reset : {":0", ":0\n", "null\r\n", " null "}) EXPECT_TRUE(http_proxy_is_reset(reset)) << reset;
  for (std::string_view set : {"127.0.0.1:41000\n", "", "0", "nul", ":00"}) {
    EXPECT_FALSE(http_proxy_is_reset(set)) << set;
  }
}

// Each read-back answers in its own form, or it is no proof: an error text
// printed with exit 0, or nothing where a listing always has a line.
TEST(UndoReads, EachListingIsTheOneAskedFor) {
  const std::tuple<std::string, std::function<bool(std::string_view)>, std::vector<std::string>, std::vector<std::string>>
      forms[] = {
          {"reverse --list", is_reverse_listing,
           {"", "UsbFfs tcp:41000 tcp:50051\n", "host-19 tcp:8080 localabstract:x\r\nhost-19 tcp:1 tcp:2\r\n"},
           {"error: device offline\n", "adb: error: closed\n", "host-19 tcp:1\n", "host-19 tcp: tcp:2\n",
            "host-19 tcp:1 tcp:2 extra\n"}},
          {"/proc/mounts", is_mounts_listing,
           {"tmpfs /dev tmpfs rw 0 0\n", "/dev/block/dm-0 / ext4 ro 0 0\r\ntmpfs /dev tmpfs rw 0 0\r\n"},
           {"", "\n", "cat: /proc/mounts: Permission denied\n", "tmpfs /dev tmpfs rw 0 x\n", "tmpfs /dev tmpfs rw 0\n",
            "tmpfs /dev tmpfs rw 0 0 7\n", "cat: /proc/mounts: No such file or directory (os error 2) 0 0\n"}},
          {"iptables -S OUTPUT", is_output_listing,
           {"-P OUTPUT ACCEPT\n", "-P OUTPUT ACCEPT\r\n-A OUTPUT -j BREVANTO_REDIRECT\r\n"},
           {"", "/system/bin/sh: iptables: inaccessible or not found\n", "-A OUTPUT -j BREVANTO_REDIRECT\n",
            "-P INPUT ACCEPT\n"}},
          {"settings get global http_proxy", is_proxy_setting_answer,
           {"null\n", ":0\n", "10.1.2.3:3128\n", "proxy.example-corp.net:8080", "[fd00::1]:3128"},
           {"", "Error: closed\n", "10.1.2.3\n", "10.1.2.3:0", "a b:1", "-x:1", "10.1.2.3:3128\nmore\n", "h:1;reboot"}},
      };
  for (const auto& [name, is_form, taken, refused] : forms) {
    SCOPED_TRACE(name);
    for (const auto& text : taken) EXPECT_TRUE(is_form(text)) << debug_quote(text);
    for (const auto& text : refused) EXPECT_FALSE(is_form(text)) << debug_quote(text);
  }
}

TEST(UndoBound, EachKindItsCommands) {
  ScopedTimings defaults{Timings{}};
  // The read before the removal, the removal's three commands and its
  // check, before each reading `adb root` (its wait and pause), and then the
  // reading again and, after it, the removal and its check once more.
  EXPECT_EQ(undo_bound(ChangeKind::Redirect, 5s), 74s);
  EXPECT_EQ(undo_bound(ChangeKind::CaOverlay, 5s), 35s);
  EXPECT_EQ(undo_bound(ChangeKind::HttpProxy, 5s), 25s);
  EXPECT_EQ(undo_bound(ChangeKind::Recording, 5s), 10s);
  // The look at what the device shows first: the mapping, the file and what it holds.
  EXPECT_EQ(undo_bound(ChangeKind::Reverse, 5s), 15s);
  EXPECT_EQ(undo_bound(ChangeKind::CaFile, 5s), 20s);
  // Whether the app is installed, and which installation (with the look
  // at the data directory's inode where dumpsys names none), then two
  // rounds of ending what still works on the archive (a kill and a
  // read-back as two users each) come first.
  EXPECT_EQ(undo_bound(ChangeKind::AppStateArchive, 5s), 65s);
  EXPECT_EQ(undo_bound(ChangeKind::AppStateRestore, 5s), 85s);
  // Two rounds of ending, then the read back of the clear.
  EXPECT_EQ(confirm_cleared_bound(30s), 270s);
}

}  // namespace
}  // namespace brevanto::adb::test
