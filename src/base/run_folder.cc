// The run's folder: where it is made, what it names while the run lives (its
// children, its pending files), and the start-up's sweep of the folders of
// runs that were killed, read through descriptors alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/scratch_dir.h"
#include "base/scratch_dir_internal.h"
#include "base/text.h"

namespace brevanto {

namespace scratch_internal {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "brevanto_core";
constexpr std::string_view kRunPrefix = "brevanto-run-";
// A run's folder is made under this name and renamed once its lock is held,
// so that no other run ever sees it unlocked.
constexpr std::string_view kStartingPrefix = "brevanto-starting-";
constexpr size_t kRunSuffixLength = 6;
constexpr std::string_view kLockName = "lock";
// Where run folders go when the temporary directory is open to another
// user's changes: under the daemon's state directory ($HOME/.brevanto).
constexpr std::string_view kOwnPlaceName = "runs";
constexpr size_t kMaxPendingRecordBytes = 16 * 1024;
// More pending files than a run ever has at once.
constexpr size_t kMaxPendingRecords = 1024;
// In a run's folder, one record per child's process group: "child-{pid}".
constexpr std::string_view kChildRecordPrefix = "child-";
constexpr size_t kMaxChildRecordBytes = 512;
// More than a run ever has running at once: the rest are not looked at.
constexpr size_t kMaxChildRecords = 1024;
// More killed runs than any machine keeps: the rest wait for the next start.
constexpr size_t kMaxRunFolders = 4096;
constexpr mode_t kRecordMode = 0600;
// The start-up's wait for the children of killed runs it ended to be gone.
constexpr std::chrono::seconds kChildEndWait{5};
// How far the start the system tells (whole seconds, rounded down) may lie
// from the window in which the child was started.
constexpr int64_t kStartSlackSeconds = 1;

struct RunFolder {
  std::mutex mutex;
  // All guarded by mutex.
  fs::path path;     // empty: none claimed
  fs::path place;    // the folder it lies in; kept after the release
  UniqueFd place_fd;
  UniqueFd folder_fd;
  UniqueFd lock_fd;  // held locked while the run lives
  std::vector<std::string> children_left;  // of killed runs, that the start-up could not end
};
RunFolder& run_folder() {
  static RunFolder folder;
  return folder;
}

bool all_of_digits(std::string_view text, bool hex) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
    return is_ascii_digit(c) || (hex && c >= 'a' && c <= 'f');
  });
}
// Only names the daemon gives its records are read: a record's scratch
// copy ("child-42.tmp-…") is not one.
bool is_child_record_name(std::string_view name) {
  return name.starts_with(kChildRecordPrefix) && all_of_digits(name.substr(kChildRecordPrefix.size()), false);
}
bool is_pending_record_name(std::string_view name) {
  return name.starts_with(kPendingRecordPrefix) && all_of_digits(name.substr(kPendingRecordPrefix.size()), true);
}

// `name` in the folder, opened without following a link, kept only when it
// is a regular file of this user's. The folder is private to this user, so
// its mode bits are not judged: a record an earlier daemon wrote under a
// loose umask is still read.
Result<UniqueFd> open_own_file_at(int folder, const std::string& name, int flags) {
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return fail("not a regular file of this user's");
  return fd;
}

Result<std::string> read_own_file_at(int folder, const std::string& name, size_t max_bytes) {
  auto fd = open_own_file_at(folder, name, O_RDONLY);
  if (!fd) return fail(fd.error());
  return file_io::read_all(fd->get(), max_bytes);
}

// Takes the write lock of the folder's lock file without waiting: nothing
// when another process holds it (a live run) or it is not this user's file.
std::optional<UniqueFd> lock_folder(int folder, bool create) {
  auto fd = create ? Result<UniqueFd>(UniqueFd(::openat(folder, std::string(kLockName).c_str(),
                                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)))
                   : open_own_file_at(folder, std::string(kLockName), O_RDWR);
  if (!fd || !*fd) return std::nullopt;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd->get(), F_SETLK, &lock) != 0) return std::nullopt;
  return std::move(*fd);
}

