// The per-device journal of changes not yet undone, and the undo of what an
// earlier run left.
#include "adb/change_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <utility>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb/journal_internal.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "adb/undo.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "base/worker_pool.h"

namespace brevanto::adb {

namespace {

namespace fs = std::filesystem;

// A device's journal is "{escaped serial}.journal" and its lock "{escaped serial}.lock" in the
// same directory; serial_of_journal_file reads a serial back only from the first kind of name.
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kJournalDirectoryName = "journal";
// What a recovery may take beyond its commands' deadlines (starting them).
constexpr auto kRecoverySlack = std::chrono::seconds(1);

// The words of a journal line for each kind, and whether it carries a value.
struct KindName {
  // Each kind is paired with the first word of its journal line: line_of writes that word through
  // word_of, and parse_change finds the kind by matching it.
  ChangeKind kind;
  std::string_view word;
};
// Every kind appears here once. recovery_bound adds one undo bound per entry, and a word missing
// from this table would make parse_change refuse the line as "not a kind of change".
constexpr KindName kKindNames[] = {
    {ChangeKind::Redirect, "redirect"}, {ChangeKind::HttpProxy, "http-proxy"}, {ChangeKind::Reverse, "reverse"},
    {ChangeKind::CaOverlay, "ca-overlay"}, {ChangeKind::CaFile, "ca-file"},     {ChangeKind::Recording, "recording"},
    {ChangeKind::AppStateArchive, "app-state-archive"}, {ChangeKind::AppStateRestore, "app-state-restore"},
};

// How a restore's line says whether its unpack was seen to finish, and that it has no owner.
constexpr std::string_view kRestoreCleared = "cleared";
// The word "unpacked" is written when the unpack was seen to finish, and "cleared" otherwise.
constexpr std::string_view kRestoreUnpacked = "unpacked";
// An empty owner is written as "-" so that a restore line always has its three fixed words;
// parse_change turns "-" back into "".
constexpr std::string_view kNoOwner = "-";
// "installation={uid}/{first installed}" after a restore's or an archive's other words.
constexpr std::string_view kInstallationKey = "installation=";
// "host-port={port}" after a reverse's device port; "sha256={digest}" after a CA file's path;
// "device-port={port}" after a redirect's word.
constexpr std::string_view kHostPortKey = "host-port=";
// A redirect line carries its port only under this key, as "redirect device-port=8080"; a plain
// "redirect" line has port 0, which means unknown.
constexpr std::string_view kDevicePortKey = "device-port=";
// The digest follows a CA file's path, as "ca-file {path} sha256={64 lower-case hex digits}".
constexpr std::string_view kDigestKey = "sha256=";
// A SHA-256 digest is 32 bytes, which is 64 hex digits.
constexpr size_t kDigestDigits = 64;
// The uid must be an app's, and at least one of the data inode and the first-install time must be
// present; each one that is present must be well formed, so {uid, "", ""} is refused.
bool is_installation(const AppInstallation& installation) {
  const std::string& time = installation.first_installed;
  if (!is_app_uid(installation.uid)) return false;
  if (installation.data_inode.empty() && time.empty()) return false;
  if (!installation.data_inode.empty() && !is_inode_number(installation.data_inode)) return false;
  return time.empty() || is_install_time(time);
}

// "installation={uid}[/inode:{inode}][/{first installed}]": an earlier
// version wrote "{uid}/{first installed}" alone.
constexpr std::string_view kInodeKey = "inode:";

// Only the known parts are written. {uid U, no inode, time T} gives "installation=U/T", and {U,
// inode N, T} gives "installation=U/inode:N/T"; parse_installation_word reads both forms back.
std::string installation_word(const AppInstallation& installation) {
  std::string word = fmt::format("{}{}", kInstallationKey, installation.uid);
  if (!installation.data_inode.empty()) word += fmt::format("/{}{}", kInodeKey, installation.data_inode);
  if (!installation.first_installed.empty()) word += "/" + installation.first_installed;
  return word;
}

// The text is split at every slash into two or three parts: the uid, then an optional "inode:"
// part, then an optional time. "installation=U" alone has one part and is refused.
std::optional<AppInstallation> parse_installation_word(std::string_view word) {
  if (!word.starts_with(kInstallationKey)) return std::nullopt;
  word.remove_prefix(kInstallationKey.size());
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = word.find('/', at);
    parts.push_back(word.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  AppInstallation installation{.uid = std::string(parts[0])};
  size_t next = 1;
  // The inode part can only come second. With three parts where the second is not "inode:…", it is
  // read as the time, and the third part is left over.
  if (parts[next].starts_with(kInodeKey)) {
    installation.data_inode = std::string(parts[next].substr(kInodeKey.size()));
    // An empty one would read as none.
    if (installation.data_inode.empty()) return std::nullopt;
    ++next;
  }
  if (next < parts.size()) {
    installation.first_installed = std::string(parts[next]);
    if (installation.first_installed.empty()) return std::nullopt;
    ++next;
  }
  // A part left over, as in "U/T/x", or a uid, inode or time that is_installation refuses means
  // the word is not an installation.
  if (next != parts.size() || !is_installation(installation)) return std::nullopt;
  return installation;
}

// A linear search of kKindNames; it returns an empty word for a kind the table lacks.
std::string_view word_of(ChangeKind kind) {
  for (const auto& name : kKindNames) {
    if (name.kind == kind) return name.word;
  }
  return "";
}

// Proxy and reverse lines have their port as the first value and need it to be nonzero. A
// redirect's port is optional and written under its key, so it is not counted here.
bool has_port(ChangeKind kind) { return kind == ChangeKind::HttpProxy || kind == ChangeKind::Reverse; }
// These are the kinds whose value is a device path. A restore's archive path is written and read
// by its own branch instead.
bool has_path(ChangeKind kind) {
  return kind == ChangeKind::CaFile || kind == ChangeKind::Recording || kind == ChangeKind::AppStateArchive;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "9a5ba575.0": the subject hash the stores name certificates by.
bool is_certificate_name(std::string_view name) {
  // The name is eight lower-case hex digits, a dot and one digit, ten characters in all, so a
  // suffix of ".10" or higher (eleven characters) is refused.
  return name.size() == 10 && std::all_of(name.begin(), name.begin() + 8, is_lower_hex) && name[8] == '.' &&
         is_ascii_digit(name[9]);
}

// Exactly the form sha256_hex writes; any upper-case digit, or any length other than 64, is
// refused.
bool is_digest(std::string_view text) {
  return text.size() == kDigestDigits && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// A UUID in the 8-4-4-4-12 layout: hyphens at indexes 8, 13, 18 and 23 and lower-case hex
// everywhere else, 36 characters in total.
bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

// The certificate must sit directly in the system or the user store.
// "/system/etc/security/cacertsX/…" fails the slash check, and a path with a subdirectory fails
// because is_certificate_name looks at the whole rest of the path. The APEX directory is never
// accepted.
bool is_ca_file(std::string_view path) {
  for (std::string_view store : {kSystemCaDir, kUserCaDir}) {
    if (path.size() > store.size() + 1 && path.starts_with(store) && path[store.size()] == '/' &&
        is_certificate_name(path.substr(store.size() + 1))) {
      return true;
    }
  }
  return false;
}

// "{prefix}{lower-case UUID}{suffix}".
bool is_uuid_file(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // Both the prefix and the suffix must be present before they are stripped; what lies between
  // them must be exactly one lower-case UUID.
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  path.remove_prefix(prefix.size());
  path.remove_suffix(suffix.size());
  return is_lower_uuid(path);
}

// The allowed characters have no colon, so an IPv6 host is only accepted in brackets, through
// is_proxy_setting's own branch.
bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
}

// A port as the journal writes it: decimal, no sign, no leading zero.
std::optional<uint16_t> parse_port(std::string_view text) {
  // Texts such as "0", "080", "+80" and "123456" are refused. "65536" passes this digit check but
  // fails the range check below, so port 0 can never be read back.
  if (text.empty() || text.size() > 5 || text[0] == '0' || !std::all_of(text.begin(), text.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  // strtoul cannot overflow here because the text has at most five digits.
  const unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Fields are written in a fixed order: the kind word, the port, device-port=, host-port=, the
// path, sha256=, the earlier proxy setting, an archive's package, a restore's words, and the
// installation last. For example, a reverse from 8080 to host port 9090 gives "reverse 8080
// host-port=9090".
std::string line_of(const DeviceChange& change) {
  std::string line(word_of(change.kind));
  if (has_port(change.kind)) line += fmt::format(" {}", change.port);
  // has_port leaves the redirect out, so its port is written only when known, and under its key; a
  // redirect with port 0 gives the bare line "redirect".
  if (change.kind == ChangeKind::Redirect && change.port != 0) {
    line += fmt::format(" {}{}", kDevicePortKey, change.port);
  }
  if (change.host_port != 0) line += fmt::format(" {}{}", kHostPortKey, change.host_port);
  if (has_path(change.kind)) line += " " + change.path;
  if (!change.digest.empty()) line += fmt::format(" {}{}", kDigestKey, change.digest);
  if (!change.earlier.empty()) line += " " + change.earlier;
  // An archive's package goes after its path. is_valid_change refuses an archive with an
  // installation but no package, so an installation word never follows an archive path directly.
  if (change.kind == ChangeKind::AppStateArchive && !change.package.empty()) line += " " + change.package;
  // The restore words are written as, for example, "app-state-restore com.example.app - cleared",
  // followed by the archive path when one is known.
  if (change.kind == ChangeKind::AppStateRestore) {
    line += fmt::format(" {} {} {}", change.package, change.owner.empty() ? kNoOwner : change.owner,
                        change.unpacked ? kRestoreUnpacked : kRestoreCleared);
    if (!change.path.empty()) line += " " + change.path;
  }
  if (change.installation) line += " " + installation_word(*change.installation);
  return line;
}

// One line of a journal as a change, or why it is not one.
Result<DeviceChange> parse_change(std::string_view line) {
  // The length and character checks come first, so all splitting below works on bounded printable
  // ASCII; a tab or any non-ASCII byte gets the line refused.
  if (line.size() > kMaxJournalLineBytes) return fail(fmt::format("longer than {} bytes", kMaxJournalLineBytes));
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return fail("not printable ASCII");
  }
  // The first blank separates the kind word from its value. A line with no blank has an empty
  // value.
  const size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  const auto* name = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                  [&](const KindName& candidate) { return candidate.word == word; });
  if (name == std::end(kKindNames)) return fail("not a kind of change");
  DeviceChange change{.kind = name->kind};
  // For a proxy line, everything after the port's blank is the earlier setting, blanks included,
  // and is_proxy_setting then checks it. For a reverse line, that rest must be exactly
  // "host-port={port}".
  if (has_port(change.kind)) {
    // "{port}", then a proxy's "{the device's own setting}" or a reverse's
    // "host-port={port}"
    const size_t second = value.find(' ');
    auto port = parse_port(value.substr(0, second));
    if (!port) return fail("not a port");
    change.port = *port;
    if (second != std::string_view::npos) {
      const std::string_view rest = value.substr(second + 1);
      if (change.kind == ChangeKind::HttpProxy) {
        change.earlier = std::string(rest);
      } else {
        // "reverse 8080 host-port=9090" gives port 8080 and host port 9090; "reverse 8080 9090"
        // fails as no host port.
        auto host_port = rest.starts_with(kHostPortKey) ? parse_port(rest.substr(kHostPortKey.size())) : std::nullopt;
        if (!host_port) return fail("not a host port");
        change.host_port = *host_port;
      }
    }
    // A reverse line never sets earlier, so this check only applies to a proxy line's earlier
    // setting.
    if (!change.earlier.empty() && !is_proxy_setting(change.earlier)) return fail("not a proxy setting");
  } else if (change.kind == ChangeKind::AppStateArchive) {
    // "{path}", "{path} {package}" or "{path} {package} {installation}"
    const auto words = split_white_space(value);
    // split_white_space could treat a run of blanks as one separator, so a double blank is refused
    // outright rather than read as fewer words.
    if (words.empty() || words.size() > 3 || value.find("  ") != std::string_view::npos) {
      return fail("not a file, a package and an installation");
    }
    change.path = std::string(words[0]);
    if (words.size() > 1) change.package = std::string(words[1]);
    if (words.size() > 2) {
      change.installation = parse_installation_word(words[2]);
      if (!change.installation) return fail("not an installation of the app");
    }
  } else if (change.kind == ChangeKind::CaFile) {
    // "{path}" or "{path} sha256={digest}"; a path has no blank.
    const size_t second = value.find(' ');
    // A digest is read only when the text after the first blank starts with "sha256=". Otherwise
    // the whole value, blanks included, is taken as the path, and is_ca_file refuses it because a
    // certificate name has no blank.
    const bool digested = second != std::string_view::npos && value.substr(second + 1).starts_with(kDigestKey);
    change.path = std::string(digested ? value.substr(0, second) : value);
    if (digested) {
      change.digest = std::string(value.substr(second + 1 + kDigestKey.size()));
      if (!is_digest(change.digest)) return fail("not a digest of the certificate");
    }
  } else if (has_path(change.kind)) {
    // The value is the recording's path; it is checked against the recording prefix and suffix in
    // is_valid_change.
    change.path = std::string(value);
  } else if (change.kind == ChangeKind::AppStateRestore) {
    // "{package} {owner or -} {cleared or unpacked}", then "{archive}" and
    // "{installation}" when known
    auto words = split_white_space(value);
    // The installation is taken from the end only when there are at least four words. For example,
    // "pkg - cleared installation=…" drops to the three fixed words.
    if (words.size() >= 4 && words.back().starts_with(kInstallationKey)) {
      change.installation = parse_installation_word(words.back());
      if (!change.installation) return fail("not an installation of the app");
      words.pop_back();
    }
    // What remains must be a package, an owner, "cleared" or "unpacked", and optionally an archive
    // that is a UUID file under the app-state prefix and suffix.
    if ((words.size() != 3 && words.size() != 4) || (words[2] != kRestoreCleared && words[2] != kRestoreUnpacked) ||
        (words.size() == 4 && !is_uuid_file(words[3], kDeviceAppStatePrefix, kDeviceAppStateSuffix))) {
      return fail("not a package, an owner and a state");
    }
    change.package = std::string(words[0]);
    change.owner = words[1] == kNoOwner ? "" : std::string(words[1]);
    change.unpacked = words[2] == kRestoreUnpacked;
    if (words.size() == 4) change.path = std::string(words[3]);
    // A restore returns here with its own message; is_valid_change checks restores in a branch of
    // their own.
    if (!is_valid_change(change)) return fail("not a package and an owner the daemon restores");
    return change;
  } else if (change.kind == ChangeKind::Redirect && blank != std::string_view::npos) {
    // "device-port={port}": where the capture's rules redirect to.
    auto port = value.starts_with(kDevicePortKey) ? parse_port(value.substr(kDevicePortKey.size())) : std::nullopt;
    if (!port) return fail("not a device port");
    change.port = *port;
  } else if (blank != std::string_view::npos) {
    // A CA overlay line with any text after its word, even a single trailing blank, is refused.
    return fail("this kind takes no value");
  }
  // This is the final check for every kind except a restore: the path, digest, port and package
  // rules of is_valid_change.
  if (!is_valid_change(change)) return fail("not a file the daemon makes");
  return change;
}

// A name is shown in the log as at most this much of itself.
std::string shown(std::string_view text) {
  // The text is cut to 80 characters, made valid UTF-8 and quoted; "..." marks a text that was
  // cut.
  constexpr size_t kShown = 80;
  return debug_quote(lossy_utf8(text.substr(0, kShown))) + (text.size() > kShown ? "..." : "");
}

// The serial with every byte other than ASCII letters, digits, "-" and "_"
// written %XX: the stem of its journal's and its lock's file names.
std::string escaped_serial(std::string_view serial) {
  std::string name;
  for (unsigned char c : serial) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(static_cast<char>(c)) ||
                      c == '-' || c == '_';
    name += kept ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return name;
}

}  // namespace

namespace journal_internal {

// Because same_change treats all proxy changes as the same, a second proxy change with another
// port is dropped and the first one stays.
void add_once(std::vector<DeviceChange>& changes, const DeviceChange& change) {
  if (std::none_of(changes.begin(), changes.end(), [&](const DeviceChange& held) { return same_change(held, change); })) {
    changes.push_back(change);
  }
}

// Every held entry that same_change matches is removed; the result is true if at least one was
// removed.
bool remove_from(std::vector<DeviceChange>& changes, const DeviceChange& change) {
  return std::erase_if(changes, [&](const DeviceChange& held) { return same_change(held, change); }) != 0;
}

// An earlier run's changes, then this run's, each once.
std::vector<DeviceChange> merged(const std::vector<DeviceChange>& earlier, const std::vector<DeviceChange>& current) {
  // Earlier entries come first, so when both lists hold a proxy change, say an earlier run's 8080
  // and this run's 9090, only 8080 is kept.
  std::vector<DeviceChange> all = earlier;
  for (const auto& change : current) add_once(all, change);
  return all;
}

// In the order an undo takes them (the kinds' order), each kind's as they came.
void sort_for_undo(std::vector<DeviceChange>& changes) {
  // A stable sort by the kinds' enum values: kinds come in enum order, and within one kind the
  // entries keep the order they were added in.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const DeviceChange& a, const DeviceChange& b) { return a.kind < b.kind; });
}

std::string describe_all(const std::vector<DeviceChange>& changes) {
  std::string text;
  // The changes' descriptions joined with ", ", or an empty string when there are none.
  for (const auto& change : changes) text += (text.empty() ? "" : ", ") + describe_change(change);
  return text;
}

// An empty list also counts as app state only.
bool app_state_only(const std::vector<DeviceChange>& changes) {
  return std::all_of(changes.begin(), changes.end(), [](const DeviceChange& change) {
    return change.kind == ChangeKind::AppStateArchive || change.kind == ChangeKind::AppStateRestore;
  });
}

// A directory only `owner` (by default this user) can change.
Result<void> check_private(const fs::path& directory, std::optional<uid_t> owner) {
  // lstat is used, so a symlink to a directory is refused as "not a directory". The owner must be
  // the expected uid, and no group or other write bit may be set; the mode is shown in octal, for
  // example "0775".
  const uid_t expected = owner.value_or(::geteuid());
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a directory", directory.string()));
  if (info.st_uid != expected || (info.st_mode & kGroupOtherWrite) != 0) {
    return fail(fmt::format("{} is not private to {} (mode {:04o}{})", directory.string(),
                            owner ? fmt::format("uid {}", expected) : "this user", info.st_mode & 07777,
                            info.st_uid != expected ? fmt::format(", owner uid {}", info.st_uid) : ""));
  }
  return ok();
}

// The text given when this daemon does not hold the device, so the change stays for the holder to
// undo.
std::string left_to_holder(const std::string& serial, const DeviceChange& change, const Error& why) {
  return fmt::format("The device {} keeps {}, not undone: {}", serial, describe_change(change), why.outer());
}

// Moves a journal file or lock that must not be used (a link, a FIFO,
// another user's, writable by others) out of the way under a name of its
// own, so that a fresh one can be made; what it lists is never undone.
// False when nothing stands at the path or it could not be moved.
bool set_aside(const std::string& serial, const fs::path& path, std::string_view what, const Error& why) {
  // The path is taken relative to the current directory, because AT_FDCWD is passed.
  return set_aside_at(serial, AT_FDCWD, path.string(), path, what, why);
}

bool set_aside_at(const std::string& serial, int folder, const std::string& name, const fs::path& shown,
                  std::string_view what, const Error& why) {
  struct stat info {};
  // With AT_SYMLINK_NOFOLLOW a symlink is moved itself rather than its target. When nothing is at
  // the path, the result is false and nothing is logged.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A microsecond stamp gives each set-aside name its own suffix, as "{name}.set-aside-{stamp}",
  // so earlier set-aside files are not overwritten.
  const auto stamp = std::chrono::system_clock::now().time_since_epoch() / std::chrono::microseconds(1);
  const std::string aside_name = fmt::format("{}.set-aside-{}", name, stamp);
  const fs::path aside = fmt::format("{}.set-aside-{}", shown.string(), stamp);
  // The file is renamed within the same folder, so it never crosses a filesystem.
  if (::renameat(folder, name.c_str(), folder, aside_name.c_str()) != 0) {
    BLOG_WARN(kLogTarget,
              fmt::format("The {} {} cannot be used, nor set aside: {}; renaming it failed: {}", what, shown.string(),
                          why.outer(), os_error_text(errno)),
              log::text("serial", serial));
    return false;
  }
  BLOG_WARN(kLogTarget,
            fmt::format("The {} {} cannot be used, and is set aside as {}: {}", what, shown.string(), aside.string(),
                        why.outer()),
            log::text("serial", serial));
  return true;
}

}  // namespace journal_internal

using namespace journal_internal;

// A device port of 0 stands for an unknown port and gives the bare "redirect" line.
DeviceChange redirect_change(uint16_t device_port) { return {.kind = ChangeKind::Redirect, .port = device_port}; }
DeviceChange http_proxy_change(uint16_t port, std::string earlier) {
  return {.kind = ChangeKind::HttpProxy, .port = port, .earlier = std::move(earlier)};
}

// A device has at most one redirect, one proxy change and one overlay, whatever their values.
// Reverses match by device port, CA files, recordings and archives by path, and restores by
// package. To change a held entry's values, use update_held, because add_once keeps the old one.
bool same_change(const DeviceChange& a, const DeviceChange& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ChangeKind::Redirect:
    case ChangeKind::HttpProxy:
    case ChangeKind::CaOverlay: return true;
    case ChangeKind::Reverse: return a.port == b.port;
    case ChangeKind::CaFile:
    case ChangeKind::Recording:
    case ChangeKind::AppStateArchive: return a.path == b.path;
    case ChangeKind::AppStateRestore: return a.package == b.package;
  }
  return false;
}

bool is_proxy_setting(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || !parse_port(value.substr(colon + 1))) return false;
  std::string_view host = value.substr(0, colon);
  if (host.empty() || host.size() > 253 || host[0] == '-') return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    // Inside the brackets only hex digits of either case and colons are allowed; the brackets must
    // hold at least one character.
    return std::all_of(host.begin(), host.end(), [](char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F') || c == ':'; });
  }
  return std::all_of(host.begin(), host.end(), is_host_character);
}
DeviceChange reverse_change(uint16_t port, uint16_t host_port) {
  return {.kind = ChangeKind::Reverse, .port = port, .host_port = host_port};
}
DeviceChange ca_overlay_change() { return {.kind = ChangeKind::CaOverlay}; }
DeviceChange ca_file_change(std::string path, std::string digest) {
  return {.kind = ChangeKind::CaFile, .digest = std::move(digest), .path = std::move(path)};
}

// The result is an empty string when EVP_Digest fails. line_of writes a digest only when it is
// non-empty, so such a change is journaled without one.
std::string sha256_hex(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}
std::string ca_digest(std::string_view content) { return sha256_hex(content); }
DeviceChange recording_change(std::string path) { return {.kind = ChangeKind::Recording, .path = std::move(path)}; }
DeviceChange app_state_archive_change(std::string path, std::string package,
                                      std::optional<AppInstallation> installation) {
  return {.kind = ChangeKind::AppStateArchive, .path = std::move(path), .package = std::move(package),
          .installation = std::move(installation)};
}
DeviceChange app_state_restore_change(std::string package, std::string owner, bool unpacked, std::string archive,
                                      std::optional<AppInstallation> installation) {
  return {.kind = ChangeKind::AppStateRestore, .path = std::move(archive), .package = std::move(package),
          .owner = std::move(owner), .unpacked = unpacked, .installation = std::move(installation)};
}

// These rules are shared by record and parse_change. A change that passes them always gives a line
// that parse_change reads back as the same change.
bool is_valid_change(const DeviceChange& change) {
  // A redirect's device port is known or not (a line an earlier version wrote).
  if (change.kind != ChangeKind::Redirect && has_port(change.kind) != (change.port != 0)) return false;
  // Only a reverse may carry a host port, and only a CA file may carry a digest, which must be 64
  // lower-case hex digits.
  if (change.host_port != 0 && change.kind != ChangeKind::Reverse) return false;
  if (!change.digest.empty() && (change.kind != ChangeKind::CaFile || !is_digest(change.digest))) return false;
  // An installation may be attached only to a restore, or to an archive that names its package.
  if (change.installation &&
      (!is_installation(*change.installation) ||
       !(change.kind == ChangeKind::AppStateRestore ||
         (change.kind == ChangeKind::AppStateArchive && !change.package.empty())))) {
    return false;
  }
  if (!change.earlier.empty() && (change.kind != ChangeKind::HttpProxy || !is_proxy_setting(change.earlier))) {
    return false;
  }
  // A restore's archive path is optional but must be a UUID file under the app-state prefix and
  // suffix when given. Its owner is either empty or an app uid.
  if (change.kind == ChangeKind::AppStateRestore) {
    return (change.path.empty() || is_uuid_file(change.path, kDeviceAppStatePrefix, kDeviceAppStateSuffix)) &&
           is_valid_package_name(change.package) && (change.owner.empty() || is_app_uid(change.owner));
  }
  if (change.kind == ChangeKind::AppStateArchive && !change.package.empty() &&
      !is_valid_package_name(change.package)) {
    return false;
  }
  // A package is allowed only on an archive (restores returned above), and an owner or the
  // unpacked flag on no kind that reaches this point.
  if ((change.kind != ChangeKind::AppStateArchive && !change.package.empty()) || !change.owner.empty() ||
      change.unpacked) {
    return false;
  }
  // The default case covers the redirect, the proxy, the reverse and the overlay, none of which
  // may carry a path.
  switch (change.kind) {
    case ChangeKind::CaFile: return is_ca_file(change.path);
    case ChangeKind::Recording: return is_uuid_file(change.path, kDeviceRecordingPrefix, kDeviceRecordingSuffix);
    case ChangeKind::AppStateArchive: return is_uuid_file(change.path, kDeviceAppStatePrefix, kDeviceAppStateSuffix);
    default: return change.path.empty();
  }
}

std::string describe_change(const DeviceChange& change) {
  switch (change.kind) {
    case ChangeKind::Redirect: return fmt::format("the iptables redirect ({})", kIptablesChain);
    case ChangeKind::HttpProxy:
      if (change.earlier.empty()) return fmt::format("the global HTTP proxy setting (127.0.0.1:{})", change.port);
      return fmt::format("the global HTTP proxy setting (127.0.0.1:{} over the device's own {})", change.port,
                         change.earlier);
    case ChangeKind::Reverse: return fmt::format("adb reverse tcp:{}", change.port);
    case ChangeKind::CaOverlay: return "the capture CA's trust-store overlay";
    case ChangeKind::CaFile: return "the capture CA " + change.path;
    case ChangeKind::Recording: return "the screen recording " + change.path;
    case ChangeKind::AppStateArchive: return "the app state archive " + change.path;
    case ChangeKind::AppStateRestore:
      return fmt::format("the cut app state restore of {} ({})", change.package,
                         change.unpacked ? "unpacked, its owner and labels not yet fixed" : "its data cleared");
  }
  return "";
}

// The header line and "serial {serial}" come first, then one newline-terminated line per change;
// parse_journal requires both first lines to match exactly.
std::string journal_text(std::string_view serial, const std::vector<DeviceChange>& changes) {
  std::string text = fmt::format("{}\nserial {}\n", kJournalHeader, serial);
  for (const auto& change : changes) text += line_of(change) + "\n";
  return text;
}

Result<JournalContents> parse_journal(std::string_view serial, std::string_view text) {
  // The size is checked before any splitting, so an oversized file is never parsed.
  if (text.size() > kMaxJournalBytes) return fail(fmt::format("larger than {} bytes", kMaxJournalBytes));
  const auto lines = split_lines(text);
  if (lines.empty() || lines[0] != kJournalHeader) {
    return fail(fmt::format("not a change journal (its first line is {})", shown(lines.empty() ? "" : lines[0])));
  }
  // A journal copied to another serial's name is refused here, because its serial line names the
  // other device.
  if (lines.size() < 2 || lines[1] != "serial " + std::string(serial)) {
    return fail(fmt::format("not the journal of {} (its serial line is {})", serial,
                            shown(lines.size() < 2 ? "" : lines[1])));
  }
  // The line count is checked only after the header and serial lines, so a file that is not a
  // journal is reported as such first.
  if (lines.size() > kMaxJournalLines) return fail(fmt::format("more than {} lines", kMaxJournalLines));
  JournalContents contents;
  // A line that cannot be read is listed in refused with the reason, and the rest are still read.
  // Duplicate lines collapse into one entry through add_once.
  for (size_t i = 2; i < lines.size(); ++i) {
    if (auto change = parse_change(lines[i])) {
      add_once(contents.changes, *change);
    } else {
      contents.refused.push_back(fmt::format("{}: {}", shown(lines[i]), change.error().outer()));
    }
  }
  return contents;
}

// Two serials always give different names, because every byte that is kept is written as itself
// and every other byte as a %XX escape.
std::string journal_file_name(std::string_view serial) { return escaped_serial(serial) + std::string(kJournalSuffix); }

std::string journal_lock_name(std::string_view serial) { return escaped_serial(serial) + std::string(kLockSuffix); }

// For example, "emulator-5554.journal" gives "emulator-5554". ".journal" alone, a "%" with fewer
// than two characters after it, and a lower-case escape give no serial. "a%62.journal" decodes to
// "ab", whose own name is "ab.journal", so it is refused as well.
std::optional<std::string> serial_of_journal_file(std::string_view file_name) {
  if (!file_name.ends_with(kJournalSuffix) || file_name.size() == kJournalSuffix.size()) return std::nullopt;
  file_name.remove_suffix(kJournalSuffix.size());
  std::string serial;
  for (size_t i = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '%') {
      serial += file_name[i];
      continue;
    }
    if (i + 2 >= file_name.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(file_name[i + 1]), low = hex(file_name[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    serial += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Only the name journal_file_name gives that serial counts.
  if (escaped_serial(serial) != file_name) return std::nullopt;
  return serial;
}

// ---- ChangeJournal ----

ChangeJournal::ChangeJournal(Passkey, std::optional<fs::path> directory, std::optional<fs::path> hold_directory,
                             std::string adb_server, std::optional<std::string> unusable_reason)
    : directory_(std::move(directory)),
      hold_directory_(std::move(hold_directory)),
      adb_server_(std::move(adb_server)),
      unusable_(std::move(unusable_reason)) {}

// With no directory, changes are held only in memory: save_locked returns at once because no lock
// is ever taken.
std::shared_ptr<ChangeJournal> ChangeJournal::in_memory() {
  return std::make_shared<ChangeJournal>(Passkey{}, std::nullopt, std::nullopt, std::string(), std::nullopt);
}

// An unusable journal makes record and claim fail with the given reason, so no change is made on
// any device.
std::shared_ptr<ChangeJournal> ChangeJournal::unusable(std::string reason) {
  return std::make_shared<ChangeJournal>(Passkey{}, std::nullopt, std::nullopt, std::string(), std::move(reason));
}

// A single in-memory journal shared by the whole process and used as the default argument; what is
// recorded through it is never written to a file.
ChangeJournal& ChangeJournal::none() {
  static const std::shared_ptr<ChangeJournal> journal = in_memory();
  return *journal;
}

Result<fs::path> ChangeJournal::default_directory() {
  auto state = state_directory();
  if (!state) return fail(std::move(state.error()));
  return *state / kJournalDirectoryName;
}

std::shared_ptr<ChangeJournal> ChangeJournal::open(const fs::path& directory, std::optional<fs::path> hold_directory,
                                                   std::optional<std::string> adb_server) {
  // When no hold directory is given, it defaults to "holds" next to the journal directory.
  const fs::path holds = hold_directory.value_or(directory.parent_path() / "holds");
  // The journal decides which commands run on a device: nobody else may
  // write there, as for the CA beside it. The hold directory is checked each
  // time a hold is taken; the default one beside it (tests') is made private.
  for (const fs::path& level : {directory.parent_path(), directory}) {
    // The parent is created and checked before the directory itself. If either one cannot be made
    // private, the whole journal is unusable.
    auto usable = create_private_directory(level);
    if (usable) usable = check_private(level);
    if (!usable) {
      std::string reason = fmt::format("the device change journal cannot be kept in {}: {}", directory.string(),
                                       usable.error().outer());
      BLOG_WARN(kLogTarget, fmt::format("The device change journal cannot be kept in {}: {}; no capture changes a "
                                        "device until it can",
                                        directory.string(), usable.error().outer()));
      return unusable(std::move(reason));
    }
  }
  // Only the default hold directory is created here, and its failure is ignored. A given one is
  // checked when a hold is taken.
  if (!hold_directory) (void)create_private_directory(holds);
  std::string server = adb_server ? std::move(*adb_server) : adb_server_of_environment();
  return std::make_shared<ChangeJournal>(Passkey{}, directory, holds, std::move(server), std::nullopt);
}

// The bound is one second of slack plus the undo bound, at journal_undo_timeout, of each kind in
// kKindNames.
std::chrono::nanoseconds ChangeJournal::recovery_bound() {
  const Duration timeout = timings().journal_undo_timeout;
  std::chrono::nanoseconds bound = kRecoverySlack;
  for (const auto& name : kKindNames) bound += undo_bound(name.kind, timeout);
  return bound;
}

// The Device is created on first use and kept behind a unique_ptr, so the returned reference stays
// valid when the map gains entries; this function never removes one.
ChangeJournal::Device& ChangeJournal::device(const std::string& serial) {
  std::lock_guard lock(devices_mutex_);
  auto& slot = devices_[serial];
  if (!slot) slot = std::make_unique<Device>();
  return *slot;
}

// directory_ is dereferenced here, so this must only be called on a journal that has a directory.
fs::path ChangeJournal::file_of(std::string_view serial) const { return *directory_ / journal_file_name(serial); }

// The caller holds device.busy. The file holds the merged list of earlier and current changes; an
// empty list removes the file unless a claim is open.
Result<void> ChangeJournal::save_locked(const std::string& serial, Device& device) {
  // Without the lock the file is another daemon's, or none can be kept.
  if (!device.lock) return ok();
  const std::vector<DeviceChange> all = merged(device.earlier, device.current);
  const fs::path path = file_of(serial);
  if (all.empty()) {
    // A capture being set up keeps its claim on the device until it is done.
    if (device.claimed) return ok();
    // A failure to remove the file, other than the file being absent already, is only logged; the
    // device is let go either way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      BLOG_WARN(kLogTarget, fmt::format("Could not remove the change journal {}: {}", path.string(), os_error_text(errno)),
                log::text("serial", serial));
    }
    let_go(serial, device);
    device.earlier_is_this_runs = false;
    return ok();
  }
  // What the daemon writes, its own reader always takes.
  const std::string text = journal_text(serial, all);
  // The 2 counts the header and serial lines, so a full list is refused before anything is
  // written, and the old file stays as it was.
  if (all.size() + 2 > kMaxJournalLines || text.size() > kMaxJournalBytes) {
    return fail(fmt::format("the change journal {} is full ({} changes not undone)", path.string(), all.size()));
  }
  if (auto written = replace_file(path, text, kJournalFileMode); !written) {
    BLOG_WARN(kLogTarget, fmt::format("Could not write the change journal {}: {}", path.string(), written.error().outer()),
              log::text("serial", serial));
    return fail(fmt::format("the change journal {} cannot be written: {}", path.string(), written.error().outer()));
  }
  point_here_locked(serial, device);
  return ok();
}

// The steps run in this order: the unusable and validity checks, then the device's busy lock, the
// recovery of an earlier run's leftovers, taking the lock file, keeping the hold, adding the
// change and saving.
Result<void> ChangeJournal::record(const std::string& serial, const DeviceChange& change) {
  if (unusable_) return fail(fmt::format("{} is not made: {}", describe_change(change), *unusable_));
  if (!is_valid_change(change)) {
    BLOG_WARN(kLogTarget, fmt::format("Not journaled: {} is no change the daemon makes", describe_change(change)),
              log::text("serial", serial));
    return fail(fmt::format("{} is no change the daemon makes", describe_change(change)));
  }
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  if (directory_ && !state.lock) {
    // What an earlier run left goes first, so that its undo cannot take this one's change with it.
    recover_locked(serial, state);
    if (!state.lock) {
      auto taken = take_lock(serial, state);
      if (taken.lock != Lock::Taken) {
        BLOG_WARN(kLogTarget, fmt::format("{} is not made: {}", describe_change(change), taken.why),
                  log::text("serial", serial));
        return fail(fmt::format("{} is not made: {}", describe_change(change), taken.why));
      }
    }
  }
  if (auto kept = keep_hold_locked(serial, state); !kept) {
    BLOG_WARN(kLogTarget, fmt::format("{} is not made: {}", describe_change(change), kept.error().outer()),
              log::text("serial", serial));
    return fail(fmt::format("{} is not made: {}", describe_change(change), kept.error().outer()));
  }
  // held records whether an equal change was already listed, so a failed save removes only a
  // change this call added and never the one held before.
  const bool held = std::any_of(state.current.begin(), state.current.end(),
                                [&](const DeviceChange& c) { return same_change(c, change); });
  add_once(state.current, change);
  if (auto saved = save_locked(serial, state); !saved) {
    if (!held) remove_from(state.current, change);
    BLOG_WARN(kLogTarget, fmt::format("{} is not made: {}", describe_change(change), saved.error().outer()),
              log::text("serial", serial));
    return fail(fmt::format("{} is not made: {}", describe_change(change), saved.error().outer()));
  }
  return ok();
}

// The held entry that same_change matches is replaced in place, for example a proxy change with a
// new earlier setting. The old entry is put back if saving fails; the result is false when nothing
// matching is held.
Result<bool> ChangeJournal::update_held(const std::string& serial, const DeviceChange& change) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  auto held = std::find_if(state.current.begin(), state.current.end(),
                           [&](const DeviceChange& c) { return same_change(c, change); });
  if (held == state.current.end()) return false;
  const DeviceChange before = std::exchange(*held, change);
  if (auto saved = save_locked(serial, state); !saved) {
    *held = before;
    return fail(std::move(saved.error()));
  }
  return true;
}

// When nothing matching is held, the change is recorded as new, with every check that record
// makes.
Result<void> ChangeJournal::update(const std::string& serial, const DeviceChange& change) {
  auto updated = update_held(serial, change);
  if (!updated) return fail(std::move(updated.error()));
  if (*updated) return ok();
  return record(serial, change);
}

// The change is removed from both this run's and the earlier run's lists, and the file is saved
// only if something was removed.
void ChangeJournal::forget(const std::string& serial, const DeviceChange& change) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  const bool current = remove_from(state.current, change);
  const bool earlier = remove_from(state.earlier, change);
  // A file that could not be rewritten only lists a change too many: its
  // undo, checked, finds it gone.
  if (current || earlier) (void)save_locked(serial, state);
}

// A copy of the merged list in undo order, so callers can go through it without holding busy.
std::vector<DeviceChange> ChangeJournal::held(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  std::vector<DeviceChange> all = merged(state.earlier, state.current);
  sort_for_undo(all);
  return all;
}

// The undo runs only while this daemon holds the device. The change is forgotten only after a
// successful undo, so a failed one stays journaled.
Result<void> ChangeJournal::undo(const std::string& serial, const DeviceChange& change, Duration timeout) {
  if (auto mine = keep_hold(serial); !mine) return fail(left_to_holder(serial, change, mine.error()));
  auto undone = undo_change(serial, change, timeout);
  if (undone) forget(serial, change);
  return undone;
}

// The steps run in this order: recover, take the lock, keep the hold, mark the device claimed,
// recover again, refuse if leftovers remain, then write the journal before any change is made.
Result<void> ChangeJournal::claim(const std::string& serial) {
  if (unusable_) return fail(fmt::format("No capture changes {}: {}", serial, *unusable_));
  if (!directory_) return ok();
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  recover_locked(serial, state);
  // taken_now records whether this call took the lock; only then can another daemon have left
  // something in the meantime, which calls for the second recovery.
  const bool taken_now = !state.lock;
  if (taken_now) {
    if (auto taken = take_lock(serial, state); taken.lock != Lock::Taken) {
      // Only a Failed lock gets the "No capture changes" prefix; any other refusal's reason is
      // passed on as it is.
      return fail(taken.lock == Lock::Failed ? fmt::format("No capture changes {}: {}", serial, taken.why) : taken.why);
    }
  }
  if (auto kept = keep_hold_locked(serial, state); !kept) return fail(fmt::format("No capture changes {}: {}", serial, kept.error().outer()));
  // Claimed from here, so that the device stays held while nothing is listed.
  state.claimed = true;
  // What a daemon with another HOME left since the look above.
  if (taken_now) recover_locked(serial, state);
  // A capture's own entry would be the one left (the proxy setting is one
  // entry whatever its port): the retry of the leftover would undo the
  // capture's setting under it.
  if (!state.earlier.empty()) {
    // The claim is dropped before failing, so that a later save can remove an empty file.
    state.claimed = false;
    // The text names who left the changes: an earlier run when they came from a file, a restore
    // when all of this run's leftovers are app state, and an earlier capture otherwise.
    const std::string_view left_by = !state.earlier_is_this_runs       ? "an earlier run"
                                     : app_state_only(state.earlier) ? "a cut app state restore"
                                                                     : "an earlier capture";
    return fail(fmt::format("No capture changes {}: what {} left on it could not be undone: {}. It is tried again "
                            "each time the device is seen ready; the daemon's warnings say how to remove it by hand",
                            serial, left_by, describe_all(state.earlier)));
  }
  // The journal must take a write before the first change is made.
  const fs::path path = file_of(serial);
  // Even with nothing listed, the header and serial lines are written, so a file that can take
  // writes exists before any change is made.
  if (auto written = replace_file(path, journal_text(serial, merged(state.earlier, state.current)), kJournalFileMode);
      !written) {
    state.claimed = false;
    (void)save_locked(serial, state);
    return fail(fmt::format("No capture changes {}: the change journal {} cannot be written: {}", serial,
                            path.string(), written.error().outer()));
  }
  // As in save_locked, point_here_locked follows a write that succeeded.
  point_here_locked(serial, state);
  return ok();
}

// The claim is cleared first, so the save removes the file and lets the device go when nothing is
// listed.
void ChangeJournal::release(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  state.claimed = false;
  (void)save_locked(serial, state);
}

// One of this run's changes moves to the earlier list, so claim refuses the device until it is
// undone. The serial is added to left_ under jobs_mutex_, which is taken while busy is held.
void ChangeJournal::leave_for_retry(const std::string& serial, const DeviceChange& change) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  auto held = std::find_if(state.current.begin(), state.current.end(),
                           [&](const DeviceChange& c) { return same_change(c, change); });
  if (held == state.current.end()) return;
  // The flag is set only when the earlier list was empty, so that list is marked as this run's
  // only if none of its entries came from a file.
  if (state.earlier.empty()) state.earlier_is_this_runs = true;
  add_once(state.earlier, *held);
  state.current.erase(held);
  std::lock_guard lock(jobs_mutex_);
  left_.insert(serial);
}

// Every change of this run moves to the earlier list except recordings, archives and restores.
void ChangeJournal::leave_for_retry(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  // A recording or a restore runs on beside a capture: its file stays this run's own.
  std::vector<DeviceChange> kept;
  for (auto& change : state.current) {
    if (change.kind == ChangeKind::Recording || change.kind == ChangeKind::AppStateArchive ||
        change.kind == ChangeKind::AppStateRestore) {
      kept.push_back(std::move(change));
    } else {
      if (state.earlier.empty()) state.earlier_is_this_runs = true;
      add_once(state.earlier, change);
    }
  }
  state.current = std::move(kept);
  // The serial goes into left_ only when something is waiting to be undone.
  if (!state.earlier.empty()) {
    std::lock_guard lock(jobs_mutex_);
    left_.insert(serial);
  }
}

}  // namespace brevanto::adb
