// The checked undo of each kind of device change.
#include "adb/undo.h"

#include <fmt/format.h>

#include <optional>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "base/log.h"
#include "base/scratch_dir.h"
#include "base/text.h"

namespace brevanto::adb {

namespace {

constexpr std::string_view kProxyReset = "settings put global http_proxy :0";
constexpr std::string_view kProxyRead = "settings get global http_proxy";
constexpr std::string_view kReadMounts = "cat /proc/mounts";
constexpr std::string_view kFilePresent = "present";
constexpr std::string_view kFileAbsent = "absent";
// Where an app's data lives for user 0.
constexpr std::string_view kAppDataRoot = "/data/data/";

std::string file_check_command(const std::string& path) {
  return fmt::format("[ -e {0} ] && echo {1} || echo {2}", shell_quote(path), kFilePresent, kFileAbsent);
}

bool is_missing_listener(std::string_view error) {
  return error.find("listener '") != std::string_view::npos && error.find("' not found") != std::string_view::npos;
}

// What the removal command did, for the error: it failed (and why), or it
// reported success, which the read back then contradicted or could not confirm.
template <class T>
std::string removal_outcome(std::string_view command, const Result<T>& removed) {
  if (removed) return fmt::format("`{}` reported success", command);
  return fmt::format("`{}` failed: {}", command, removed.error().outer());
}

// The change is still there: the read back shows it (`seen`).
Error still_there(const std::string& serial, const DeviceChange& change, const std::string& removal,
                  const std::string& seen) {
  return Error(fmt::format("The device {} still has {}: {}, and {}. Remove it by hand: {}", serial,
                           describe_change(change), removal, seen, removal_by_hand(serial, change)));
}

// Whether the change is gone could not be read back.
Error maybe_there(const std::string& serial, const DeviceChange& change, const std::string& removal,
                  std::string_view check, const Error& why) {
  return Error(fmt::format("The device {} may still have {}: whether it is gone could not be checked (`{}` failed: "
                           "{}), and {}. Remove it by hand: {}",
                           serial, describe_change(change), check, why.outer(), removal,
                           removal_by_hand(serial, change)));
}

// Whether the change's file is on the device, as the check command answers
// it; an error when that cannot be told (`removal`: what was done, for it).
Result<bool> file_there(const std::string& serial, const DeviceChange& change, const std::string& removal,
                        Duration timeout) {
  const std::string check = file_check_command(change.path);
  auto answer = shell_with_timeout(serial, check, timeout);
  if (!answer) return fail(maybe_there(serial, change, removal, check, answer.error()));
  const std::string_view seen = trim(*answer);
  if (seen == kFilePresent) return true;
  if (seen == kFileAbsent) return false;
  return fail(maybe_there(serial, change, removal, check,
                          Error(fmt::format("it answered {}", debug_quote(lossy_utf8(seen))))));
}

// What `adb reverse --list` shows, in its own form; an error when that
// cannot be told (`removal`: what was done, for it).
Result<std::string> reverse_listing(const std::string& serial, const DeviceChange& change, const std::string& removal,
                                    Duration timeout) {
  constexpr std::string_view kList = "adb reverse --list";
  auto listing = run_adb(serial, {"reverse", "--list"}, timeout);
  if (!listing) return fail(maybe_there(serial, change, removal, kList, listing.error()));
  std::string text = lossy_utf8(*listing);
  if (!is_reverse_listing(text)) {
    return fail(
        maybe_there(serial, change, removal, kList, Error(fmt::format("it answered {}", debug_quote(trim(text))))));
  }
  return text;
}

Result<void> check_file_gone(const std::string& serial, const DeviceChange& change, const std::string& removal,
                             Duration timeout) {
  auto there = file_there(serial, change, removal, timeout);
  if (!there) return fail(std::move(there.error()));
  if (*there) return fail(still_there(serial, change, removal, "the file is still there"));
  return ok();
}

// What runs a command as the user that works on an app-state archive: run-as
// for the app's own user, nothing for the shell's (root on a rooted device).
std::string runner_prefix(const std::string& package) {
  return package.empty() ? "" : "run-as " + shell_quote(package) + " ";
}

// A pattern `pkill -f` and `pgrep -f` match against the command lines of the
// processes that name the archive, and that matches not their own: the
// shell that runs them has the pattern itself in its command line, where
// "[b]" is not the "b" the pattern stands for.
std::string process_pattern(const std::string& archive) {
  std::string name = archive.substr(archive.rfind('/') + 1);
  name = name.substr(0, name.size() - kDeviceAppStateSuffix.size());
  return "[" + name.substr(0, 1) + "]" + name.substr(1);
}

// The signal as `-l NAME`: toybox's pkill reads `-9` as a pattern of its
// own (it would end every process whose command line holds "-9", and the
// shell that runs it), while every pkill that takes `-l` reads it as the
// signal to send.
std::string kill_command(const std::string& prefix, const std::string& pattern) {
  return fmt::format("{}pkill -l KILL -f {}", prefix, pattern);
}

// A command a person pastes after `adb -s SERIAL shell`, kept whole (its
// quotes included) by the host's shell.
std::string on_device_by_hand(const std::string& serial, const std::string& command) {
  return fmt::format("adb -s {} shell \"{}\"", serial, command);
}

// run-as refuses an app that is not debuggable (one updated in place to a
// release build, say): "run-as: package not debuggable: {package}", or on
// Android 6 "run-as: Package '{package}' is not debuggable".
bool says_not_debuggable(std::string_view said) {
  return said.find("run-as: ") != std::string_view::npos && said.find("not debuggable") != std::string_view::npos;
}

// Ends every process on the device whose command line names the archive
// (a tar that outlived the adb client that started it; what adbd runs for a
// push), as each user that may run one: the app's own through run-as, whose
// processes the shell may not signal, and the shell's, which the app's user
// may not see. Then reads back that none is left, as each of them: only
// then may what they work on be removed or cleared. Two rounds, for a
// process that had not yet taken its signal when it was looked for.
// `package`: the app whose user runs commands on the archive, or "" when
// only the shell's user does (root on a rooted device, or an app that is gone).
// Where run-as refuses the app (it is no longer debuggable), the shell's own
// tools are what is left: the shell sees every process of the device (it
// reads /proc as a member of readproc), the app's among them, and ends its
// own; none may be listed.
Result<void> end_device_commands(const std::string& serial, const DeviceChange& change, const std::string& archive,
                                 const std::string& package, Duration timeout) {
  const std::string pattern = shell_quote(process_pattern(archive));
  std::vector<std::string> prefixes;
  if (!package.empty()) prefixes.push_back(runner_prefix(package));
  prefixes.push_back("");
  bool refused = false;
  // Whether `said` is run-as refusing the app: its road is left from here on.
  auto refusal = [&](const std::string& prefix, std::string_view said) {
    if (refused || prefix.empty() || !says_not_debuggable(said)) return false;
    refused = true;
    prefixes.erase(prefixes.begin());
    return true;
  };
  auto by_hand = [&] {
    std::string text;
    for (const auto& prefix : prefixes) {
      text += (text.empty() ? "" : "; ") + on_device_by_hand(serial, kill_command(prefix, pattern));
    }
    return text;
  };
  // What the kills said, for an error: pkill's exit status 1 with nothing on
  // standard error is "none matched"; anything else it says is its failure.
  std::string kill_failures;
  auto end_round = [&] {
    kill_failures.clear();
    for (const auto& prefix : std::vector<std::string>(prefixes)) {
      const std::string kill = kill_command(prefix, pattern);
      auto killed = shell_output_with_timeout(serial, kill, timeout);
      std::string why;
      if (!killed) {
        why = killed.error().outer();
      } else if (const std::string said(trim(killed->stderr_text())); !said.empty()) {
        if (refusal(prefix, said)) continue;
        why = fmt::format("{}: {}", killed->status_text(), debug_quote(said));
      } else if (!killed->success() && killed->status_text() != "exit status: 1") {
        why = killed->status_text();
      }
      if (!why.empty()) kill_failures += fmt::format("; `{}` failed: {}", kill, why);
    }
  };
  std::string left;
  for (int round = 0; round < 2; ++round) {
    end_round();
    left.clear();
    for (const auto& prefix : std::vector<std::string>(prefixes)) {
      const std::string check = fmt::format("{}pgrep -f {}", prefix, pattern);
      auto listed = shell_output_with_timeout(serial, check, timeout);
      // pgrep prints the ids it finds; nothing at all, and no complaint, is none.
      if (listed && refusal(prefix, trim(listed->stderr_text()))) continue;
      if (!listed || !trim(listed->stderr_text()).empty()) {
        const std::string why = listed ? fmt::format("it answered {}", debug_quote(trim(listed->stderr_text())))
                                       : listed.error().outer();
        return fail(fmt::format("The device {} may still run a command on {}: whether one is left could not be "
                                "checked (`{}` failed: {}{}), so nothing of it was removed. End it by hand: {}",
                                serial, describe_change(change), check, why, kill_failures, by_hand()));
      }
      const std::string_view found = trim(listed->stdout_text());
      if (!found.empty()) left += fmt::format("{}`{}` lists {}", left.empty() ? "" : ", ", check, debug_quote(found));
    }
    if (left.empty()) return ok();
  }
  if (refused) {
    // What the shell lists and could not end runs as the app's user.
    return fail(fmt::format("The device {} still runs a command on {} ({}{}) as the user of {}, which run-as may no "
                            "longer enter (the app is not debuggable) and the shell may not end, so nothing of it was "
                            "removed. It ends once its work is done, or with a restart of the device: adb -s {} reboot",
                            serial, describe_change(change), left, kill_failures, package, serial));
  }
  return fail(fmt::format("The device {} still runs a command on {} ({}{}), so nothing of it was removed. End it by "
                          "hand: {}",
                          serial, describe_change(change), left, kill_failures, by_hand()));
}

// Whether the app is installed: `pm path` prints the path of its package;
// for an app that is not, it prints nothing at all (and exits 1 where the
// shell passes the status on). Anything else cannot tell.
Result<bool> app_installed(const std::string& serial, const std::string& package, Duration timeout) {
  const std::string command = "pm path " + shell_quote(package);
  auto answer = shell_output_with_timeout(serial, command, timeout);
  if (!answer) return fail(fmt::format("`{}` failed: {}", command, answer.error().outer()));
  const std::string out(trim(answer->stdout_text()));
  const std::string err(trim(answer->stderr_text()));
  if (out.starts_with("package:") && err.empty()) return true;
  if (out.empty() && err.empty()) return false;
  return fail(fmt::format("`{}` answered {}", command, debug_quote(out.empty() ? err : out)));
}

// Whether the device has the app a change worked on: gone, the same
// installation, or one installed since (an uninstall took the data the
// change worked on with it). A change written without the installation
// (by an earlier version) is the same app while its user id, when known,
// is still the app's. Where the installation cannot be told (the inode the
// change names cannot be read now), an error says why.
enum class AppNow : uint8_t { Gone, Same, Reinstalled };
struct AppSeen {
  AppNow app = AppNow::Gone;
  std::optional<AppInstallation> now{};
};
Result<AppSeen> app_now(const std::string& serial, const DeviceChange& change, Duration timeout) {
  auto installed = app_installed(serial, change.package, timeout);
  if (installed && !*installed) return AppSeen{};
  std::string inode_unread;
  auto now = read_app_installation(serial, change.package, timeout, &inode_unread);
  if (!now) {
    // `pm path` could not tell either: that error says more.
    if (!installed) return fail(std::move(installed.error()));
    return fail(std::move(now.error()));
  }
  if (!change.installation) {
    const bool same = change.owner.empty() || change.owner == now->uid;
    return AppSeen{.app = same ? AppNow::Same : AppNow::Reinstalled, .now = std::move(*now)};
  }
  switch (match_installation(*change.installation, *now)) {
    case InstallationMatch::Same: return AppSeen{.app = AppNow::Same, .now = std::move(*now)};
    case InstallationMatch::Another: return AppSeen{.app = AppNow::Reinstalled, .now = std::move(*now)};
    case InstallationMatch::Untold: break;
  }
  return fail(fmt::format("the installation now ({}) cannot be held against the one it worked on ({}){}",
                          describe_installation(*now), describe_installation(*change.installation),
                          inode_unread.empty() ? "" : ": " + inode_unread));
}

// How an installation since differs from the change's, for a log line.
std::string reinstall_text(const DeviceChange& change, const AppInstallation& now) {
  if (!change.installation) return fmt::format("now {}, then user {}", describe_installation(now), change.owner);
  return fmt::format("now {}, then {}", describe_installation(now), describe_installation(*change.installation));
}

// Ends what may still work on a cut restore's archive (a restore an earlier
// version journaled names none). A root restore's commands ran as root, the
// others as the app.
Result<void> end_restore_commands(const std::string& serial, const DeviceChange& change, Duration timeout) {
  if (change.path.empty()) return ok();
  return end_device_commands(serial, change, change.path, change.owner.empty() ? change.package : "", timeout);
}

// A cut restore of an app uninstalled since, or installed again since: its
// data went with the uninstall, and only what may still work on its archive
// is left, the shell's to end.
Result<void> end_restore_of_app_gone(const std::string& serial, const DeviceChange& change, const AppSeen& seen,
                                     Duration timeout) {
  if (!change.path.empty()) {
    if (auto ended = end_device_commands(serial, change, change.path, "", timeout); !ended) return ended;
  }
  BLOG_INFO(kLogTarget,
            seen.app == AppNow::Gone
                ? fmt::format("The app state restore of {} on {} was cut, and the app is no longer installed: "
                              "nothing is left to put right",
                              change.package, serial)
                : fmt::format("The app state restore of {} on {} was cut, and the app was installed again since "
                              "({}): its data went with the uninstall, and nothing is left to put right",
                              change.package, serial, reinstall_text(change, *seen.now)),
            log::text("serial", serial), log::text("pkg", change.package));
  return ok();
}

// The app's data directory, as a restore's commands name it.
std::string app_data_directory(const DeviceChange& change) {
  return shell_quote(fmt::format("{}{}", kAppDataRoot, change.package));
}

// The files of a cut restore whose unpack finished get the app's owner and
// labels; done when no file under the data directory has another owner and
// restorecon, asked what it would still change, names none.
Result<void> finish_restore(const std::string& serial, const DeviceChange& change, const std::string& uid,
                            Duration timeout) {
  const std::string dir = app_data_directory(change);
  const std::string chown = app_data_owner_command(uid, dir);
  auto owned = shell_with_timeout(serial, chown, timeout);
  const std::string restorecon = "restorecon -R " + dir;
  auto labelled = owned ? shell_with_timeout(serial, restorecon, timeout) : Result<std::string>(fail(owned.error()));
  const std::string removal = !owned ? removal_outcome(chown, owned) : removal_outcome(restorecon, labelled);
  // Both read back before either is judged. One name is enough to tell: the
  // rest stays on the device. The system's link to the app's libraries is
  // the system's, and may come first.
  const std::string check = fmt::format("find {} ! -user {} -o ! -group {} | head -n 2", dir, uid, uid);
  auto others = shell_with_timeout(serial, check, timeout);
  const std::string label_check = fmt::format("restorecon -R -n -v {} | head -n 1", dir);
  auto mislabelled = shell_with_timeout(serial, label_check, timeout);
  if (!others) return fail(maybe_there(serial, change, removal, check, others.error()));
  if (!mislabelled) return fail(maybe_there(serial, change, removal, label_check, mislabelled.error()));
  if (!labelled) return fail(still_there(serial, change, removal, "its labels were not fixed"));
  const std::string library_link = fmt::format("{}{}/lib", kAppDataRoot, change.package);
  for (std::string_view other : split_lines(*others)) {
    other = trim(other);
    if (other.empty() || other == library_link) continue;
    return fail(still_there(serial, change, removal, fmt::format("{} is not the app's", debug_quote(lossy_utf8(other)))));
  }
  if (!trim(*mislabelled).empty()) {
    return fail(still_there(
        serial, change, removal,
        fmt::format("restorecon would still relabel: {}", debug_quote(trim(lossy_utf8(*mislabelled))))));
  }
  return ok();
}

// Whether the app's data directory holds only what `pm clear` leaves there
// (`removal`: what the clear did, for an error). It is read as root for a
// root restore, through run-as for another. An app that run-as may no longer
// enter (it is not debuggable) has its data read by no user the daemon may
// run as: there the package manager's own answer stands, which it gives once
// its clear is done (`pm_cleared`).
Result<void> read_back_cleared(const std::string& serial, const DeviceChange& change, const std::string& removal,
                               bool pm_cleared, Duration timeout) {
  const std::string prefix = change.owner.empty() ? runner_prefix(change.package) : "";
  const std::string check = fmt::format("{}ls -A {}", prefix, app_data_directory(change));
  auto listing = shell_with_timeout(serial, check, timeout);
  if (!listing && !prefix.empty() && says_not_debuggable(listing.error().outer())) {
    if (pm_cleared) return ok();
    return fail(still_there(serial, change, removal, "no user the daemon may run as can read its data"));
  }
  if (!listing) return fail(maybe_there(serial, change, removal, check, listing.error()));
  for (std::string_view name : split_lines(*listing)) {
    name = trim(name);
    if (!name.empty() && name != "cache" && name != "code_cache" && name != "lib") {
      return fail(still_there(serial, change, removal,
                              fmt::format("its data directory still holds {}", debug_quote(lossy_utf8(name)))));
    }
  }
  return ok();
}

// A cut restore whose unpack was not seen to finish: the app's data is
// cleared again; done when the data directory holds only what `pm clear`
// leaves there.
Result<void> clear_restore(const std::string& serial, const DeviceChange& change, Duration timeout) {
  const std::string clear = "pm clear " + shell_quote(change.package);
  auto cleared = shell_with_timeout(serial, clear, timeout);
  std::string removal = removal_outcome(clear, cleared);
  const bool success = cleared && trim(*cleared).starts_with("Success");
  if (cleared && !success) {
    removal = fmt::format("`{}` answered {}", clear, debug_quote(trim(lossy_utf8(*cleared))));
  }
  return read_back_cleared(serial, change, removal, success, timeout);
}

}  // namespace

std::optional<std::string_view> reverse_host_side(std::string_view listing, uint16_t device_port) {
  const std::string wanted = fmt::format("tcp:{}", device_port);
  for (std::string_view line : split_lines(listing)) {
    auto fields = split_white_space(line);
    if (fields.size() >= 3 && fields[1] == wanted) return fields[2];
  }
  return std::nullopt;
}

bool reverse_list_maps(std::string_view listing, uint16_t device_port) {
  return reverse_host_side(listing, device_port).has_value();
}

bool is_reverse_listing(std::string_view listing) {
  auto is_endpoint = [](std::string_view field) {
    const size_t colon = field.find(':');
    return colon != std::string_view::npos && colon > 0 && colon + 1 < field.size();
  };
  for (std::string_view line : split_lines(listing)) {
    auto fields = split_white_space(line);
    if (fields.empty()) continue;
    if (fields.size() != 3 || !is_endpoint(fields[1]) || !is_endpoint(fields[2])) return false;
  }
  return true;
}

bool is_proxy_setting_answer(std::string_view value) {
  value = trim(value);
  return value == "null" || value == ":0" || is_proxy_setting(value);
}

bool is_setting_value(std::string_view value) {
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.ends_with('\r')) value.remove_suffix(1);
  // adb on Android 6 and older passes an error ("Error: closed") with exit 0.
  return value.find('\n') == std::string_view::npos && !to_lower_ascii(trim(value)).starts_with("error");
}

