// Who may change a device: the journal's own lock and the hold on the device
// that every daemon on the machine takes, whatever its user, HOME or
// environment, in one directory where no user can remove or replace
// another's file.
#include <fcntl.h>
#include <fmt/format.h>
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
#include <variant>
#include <vector>

#include "adb/change_journal.h"
#include "adb/journal_internal.h"
#include "adb/runner.h"
#include "adb/timings.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/platform/platform.h"
#include "base/private_files.h"
#include "base/text.h"

namespace brevanto::adb {

using namespace journal_internal;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMachineHoldDirectory = "/var/tmp";
constexpr std::string_view kHoldFilePrefix = "brevanto-device-";
constexpr std::string_view kHoldFileSuffix = ".hold";
constexpr std::string_view kHoldNoteSuffix = ".holder";
// Opened by nobody but its maker (and root): its lock is the hold, and a
// lock needs only a descriptor, which reading would give.
constexpr mode_t kHoldFileMode = 0600;
// What every user may read of the holder.
constexpr mode_t kHoldNoteMode = 0644;
// A hold file replaced this often while it is taken is given up on.
constexpr int kHoldAttempts = 8;
// Scratch names taken already are tried again with a fresh one this often.
constexpr int kScratchNameAttempts = 16;
constexpr std::string_view kHoldHeader = "brevanto-core device hold 1";
// A hold file read back larger than this says nothing.
constexpr size_t kMaxHoldBytes = 4096;
// Each value a hold file carries (the adb server, the serial, a journal
// directory), as it is written there: three of them and the other lines stay
// well within what every daemon reads back.
constexpr size_t kMaxHoldValueBytes = 1024;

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

// Every byte from `offset` on; 0, or the errno (the system's own cause, a
// full disk's "No space left on device" among them).
int write_at(int fd, std::string_view text, off_t offset) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Written over the old text and only then cut to its length: a daemon that
// reads it without the lock (to name who holds the device) never finds it
// empty. Only ever into a file this daemon made.
Result<void> write_hold(int fd, std::string_view text) {
  if (const int error = write_at(fd, text, 0); error != 0) return fail(os_error_text(error));
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return fail(os_error_text(errno));
  return ok();
}

// "user root, process 4242": the holder as its hold file names it, once
// believed_hold has taken from it what its owner could not say.
std::string holder_of(uid_t owner, const HoldRecord& record) {
  const std::string user = describe_user(owner);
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

// How a file of this daemon's own takes its place.
enum class Placing : uint8_t {
  Link,     // where nothing stands: EEXIST when something does
  Replace,  // over the file open as `replacing`, only while it is still there
  Over,     // over whatever stands there
};

// A file of this daemon's own: made under a scratch name beside `path` with
// O_EXCL, so that nothing another user made, linked or keeps open is ever
// it; locked (`lock`: LOCK_EX, LOCK_SH or 0) while it is still closed to
// everyone else, so that no other user can lock it first; written whole and
// only then given `mode`, whatever the umask, before anyone can find it at
// `path`, so that no daemon ever finds it empty or unlocked. The errno when
// it cannot be (EAGAIN: the file it was to replace was replaced first).
std::expected<UniqueFd, int> make_own_file(const fs::path& path, std::string_view text, mode_t mode, int lock,
                                           Placing placing, int replacing = -1) {
  std::random_device random;
  std::string scratch;
  UniqueFd fd;
  for (int attempt = 0; attempt < kScratchNameAttempts && !fd; ++attempt) {
    scratch = fmt::format("{}.tmp-{}-{:08x}", path.string(), ::getpid(), random());
    fd.reset(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHoldFileMode));
    if (!fd && errno != EEXIST) return std::unexpected(errno);
  }
  // Never EEXIST, which says the file is there: no scratch name was free.
  if (!fd) return std::unexpected(EBUSY);
  int error = lock != 0 && ::flock(fd.get(), lock | LOCK_NB) != 0 ? errno : 0;
  if (error == 0) error = write_at(fd.get(), text, 0);
  if (error == 0 && ::fchmod(fd.get(), mode) != 0) error = errno;
  bool placed = false;
  if (error == 0) {
    if (placing == Placing::Link) {
      if (::link(scratch.c_str(), path.c_str()) != 0) error = errno;
    } else if (placing == Placing::Replace && !names_same_file(replacing, path)) {
      error = EAGAIN;
    } else if (::rename(scratch.c_str(), path.c_str()) != 0) {
      error = errno;
    } else {
      placed = true;
    }
  }
  if (!placed) ::unlink(scratch.c_str());
  if (error != 0) return std::unexpected(error);
  return fd;
}

// Whether the process a note names is its holder, still running: a process
// of the note's owner that started before the note was written (one that
// took the id since started later). Taken for running when the system
// cannot tell.
bool holder_runs(pid_t pid, uid_t owner, const struct stat& note) {
  const platform::ProcessState state = platform::process_state(pid);
  if (std::holds_alternative<platform::ProcessGone>(state)) return false;
  const auto* process = std::get_if<platform::ProcessIdentity>(&state);
  if (process == nullptr) return true;
  if (process->effective_user != owner) return false;
  const auto written = platform::modified_time_ns(note);
  if (!written) return true;
  const auto started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(process->started.time_since_epoch()).count();
  return started <= 0 || static_cast<unsigned __int128>(started) <= *written;
}

// What stands at `path` (`info`: its lstat) where a file of this daemon's
// own belongs: set aside when this user may move it (its owner, or root),
// never followed or opened. Nothing once it is out of the way; otherwise
// why it stays, naming whose it is.
std::optional<std::string> move_out_of_the_way(const std::string& serial, const fs::path& path,
                                               const struct stat& info, std::string_view label,
                                               const std::string& what) {
  const bool movable = info.st_uid == ::geteuid() || ::geteuid() == 0;
  if (movable && set_aside(serial, path, label, Error(what))) return std::nullopt;
  return fmt::format("{} is {} of {}, which {} out of the way", path.string(), what, describe_user(info.st_uid),
                     movable ? "could not be moved" : "this user cannot move");
}

// What a thing found at a name is, as a refusal names it.
std::string kind_of(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (S_ISREG(info.st_mode)) return "a file";
  return "not a regular file";
}

// Whose doing a name replaced under this daemon at every try was, as far
// as `last` (what it found there last) tells.
std::string replaced_again(const fs::path& path, std::string_view doing, const std::optional<struct stat>& last) {
  const std::string text = fmt::format("{} was replaced again and again while this daemon {}", path.string(), doing);
  if (!last) return text;
  return fmt::format("{}, the last time by {} of {}", text, kind_of(*last), describe_user(last->st_uid));
}

// Puts a note of this daemon's own, saying `text`, beside the hold file
// `hold`, over whatever stands at its name: any other would tell other
// users of another holder, or of none. What this user may not move (another
// user's, where the sticky bit keeps it) refuses, naming its owner. With
// `lock` (LOCK_SH), the note tells that its holder holds for as long as the
// descriptor given back is kept.
Result<UniqueFd> place_note(const std::string& serial, const fs::path& hold, std::string_view text, int lock) {
  const fs::path note = hold_note_of(hold);
  std::optional<struct stat> last;
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    auto made = make_own_file(note, text, kHoldNoteMode, lock, Placing::Over);
    if (made) return std::move(*made);
    // Only these are a rename refused over what stands there.
    const int error = made.error();
    const bool in_the_way = error == EPERM || error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EBUSY;
    struct stat info {};
    if (!in_the_way || ::lstat(note.c_str(), &info) != 0) {
      return fail(fmt::format("{}: {}", note.string(), os_error_text(error)));
    }
    last = info;
    if (auto stays = move_out_of_the_way(serial, note, info, "device hold note", kind_of(info))) return fail(*stays);
  }
  return fail(replaced_again(note, "put its note there", last));
}

