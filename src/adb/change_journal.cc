// The per-device journal of changes not yet undone, and the undo of what an
// earlier run left.
#include "adb/change_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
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

constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kJournalDirectoryName = "journal";
constexpr mode_t kJournalFileMode = 0600;
// More journals than any machine has devices: the start-up scan stops there.
constexpr size_t kMaxJournalFiles = 1000;
// What a recovery may take beyond its commands' deadlines (starting them).
constexpr auto kRecoverySlack = std::chrono::seconds(1);

// The words of a journal line for each kind, and whether it carries a value.
struct KindName {
  ChangeKind kind;
  std::string_view word;
};
constexpr KindName kKindNames[] = {
    {ChangeKind::Redirect, "redirect"}, {ChangeKind::HttpProxy, "http-proxy"}, {ChangeKind::Reverse, "reverse"},
    {ChangeKind::CaOverlay, "ca-overlay"}, {ChangeKind::CaFile, "ca-file"},     {ChangeKind::Recording, "recording"},
    {ChangeKind::AppStateArchive, "app-state-archive"},
};

std::string_view word_of(ChangeKind kind) {
  for (const auto& name : kKindNames) {
    if (name.kind == kind) return name.word;
  }
  return "";
}

bool has_port(ChangeKind kind) { return kind == ChangeKind::HttpProxy || kind == ChangeKind::Reverse; }
bool has_path(ChangeKind kind) {
  return kind == ChangeKind::CaFile || kind == ChangeKind::Recording || kind == ChangeKind::AppStateArchive;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "9a5ba575.0": the subject hash the stores name certificates by.
bool is_certificate_name(std::string_view name) {
  return name.size() == 10 && std::all_of(name.begin(), name.begin() + 8, is_lower_hex) && name[8] == '.' &&
         is_ascii_digit(name[9]);
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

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
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  path.remove_prefix(prefix.size());
  path.remove_suffix(suffix.size());
  return is_lower_uuid(path);
}

bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
}

// A port as the journal writes it: decimal, no sign, no leading zero.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0' || !std::all_of(text.begin(), text.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  const unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string line_of(const DeviceChange& change) {
  std::string line(word_of(change.kind));
  if (has_port(change.kind)) line += fmt::format(" {}", change.port);
  if (has_path(change.kind)) line += " " + change.path;
  if (!change.earlier.empty()) line += " " + change.earlier;
  return line;
}

// One line of a journal as a change, or why it is not one.
Result<DeviceChange> parse_change(std::string_view line) {
  if (line.size() > kMaxJournalLineBytes) return fail(fmt::format("longer than {} bytes", kMaxJournalLineBytes));
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return fail("not printable ASCII");
  }
  const size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  const auto* name = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                  [&](const KindName& candidate) { return candidate.word == word; });
  if (name == std::end(kKindNames)) return fail("not a kind of change");
  DeviceChange change{.kind = name->kind};
  if (has_port(change.kind)) {
    std::string_view port_text = value;
    if (change.kind == ChangeKind::HttpProxy) {
      // "{port}" or "{port} {the device's own setting}"
      const size_t second = value.find(' ');
      port_text = value.substr(0, second);
      if (second != std::string_view::npos) change.earlier = std::string(value.substr(second + 1));
    }
    auto port = parse_port(port_text);
    if (!port) return fail("not a port");
    change.port = *port;
    if (!change.earlier.empty() && !is_proxy_setting(change.earlier)) return fail("not a proxy setting");
  } else if (has_path(change.kind)) {
    change.path = std::string(value);
  } else if (blank != std::string_view::npos) {
    return fail("this kind takes no value");
  }
  if (!is_valid_change(change)) return fail("not a file the daemon makes");
  return change;
}

void add_once(std::vector<DeviceChange>& changes, const DeviceChange& change) {
  if (std::none_of(changes.begin(), changes.end(), [&](const DeviceChange& held) { return same_change(held, change); })) {
    changes.push_back(change);
  }
}