bool http_proxy_is_reset(std::string_view value) {
  value = trim(value);
  return value == ":0" || value == "null";
}

std::string removal_by_hand(const std::string& serial, const DeviceChange& change) {
  switch (change.kind) {
    case ChangeKind::Redirect: return iptables_removal_by_hand(serial);
    case ChangeKind::HttpProxy:
      if (!change.earlier.empty()) return fmt::format("adb -s {} shell settings put global http_proxy {}", serial, change.earlier);
      return fmt::format("adb -s {} shell {}", serial, kProxyReset);
    case ChangeKind::Reverse: return fmt::format("adb -s {} reverse --remove tcp:{}", serial, change.port);
    case ChangeKind::CaOverlay:
      return fmt::format("adb -s {} reboot (the overlay is a tmpfs, gone once the device restarts)", serial);
    case ChangeKind::CaFile:
      // The system store is read-only until it is remounted.
      if (change.path.starts_with(kSystemCaDir)) {
        return fmt::format("adb -s {0} root; adb -s {0} remount; adb -s {0} shell rm -f {1}", serial, change.path);
      }
      return fmt::format("adb -s {} shell rm -f {}", serial, change.path);
    case ChangeKind::Recording:
    case ChangeKind::AppStateArchive: return fmt::format("adb -s {} shell rm -f {}", serial, change.path);
    case ChangeKind::AppStateRestore:
      return fmt::format("adb -s {} shell pm clear {} (the app's data is lost; restore it again)", serial,
                         change.package);
  }
  return "";
}

