// Who may change a device: the journal's own lock and the hold on the device
// that every daemon on the machine takes, whatever its user, HOME or
// environment, in one directory where no user can remove or replace
// another's file.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "adb/change_journal.h"
#include "adb/journal_internal.h"
#include "adb/runner.h"
#include "adb/timings.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/text.h"

namespace brevanto::adb {

using namespace journal_internal;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMachineHoldDirectory = "/var/tmp";
constexpr std::string_view kHoldFilePrefix = "brevanto-device-";
constexpr std::string_view kHoldFileSuffix = ".hold";
// Read by every daemon whatever its user; written only by its owner (or root).
constexpr mode_t kHoldFileMode = 0644;
// A hold file replaced this often while it is taken is given up on.
constexpr int kHoldAttempts = 8;
constexpr std::string_view kDefaultAdbPort = "5037";
constexpr std::string_view kHoldHeader = "brevanto-core device hold 1";
// A hold file read back larger than this says nothing.
constexpr size_t kMaxHoldBytes = 4096;

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

// One line whatever the value: bytes outside printable ASCII, and "%", as %XX.
std::string line_safe(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    out += c < 0x20 || c >= 0x7f || c == '%' ? fmt::format("%{:02X}", c) : std::string(1, static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> from_line_safe(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size() ||
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr != text.data() + i + 3) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool names_same_file(int fd, const fs::path& path) {
  struct stat held {}, there {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

HoldRecord read_hold(int fd) {
  std::string text(kMaxHoldBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxHoldBytes) return {};
  text.resize(got);
  return parse_hold(text);
}

// Written over the old text and only then cut to its length: a daemon that
// reads it without the lock (to name who holds the device) never finds it
// empty. What a daemon acts on it reads under the lock.
Result<void> write_hold(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return fail(os_error_text(errno));
  return ok();
}

// "user root, process 4242": the holder as its hold file names it, whose
// user is the file's owner when the file does not say.
std::string holder_of(uid_t owner, const HoldRecord& record) {
  const std::string user = describe_user(record.uid.value_or(owner));
  if (!record.pid) return fmt::format("{}, its process id not written", user);
  return fmt::format("{}, process {}", user, *record.pid);
}

// An exclusive lock on `fd` without waiting: false while another process
// holds one.
Result<bool> try_lock(int fd, const fs::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  }
  return true;
}

// A new hold file, written and locked under a name of its own, then linked
// in place, so that no daemon ever finds it empty or unlocked. The errno
// when it cannot be made (EEXIST: one is there).
std::expected<UniqueFd, int> make_hold_file(const fs::path& path, std::string_view text) {
  std::random_device random;
  const std::string scratch = fmt::format("{}.tmp-{}-{:08x}", path.string(), ::getpid(), random());
  UniqueFd fd(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHoldFileMode));
  if (!fd) return std::unexpected(errno);
  // Whatever the umask: every daemon reads who holds the device.
  int error = ::fchmod(fd.get(), kHoldFileMode) == 0 ? 0 : errno;
  if (error == 0 && !file_io::write_all(fd.get(), text)) error = EIO;
  if (error == 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) error = errno;
  if (error == 0 && ::link(scratch.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(scratch.c_str());
  if (error != 0) return std::unexpected(error);
  return fd;
}

// What taking a hold file found.
struct HoldFound {
  enum Outcome : uint8_t {
    Taken,        // made now, or taken over from a holder that ended
    Held,         // by a running process
    LeftByOther,  // by another user's daemon that ended, which only that user or root may take over
    Refused,      // `why`
  };
  Outcome outcome = Refused;
  UniqueFd fd{};        // Taken
  bool made = false;    // Taken: made now, with the text asked for
  uid_t owner = 0;      // the file's owner
  HoldRecord record{};  // what the file said when it was found
  std::string why{};    // Refused
};

HoldFound take_hold_file(const std::string& serial, const fs::path& path, std::string_view text) {
  const uid_t self = ::geteuid();
  auto refused = [&](std::string why) { return HoldFound{.outcome = HoldFound::Refused, .why = std::move(why)}; };
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    auto made = make_hold_file(path, text);
    if (made) return {.outcome = HoldFound::Taken, .fd = std::move(*made), .made = true, .owner = self};
    if (made.error() != EEXIST) return refused(fmt::format("{}: {}", path.string(), os_error_text(made.error())));
    // Read-only where only its owner may write: enough to tell who holds it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int open_error = errno;
    struct stat info {};
    if (fd ? ::fstat(fd.get(), &info) != 0 : ::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // let go since
      return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
    }
    // Root and the file's owner may move it, or write to it.
    const bool movable = info.st_uid == self || self == 0;
    if (!fd || !S_ISREG(info.st_mode)) {
      if (S_ISREG(info.st_mode) && !movable) {
        return refused(fmt::format("the hold file {} of {} cannot be opened: {}", path.string(),
                                   describe_user(info.st_uid), os_error_text(open_error)));
      }
      // A link, a FIFO or a directory where the hold file belongs, or a file
      // of this user's it cannot open: moved out of the way when it may be.
      const std::string what = S_ISLNK(info.st_mode)  ? "a symbolic link"
                               : S_ISREG(info.st_mode) ? "a file that cannot be opened (" + os_error_text(open_error) + ")"
                                                       : "not a regular file";
      if (movable && set_aside(serial, path, "device hold file", Error(what))) continue;
      return refused(fmt::format("{} is {} of {}, which {} out of the way", path.string(), what,
                                 describe_user(info.st_uid), movable ? "could not be moved" : "this user cannot move"));
    }
    HoldFound found{.owner = info.st_uid, .record = read_hold(fd.get())};
    auto locked = try_lock(fd.get(), path);
    if (!locked) return refused(locked.error().outer());
    if (!*locked) return {.outcome = HoldFound::Held, .owner = found.owner, .record = found.record};
    // Its holder ended. One that let go removed the file first: this lock
    // is on a file no longer there.
    if (!names_same_file(fd.get(), path)) continue;
    // Read again under the lock: what was read before it may be a text its
    // holder was rewriting as it let go (the journal it names, say).
    found.record = read_hold(fd.get());
    if (!movable) {
      found.outcome = HoldFound::LeftByOther;
      return found;
    }
    if ((::fcntl(fd.get(), F_GETFL) & O_ACCMODE) != O_RDWR) {
      return refused(fmt::format("the hold file {} cannot be written (mode {:04o})", path.string(),
                                 info.st_mode & 07777));
    }
    found.outcome = HoldFound::Taken;
    found.fd = std::move(fd);
    return found;
  }
  return refused(fmt::format("{} was replaced again and again while this daemon took it", path.string()));
}

}  // namespace

std::string adb_server_name(const char* socket, const char* address, const char* port) {
  std::string host = is_set(address) ? address : "localhost";
  std::string port_text = is_set(port) ? port : std::string(kDefaultAdbPort);
  if (is_set(socket)) {
    std::string_view spec = socket;
    // Another kind of socket (a Unix one) is named by its whole text.
    if (!spec.starts_with("tcp:")) return std::string(spec);
    spec.remove_prefix(4);
    const size_t colon = spec.rfind(':');
    host = colon == std::string_view::npos ? "localhost" : std::string(spec.substr(0, colon));
    port_text = std::string(colon == std::string_view::npos ? spec : spec.substr(colon + 1));
  }
  host = to_lower_ascii(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "127.0.0.1" || host == "::1") host = "localhost";
  return fmt::format("tcp:{}:{}", host, port_text);
}

std::string adb_server_of_environment() {
  return adb_server_name(std::getenv("ADB_SERVER_SOCKET"), std::getenv("ANDROID_ADB_SERVER_ADDRESS"),
                         std::getenv("ANDROID_ADB_SERVER_PORT"));
}

std::string device_hold_file_name(std::string_view adb_server, std::string_view serial) {
  std::string key(adb_server);
  key += '\0';
  key += serial;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < 16 && i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("{}{}{}", kHoldFilePrefix, hex, kHoldFileSuffix);
}

std::string hold_text(std::string_view adb_server, std::string_view serial, const HoldRecord& record) {
  std::string text = fmt::format("{}\nadb-server {}\nserial {}\n", kHoldHeader, line_safe(adb_server), line_safe(serial));
  if (record.pid && record.uid) text += fmt::format("holder {} {}\n", *record.pid, *record.uid);
  if (record.journal) text += fmt::format("journal {}\n", line_safe(record.journal->string()));
  return text;
}

HoldRecord parse_hold(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty() || lines[0] != kHoldHeader) return {};
  HoldRecord record;
  for (std::string_view line : lines) {
    if (line.starts_with("holder ")) {
      const auto words = split_white_space(line.substr(7));
      auto pid = words.size() == 2 ? decimal<pid_t>(words[0]) : std::nullopt;
      auto uid = words.size() == 2 ? decimal<uid_t>(words[1]) : std::nullopt;
      if (pid && *pid > 0 && uid) {
        record.pid = pid;
        record.uid = uid;
      }
    } else if (line.starts_with("journal ")) {
      auto path = from_line_safe(line.substr(8));
      if (path && path->starts_with('/') && path->find('\0') == std::string::npos) record.journal = fs::path(*path);
    }
  }
  return record;
}

namespace {

// Names the holder in a hold file this daemon holds (none: nobody holds it
// now), keeping the journal it names. The lock is the hold: a text that could
// not be written only names the holder less exactly to a daemon refused.
void name_holder(int fd, const fs::path& path, std::string_view adb_server, std::string_view serial,
                 HoldRecord record, std::optional<HoldRecord> holder) {
  record.pid = holder ? holder->pid : std::nullopt;
  record.uid = holder ? holder->uid : std::nullopt;
  if (auto written = write_hold(fd, hold_text(adb_server, serial, record)); !written) {
    BLOG_WARN(kLogTarget, fmt::format("Could not write who holds {} into its hold file {}: {}", serial, path.string(),
                                      written.error().outer()),
              log::text("serial", std::string(serial)));
  }
}

}  // namespace

fs::path ChangeJournal::default_hold_directory() { return std::string(kMachineHoldDirectory); }

fs::path ChangeJournal::hold_file(const std::string& serial) const {
  return *hold_directory_ / device_hold_file_name(adb_server_, serial);
}

Result<void> ChangeJournal::usable_hold_directory() const {
  const fs::path& holds = *hold_directory_;
  struct stat info {};
  std::string why;
  if (::lstat(holds.c_str(), &info) != 0) {
    why = os_error_text(errno);
  } else if (!S_ISDIR(info.st_mode)) {
    why = "it is not a directory";
  } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    why = fmt::format("it belongs to {}, who could remove or replace any hold file there", describe_user(info.st_uid));
  } else if ((info.st_mode & kGroupOtherWrite) != 0 && (info.st_mode & S_ISVTX) == 0) {
    why = fmt::format("others may write to it without the sticky bit (mode {:04o}), and so remove or replace any "
                      "hold file there",
                      info.st_mode & 07777);
  }
  if (why.empty()) return ok();
  return fail(fmt::format("the device hold directory {} cannot be used: {}. It holds no journal: it is where every "
                          "brevanto-core on this machine takes its hold on a device",
                          holds.string(), why));
}

std::optional<ChangeJournal::Elsewhere> ChangeJournal::journal_elsewhere(const std::string& serial) const {
  UniqueFd file(::open(hold_file(serial).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat hold {};
  if (!file || ::fstat(file.get(), &hold) != 0 || !S_ISREG(hold.st_mode)) return std::nullopt;
  const HoldRecord record = read_hold(file.get());
  if (!record.journal) return std::nullopt;
  const fs::path& there = *record.journal;
  // Only a directory or journal that is not there is nothing to look at:
  // one that cannot be looked into may hold a killed daemon's changes.
  auto cannot_look = [&](const fs::path& path) -> std::optional<Elsewhere> {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Elsewhere{there, hold.st_uid, fmt::format("{}: {}", path.string(), os_error_text(errno))};
  };
  struct stat named {}, journal {};
  if (::stat(there.c_str(), &named) != 0) return cannot_look(there);
  if (same_directory(there, *directory_)) return std::nullopt;
  const fs::path path = there / journal_file_name(serial);
  if (::lstat(path.c_str(), &journal) != 0) return cannot_look(path);
  return Elsewhere{there, hold.st_uid, std::nullopt};
}

void ChangeJournal::point_here_locked(const std::string& serial, Device& device, bool replacing) {
  // Only the holder writes it, and never over a journal not yet taken over.
  if (!device.hold || device.pointed || (!replacing && journal_elsewhere(serial))) return;
  const fs::path path = hold_file(serial);
  // The file's owner is whose journal it names: root's, once root took
  // over another user's leftover.
  struct stat info {};
  Result<void> written = ok();
  if (::fstat(device.hold.get(), &info) != 0 ||
      (info.st_uid != ::geteuid() && ::fchown(device.hold.get(), ::geteuid(), ::getegid()) != 0)) {
    written = fail(os_error_text(errno));
  }
  if (written) {
    written = write_hold(device.hold.get(),
                         hold_text(adb_server_, serial, {.pid = ::getpid(), .uid = ::geteuid(), .journal = *directory_}));
  }
  if (!written) {
    BLOG_WARN(kLogTarget,
              fmt::format("Could not write {}: a daemon with another HOME would not find this one's journal of the "
                          "device: {}",
                          path.string(), written.error().outer()),
              log::text("serial", serial));
    return;
  }
  device.pointed = true;
}

Result<void> ChangeJournal::keep_hold_locked(const std::string& serial, Device& device) {
  if (!device.lock) return ok();
  // Let go once another daemon took it: said once, refused at every change.
  if (!device.hold) return fail(device.lost);
  const fs::path path = hold_file(serial);
  if (names_same_file(device.hold.get(), path)) return ok();
  // Removed or replaced (by its owner, root, a cleaner of old files):
  // another daemon may take a hold there that never meets this one's, and
  // change the device under it.
  const std::string lost =
      fmt::format("the hold on {} was lost (its file {} was removed or replaced)", serial, path.string());
  if (auto usable = usable_hold_directory(); !usable) {
    return fail(fmt::format("{} and cannot be taken again: {}", lost, usable.error().outer()));
  }
  const HoldRecord mine{.pid = ::getpid(), .uid = ::geteuid(), .journal = *directory_};
  HoldFound hold = take_hold_file(serial, path, hold_text(adb_server_, serial, mine));
  switch (hold.outcome) {
    case HoldFound::Taken: break;
    case HoldFound::Held:
      device.hold.reset();
      device.lost = fmt::format("{}, and another brevanto-core running on this machine took it since ({}): the device "
                                "is no longer this daemon's to change",
                                lost, holder_of(hold.owner, hold.record));
      return fail(device.lost);
    case HoldFound::LeftByOther:
      return fail(fmt::format("{} and cannot be taken again: a hold file of {} is there", lost,
                              describe_user(hold.owner)));
    case HoldFound::Refused: return fail(fmt::format("{} and cannot be taken again: {}", lost, hold.why));
  }
  if (!hold.made) name_holder(hold.fd.get(), path, adb_server_, serial, hold.record, mine);
  device.hold = std::move(hold.fd);
  device.pointed = hold.made || (hold.record.journal && same_directory(*hold.record.journal, *directory_));
  point_here_locked(serial, device);
  BLOG_WARN(kLogTarget,
            fmt::format("The hold on {} was lost (its file {} was removed or replaced); this daemon took it again",
                        serial, path.string()),
            log::text("serial", serial));
  return ok();
}

Result<void> ChangeJournal::keep_hold(const std::string& serial) {
  if (!directory_) return ok();
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  return keep_hold_locked(serial, state);
}

ChangeJournal::~ChangeJournal() { stop_watching_holds(); }

void ChangeJournal::stop_watching_holds() {
  std::thread watcher;
  {
    std::lock_guard lock(jobs_mutex_);
    closed_ = true;
    holds_wake_.notify_all();
    watcher = std::move(hold_watcher_);
  }
  if (watcher.joinable()) watcher.join();
}

void ChangeJournal::start_watching_holds() {
  std::lock_guard lock(jobs_mutex_);
  if (closed_ || hold_watcher_.joinable()) return;
  hold_watcher_ = std::thread([this] { watch_holds(); });
}

void ChangeJournal::watch_holds() {
  std::unique_lock lock(jobs_mutex_);
  while (!closed_) {
    holds_wake_.wait_for(lock, timings().hold_check_interval, [&] { return closed_; });
    if (closed_) break;
    lock.unlock();
    std::vector<std::pair<std::string, Device*>> devices;
    {
      std::lock_guard listing(devices_mutex_);
      for (auto& [serial, state] : devices_) devices.emplace_back(serial, state.get());
    }
    for (auto& [serial, state] : devices) {
      // A device busy now is looked at before its next change anyway.
      std::unique_lock busy(state->busy, std::try_to_lock);
      if (!busy || !state->hold) continue;
      if (auto kept = keep_hold_locked(serial, *state); !kept) {
        BLOG_WARN(kLogTarget, fmt::format("{}; no further change is made on the device", kept.error().outer()),
                  log::text("serial", serial));
      }
    }
    lock.lock();
  }
}

namespace journal_internal {

std::string describe_user(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return fmt::format("user {}", found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

Result<std::optional<UniqueFd>> lock_existing_file(const fs::path& path, uid_t owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>(UniqueFd());
    return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  if (!S_ISREG(info.st_mode) || info.st_uid != owner) {
    return fail(fmt::format("{} is not a lock file of {}", path.string(), describe_user(owner)));
  }
  auto locked = try_lock(fd.get(), path);
  if (!locked) return fail(std::move(locked.error()));
  return *locked ? std::optional<UniqueFd>(std::move(fd)) : std::optional<UniqueFd>();
}

// Opens (making it when missing) and locks a lock file without waiting;
// nothing when another process holds it (`held`), an error otherwise.
Result<std::optional<UniqueFd>> lock_file(const std::string& serial, const fs::path& path, std::string_view what) {
  auto fd = open_private_file(path, O_RDWR | O_CREAT, kJournalFileMode);
  if (!fd && set_aside(serial, path, what, fd.error())) fd = open_private_file(path, O_RDWR | O_CREAT, kJournalFileMode);
  if (!fd) return fail(std::move(fd.error()));
  auto locked = try_lock(fd->get(), path);
  if (!locked) return fail(std::move(locked.error()));
  return *locked ? std::optional<UniqueFd>(std::move(*fd)) : std::optional<UniqueFd>();
}

}  // namespace journal_internal

ChangeJournal::Taking ChangeJournal::take_lock(const std::string& serial, Device& device) {
  auto failed = [&](std::string why) {
    BLOG_WARN(kLogTarget, why, log::text("serial", serial));
    return Taking{Lock::Failed, std::move(why)};
  };
  // The hold first, so that whoever holds the device is named, whatever its
  // user or HOME; then the journal's lock, which a daemon reaching a device
  // of this serial through another adb server may hold.
  if (auto usable = usable_hold_directory(); !usable) {
    return failed(fmt::format("Could not take the hold on {}: {}", serial, usable.error().outer()));
  }
  const fs::path path = hold_file(serial);
  const HoldRecord mine{.pid = ::getpid(), .uid = ::geteuid(), .journal = *directory_};
  HoldFound hold = take_hold_file(serial, path, hold_text(adb_server_, serial, mine));
  switch (hold.outcome) {
    case HoldFound::Taken: break;
    case HoldFound::Held:
      return {Lock::HeldElsewhere, fmt::format("Another brevanto-core running on this machine holds the device {} "
                                               "({}; its hold file {}): what it changed on the device is its own to "
                                               "undo. Stop its capture (or that daemon) first",
                                               serial, holder_of(hold.owner, hold.record), path.string())};
    case HoldFound::LeftByOther: {
      const std::string user = describe_user(hold.owner);
      return failed(fmt::format(
          "What a brevanto-core of {} that no longer runs left on {} is not this user's to undo ({}; its hold file {} "
          "{}): only a brevanto-core of {} can read that journal and undo what it lists. Start one to put the device "
          "back",
          user, serial, hold.record.pid ? fmt::format("process {}", *hold.record.pid) : "its process id not written",
          path.string(),
          hold.record.journal ? "names its journal " + hold.record.journal->string() : std::string("names no journal"),
          hold.owner == 0 ? user : user + " or root"));
    }
    case HoldFound::Refused: return failed(fmt::format("Could not take the hold on {}: {}", serial, hold.why));
  }
  auto lock = lock_file(serial, *directory_ / journal_lock_name(serial), "change journal's lock");
  if (!lock || !*lock) {
    // A file made now goes again; one taken over stays as it was found.
    if (hold.made && names_same_file(hold.fd.get(), path)) ::unlink(path.c_str());
    if (!lock) return failed(fmt::format("Could not lock the change journal of {}: {}", serial, lock.error().outer()));
    return {Lock::HeldElsewhere, fmt::format("Another brevanto-core running on this machine holds the change journal "
                                             "of {}: what it changed on the device is its own to undo. Stop its "
                                             "capture (or that daemon) first",
                                             serial)};
  }
  // This daemon holds it now; the journal it names stays named until taken over.
  if (!hold.made) name_holder(hold.fd.get(), path, adb_server_, serial, hold.record, mine);
  device.lock = std::move(**lock);
  device.hold = std::move(hold.fd);
  device.lost.clear();
  device.pointed = hold.made || (hold.record.journal && same_directory(*hold.record.journal, *directory_));
  start_watching_holds();
  return {Lock::Taken, ""};
}

void ChangeJournal::let_go(const std::string& serial, Device& device) {
  if (device.hold && names_same_file(device.hold.get(), hold_file(serial))) {
    if (device.pointed) {
      // It names only this daemon's journal, which holds nothing now.
      ::unlink(hold_file(serial).c_str());
    } else {
      // It names a journal not taken over: kept for the next daemon, which
      // this one no longer is.
      name_holder(device.hold.get(), hold_file(serial), adb_server_, serial, read_hold(device.hold.get()),
                  std::nullopt);
    }
  }
  device.hold.reset();
  device.lock.reset();
  device.lost.clear();
  device.pointed = false;
}
}  // namespace brevanto::adb