bool remove_from(std::vector<DeviceChange>& changes, const DeviceChange& change) {
  return std::erase_if(changes, [&](const DeviceChange& held) { return same_change(held, change); }) != 0;
}

// An earlier run's changes, then this run's, each once.
std::vector<DeviceChange> merged(const std::vector<DeviceChange>& earlier, const std::vector<DeviceChange>& current) {
  std::vector<DeviceChange> all = earlier;
  for (const auto& change : current) add_once(all, change);
  return all;
}

// In the order an undo takes them (the kinds' order), each kind's as they came.
void sort_for_undo(std::vector<DeviceChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const DeviceChange& a, const DeviceChange& b) { return a.kind < b.kind; });
}

std::string describe_all(const std::vector<DeviceChange>& changes) {
  std::string text;
  for (const auto& change : changes) text += (text.empty() ? "" : ", ") + describe_change(change);
  return text;
}

// A name is shown in the log as at most this much of itself.
std::string shown(std::string_view text) {
  constexpr size_t kShown = 80;
  return debug_quote(lossy_utf8(text.substr(0, kShown))) + (text.size() > kShown ? "..." : "");
}

// A directory only this user can change.
Result<void> check_private(const fs::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a directory", directory.string()));
  if (info.st_uid != ::geteuid() || (info.st_mode & kGroupOtherWrite) != 0) {
    return fail(fmt::format("{} is not private to this user (mode {:04o}{})", directory.string(),
                            info.st_mode & 07777,
                            info.st_uid != ::geteuid() ? fmt::format(", owner uid {}", info.st_uid) : ""));
  }
  return ok();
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

// Moves a journal file or lock that must not be used (a link, a FIFO,
// another user's, writable by others) out of the way under a name of its
// own, so that a fresh one can be made; what it lists is never undone.
// False when nothing stands at the path or it could not be moved.
bool set_aside(const std::string& serial, const fs::path& path, std::string_view what, const Error& why) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  const auto stamp = std::chrono::system_clock::now().time_since_epoch() / std::chrono::microseconds(1);
  const fs::path aside = fmt::format("{}.set-aside-{}", path.string(), stamp);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    BLOG_WARN(kLogTarget,
              fmt::format("The {} {} cannot be used, nor set aside: {}; renaming it failed: {}", what, path.string(),
                          why.outer(), os_error_text(errno)),
              log::text("serial", serial));
    return false;
  }
  BLOG_WARN(kLogTarget,
            fmt::format("The {} {} cannot be used, and is set aside as {}: {}", what, path.string(), aside.string(),
                        why.outer()),
            log::text("serial", serial));
  return true;
}


}  // namespace

DeviceChange redirect_change() { return {.kind = ChangeKind::Redirect}; }
DeviceChange http_proxy_change(uint16_t port, std::string earlier) {
  return {.kind = ChangeKind::HttpProxy, .port = port, .earlier = std::move(earlier)};
}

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
    return std::all_of(host.begin(), host.end(), [](char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F') || c == ':'; });
  }
  return std::all_of(host.begin(), host.end(), is_host_character);
}
DeviceChange reverse_change(uint16_t port) { return {.kind = ChangeKind::Reverse, .port = port}; }
DeviceChange ca_overlay_change() { return {.kind = ChangeKind::CaOverlay}; }
DeviceChange ca_file_change(std::string path) { return {.kind = ChangeKind::CaFile, .path = std::move(path)}; }
DeviceChange recording_change(std::string path) { return {.kind = ChangeKind::Recording, .path = std::move(path)}; }
DeviceChange app_state_archive_change(std::string path) {
  return {.kind = ChangeKind::AppStateArchive, .path = std::move(path)};
}

bool is_valid_change(const DeviceChange& change) {
  if (has_port(change.kind) != (change.port != 0)) return false;
  if (!change.earlier.empty() && (change.kind != ChangeKind::HttpProxy || !is_proxy_setting(change.earlier))) {
    return false;
  }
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
  }
  return "";
}

