#include "base/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/process.h"
#include "base/text.h"

namespace brevanto {

namespace {

// Whatever was unpacked inside may have taken away its own write or search
// permission; give it back so everything can go.
void make_removable(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

constexpr std::string_view kRunPrefix = "brevanto-run-";
// In a run's folder, one record per pending file: its path.
constexpr std::string_view kPendingRecordPrefix = "pending-";
// Only a file so named is removed for a record: never one a user made.
constexpr std::string_view kPendingMark = ".brevanto-partial-";
constexpr mode_t kPendingMode = 0600;
constexpr size_t kMaxPendingRecordBytes = 16 * 1024;
// A run's folder is made under this name and renamed once its lock is held,
// so that no other run ever sees it unlocked.
constexpr std::string_view kStartingPrefix = "brevanto-starting-";
constexpr std::string_view kLockName = "lock";
// In a run's folder, one record per child's process group:
// "{pid} {started after} {started before} {program}", times in whole
// seconds since the epoch.
constexpr std::string_view kChildRecordPrefix = "child-";
constexpr size_t kMaxChildRecordBytes = 512;
// More than a run ever has running at once: the rest are not looked at.
constexpr size_t kMaxChildRecords = 1024;
// The start-up's wait for the children of killed runs it ended to be gone,
// and for `ps` to answer each look.
constexpr std::chrono::seconds kChildEndWait{5};
constexpr std::chrono::seconds kProcessLookTimeout{10};
// How far the start `ps` tells (whole seconds, rounded down) may lie from
// the window in which the child was started.
constexpr int64_t kStartSlackSeconds = 1;

struct RunFolder {
  std::mutex mutex;
  std::filesystem::path path;  // empty: none
  int lock_fd = -1;
  std::vector<std::string> children_left;  // of killed runs, that the start-up could not end
};
RunFolder& run_folder() {
  static RunFolder folder;
  return folder;
}

// Takes the write lock of the lock file at `path` without waiting: -1 when
// another process holds it (or it cannot be opened), else the descriptor.
int lock_file(const std::filesystem::path& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_tree(const std::filesystem::path& path) {
  make_removable(path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// "{n} random lower-case hex digits".
std::string random_hex(size_t n) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string text;
  while (text.size() < n) text += fmt::format("{:016x}", generator());
  return text.substr(0, n);
}

// Removes each pending file the folder's records name that is still there
// (a regular file of this user's, named as PendingFile names them); their
// paths.
std::vector<std::string> remove_pending_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kPendingRecordPrefix)) continue;
    auto text = file_io::read_whole_file(it->path().string(), kMaxPendingRecordBytes);
    if (!text) continue;
    const fs::path pending(*text);
    struct stat info {};
    if (pending.filename().string().find(kPendingMark) == std::string::npos ||
        ::lstat(pending.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(pending.c_str()) == 0) removed.push_back(*text);
  }
  return removed;
}

struct ChildRecord {
  pid_t pid = 0;
  int64_t started_after = 0;
  int64_t started_before = 0;
  std::string program;
};

std::optional<ChildRecord> parse_child_record(std::string_view text) {
  const auto words = split_white_space(text);
  if (words.size() != 4) return std::nullopt;
  ChildRecord record;
  int64_t numbers[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    const auto [end, error] = std::from_chars(words[i].data(), words[i].data() + words[i].size(), numbers[i]);
    if (error != std::errc() || end != words[i].data() + words[i].size() || numbers[i] <= 0) return std::nullopt;
  }
  if (numbers[0] > std::numeric_limits<pid_t>::max()) return std::nullopt;
  record.pid = static_cast<pid_t>(numbers[0]);
  record.started_after = numbers[1];
  record.started_before = numbers[2];
  record.program = std::string(words[3]);
  return record;
}

std::string describe(const ChildRecord& record) { return fmt::format("{} (process {})", record.program, record.pid); }

// What `ps` tells of a recorded child now.
enum class Seen : uint8_t {
  Gone,     // no such process, or one that has ended and waits to be reaped
  Ours,     // the recorded child, still running
  Another,  // a process that took the number since
  Unknown,  // `ps` could not tell
};

// The system's ps, wherever the daemon's PATH leads (a test's leads to
// fakes only): every system keeps it in one of these.
std::string ps_program() {
  for (const char* path : {"/bin/ps", "/usr/bin/ps"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ps";
}

Seen look_at(const ChildRecord& record) {
  // "{group} {state} {start: Tue Dec 15 10:46:19 2026} {name}"
  auto listed = process::run(
      process::Command{.program = ps_program(),
                       .args = {"-o", "pgid=", "-o", "stat=", "-o", "lstart=", "-o", "comm=", "-p",
                                std::to_string(record.pid)},
                       .env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"}},
      kProcessLookTimeout);
  if (!listed) return Seen::Unknown;
  const std::string text(trim(listed->stdout_text()));
  if (text.empty()) return listed->success() || listed->stderr_bytes.empty() ? Seen::Gone : Seen::Unknown;
  const auto words = split_white_space(text);
  if (words.size() < 8) return Seen::Unknown;
  if (words[1].find('Z') != std::string_view::npos) return Seen::Gone;
  std::tm start{};
  const std::string stamp = fmt::format("{} {} {} {} {}", words[2], words[3], words[4], words[5], words[6]);
  if (::strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &start) == nullptr) return Seen::Unknown;
  start.tm_isdst = -1;
  const int64_t started = static_cast<int64_t>(std::mktime(&start));
  // The system's name of the command: its file's name, cut to 15 bytes on
  // Linux, its path elsewhere.
  std::string name(text.substr(static_cast<size_t>(words[7].data() - text.data())));
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  const bool same_name = name == record.program || (name.size() == 15 && record.program.starts_with(name));
  if (words[0] != std::to_string(record.pid) || !same_name || started < record.started_after - kStartSlackSeconds ||
      started > record.started_before + kStartSlackSeconds) {
    return Seen::Another;
  }
  return Seen::Ours;
}

// Ends the children a killed run named in its folder, each with its group:
// only one that is still the recorded child (its group, program and start)
// is signalled. Those ended go into `ended`; those that could not be told
// or did not end go into `left`.
void end_children_of(const std::filesystem::path& folder, std::vector<std::string>& ended,
                     std::vector<std::string>& left) {
  namespace fs = std::filesystem;
  std::vector<ChildRecord> signalled;
  size_t looked = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kChildRecordPrefix)) continue;
    if (++looked > kMaxChildRecords) break;
    auto text = file_io::read_whole_file(it->path().string(), kMaxChildRecordBytes);
    std::optional<ChildRecord> record = text ? parse_child_record(*text) : std::nullopt;
    if (!record) continue;  // not a record this daemon writes
    switch (look_at(*record)) {
      case Seen::Gone:
      case Seen::Another:
        break;
      case Seen::Unknown:
        left.push_back(describe(*record) + ", whose state `ps` could not tell");
        break;
      case Seen::Ours:
        ::kill(-record->pid, SIGKILL);
        signalled.push_back(std::move(*record));
        break;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildEndWait;
  for (const auto& record : signalled) {
    Seen seen = look_at(record);
    while (seen == Seen::Ours && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = look_at(record);
    }
    if (seen == Seen::Gone || seen == Seen::Another) {
      ended.push_back(describe(record));
    } else {
      left.push_back(describe(record) + (seen == Seen::Ours ? ", which did not end" : ", whose state `ps` could not tell"));
    }
  }
}

}  // namespace

void note_child_group(pid_t group, std::string_view program, std::chrono::system_clock::time_point started_after,
                      std::chrono::system_clock::time_point started_before) {
  namespace chrono = std::chrono;
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (folder.path.empty()) return;
  std::string name(program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1));
  // A name that the record cannot hold as one word is no name to look for.
  if (name.empty() || name.size() > 255 ||
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    name = "?";
  }
  const std::string text = fmt::format(
      "{} {} {} {}\n", group, chrono::duration_cast<chrono::seconds>(started_after.time_since_epoch()).count(),
      chrono::duration_cast<chrono::seconds>(started_before.time_since_epoch()).count(), name);
  (void)file_io::write_whole_file((folder.path / fmt::format("{}{}", kChildRecordPrefix, group)).string(), text);
}

void forget_child_group(pid_t group) {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (folder.path.empty()) return;
  (void)::unlink((folder.path / fmt::format("{}{}", kChildRecordPrefix, group)).c_str());
}

std::vector<std::string> children_left_by_killed_runs() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  return folder.children_left;
}