Duration undo_bound(ChangeKind kind, Duration timeout) {
  switch (kind) {
    case ChangeKind::Redirect: return iptables_cleanup_bound();
    case ChangeKind::CaOverlay: return timings().ca_overlay_timeout + timeout;
    // What the device shows, where the device's own setting leads (the
    // reverse list, a connection), then the put back and its read.
    case ChangeKind::HttpProxy: return 5 * timeout;
    // Whether the app is installed, and which installation (the package
    // manager's word, and the data directory's inode where it names none);
    // two rounds of ending its commands (each a kill and a read-back as the
    // app's user and as the shell's); then the fix's four commands (two of
    // them read-backs), and the clear's two when the fix fails.
    case ChangeKind::AppStateRestore: return 17 * timeout;
    // Whether the app is installed, and which installation, two rounds of
    // ending its commands, then the removal and its read-back.
    case ChangeKind::AppStateArchive: return 13 * timeout;
    // The look at what the device maps, the removal and its read-back.
    case ChangeKind::Reverse: return 3 * timeout;
    // Whether the file is there, its content, the removal and its read-back.
    case ChangeKind::CaFile: return 4 * timeout;
    default: return 2 * timeout;
  }
}

namespace {

// Whether the CA file the change names still holds the capture's CA, and
// so is the capture's to remove: read back whole (`adb exec-out cat`, which
// passes its bytes as they are) and compared by digest. False, with a line
// saying so, when the file is gone (nothing to do), holds another
// certificate (someone's own, put there since: it stays), or the change
// does not say which CA it was (a line an earlier version wrote: it stays,
// with how to remove it by hand). An error when it cannot be read.
Result<bool> holds_capture_ca(const std::string& serial, const DeviceChange& change, Duration timeout) {
  auto there = file_there(serial, change, "nothing was removed", timeout);
  if (!there) return fail(std::move(there.error()));
  if (!*there) return false;
  if (change.digest.empty()) {
    BLOG_WARN(kLogTarget,
              fmt::format("The device {} may still have {}: the journal's line for it, written by an earlier "
                          "version, does not say which certificate the capture put there, so it is left as it is. If "
                          "it is the capture CA, remove it by hand: {}",
                          serial, describe_change(change), removal_by_hand(serial, change)),
              log::text("serial", serial));
    return false;
  }
  const std::string read = "cat " + shell_quote(change.path);
  std::string content;
  bool too_large = false;
  auto output = exec_out_streaming(serial, read, timeout, [&](std::string_view bytes) -> Result<void> {
    if (content.size() + bytes.size() > kMaxCaCertificateBytes) {
      too_large = true;
      return fail(fmt::format("it holds more than the {} bytes a certificate takes", kMaxCaCertificateBytes));
    }
    content.append(bytes);
    return ok();
  });
  if (!output && !too_large) return fail(maybe_there(serial, change, "nothing was removed", read, output.error()));
  if (output && !output->success()) {
    return fail(maybe_there(serial, change, "nothing was removed", read,
                            Error(fmt::format("{}: {}", output->status_text(), trim(output->stderr_text())))));
  }
  if (!too_large && ca_digest(content) == change.digest) return true;
  BLOG_INFO(kLogTarget,
            fmt::format("The device's {} does not hold the capture CA ({}): it is left as it is", change.path,
                        too_large ? "it is larger than any certificate"
                                  : fmt::format("its SHA-256 is {}, the capture CA's {}", ca_digest(content),
                                                change.digest)),
            log::text("serial", serial));
  return false;
}

// A child of a killed run that still runs on the host (an adb push on
// its way) could bring back what an app-state undo removes.
Result<void> no_child_of_a_killed_run_left(const std::string& serial, const DeviceChange& change) {
  const std::vector<std::string> left = children_left_by_killed_runs();
  if (left.empty()) return ok();
  std::string names;
  for (const auto& child : left) names += (names.empty() ? "" : ", ") + child;
  return fail(fmt::format("The device {} may still have {}: a process that a brevanto-core that was killed had "
                          "started still runs on this host and may still work on it ({}), so nothing of it was "
                          "removed. End it, then start the daemon again",
                          serial, describe_change(change), names));
}

}  // namespace