std::string journal_text(std::string_view serial, const std::vector<DeviceChange>& changes) {
  std::string text = fmt::format("{}\nserial {}\n", kJournalHeader, serial);
  for (const auto& change : changes) text += line_of(change) + "\n";
  return text;
}

Result<JournalContents> parse_journal(std::string_view serial, std::string_view text) {
  if (text.size() > kMaxJournalBytes) return fail(fmt::format("larger than {} bytes", kMaxJournalBytes));
  const auto lines = split_lines(text);
  if (lines.empty() || lines[0] != kJournalHeader) {
    return fail(fmt::format("not a change journal (its first line is {})", shown(lines.empty() ? "" : lines[0])));
  }
  if (lines.size() < 2 || lines[1] != "serial " + std::string(serial)) {
    return fail(fmt::format("not the journal of {} (its serial line is {})", serial,
                            shown(lines.size() < 2 ? "" : lines[1])));
  }
  if (lines.size() > kMaxJournalLines) return fail(fmt::format("more than {} lines", kMaxJournalLines));
  JournalContents contents;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (auto change = parse_change(lines[i])) {
      add_once(contents.changes, *change);
    } else {
      contents.refused.push_back(fmt::format("{}: {}", shown(lines[i]), change.error().outer()));
    }
  }
  return contents;
}

std::string journal_file_name(std::string_view serial) { return escaped_serial(serial) + std::string(kJournalSuffix); }

std::string journal_lock_name(std::string_view serial) { return escaped_serial(serial) + std::string(kLockSuffix); }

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

namespace {

// The devices whose journal files lie in `directory`, up to the number the
// daemon ever looks at.
std::vector<std::string> journal_serials(const std::filesystem::path& directory) {
  std::vector<std::string> serials;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (auto serial = serial_of_journal_file(entry->d_name)) serials.push_back(std::move(*serial));
      if (serials.size() == kMaxJournalFiles) break;
    }
    ::closedir(listing);
  }
  return serials;
}

}  // namespace

// ---- ChangeJournal ----

ChangeJournal::ChangeJournal(Passkey, std::optional<fs::path> directory, std::optional<fs::path> hold_directory,
                             std::optional<std::string> unusable_reason)
    : directory_(std::move(directory)),
      hold_directory_(std::move(hold_directory)),
      unusable_(std::move(unusable_reason)) {}

std::shared_ptr<ChangeJournal> ChangeJournal::in_memory() {
  return std::make_shared<ChangeJournal>(Passkey{}, std::nullopt, std::nullopt, std::nullopt);
}

std::shared_ptr<ChangeJournal> ChangeJournal::unusable(std::string reason) {
  return std::make_shared<ChangeJournal>(Passkey{}, std::nullopt, std::nullopt, std::move(reason));
}

ChangeJournal& ChangeJournal::none() {
  static const std::shared_ptr<ChangeJournal> journal = in_memory();
  return *journal;
}

Result<fs::path> ChangeJournal::default_directory() {
  auto state = state_directory();
  if (!state) return fail(std::move(state.error()));
  return *state / kJournalDirectoryName;
}

fs::path ChangeJournal::default_hold_directory() {
  if (const char* set = std::getenv("BREVANTO_DEVICE_HOLD_DIR"); set != nullptr && *set != '\0') return set;
  // /tmp exists on every system the daemon runs on, whatever HOME says; the
  // folder is this user's own, checked as private before it is used.
  return fmt::format("/tmp/brevanto-{}-device-holds", ::geteuid());
}