// Whether the lock of another user's journal that a hold file names is held
// (`why`, naming that user, when it is): a process keeps that journal in use,
// so what it lists is not this daemon's to take over yet, and no hold of
// this daemon's may name it meanwhile. A folder or lock that cannot be used
// is not in use: the takeover says why it reads nothing there.
std::optional<std::string> journal_in_use(const std::string& serial, const fs::path& hold, const fs::path& directory,
                                          uid_t owner) {
  auto folder = open_journal_folder(directory, owner);
  if (!folder) return std::nullopt;
  const std::string lock_name = journal_lock_name(serial);
  auto lock = lock_existing_file_at(*folder, lock_name);
  if (!lock || *lock) return std::nullopt;
  const std::string user = describe_user(owner);
  return fmt::format("the change journal {} of {}, which {} names, is in use: the lock {} is held. What it lists is "
                     "{}'s to undo; the device is taken over once that lock is let go",
                     folder->shown(journal_file_name(serial)).string(), user, hold.string(),
                     folder->shown(lock_name).string(), user);
}

// Why a hold file could not carry one of these values within its bound; nothing when each fits.
std::optional<std::string> over_long_hold_value(std::string_view adb_server, std::string_view serial,
                                                const fs::path& journal) {
  const std::pair<std::string_view, std::string> values[] = {
      {"the adb server's name", line_safe(adb_server)},
      {"the serial", line_safe(serial)},
      {"the journal directory", line_safe(journal.string())},
  };
  for (const auto& [name, written] : values) {
    if (written.size() > kMaxHoldValueBytes) {
      return fmt::format("{} takes {} bytes in a hold file, more than the {} a value may: other daemons could not "
                         "read the hold",
                         name, written.size(), kMaxHoldValueBytes);
    }
  }
  return std::nullopt;
}