Result<RunFolderSweep> claim_run_folder() {
  namespace fs = std::filesystem;
  const fs::path temp = temp_directory();
  RunFolderSweep removed;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRunPrefix)) continue;
    // Only a folder a run of this user made: private, and its own. Another
    // user's could be changed under the removal (a folder swapped for a link).
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      continue;
    }
    // Only this process's descriptor to the file is closed, never another's:
    // the lock of a live run stays.
    int fd = lock_file(it->path() / kLockName, false);
    if (fd < 0) continue;  // a live run's, or not ours to judge
    // What it left running goes first: a save's pack still writing into a
    // pending file, or a push on its way to the device.
    const size_t left_before = removed.children_left.size();
    end_children_of(it->path(), removed.children_ended, removed.children_left);
    for (auto& pending : remove_pending_files(it->path())) removed.pending_files.push_back(std::move(pending));
    // Its records stay for the next start while a child could not be ended.
    if (removed.children_left.size() == left_before) {
      remove_tree(it->path());
      removed.folders.push_back(it->path().string());
    }
    ::close(fd);
  }

  std::string pattern = (temp / (std::string(kStartingPrefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) return fail(os_error_text(errno));
  const fs::path starting(pattern);
  int fd = lock_file(starting / kLockName, true);
  const fs::path claimed = temp / (std::string(kRunPrefix) + pattern.substr(pattern.size() - 6));
  if (fd < 0 || ::rename(starting.c_str(), claimed.c_str()) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    remove_tree(starting);
    return fail(os_error_text(error));
  }
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  folder.path = claimed;
  folder.lock_fd = fd;
  folder.children_left = removed.children_left;
  return removed;
}

bool release_run_folder() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (folder.path.empty()) return true;
  // A save cut at the exit leaves no partial file beside its target.
  (void)remove_pending_files(folder.path);
  remove_tree(folder.path);
  struct stat info {};
  const bool gone = ::lstat(folder.path.c_str(), &info) != 0 && errno == ENOENT;
  if (gone) {
    ::close(folder.lock_fd);
    folder.lock_fd = -1;
    folder.path.clear();
  }
  return gone;
}