std::shared_ptr<ChangeJournal> ChangeJournal::open(const fs::path& directory, std::optional<fs::path> hold_directory) {
  const fs::path holds = hold_directory.value_or(directory.parent_path() / "holds");
  // The journal decides which commands run on a device: nobody else may
  // write there, as for the CA beside it; nor may anyone else take or let go
  // of a hold.
  for (const fs::path& level : {directory.parent_path(), directory, holds}) {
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
  return std::make_shared<ChangeJournal>(Passkey{}, directory, holds, std::nullopt);
}

std::chrono::nanoseconds ChangeJournal::recovery_bound() {
  const Duration timeout = timings().journal_undo_timeout;
  std::chrono::nanoseconds bound = kRecoverySlack;
  for (const auto& name : kKindNames) bound += undo_bound(name.kind, timeout);
  return bound;
}

ChangeJournal::Device& ChangeJournal::device(const std::string& serial) {
  std::lock_guard lock(devices_mutex_);
  auto& slot = devices_[serial];
  if (!slot) slot = std::make_unique<Device>();
  return *slot;
}

fs::path ChangeJournal::file_of(std::string_view serial) const { return *directory_ / journal_file_name(serial); }

namespace {

// Opens (making it when missing) and locks a lock file without waiting;
// nothing when another process holds it (`held`), an error otherwise.
Result<std::optional<UniqueFd>> lock_file(const std::string& serial, const fs::path& path, std::string_view what) {
  auto fd = open_private_file(path, O_RDWR | O_CREAT, kJournalFileMode);
  if (!fd && set_aside(serial, path, what, fd.error())) fd = open_private_file(path, O_RDWR | O_CREAT, kJournalFileMode);
  if (!fd) return fail(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  }
  return std::optional<UniqueFd>(std::move(*fd));
}

}  // namespace

ChangeJournal::Taking ChangeJournal::take_lock(const std::string& serial, Device& device) {
  // The journal's lock, then the machine-wide hold: another daemon of this
  // user, whatever its HOME (and so its journal), may be changing the device.
  const fs::path hold_path = *hold_directory_ / journal_lock_name(serial);
  const std::tuple<fs::path, std::string_view, std::string> locks[] = {
      {*directory_ / journal_lock_name(serial), "change journal's lock", "the change journal of " + serial},
      {hold_path, "device hold", fmt::format("the device {} (its hold {})", serial, hold_path.string())},
  };
  UniqueFd taken[2];
  for (size_t i = 0; i < std::size(locks); ++i) {
    const auto& [path, what, held] = locks[i];
    auto lock = lock_file(serial, path, what);
    if (!lock) {
      std::string why = fmt::format("Could not lock the change journal of {}: {}", serial, lock.error().outer());
      BLOG_WARN(kLogTarget, why, log::text("serial", serial));
      return {Lock::Failed, std::move(why)};
    }
    if (!*lock) {
      return {Lock::HeldElsewhere, fmt::format("Another brevanto-core running on this machine holds {}: what it "
                                               "changed on the device is its own to undo. Stop its capture (or that "
                                               "daemon) first",
                                               held)};
    }
    taken[i] = std::move(**lock);
  }
  device.lock = std::move(taken[0]);
  device.hold = std::move(taken[1]);
  return {Lock::Taken, ""};
}

void ChangeJournal::let_go(Device& device) {
  device.lock.reset();
  device.hold.reset();
}

Result<void> ChangeJournal::save_locked(const std::string& serial, Device& device) {
  // Without the lock the file is another daemon's, or none can be kept.
  if (!device.lock) return ok();
  const std::vector<DeviceChange> all = merged(device.earlier, device.current);
  const fs::path path = file_of(serial);
  if (all.empty()) {
    // A capture being set up keeps its claim on the device until it is done.
    if (device.claimed) return ok();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      BLOG_WARN(kLogTarget, fmt::format("Could not remove the change journal {}: {}", path.string(), os_error_text(errno)),
                log::text("serial", serial));
    }
    let_go(device);
    device.earlier_is_this_runs = false;
    return ok();
  }
  // What the daemon writes, its own reader always takes.
  const std::string text = journal_text(serial, all);
  if (all.size() + 2 > kMaxJournalLines || text.size() > kMaxJournalBytes) {
    return fail(fmt::format("the change journal {} is full ({} changes not undone)", path.string(), all.size()));
  }
  if (auto written = replace_file(path, text, kJournalFileMode); !written) {
    BLOG_WARN(kLogTarget, fmt::format("Could not write the change journal {}: {}", path.string(), written.error().outer()),
              log::text("serial", serial));
    return fail(fmt::format("the change journal {} cannot be written: {}", path.string(), written.error().outer()));
  }
  return ok();
}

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