// A folder open as `fd` that only this user can enter and change.
Result<void> check_private(int fd, const fs::path& shown) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to uid {}, not to this user (uid {})", shown.string(), info.st_uid,
                            ::geteuid()));
  }
  if ((info.st_mode & 077) != 0) {
    return fail(fmt::format("{} is open to group or others (mode {:04o})", shown.string(), info.st_mode & 07777));
  }
  return ok();
}

// A folder where run folders may lie, open by descriptor.
struct Place {
  fs::path path;
  UniqueFd fd;
};

// Opens `path` as a folder whose own name is no link (its parents may lead
// through links: macOS's /var is one).
Result<UniqueFd> open_folder(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  UniqueFd fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ELOOP || errno == ENOTDIR) {
    struct stat info {};
    if (::lstat(text.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return fail("it is a symbolic link");
  }
  return fail(os_error_text(errno));
}

// The temporary directory, when no other user can change what lies in it:
// one that others may write to without the sticky bit, or that another
// user (not root) owns, could have a run's folder swapped for theirs
// between two looks, and is not used. The error is why.
Result<Place> temporary_place(const fs::path& temp) {
  auto fd = open_folder(temp);
  if (!fd) return fail(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(os_error_text(errno));
  const bool others_write = (info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0;
  const bool others_own = info.st_uid != ::geteuid() && info.st_uid != 0;
  if (others_write || others_own) {
    return fail(fmt::format("owner uid {}, mode {:04o}: another user can change what lies in it, and could swap a "
                            "run's folder there for one of their own",
                            info.st_uid, info.st_mode & 07777));
  }
  return Place{temp, std::move(*fd)};
}

// $HOME/.brevanto/runs, made (0700) when `create`, and only while it is
// this user's alone, in a state directory that only this user can change.
Result<Place> own_place(bool create) {
  auto state = state_directory();
  if (!state) return fail(state.error());
  const fs::path path = *state / kOwnPlaceName;
  if (create) {
    if (auto made = create_private_directory(path); !made) {
      return fail(fmt::format("cannot create {}: {}", path.string(), made.error().outer()));
    }
  }
  auto parent = open_folder(*state);
  if (!parent) return fail(fmt::format("cannot open {}: {}", state->string(), parent.error().outer()));
  struct stat info {};
  if (::fstat(parent->get(), &info) != 0) return fail(os_error_text(errno));
  if (info.st_uid != ::geteuid() || (info.st_mode & kGroupOtherWrite) != 0) {
    return fail(fmt::format("{} (owner uid {}, mode {:04o}) can be changed by another user", state->string(),
                            info.st_uid, info.st_mode & 07777));
  }
  UniqueFd fd(::openat(parent->get(), std::string(kOwnPlaceName).c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
  if (auto checked = check_private(fd.get(), path); !checked) return fail(checked.error());
  return Place{path, std::move(fd)};
}

std::string describe(const ChildRecord& record) { return fmt::format("{} (process {})", record.program, record.pid); }

struct Signalled {
  ChildRecord record;
  std::string name;
  std::unique_ptr<Processes::Held> held;
};

// Ends the children a killed run named in the folder open as `folder`, each
// with its group: only one that is still the recorded child is signalled.
// Those ended go into `ended`; those that could not be told or did not end
// go into `left`, and only their records stay: the others' are forgotten.
void end_children_of(int folder, Processes& processes, const Self& self, std::vector<std::string>& ended,
                     std::vector<std::string>& left) {
  std::vector<Signalled> signalled;
  std::vector<std::string> forgotten;
  for (const auto& name : names_in(folder, is_child_record_name, kMaxChildRecords)) {
    auto text = read_own_file_at(folder, name, kMaxChildRecordBytes);
    std::optional<ChildRecord> record = text ? parse_child_record(*text) : std::nullopt;
    if (!record) continue;  // not a record this daemon writes
    auto held = processes.hold(record->pid);
    const Judgement judged = judge(*record, held->state(), self);
    switch (judged.seen) {
      case Seen::Gone:
      case Seen::Another:
        forgotten.push_back(name);
        break;
      case Seen::Untold:
        left.push_back(fmt::format("{}, whose state the system could not tell: {}", describe(*record), judged.why));
        break;
      case Seen::Ours:
        // Checked on the same hold: the group of the process just judged.
        (void)held->signal_group(SIGKILL);
        signalled.push_back(Signalled{std::move(*record), name, std::move(held)});
        break;
    }
  }
  const auto deadline = Clock::now() + kChildEndWait;
  for (auto& child : signalled) {
    Judgement judged = judge(child.record, child.held->state(), self);
    while (judged.seen == Seen::Ours && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      judged = judge(child.record, child.held->state(), self);
    }
    if (judged.seen == Seen::Gone || judged.seen == Seen::Another) {
      ended.push_back(describe(child.record));
      forgotten.push_back(child.name);
    } else if (judged.seen == Seen::Ours) {
      left.push_back(describe(child.record) + ", which did not end");
    } else {
      left.push_back(fmt::format("{}, whose state the system could not tell: {}", describe(child.record), judged.why));
    }
  }
  for (const auto& name : forgotten) (void)::unlinkat(folder, name.c_str(), 0);
}

// Removes each pending file the records in the folder open as `folder` name
// that is still there (a regular file of this user's, named as PendingFile
// names them); their paths.
std::vector<std::string> remove_pending_files(int folder) {
  std::vector<std::string> removed;
  for (const auto& name : names_in(folder, is_pending_record_name, kMaxPendingRecords)) {
    auto text = read_own_file_at(folder, name, kMaxPendingRecordBytes);
    if (!text) continue;
    const fs::path pending(*text);
    const std::string file = pending.filename().string();
    if (!pending.is_absolute() || file.find(kPendingMark) == std::string::npos) continue;
    // The file is judged and removed in the one folder opened here, whatever
    // its path leads to meanwhile.
    UniqueFd parent(::open(pending.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!parent || ::fstatat(parent.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(parent.get(), file.c_str(), 0) == 0) removed.push_back(*text);
  }
  return removed;
}

// Sweeps the folders of killed runs of this user in `place`.
void sweep(const Place& place, Processes& processes, const Self& self, RunFolderSweep& swept) {
  auto is_run_folder = [](std::string_view name) { return name.starts_with(kRunPrefix); };
  for (const auto& name : names_in(place.fd.get(), is_run_folder, kMaxRunFolders)) {
    // Only a folder a run of this user made: private, and its own. Opened
    // once, and read and emptied through that descriptor alone: whatever
    // takes its name meanwhile (a link, another user's folder) is never
    // read or followed.
    UniqueFd folder(::openat(place.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !check_private(folder.get(), place.path / name)) continue;
    // Only this process's descriptor to the file is closed, never another's:
    // the lock of a live run stays.
    auto lock = lock_folder(folder.get(), false);
    if (!lock) continue;  // a live run's, or not ours to judge
    // What it left running goes first: a save's pack still writing into a
    // pending file, or a push on its way to the device.
    const size_t left_before = swept.children_left.size();
    end_children_of(folder.get(), processes, self, swept.children_ended, swept.children_left);
    for (auto& pending : remove_pending_files(folder.get())) swept.pending_files.push_back(std::move(pending));
    // Its records stay for the next start while a child could not be ended.
    if (swept.children_left.size() != left_before) continue;
    if (remove_opened_folder(place.fd.get(), name, folder.get())) {
      swept.folders.push_back((place.path / name).string());
    }
  }
}

struct Claimed {
  fs::path path;
  UniqueFd folder;
  UniqueFd lock;
};

// Makes this run's folder in `place`, locked before it takes its name.
Result<Claimed> claim_in(const Place& place) {
  std::string suffix, starting;
  for (int attempt = 0; attempt < 16 && starting.empty(); ++attempt) {
    suffix = random_hex(kRunSuffixLength);
    const std::string name = std::string(kStartingPrefix) + suffix;
    if (::mkdirat(place.fd.get(), name.c_str(), 0700) == 0) {
      starting = name;
    } else if (errno != EEXIST) {
      return fail(fmt::format("cannot create a folder in {}: {}", place.path.string(), os_error_text(errno)));
    }
  }
  if (starting.empty()) return fail(fmt::format("cannot find a free name in {}", place.path.string()));
  UniqueFd folder(::openat(place.fd.get(), starting.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Result<void> usable = folder ? ok() : fail(os_error_text(errno));
  // Private whatever the umask left.
  if (usable && ::fchmod(folder.get(), 0700) != 0) usable = fail(os_error_text(errno));
  if (usable) usable = check_private(folder.get(), place.path / starting);
  std::optional<UniqueFd> lock = usable ? lock_folder(folder.get(), true) : std::nullopt;
  if (usable && !lock) usable = fail(fmt::format("cannot lock a run's folder: {}", os_error_text(errno)));
  const std::string claimed = std::string(kRunPrefix) + suffix;
  if (usable && ::renameat(place.fd.get(), starting.c_str(), place.fd.get(), claimed.c_str()) != 0) {
    usable = fail(fmt::format("cannot rename a run's folder: {}", os_error_text(errno)));
  }
  if (!usable) {
    (void)remove_tree_at(place.fd.get(), starting);
    return fail(usable.error());
  }
  return Claimed{place.path / claimed, std::move(folder), std::move(*lock)};
}

bool same_folder(const Place& a, const Place& b) {
  struct stat first {}, second {};
  return ::fstat(a.fd.get(), &first) == 0 && ::fstat(b.fd.get(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The file name of the program a child runs, as its record holds it: a name
// that the record cannot hold as one word is no name to look for.
std::string recorded_program(std::string_view program) {
  const size_t slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name.empty() || name.size() > 255 ||
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return "?";
  }
  return std::string(name);
}

// Writes a record whole into the claimed run's folder; under its mutex.
// Only a process killed meanwhile is guarded against (no sync to the disk):
// nothing of a run's folder is needed after a restart of the machine.
Result<void> write_record(RunFolder& folder, const std::string& name, std::string_view text) {
  return replace_file_at(folder.folder_fd.get(), name, text, kRecordMode, false);
}

class SystemProcesses final : public Processes {
  class Held final : public Processes::Held {
   public:
    explicit Held(pid_t pid) : process_(pid) {}
    platform::ProcessState state() override { return process_.state(); }
    int signal_group(int signal) override { return process_.signal_group(signal); }

   private:
    platform::HeldProcess process_;
  };

 public:
  std::unique_ptr<Processes::Held> hold(pid_t pid) override { return std::make_unique<Held>(pid); }
};

}  // namespace

std::string format_child_record(const ChildRecord& record) {
  return fmt::format("{} {} {} {}\n", record.pid, record.started_after, record.started_before, record.program);
}

std::optional<ChildRecord> parse_child_record(std::string_view text) {
  const auto words = split_white_space(text);
  if (words.size() != 4) return std::nullopt;
  int64_t numbers[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    const auto [end, error] = std::from_chars(words[i].data(), words[i].data() + words[i].size(), numbers[i]);
    if (error != std::errc() || end != words[i].data() + words[i].size() || numbers[i] <= 0) return std::nullopt;
  }
  if (numbers[0] <= 1 || numbers[0] > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return ChildRecord{.pid = static_cast<pid_t>(numbers[0]),
                     .started_after = numbers[1],
                     .started_before = numbers[2],
                     .program = std::string(words[3])};
}

Self Self::now() { return Self{.user = ::geteuid(), .pid = ::getpid(), .group = ::getpgrp()}; }

Judgement judge(const ChildRecord& record, const platform::ProcessState& state, const Self& self) {
  // Never the daemon itself, nor its own group, whatever the system says.
  if (record.pid == self.pid || record.pid == self.group) return {Seen::Another, {}};
  if (std::holds_alternative<platform::ProcessGone>(state)) return {Seen::Gone, {}};
  if (const auto* untold = std::get_if<platform::ProcessUntold>(&state)) return {Seen::Untold, untold->reason};
  const auto& process = std::get<platform::ProcessIdentity>(state);
  // The system's name is cut (15 bytes on Linux).
  const bool same_name = process.program == record.program ||
                         (process.program.size() >= 15 && record.program.starts_with(process.program));
  const int64_t started = std::chrono::floor<std::chrono::seconds>(process.started.time_since_epoch()).count();
  const bool in_window = started >= record.started_after - kStartSlackSeconds &&
                         started <= record.started_before + kStartSlackSeconds;
  const bool this_users = process.real_user == self.user && process.effective_user == self.user;
  if (process.group != record.pid || !this_users || !same_name || !in_window) {
    return {Seen::Another, {}};
  }
  return {Seen::Ours, {}};
}

Processes& system_processes() {
  static SystemProcesses processes;
  return processes;
}

Result<RunFolderSweep> claim_run_folder(Processes& processes) {
  const Self self = Self::now();
  const fs::path temp = temp_directory();
  auto temporary = temporary_place(temp);
  auto own = own_place(false);
  RunFolderSweep swept;
  if (temporary) sweep(*temporary, processes, self, swept);
  if (own && !(temporary && same_folder(*temporary, *own))) sweep(*own, processes, self, swept);

  Result<Claimed> claimed = temporary ? claim_in(*temporary) : fail(temporary.error());
  std::optional<Place> place;
  if (claimed) {
    place = std::move(*temporary);
  } else {
    const std::string why = claimed.error().outer();
    if (!own) own = own_place(true);
    if (!own) {
      return fail(fmt::format("the temporary directory {} cannot hold it ({}), nor can the daemon's own place ({})",
                              temp.string(), why, own.error().outer()));
    }
    claimed = claim_in(*own);
    if (!claimed) return fail(fmt::format("cannot make it in {}: {}", own->path.string(), claimed.error().outer()));
    const std::string where = own->path.string();
    BLOG_WARN(kLogTarget, fmt::format("The temporary directory {} does not hold the run's folder ({}): run folders "
                                      "go to {} instead",
                                      temp.string(), why, where),
              log::text("tmpdir", temp.string()), log::text("run_folders", where));
    place = std::move(*own);
  }
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  folder.path = claimed->path;
  folder.place = place->path;
  folder.place_fd = std::move(place->fd);
  folder.folder_fd = std::move(claimed->folder);
  folder.lock_fd = std::move(claimed->lock);
  folder.children_left = swept.children_left;
  return swept;
}

Result<fs::path> note_in_run_folder(const std::string& name, std::string_view text) {
  {
    auto& folder = run_folder();
    std::lock_guard lock(folder.mutex);
    if (!folder.path.empty()) {
      if (auto written = write_record(folder, name, text); !written) return fail(written.error());
      return folder.path / name;
    }
  }
  const fs::path path = scratch_root() / name;
  if (auto written = replace_file(path, text, kRecordMode); !written) return fail(written.error());
  return path;
}

}  // namespace scratch_internal

using namespace scratch_internal;

Result<RunFolderSweep> claim_run_folder() { return scratch_internal::claim_run_folder(system_processes()); }

void note_child_group(pid_t group, std::string_view program, std::chrono::system_clock::time_point started_after,
                      std::chrono::system_clock::time_point started_before) {
  namespace chrono = std::chrono;
  const ChildRecord record{.pid = group,
                           .started_after = chrono::floor<chrono::seconds>(started_after.time_since_epoch()).count(),
                           .started_before = chrono::floor<chrono::seconds>(started_before.time_since_epoch()).count(),
                           .program = recorded_program(program)};
  Result<void> noted = ok();
  std::string folder_path;
  {
    auto& folder = run_folder();
    std::lock_guard lock(folder.mutex);
    if (folder.path.empty()) return;
    noted = write_record(folder, fmt::format("{}{}", kChildRecordPrefix, group), format_child_record(record));
    folder_path = folder.path.string();
  }
  if (!noted) {
    BLOG_WARN(kLogTarget,
              fmt::format("The child process {} could not be named in the run's folder {}: {}. Should this daemon "
                          "be killed while it runs, the next start will not end it",
                          describe(record), folder_path, noted.error().outer()),
              log::number("pid", group));
  }
}

void forget_child_group(pid_t group) {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (folder.path.empty()) return;
  (void)::unlinkat(folder.folder_fd.get(), fmt::format("{}{}", kChildRecordPrefix, group).c_str(), 0);
}

std::vector<std::string> children_left_by_killed_runs() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  return folder.children_left;
}

bool release_run_folder() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (folder.path.empty()) return true;
  // A save cut at the exit leaves no partial file beside its target.
  (void)remove_pending_files(folder.folder_fd.get());
  const bool gone =
      remove_opened_folder(folder.place_fd.get(), folder.path.filename().string(), folder.folder_fd.get());
  if (gone) {
    folder.lock_fd.reset();
    folder.folder_fd.reset();
    folder.place_fd.reset();
    folder.path.clear();
  }
  return gone;
}

std::filesystem::path scratch_root() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (!folder.path.empty()) return folder.path;
  return folder.place.empty() ? temp_directory() : folder.place;
}

}  // namespace brevanto