Result<void> undo_change(const std::string& serial, const DeviceChange& change, Duration timeout) {
  UndoCalls undo;
  if (change.kind == ChangeKind::AppStateArchive || change.kind == ChangeKind::AppStateRestore) {
    if (auto clear = no_child_of_a_killed_run_left(serial, change); !clear) return clear;
  }
  switch (change.kind) {
    case ChangeKind::Redirect:
      // Reads the nat table before and after itself: only a chain of the
      // capture's own rules is removed, and what it finds left is logged.
      return cleanup_iptables_redirect(serial, change.port);
    case ChangeKind::HttpProxy: {
      // Only over the capture's own setting: what the device shows otherwise
      // (none, its own put back already, or a setting someone made since)
      // is not the journal's to change, whatever the journal says was there
      // before.
      const std::string own = fmt::format("127.0.0.1:{}", change.port);
      auto shown = shell_with_timeout(serial, std::string(kProxyRead), timeout);
      if (!shown) return fail(maybe_there(serial, change, "nothing was put back yet", kProxyRead, shown.error()));
      // A value of any form is someone's (`proxyhost`, an empty text, a
      // URL): only what is no one value (more than one line, an error's
      // text) tells nothing.
      if (!is_setting_value(*shown)) {
        return fail(maybe_there(serial, change, "nothing was put back yet", kProxyRead,
                                Error(fmt::format("it answered {}", debug_quote(trim(lossy_utf8(*shown)))))));
      }
      if (trim(*shown) != own) {
        BLOG_INFO(kLogTarget,
                  fmt::format("The device's proxy setting reads {}, not the capture's own {}: it is left as it is",
                              debug_quote(trim(lossy_utf8(*shown))), own),
                  log::text("serial", serial));
        return ok();
      }
      // The device's own setting goes back; without one, the reset. One of
      // the form a capture writes, taken for the device's own when the
      // capture began, is judged again: what led to a listener then may lead
      // nowhere now, and goes back only if it still leads somewhere.
      DeviceChange target = change;
      if (is_capture_proxy_setting(change.earlier)) {
        if (const ProxyJudgment judged = where_proxy_setting_leads(serial, change.earlier, timeout); judged.leftover) {
          BLOG_WARN(kLogTarget,
                    fmt::format("The device's proxy setting {}, taken for the device's own when the capture began, "
                                "is not put back: {}. The undo resets the setting",
                                change.earlier, judged.why),
                    log::text("serial", serial));
          target.earlier.clear();
        }
      }
      const std::string put_back = target.earlier.empty()
                                       ? std::string(kProxyReset)
                                       : fmt::format("settings put global http_proxy {}", shell_quote(target.earlier));
      const std::string removal = removal_outcome(put_back, shell_with_timeout(serial, put_back, timeout));
      auto value = shell_with_timeout(serial, std::string(kProxyRead), timeout);
      if (!value) return fail(maybe_there(serial, target, removal, kProxyRead, value.error()));
      if (!is_proxy_setting_answer(*value)) {
        return fail(maybe_there(serial, target, removal, kProxyRead,
                                Error(fmt::format("it answered {}", debug_quote(trim(lossy_utf8(*value)))))));
      }
      if (target.earlier.empty() ? http_proxy_is_reset(*value) : trim(*value) == target.earlier) return ok();
      return fail(still_there(serial, target, removal,
                              fmt::format("`{}` reads {}", kProxyRead, debug_quote(trim(lossy_utf8(*value))))));
    }
    case ChangeKind::Reverse: {
      // What the device maps the port to now decides: a mapping another tool
      // made there since is that tool's.
      auto mappings = reverse_listing(serial, change, "nothing was removed", timeout);
      if (!mappings) return fail(std::move(mappings.error()));
      const auto host_side = reverse_host_side(*mappings, change.port);
      if (!host_side) return ok();
      if (change.host_port == 0) {
        BLOG_WARN(kLogTarget,
                  fmt::format("The device {} may still have {}: the journal's line for it, written by an earlier "
                              "version, does not say which host port the capture mapped it to, and the device maps "
                              "it to {}, so it is left as it is. If it is the capture's, remove it by hand: {}",
                              serial, describe_change(change), *host_side, removal_by_hand(serial, change)),
                  log::text("serial", serial));
        return ok();
      }
      if (const std::string own = fmt::format("tcp:{}", change.host_port); *host_side != own) {
        BLOG_INFO(kLogTarget,
                  fmt::format("The device's adb reverse tcp:{} leads to {}, not to the capture's own {}: it is left "
                              "as it is",
                              change.port, *host_side, own),
                  log::text("serial", serial));
        return ok();
      }
      auto removed = remove_reverse_with_timeout(serial, change.port, timeout);
      // adb forgets its mappings when the device or its server restarts: the
      // listing below tells.
      const std::string command = fmt::format("adb reverse --remove tcp:{}", change.port);
      const std::string removal = removed || is_missing_listener(removed.error().outer())
                                      ? fmt::format("`{}` reported success", command)
                                      : removal_outcome(command, removed);
      auto listing = reverse_listing(serial, change, removal, timeout);
      if (!listing) return fail(std::move(listing.error()));
      if (!reverse_list_maps(*listing, change.port)) return ok();
      return fail(still_there(serial, change, removal, fmt::format("`adb reverse --list` still lists tcp:{}", change.port)));
    }
    case ChangeKind::CaOverlay: {
      // Its unmounts may fail one by one (an app started later has no
      // overlay): only the mounts read back tell.
      const std::string removal = removal_outcome("the overlay's unmounts", undo_apex_ca_overlay(serial));
      auto mounts = shell_with_timeout(serial, std::string(kReadMounts), timeout);
      if (!mounts) return fail(maybe_there(serial, change, removal, kReadMounts, mounts.error()));
      if (!is_mounts_listing(*mounts)) {
        return fail(maybe_there(serial, change, removal, kReadMounts,
                                Error(fmt::format("it answered {}", debug_quote(trim(*mounts))))));
      }
      if (!mounts_list(*mounts, kSystemCaDir)) return ok();
      return fail(still_there(serial, change, removal,
                              fmt::format("/proc/mounts still lists a mount on {}", kSystemCaDir)));
    }
    case ChangeKind::AppStateArchive: {
      // An app that is gone, or was installed again since (as a build
      // run-as may not enter, say), has no user of the restore's left to
      // run-as; what is left of its archive is the shell's to end and
      // remove. Where that cannot be told, the app's user is tried.
      std::string runner = change.package;
      if (!runner.empty()) {
        if (auto seen = app_now(serial, change, timeout); seen && seen->app == AppNow::Gone) {
          BLOG_INFO(kLogTarget,
                    fmt::format("The app {} is no longer installed on {}: its app state archive {} is removed as the "
                                "shell's user",
                                change.package, serial, change.path),
                    log::text("serial", serial), log::text("pkg", change.package));
          runner.clear();
        } else if (seen && seen->app == AppNow::Reinstalled) {
          BLOG_INFO(kLogTarget,
                    fmt::format("The app {} on {} was installed again since its app state archive {} was pushed ({}): "
                                "the archive is removed as the shell's user",
                                change.package, serial, change.path, reinstall_text(change, *seen->now)),
                    log::text("serial", serial), log::text("pkg", change.package));
          runner.clear();
        }
      }
      if (auto ended = end_device_commands(serial, change, change.path, runner, timeout); !ended) return ended;
    }
      [[fallthrough]];
    case ChangeKind::CaFile:
      if (change.kind == ChangeKind::CaFile) {
        auto own = holds_capture_ca(serial, change, timeout);
        if (!own) return fail(std::move(own.error()));
        if (!*own) return ok();
      }
      [[fallthrough]];
    case ChangeKind::Recording: {
      const std::string command = "rm -f " + shell_quote(change.path);
      const std::string removal = removal_outcome(command, shell_with_timeout(serial, command, timeout));
      return check_file_gone(serial, change, removal, timeout);
    }
    case ChangeKind::AppStateRestore: {
      // Whole when the unpack is known to have finished and its files can be
      // given back to the app; cleared otherwise. Never left half-owned.
      auto warn = [&](const std::string& text) {
        BLOG_WARN(kLogTarget, text, log::text("serial", serial), log::text("pkg", change.package));
      };
      // An app uninstalled since has nothing left to put right: its data
      // went with it. So has one installed again since: what is there now
      // is a new app's, whatever its user id, and never given the owner the
      // restore read.
      auto seen = app_now(serial, change, timeout);
      if (!seen) {
        return fail(fmt::format("The device {} may still have {}: whether the app is still the one the restore worked "
                                "on could not be told ({}), so nothing of it was changed. Remove it by hand: {}",
                                serial, describe_change(change), seen.error().outer(),
                                removal_by_hand(serial, change)));
      }
      if (seen->app != AppNow::Same) return end_restore_of_app_gone(serial, change, *seen, timeout);
      // A tar still unpacking would refill what is cleared, or add files the
      // fix never saw.
      if (auto ended = end_restore_commands(serial, change, timeout); !ended) return ended;
      if (change.unpacked && !change.owner.empty()) {
        // The owner the app has now, which the check above found the restore's.
        auto finished = finish_restore(serial, change, seen->now->uid, timeout);
        if (finished) {
          warn(fmt::format("The app state restore of {} on {} was cut after its unpack had finished: its files were "
                           "given the app's owner and labels, and the app holds the restored data",
                           change.package, serial));
          return ok();
        }
        warn(fmt::format("{}; the app's data is cleared instead", finished.error().outer()));
      }
      if (auto cleared = clear_restore(serial, change, timeout); !cleared) return cleared;
      warn(fmt::format("The app state restore of {} on {} was cut before its unpack was known to have finished: the "
                       "app's data was cleared again and not restored",
                       change.package, serial));
      return ok();
    }
  }
  return ok();
}