void ChangeJournal::forget(const std::string& serial, const DeviceChange& change) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  const bool current = remove_from(state.current, change);
  const bool earlier = remove_from(state.earlier, change);
  // A file that could not be rewritten only lists a change too many: its
  // undo, checked, finds it gone.
  if (current || earlier) (void)save_locked(serial, state);
}

std::vector<DeviceChange> ChangeJournal::held(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  std::vector<DeviceChange> all = merged(state.earlier, state.current);
  sort_for_undo(all);
  return all;
}

Result<void> ChangeJournal::undo(const std::string& serial, const DeviceChange& change, Duration timeout) {
  auto undone = undo_change(serial, change, timeout);
  if (undone) forget(serial, change);
  return undone;
}

Result<void> ChangeJournal::claim(const std::string& serial) {
  if (unusable_) return fail(fmt::format("No capture changes {}: {}", serial, *unusable_));
  if (!directory_) return ok();
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  recover_locked(serial, state);
  if (!state.lock) {
    if (auto taken = take_lock(serial, state); taken.lock != Lock::Taken) {
      return fail(taken.lock == Lock::Failed ? fmt::format("No capture changes {}: {}", serial, taken.why) : taken.why);
    }
  }
  // The journal must take a write before the first change is made.
  const fs::path path = file_of(serial);
  if (auto written = replace_file(path, journal_text(serial, merged(state.earlier, state.current)), kJournalFileMode);
      !written) {
    (void)save_locked(serial, state);
    return fail(fmt::format("No capture changes {}: the change journal {} cannot be written: {}", serial,
                            path.string(), written.error().outer()));
  }
  state.claimed = true;
  return ok();
}

void ChangeJournal::release(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  state.claimed = false;
  (void)save_locked(serial, state);
}

void ChangeJournal::leave_for_retry(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  // A recording or a restore runs on beside a capture: its file stays this run's own.
  std::vector<DeviceChange> kept;
  for (auto& change : state.current) {
    if (change.kind == ChangeKind::Recording || change.kind == ChangeKind::AppStateArchive) {
      kept.push_back(std::move(change));
    } else {
      if (state.earlier.empty()) state.earlier_is_this_runs = true;
      add_once(state.earlier, change);
    }
  }
  state.current = std::move(kept);
}

bool ChangeJournal::undo_what_is_left(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::string, Device*>> devices;
  {
    std::lock_guard lock(devices_mutex_);
    for (auto& [serial, state] : devices_) devices.emplace_back(serial, state.get());
  }
  // Every command within the bound, whatever its own deadline.
  DeviceCallDeadline bound(deadline);
  const Duration timeout = timings().journal_undo_timeout;
  bool all_undone = true;
  for (auto& [serial, state] : devices) {
    // A recovery still under way (finish() stopped waiting for it) holds the
    // device until it ends.
    std::unique_lock busy(state->busy, deadline);
    if (!busy) {
      BLOG_WARN(kLogTarget, "The undo of what an earlier run left on the device was still under way; its journal keeps "
                            "what it had not undone",
                log::text("serial", serial));
      all_undone = false;
      continue;
    }
    std::vector<DeviceChange> changes = merged(state->earlier, state->current);
    if (changes.empty()) continue;
    sort_for_undo(changes);
    // One more try on a device that answers; one that does not would only
    // cost every command's deadline.
    std::optional<Error> unreachable;
    if (std::chrono::steady_clock::now() >= deadline) {
      unreachable = Error("the clean-up had no time left for it");
    } else if (auto answer = run_adb(serial, {"get-state"}, timeout); !answer || trim(*answer) != "device") {
      unreachable = answer ? Error(fmt::format("adb get-state answered {}", debug_quote(trim(*answer))))
                           : std::move(answer.error());
    }
    // One reason for each change that stays.
    std::vector<std::string> reasons;
    for (const auto& change : changes) {
      if (unreachable) {
        reasons.push_back(fmt::format("The device {} may still have {}: it was not tried again ({}). Remove it by "
                                      "hand: {}",
                                      serial, describe_change(change), unreachable->outer(),
                                      removal_by_hand(serial, change)));
      } else if (auto undone = undo_change(serial, change, timeout); !undone) {
        reasons.push_back(undone.error().outer());
      } else {
        remove_from(state->earlier, change);
        remove_from(state->current, change);
      }
    }
    (void)save_locked(serial, *state);
    for (const auto& reason : reasons) {
      BLOG_WARN(kLogTarget, fmt::format("{}; the journal keeps it for the next start", reason),
                log::text("serial", serial));
    }
    all_undone = all_undone && reasons.empty();
  }
  return all_undone;
}