// What taking a hold file found.
struct HoldFound {
  enum Outcome : uint8_t {
    Taken,        // made now, or in place of one whose holder ended
    Held,         // by a running process
    LeftByOther,  // by another user's daemon that ended, which only that user or root may take over
    Refused,      // `why`
  };
  Outcome outcome = Refused;
  UniqueFd fd{};        // Taken: the file this daemon made, locked
  HoldRecord next{};    // Taken: what that file says
  uid_t owner = 0;      // the owner of the file found there (this user when none was)
  HoldRecord record{};  // what the file found said, as far as it is believed
  std::string why{};    // Refused
};

// Takes the hold at `path` for `mine` (this daemon, and its journal). A
// file found there is never kept: once its holder is seen to have ended,
// it is replaced by a fresh one of this daemon's that names the journal
// the old one named, until that journal is taken over.
HoldFound take_hold_file(const std::string& serial, const fs::path& path, std::string_view adb_server,
                         const HoldRecord& mine) {
  const uid_t self = ::geteuid();
  auto refused = [&](std::string why) { return HoldFound{.outcome = HoldFound::Refused, .why = std::move(why)}; };
  if (auto too_long = over_long_hold_value(adb_server, serial, mine.journal.value_or(fs::path()))) {
    return refused(*too_long);
  }
  std::optional<struct stat> last;
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    auto made = make_own_file(path, hold_text(adb_server, serial, mine), kHoldFileMode, LOCK_EX, Placing::Link);
    if (made) return {.outcome = HoldFound::Taken, .fd = std::move(*made), .next = mine, .owner = self};
    if (made.error() != EEXIST) return refused(fmt::format("{}: {}", path.string(), os_error_text(made.error())));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // let go since
      return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
    }
    last = info;
    if (!S_ISREG(info.st_mode)) {
      // A link, a FIFO or a directory where the hold file belongs: moved
      // out of the way when it may be, never followed.
      if (auto stays = move_out_of_the_way(serial, path, info, "device hold file", kind_of(info))) {
        return refused(*stays);
      }
      continue;
    }
    // Root and the file's owner may move it, or replace it.
    if (info.st_uid != self && self != 0) {
      // Another user's: this daemon neither opens nor locks it (nor could
      // it, were it a daemon's), and only that user or root takes it over.
      const SeenHold seen = seen_through_note(path, info.st_uid);
      return {.outcome = seen.running ? HoldFound::Held : HoldFound::LeftByOther, .owner = info.st_uid,
              .record = seen.record};
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      const int open_error = errno;
      if (open_error == ENOENT || open_error == ELOOP) continue;  // replaced since
      // A file of this user's that even this user cannot read: no daemon made it so.
      const std::string what = "a file that cannot be opened (" + os_error_text(open_error) + ")";
      if (auto stays = move_out_of_the_way(serial, path, info, "device hold file", what)) return refused(*stays);
      continue;
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    auto locked = try_lock(fd.get(), path);
    if (!locked) return refused(locked.error().outer());
    // Replaced meanwhile: what was locked, or not, is no longer the hold.
    if (!names_same_file(fd.get(), path)) continue;
    // Read under the lock when taken: what was read before it may be a text
    // its holder was rewriting as it let go (the journal it names, say).
    const HoldRecord said = believed_hold(read_hold(fd.get()), held.st_uid);
    if (!*locked) return {.outcome = HoldFound::Held, .owner = held.st_uid, .record = said};
    // Its holder ended. Whoever made the file, and whoever keeps it open or
    // linked elsewhere, none of it is written to: a file of this daemon's
    // takes its place, and names the journal it named.
    HoldRecord next = mine;
    if (said.journal) {
      const std::optional<uid_t> theirs = said.journal_owner == self ? std::nullopt : said.journal_owner;
      // Root takes over what another user left only where that user could
      // have made it: through a server that user reaches. Elsewhere its
      // journal lists what no daemon of theirs did, and root's own hold
      // names root's journal.
      auto reach = theirs ? adb_server_reachable_by(adb_server, *theirs) : Result<void>(ok());
      if (!reach) {
        const std::string user = describe_user(*theirs);
        BLOG_WARN(kLogTarget,
                  fmt::format("The change journal {} of {} that {} names is not taken over: {} cannot reach the adb "
                              "server {} that this daemon reaches {} through ({}), so no brevanto-core of theirs "
                              "changed the device there. The journal and the device are left as they are",
                              (*said.journal / journal_file_name(serial)).string(), user, path.string(), user,
                              adb_server, serial, reach.error().outer()),
                  log::text("serial", serial));
      } else {
        next.journal = said.journal;
        next.journal_owner = theirs;
        // Root takes over what any user left, but not while that user's
        // journal is in use: that file stays theirs, and the refusal names them.
        if (next.journal_owner) {
          if (auto in_use = journal_in_use(serial, path, *next.journal, *next.journal_owner)) return refused(*in_use);
        }
      }
    }
    BLOG_DEBUG(kLogTarget, "The holder of the device's hold file has ended: a file of this daemon's own takes its place",
               log::text("serial", serial), log::text("file", path.string()),
               log::text("owner", describe_user(held.st_uid)));
    auto fresh = make_own_file(path, hold_text(adb_server, serial, next), kHoldFileMode, LOCK_EX, Placing::Replace,
                               fd.get());
    if (!fresh && fresh.error() == EAGAIN) continue;
    if (!fresh) return refused(fmt::format("{}: {}", path.string(), os_error_text(fresh.error())));
    return {.outcome = HoldFound::Taken, .fd = std::move(*fresh), .next = std::move(next), .owner = held.st_uid,
            .record = said};
  }
  return refused(replaced_again(path, "took it", last));
}

