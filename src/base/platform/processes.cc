// Who a process is, by its id: Linux reads /proc through one directory
// descriptor of the process (so that every read is of one process) while a
// pidfd holds it; the plain road asks the system's `ps` in UTC.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

#include "base/file_io.h"
#include "base/platform/pidfd.h"
#include "base/platform/platform.h"
#include "base/platform/road.h"
#include "base/process.h"
#include "base/text.h"

namespace brevanto::platform {

namespace {

template <class Number>
std::optional<Number> number_from(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether nothing with the id runs any more (an ended process waiting to be
// reaped still has it).
bool no_such_process(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

#if BREVANTO_LINUX_ROAD

// Far more than any of these files holds: /proc/<pid>/stat is one line of a
// few hundred bytes, /proc/<pid>/status some 1.5 KiB, and /proc/stat grows
// with every CPU and interrupt line of a large machine.
constexpr size_t kMaxEntryFileBytes = 64 * 1024;
constexpr size_t kMaxProcStatBytes = 4 * 1024 * 1024;

Result<std::string> read_entry_file(int directory, const char* name, size_t max_bytes) {
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(os_error_text(errno));
  return file_io::read_all(fd.get(), max_bytes);
}

// `ended` tells whether the held process has ended, whatever a read said.
template <class Ended>
ProcessState read_proc_entry(pid_t pid, Ended ended) {
  const std::string path = fmt::format("/proc/{}", pid);
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    const int error = errno;
    if (ended()) return ProcessGone{};
    return ProcessUntold{fmt::format("cannot open {}: {}", path, os_error_text(error))};
  }
  auto stat = read_entry_file(directory.get(), "stat", kMaxEntryFileBytes);
  auto status = stat ? read_entry_file(directory.get(), "status", kMaxEntryFileBytes) : Result<std::string>{};
  // A read that failed because the process went (ESRCH), or that is of a
  // process which took the id after the held one ended, tells nothing of it.
  if (ended()) return ProcessGone{};
  if (!stat || !status) {
    return ProcessUntold{fmt::format("cannot read {}/{}: {}", path, stat ? "status" : "stat",
                                     (stat ? status : stat).error().outer())};
  }
  auto boot = file_io::read_whole_file("/proc/stat", kMaxProcStatBytes);
  if (!boot) return ProcessUntold{fmt::format("cannot read /proc/stat: {}", boot.error().outer())};
  const auto boot_time = parse_boot_time(*boot);
  if (!boot_time) return ProcessUntold{"/proc/stat tells no boot time"};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return ProcessUntold{"the system tells no clock ticks per second"};
  return parse_proc_entry(*stat, *status, *boot_time, ticks);
}

#else

// One line of a few dozen bytes is all it prints.
constexpr size_t kMaxPsOutputBytes = 16 * 1024;
constexpr std::chrono::seconds kPsTimeout{10};

// The system's ps, wherever the daemon's PATH leads (a test's leads to
// fakes only): every system keeps it in one of these.
std::optional<std::string> ps_program() {
  for (const char* path : {"/bin/ps", "/usr/bin/ps"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::nullopt;
}

ProcessState ask_ps(pid_t pid) {
  if (no_such_process(pid)) return ProcessGone{};
  const auto program = ps_program();
  if (!program) return ProcessUntold{"there is no ps in /bin or /usr/bin"};
  // UTC, so that the start it prints is read back in the zone it was
  // printed in, whatever the daemon's own TZ; C, so that its names are
  // English.
  auto child = process::Child::spawn(
      process::Command{.program = *program,
                       .args = {"-o", "pgid=", "-o", "ruid=", "-o", "uid=", "-o", "stat=", "-o", "lstart=", "-o",
                                "comm=", "-p", std::to_string(pid)},
                       .env = std::vector<std::string>{"LC_ALL=C", "TZ=UTC0", "PATH=/usr/bin:/bin"}},
      process::SpawnOptions{.stdout_mode = process::Stdio::Pipe, .stderr_mode = process::Stdio::Null});
  if (!child) return ProcessUntold{fmt::format("cannot run {}: {}", *program, child.error().outer())};
  std::string listed;
  auto done = child->collect(process::Clock::now() + kPsTimeout, [&](std::string_view bytes) -> Result<void> {
    if (listed.size() + bytes.size() > kMaxPsOutputBytes) {
      return fail(fmt::format("it printed more than {} bytes", kMaxPsOutputBytes));
    }
    listed.append(bytes);
    return ok();
  });
  if (!done) return ProcessUntold{fmt::format("{} failed: {}", *program, done.error().outer())};
  const std::string_view line = trim(listed);
  if (line.empty()) {
    // Not listed: gone since the first look, or hidden from ps.
    if (no_such_process(pid)) return ProcessGone{};
    return ProcessUntold{fmt::format("{} does not list it ({}), yet it runs", *program, done->status_text())};
  }
  return parse_ps_line(line);
}

#endif

// "Jan".."Dec" as 0..11, whatever the daemon's locale.
std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "Tue Dec 15 10:46:19 2026" (the day may be padded with a blank instead),
// in UTC; the weekday is not needed.
std::optional<int64_t> utc_seconds(std::string_view month, std::string_view day, std::string_view clock,
                                   std::string_view year) {
  const auto month_index = month_number(month);
  const auto day_number = number_from<int>(day);
  const auto year_number = number_from<int>(year);
  if (!month_index || !day_number || !year_number || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') {
    return std::nullopt;
  }
  const auto hours = number_from<int>(clock.substr(0, 2));
  const auto minutes = number_from<int>(clock.substr(3, 2));
  const auto seconds = number_from<int>(clock.substr(6, 2));
  if (!hours || !minutes || !seconds || *day_number < 1 || *day_number > 31 || *hours > 23 || *minutes > 59 ||
      *seconds > 60 || *year_number < 1970) {
    return std::nullopt;
  }
  std::tm when{};
  when.tm_year = *year_number - 1900;
  when.tm_mon = *month_index;
  when.tm_mday = *day_number;
  when.tm_hour = *hours;
  when.tm_min = *minutes;
  when.tm_sec = *seconds;
  return static_cast<int64_t>(::timegm(&when));
}

std::chrono::system_clock::time_point time_from_seconds(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

ProcessState parse_proc_entry(std::string_view stat, std::string_view status, int64_t boot_time,
                              int64_t ticks_per_second) {
  // "{pid} ({name}) {state} {ppid} {pgrp} ... {starttime} ...": the name
  // may hold blanks and parentheses of its own, and ends at the last ")".
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return ProcessUntold{"its stat holds no name in parentheses"};
  }
  const auto fields = split_white_space(stat.substr(close + 1));
  // After the name: state, ppid, pgrp, ..., starttime (the 22nd field).
  constexpr size_t kState = 0, kGroup = 2, kStartTicks = 19;
  if (fields.size() <= kStartTicks) return ProcessUntold{"its stat has fewer fields than a process's"};
  if (fields[kState] == "Z" || fields[kState] == "X" || fields[kState] == "x") return ProcessGone{};
  const auto group = number_from<pid_t>(fields[kGroup]);
  const auto ticks = number_from<int64_t>(fields[kStartTicks]);
  if (!group || !ticks || *ticks < 0 || ticks_per_second <= 0) return ProcessUntold{"its stat holds no group or start"};
  std::optional<uid_t> real, effective;
  for (const auto& line : split_lines(status)) {
    if (!line.starts_with("Uid:")) continue;
    const auto users = split_white_space(line.substr(4));
    if (users.size() >= 2) {
      real = number_from<uid_t>(users[0]);
      effective = number_from<uid_t>(users[1]);
    }
    break;
  }
  if (!real || !effective) return ProcessUntold{"its status holds no users"};
  const int64_t whole = *ticks / ticks_per_second;
  const int64_t part = (*ticks % ticks_per_second) * 1'000'000'000 / ticks_per_second;
  return ProcessIdentity{
      .group = *group,
      .real_user = *real,
      .effective_user = *effective,
      .started = time_from_seconds(boot_time + whole) + std::chrono::nanoseconds(part),
      .program = std::string(stat.substr(open + 1, close - open - 1)),
  };
}

std::optional<int64_t> parse_boot_time(std::string_view proc_stat) {
  for (const auto& line : split_lines(proc_stat)) {
    const auto words = split_white_space(line);
    if (words.size() == 2 && words[0] == "btime") return number_from<int64_t>(words[1]);
  }
  return std::nullopt;
}

ProcessState parse_ps_line(std::string_view line) {
  // "{group} {real user} {user} {state} {Tue Dec 15 10:46:19 2026} {name}",
  // the name the rest of the line (a path with blanks, on macOS).
  const auto words = split_white_space(line);
  constexpr size_t kState = 3, kMonth = 5, kDay = 6, kClock = 7, kYear = 8, kName = 9;
  if (words.size() <= kName) return ProcessUntold{fmt::format("ps answered \"{}\"", line)};
  if (words[kState].find('Z') != std::string_view::npos) return ProcessGone{};
  const auto group = number_from<pid_t>(words[0]);
  const auto real = number_from<uid_t>(words[1]);
  const auto effective = number_from<uid_t>(words[2]);
  const auto started = utc_seconds(words[kMonth], words[kDay], words[kClock], words[kYear]);
  if (!group || !real || !effective || !started) return ProcessUntold{fmt::format("ps answered \"{}\"", line)};
  std::string_view name = trim(line.substr(static_cast<size_t>(words[kName].data() - line.data())));
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return ProcessIdentity{
      .group = *group,
      .real_user = *real,
      .effective_user = *effective,
      .started = time_from_seconds(*started),
      .program = std::string(name),
  };
}

ProcessState process_state(pid_t pid) { return HeldProcess(pid).state(); }

HeldProcess::HeldProcess(pid_t pid) : pid_(pid) {
#if BREVANTO_LINUX_ROAD
  // Before anything is read: a process found by its id is from here on the
  // one the pidfd holds. A kernel without pidfds (ENOSYS), or an id that
  // names a thread and not a process, leaves the id alone to go by.
  if (pid > 0) pidfd_.reset(linux_pidfd::open_pidfd(pid));
  if (pidfd_) ::fcntl(pidfd_.get(), F_SETFD, FD_CLOEXEC);
#endif
}

ProcessState HeldProcess::state() const {
  if (pid_ <= 0) return ProcessUntold{fmt::format("{} is no process's id", pid_)};
#if BREVANTO_LINUX_ROAD
  if (pidfd_) {
    const int pidfd = pidfd_.get();
    if (linux_pidfd::has_ended(pidfd)) return ProcessGone{};
    return read_proc_entry(pid_, [pidfd] { return linux_pidfd::has_ended(pidfd); });
  }
  if (no_such_process(pid_)) return ProcessGone{};
  const pid_t pid = pid_;
  return read_proc_entry(pid_, [pid] { return no_such_process(pid); });
#else
  return ask_ps(pid_);
#endif
}

int HeldProcess::signal_group(int signal) const {
  if (pid_ <= 1) return EINVAL;
#if BREVANTO_LINUX_ROAD
  if (pidfd_) {
    if (linux_pidfd::has_ended(pidfd_.get())) return ESRCH;
    if (linux_pidfd::send_signal(pidfd_.get(), signal, linux_pidfd::kSignalProcessGroup) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A kernel that signals no group through a pidfd: the group by its
    // number, the leader seen alive just before.
    if (linux_pidfd::has_ended(pidfd_.get())) return ESRCH;
  }
#endif
  return ::kill(-pid_, signal) == 0 ? 0 : errno;
}

}  // namespace brevanto::platform