bool ChangeJournal::others_hold_nothing() {
  if (!directory_) return true;
  const std::vector<std::string> serials = journal_serials(*directory_);
  bool nothing = true;
  for (const auto& serial : serials) {
    {
      // This run's own are the last look's.
      std::lock_guard lock(devices_mutex_);
      if (auto found = devices_.find(serial); found != devices_.end()) {
        std::unique_lock busy(found->second->busy, std::try_to_lock);
        if (!busy || found->second->lock) continue;
      }
    }
    // A journal whose lock a running daemon holds is that daemon's to undo.
    const fs::path lock_path = *directory_ / journal_lock_name(serial);
    if (auto lock = open_private_file(lock_path, O_RDWR)) {
      if (::flock(lock->get(), LOCK_SH | LOCK_NB) != 0) continue;
    }
    const fs::path path = file_of(serial);
    auto file = open_private_file(path, O_RDONLY);
    auto text = file ? file_io::read_all(file->get(), kMaxJournalBytes) : Result<std::string>(fail(file.error()));
    auto read = text ? parse_journal(serial, *text) : Result<JournalContents>(fail(std::move(text.error())));
    if (read && read->changes.empty() && read->refused.empty()) continue;
    nothing = false;
    BLOG_WARN(kLogTarget,
              fmt::format("The change journal {} of a brevanto-core no longer running holds {}; it is undone once a "
                          "daemon sees the device",
                          path.string(), read ? describe_all(read->changes) : "what cannot be read: " + read.error().outer()),
              log::text("serial", serial));
  }
  return nothing;
}

void ChangeJournal::recover(const std::string& serial) {
  if (!directory_) return;
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  recover_locked(serial, state);
}