// The journal named in `record` (believed), unless that is this user's own `directory`.
bool names_journal_elsewhere(const HoldRecord& record, const fs::path& directory) {
  if (!record.journal) return false;
  return record.journal_owner.value_or(::geteuid()) != ::geteuid() || !same_directory(*record.journal, directory);
}

}  // namespace

std::string device_hold_file_name(std::string_view adb_server, std::string_view serial) {
  std::string key(adb_server);
  key += '\0';
  key += serial;
  // Half the digest names a hold uniquely enough, and keeps the name short.
  return fmt::format("{}{}{}", kHoldFilePrefix, sha256_hex(key).substr(0, 32), kHoldFileSuffix);
}

std::string hold_text(std::string_view adb_server, std::string_view serial, const HoldRecord& record) {
  std::string text = fmt::format("{}\nadb-server {}\nserial {}\n", kHoldHeader, line_safe(adb_server), line_safe(serial));
  if (record.pid && record.uid) text += fmt::format("holder {} {}\n", *record.pid, *record.uid);
  if (record.journal) {
    text += fmt::format("journal {}\n", line_safe(record.journal->string()));
    if (record.journal_owner) text += fmt::format("journal-owner {}\n", *record.journal_owner);
  }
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
    } else if (line.starts_with("journal ") && line.size() - 8 <= kMaxHoldValueBytes) {
      // No daemon writes a longer one: carried into its own hold, it would
      // make that unreadable.
      auto path = from_line_safe(line.substr(8));
      if (path && path->starts_with('/') && path->find('\0') == std::string::npos) record.journal = fs::path(*path);
    } else if (line.starts_with("journal-owner ")) {
      record.journal_owner = decimal<uid_t>(line.substr(14));
    }
  }
  if (!record.journal) record.journal_owner.reset();
  return record;
}