Result<void> undo_restore_by_clearing(const std::string& serial, const DeviceChange& change, Duration timeout) {
  if (auto clear = no_child_of_a_killed_run_left(serial, change); !clear) return clear;
  auto installed = app_installed(serial, change.package, timeout);
  if (installed && !*installed) return end_restore_of_app_gone(serial, change, AppSeen{}, timeout);
  // Where `pm path` could not tell, the clear and its read back do.
  if (auto ended = end_restore_commands(serial, change, timeout); !ended) return ended;
  if (auto cleared = clear_restore(serial, change, timeout); !cleared) return cleared;
  BLOG_WARN(kLogTarget,
            fmt::format("The app state restore of {} on {} was cut: the app's data was cleared for a call that clears "
                        "it, and not restored",
                        change.package, serial),
            log::text("serial", serial), log::text("pkg", change.package));
  return ok();
}

Result<void> confirm_restore_cleared(const std::string& serial, const DeviceChange& change, Duration timeout) {
  if (auto clear = no_child_of_a_killed_run_left(serial, change); !clear) return clear;
  if (auto ended = end_restore_commands(serial, change, timeout); !ended) return ended;
  const std::string removal = fmt::format("`pm clear {}` answered Success", shell_quote(change.package));
  return read_back_cleared(serial, change, removal, true, timeout);
}

Duration confirm_cleared_bound(Duration timeout) {
  // Two rounds of ending its commands, then the read back.
  return 9 * timeout;
}

}  // namespace brevanto::adb