std::filesystem::path scratch_root() {
  auto& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  return folder.path.empty() ? temp_directory() : folder.path;
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  std::string pattern = (scratch_root() / (std::string(prefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) return fail(os_error_text(errno));
  return ScratchDir(std::filesystem::path(pattern));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() { remove(); }

std::string ScratchDir::text() const { return lossy_utf8(path_.native()); }

std::string ScratchDir::file(std::string_view name) const { return lossy_utf8((path_ / name).native()); }

void ScratchDir::remove() noexcept {
  if (path_.empty()) return;
  make_removable(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace brevanto

namespace brevanto {

Result<PendingFile> PendingFile::create_beside(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // The name keeps the target's for a person who sees it, short enough to
  // stay within a file name's limit.
  // Absolute, so that the record means the same to the next run.
  std::error_code ec;
  const fs::path whole = fs::absolute(target, ec);
  if (ec) return fail(fmt::format("cannot tell where {} is: {}", target.string(), ec.message()));
  std::string stem = whole.filename().string().substr(0, 160);
  const fs::path record = scratch_root() / (std::string(kPendingRecordPrefix) + random_hex(16));
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = whole.parent_path() / fmt::format(".{}{}{}", stem, kPendingMark, random_hex(12));
    // Named before it may exist.
    if (auto noted = file_io::write_whole_file(record.string(), path.string()); !noted) {
      return fail(fmt::format("cannot note the pending file in {}: {}", record.string(), noted.error().outer()));
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPendingMode);
    if (fd >= 0) {
      // An app's private data (tokens, databases) is its user's alone,
      // whatever the umask left: the rename keeps the mode.
      PendingFile pending(std::move(path), whole, record, fd);
      if (::fchmod(fd, kPendingMode) != 0) {
        return fail(fmt::format("cannot make {} private: {}", pending.path().string(), os_error_text(errno)));
      }
      return pending;
    }
    const int error = errno;
    if (error != EEXIST) {
      std::error_code ignored;
      fs::remove(record, ignored);
      return fail(fmt::format("cannot create {}: {}", path.string(), os_error_text(error)));
    }
  }
  std::error_code ignored;
  fs::remove(record, ignored);
  return fail(fmt::format("cannot find a free name beside {}", target.string()));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      target_(std::exchange(other.target_, {})),
      record_(std::exchange(other.record_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    target_ = std::exchange(other.target_, {});
    record_ = std::exchange(other.record_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PendingFile::~PendingFile() { remove(); }

Result<void> PendingFile::place() {
  // On the disk before it takes the target's name: a crash after the rename
  // must not leave an empty file where the earlier one was.
  if (::fsync(fd_) != 0) return fail(fmt::format("cannot write {} to the disk: {}", path_.string(), os_error_text(errno)));
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return fail(fmt::format("cannot rename {} to {}: {}", path_.string(), target_.string(), os_error_text(errno)));
  }
  ::close(std::exchange(fd_, -1));
  path_.clear();
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
  record_.clear();
  return ok();
}

void PendingFile::remove() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove(path_, ignored);
  if (!record_.empty()) std::filesystem::remove(record_, ignored);
  path_.clear();
  record_.clear();
}

}  // namespace brevanto