HoldRecord believed_hold(HoldRecord said, uid_t owner) {
  if (said.uid != owner) {
    said.pid.reset();
    said.uid.reset();
  }
  if (!said.journal) {
    said.journal_owner.reset();
  } else if (!said.journal_owner || (owner != 0 && *said.journal_owner != owner)) {
    said.journal_owner = owner;
  }
  return said;
}

fs::path hold_note_of(const fs::path& hold_file) {
  fs::path note = hold_file;
  return note.replace_extension(kHoldNoteSuffix);
}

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

std::optional<ChangeJournal::Elsewhere> ChangeJournal::journal_elsewhere(const std::string& serial,
                                                                        const Device& device) const {
  HoldRecord record;
  if (device.hold) {
    record = believed_hold(read_hold(device.hold.get()), ::geteuid());
  } else {
    // A look before the hold is taken: what a daemon of this user (or, for
    // root, any daemon) left.
    UniqueFd file(::open(hold_file(serial).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat hold {};
    if (!file || ::fstat(file.get(), &hold) != 0 || !S_ISREG(hold.st_mode)) return std::nullopt;
    record = believed_hold(read_hold(file.get()), hold.st_uid);
  }
  if (!record.journal) return std::nullopt;
  const fs::path& there = *record.journal;
  const uid_t owner = record.journal_owner.value_or(::geteuid());
  // Only a directory or journal that is not there is nothing to look at:
  // one that cannot be looked into may hold a killed daemon's changes.
  auto cannot_look = [&](const fs::path& path) -> std::optional<Elsewhere> {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Elsewhere{there, owner, fmt::format("{}: {}", path.string(), os_error_text(errno))};
  };
  struct stat named {}, journal {};
  if (::stat(there.c_str(), &named) != 0) return cannot_look(there);
  if (owner == ::geteuid() && same_directory(there, *directory_)) return std::nullopt;
  const fs::path path = there / journal_file_name(serial);
  if (::lstat(path.c_str(), &journal) != 0) return cannot_look(path);
  return Elsewhere{there, owner, std::nullopt};
}

Result<void> ChangeJournal::write_hold_locked(const std::string& serial, Device& device, const HoldRecord& record,
                                              bool holding) {
  if (auto written = write_hold(device.hold.get(), hold_text(adb_server_, serial, record)); !written) return written;
  // The hold was taken with its note: the one in place, still this daemon's,
  // tells the users who read it whether the holder holds, if not what it now names.
  if (auto placed = place_note_locked(serial, device, record, holding); !placed) {
    BLOG_WARN(kLogTarget,
              fmt::format("Could not write who holds {} into the note beside {}: {}", serial,
                          hold_file(serial).string(), placed.error().outer()),
              log::text("serial", serial));
  }
  return ok();
}

Result<void> ChangeJournal::place_note_locked(const std::string& serial, Device& device, const HoldRecord& record,
                                              bool holding) {
  // Made afresh each time: readers never find it half written, and no
  // handle kept on an older one reaches it.
  auto made = place_note(serial, hold_file(serial), hold_text(adb_server_, serial, record), holding ? LOCK_SH : 0);
  if (!made) return fail(std::move(made.error()));
  device.note = holding ? std::move(*made) : UniqueFd();
  return ok();
}

void ChangeJournal::point_here_locked(const std::string& serial, Device& device, bool replacing) {
  // Only the holder writes it, and never over a journal not yet taken over.
  if (!device.hold || device.pointed || (!replacing && journal_elsewhere(serial, device))) return;
  const HoldRecord mine{.pid = ::getpid(), .uid = ::geteuid(), .journal = *directory_};
  if (auto written = write_hold_locked(serial, device, mine, true); !written) {
    BLOG_WARN(kLogTarget,
              fmt::format("Could not write {}: a daemon with another HOME would not find this one's journal of the "
                          "device: {}",
                          hold_file(serial).string(), written.error().outer()),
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
  HoldFound hold = take_hold_file(serial, path, adb_server_, mine);
  switch (hold.outcome) {
    case HoldFound::Taken: break;
    case HoldFound::Held:
      device.hold.reset();
      device.note.reset();
      device.lost = fmt::format("{}, and another brevanto-core running on this machine took it since ({}): the device "
                                "is no longer this daemon's to change",
                                lost, holder_of(hold.owner, hold.record));
      return fail(device.lost);
    case HoldFound::LeftByOther:
      return fail(fmt::format("{} and cannot be taken again: a hold file of {} is there", lost,
                              describe_user(hold.owner)));
    case HoldFound::Refused: return fail(fmt::format("{} and cannot be taken again: {}", lost, hold.why));
  }
  // Taken only with its note, as at the start: on failing that, the hold
  // is lost still, and the next look tries again.
  UniqueFd lost_file = std::exchange(device.hold, std::move(hold.fd));
  const bool was_pointed = std::exchange(device.pointed, !names_journal_elsewhere(hold.next, *directory_));
  if (auto placed = place_note_locked(serial, device, hold.next, true); !placed) {
    leave_hold_file_locked(serial, device);
    device.hold = std::move(lost_file);
    device.pointed = was_pointed;
    return fail(fmt::format("{} and cannot be taken again: {}", lost, placed.error().outer()));
  }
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

Result<JournalFolder> open_journal_folder(const fs::path& path, std::optional<uid_t> owner) {
  const uid_t expected = owner.value_or(::geteuid());
  auto opened = open_folder(path);
  if (!opened) return fail(std::move(opened.error()));
  UniqueFd fd = std::move(opened->fd);
  const struct stat& info = opened->info;
  if (info.st_uid != expected || (info.st_mode & kGroupOtherWrite) != 0) {
    return fail(fmt::format("{} is not private to {} (mode {:04o}{})", path.string(),
                            owner ? fmt::format("uid {}", expected) : "this user", info.st_mode & 07777,
                            info.st_uid != expected ? fmt::format(", owner uid {}", info.st_uid) : ""));
  }
  return JournalFolder{.fd = std::move(fd), .path = path, .owner = expected};
}

Result<std::optional<UniqueFd>> lock_file_at(const std::string& serial, const JournalFolder& folder,
                                             const std::string& name, std::string_view what) {
  if (folder.owner != ::geteuid()) return lock_existing_file_at(folder, name);
  const fs::path shown = folder.shown(name);
  auto open = [&] { return open_private_file_at(folder.fd.get(), name, shown, O_RDWR | O_CREAT, kJournalFileMode); };
  auto fd = open();
  if (!fd && set_aside_at(serial, folder.fd.get(), name, shown, what, fd.error())) fd = open();
  if (!fd) return fail(std::move(fd.error()));
  auto locked = try_lock(fd->get(), shown);
  if (!locked) return fail(std::move(locked.error()));
  return *locked ? std::optional<UniqueFd>(std::move(*fd)) : std::optional<UniqueFd>();
}

SeenHold seen_through_note(const fs::path& hold_file, uid_t owner) {
  const fs::path note = hold_note_of(hold_file);
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner) return {};
    SeenHold seen{.record = believed_hold(read_hold(fd.get()), owner)};
    // A moment's exclusive lock, let go with the descriptor.
    auto free = try_lock(fd.get(), note);
    if (free && *free) {
      // Its holder put a new one in its place meanwhile: that one tells.
      if (!names_same_file(fd.get(), note)) continue;
      seen.running = false;
      return seen;
    }
    seen.running = seen.record.pid && holder_runs(*seen.record.pid, owner, info);
    return seen;
  }
  return {};
}

Result<std::optional<UniqueFd>> lock_existing_file_at(const JournalFolder& folder, const std::string& name) {
  const fs::path shown = folder.shown(name);
  UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>(UniqueFd());
    return fail(fmt::format("{}: {}", shown.string(), os_error_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(fmt::format("{}: {}", shown.string(), os_error_text(errno)));
  if (!S_ISREG(info.st_mode) || info.st_uid != folder.owner) {
    return fail(fmt::format("{} is not a lock file of {}", shown.string(), describe_user(folder.owner)));
  }
  auto locked = try_lock(fd.get(), shown);
  if (!locked) return fail(std::move(locked.error()));
  return *locked ? std::optional<UniqueFd>(std::move(fd)) : std::optional<UniqueFd>();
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
  HoldFound hold = take_hold_file(serial, path, adb_server_, mine);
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
  device.hold = std::move(hold.fd);
  device.pointed = !names_journal_elsewhere(hold.next, *directory_);
  // Never held unsaid: users who cannot open the hold file would be told of
  // whoever's file stands at the note's name, or of nobody.
  if (auto placed = place_note_locked(serial, device, hold.next, true); !placed) {
    let_go(serial, device);
    return failed(fmt::format("Could not take the hold on {}: {}", serial, placed.error().outer()));
  }
  auto lock = lock_file(serial, *directory_ / journal_lock_name(serial), "change journal's lock");
  if (!lock || !*lock) {
    // Let go at once: a file that names only this journal goes, one that
    // names a journal not taken over stays for the next daemon.
    let_go(serial, device);
    if (!lock) return failed(fmt::format("Could not lock the change journal of {}: {}", serial, lock.error().outer()));
    return {Lock::HeldElsewhere, fmt::format("Another brevanto-core running on this machine holds the change journal "
                                             "of {}: what it changed on the device is its own to undo. Stop its "
                                             "capture (or that daemon) first",
                                             serial)};
  }
  device.lock = std::move(**lock);
  device.lost.clear();
  start_watching_holds();
  return {Lock::Taken, ""};
}

void ChangeJournal::leave_hold_file_locked(const std::string& serial, Device& device) {
  const fs::path path = hold_file(serial);
  if (!device.hold || !names_same_file(device.hold.get(), path)) return;
  if (device.pointed) {
    // It names only this daemon's journal, which holds nothing now: the
    // note goes first, so that it never outlives the hold it tells of.
    const fs::path note = hold_note_of(path);
    if (device.note && names_same_file(device.note.get(), note)) ::unlink(note.c_str());
    ::unlink(path.c_str());
    return;
  }
  // It names a journal not taken over: kept for the next daemon, which this
  // one no longer is.
  HoldRecord kept = believed_hold(read_hold(device.hold.get()), ::geteuid());
  kept.pid.reset();
  kept.uid.reset();
  if (kept.journal_owner == ::geteuid()) kept.journal_owner.reset();
  if (auto written = write_hold_locked(serial, device, kept, false); !written) {
    BLOG_WARN(kLogTarget, fmt::format("Could not write who holds {} into its hold file {}: {}", serial,
                                      path.string(), written.error().outer()),
              log::text("serial", serial));
  }
}

void ChangeJournal::let_go(const std::string& serial, Device& device) {
  leave_hold_file_locked(serial, device);
  device.hold.reset();
  device.note.reset();
  device.lock.reset();
  device.lost.clear();
  device.pointed = false;
}
}  // namespace brevanto::adb