void ChangeJournal::recover_locked(const std::string& serial, Device& state) {
  if (!state.lock) {
    // Nothing of this run's is in the device's file (what it holds in
    // memory alone stays there): a file is an earlier run's, or that of
    // another daemon still running.
    const fs::path path = file_of(serial);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return;
    switch (take_lock(serial, state).lock) {
      case Lock::Taken: break;
      case Lock::HeldElsewhere:
        BLOG_INFO(kLogTarget, "The change journal of this device belongs to another running brevanto-core; left to it",
                  log::text("serial", serial));
        return;
      case Lock::Failed: return;
    }
    // What is not a file of this user's that only this user can change is
    // moved out of the way, unread: its lines could name any change.
    if (auto file = open_private_file(path, O_RDONLY); !file) {
      set_aside(serial, path, "change journal", file.error());
    } else {
      auto text = file_io::read_all(file->get(), kMaxJournalBytes + 1);
      auto read = text ? parse_journal(serial, *text) : Result<JournalContents>(fail(std::move(text.error())));
      // Nothing the reader refuses is lost: it is kept aside, for a person
      // to look at, and what it could take is undone.
      if (!read) {
        set_aside(serial, path, "change journal", read.error());
      } else {
        for (const auto& refused : read->refused) {
          BLOG_WARN(kLogTarget, fmt::format("A line of the change journal {} is ignored: {}", path.string(), refused),
                    log::text("serial", serial));
        }
        if (!read->refused.empty()) {
          set_aside(serial, path, "change journal", Error(fmt::format("{} lines refused", read->refused.size())));
        }
        state.earlier = std::move(read->changes);
        state.earlier_is_this_runs = false;
      }
    }
    if (state.earlier.empty()) {
      // Nothing to undo: the file goes, and the lock with it.
      (void)save_locked(serial, state);
      return;
    }
    (void)save_locked(serial, state);
  } else if (state.earlier.empty()) {
    return;
  }
  sort_for_undo(state.earlier);
  if (state.earlier_is_this_runs) {
    BLOG_WARN(kLogTarget,
              fmt::format("Undoing what a capture left on {}: {}", serial, describe_all(state.earlier)),
              log::text("serial", serial));
  } else {
    BLOG_WARN(kLogTarget, fmt::format("Undoing what an earlier run left on {}: {}", serial, describe_all(state.earlier)),
              log::text("serial", serial));
  }
  std::vector<DeviceChange> left;
  for (const auto& change : state.earlier) {
    if (auto undone = undo_change(serial, change, timings().journal_undo_timeout); !undone) {
      BLOG_WARN(kLogTarget,
                fmt::format("{}; the journal keeps it for the next time the device is seen", undone.error().outer()),
                log::text("serial", serial));
      left.push_back(change);
    }
  }
  if (left.empty()) {
    BLOG_INFO(kLogTarget,
              state.earlier_is_this_runs ? "Undid what a capture left on the device"
                                         : "Undid what an earlier run left on the device",
              log::text("serial", serial));
  }
  state.earlier = std::move(left);
  (void)save_locked(serial, state);
}

void ChangeJournal::run_soon(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (closed_ || !queued_.insert(key).second) return;
    ++jobs_;
  }
  auto done = [this] {
    std::lock_guard lock(jobs_mutex_);
    if (--jobs_ == 0) jobs_done_.notify_all();
  };
  try {
    WorkerPool::shared().submit([self = shared_from_this(), key, job = std::move(job), done] {
      {
        std::lock_guard lock(self->jobs_mutex_);
        self->queued_.erase(key);
      }
      job();
      done();
    });
  } catch (const std::system_error& error) {
    BLOG_WARN(kLogTarget, fmt::format("Could not start undoing what an earlier run left: {}", error.what()));
    {
      std::lock_guard lock(jobs_mutex_);
      queued_.erase(key);
    }
    done();
  }
}

void ChangeJournal::recover_soon(const std::string& serial) {
  if (!directory_) return;
  run_soon(serial, [this, serial] { recover(serial); });
}

void ChangeJournal::recover_connected_soon() {
  if (!directory_) return;
  const std::vector<std::string> serials = journal_serials(*directory_);
  if (serials.empty()) return;
  // The key cannot be a serial: "%" never stays in one.
  run_soon("%start-up", [this, serials] {
    auto rows = list_devices();
    if (!rows) {
      BLOG_WARN(kLogTarget, fmt::format("Could not list the Android devices to undo what an earlier run left on them: "
                                        "{}; each is undone once it is seen",
                                        rows.error().outer()));
      return;
    }
    for (const auto& serial : serials) {
      const bool connected = std::any_of(rows->begin(), rows->end(), [&](const AdbDevice& row) {
        return row.serial == serial && row.state == "device";
      });
      if (connected) {
        recover(serial);
      } else {
        BLOG_INFO(kLogTarget, "What an earlier run left on this device is undone once it is connected",
                  log::text("serial", serial));
      }
    }
  });
}

bool ChangeJournal::finish(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(jobs_mutex_);
  closed_ = true;
  return jobs_done_.wait_until(lock, deadline, [&] { return jobs_ == 0; });
}

}  // namespace brevanto::adb
