// The XCUITest agent launcher: clean-up of earlier runners, the derived data
// folder, the xcodebuild runner with its output tasks, the readiness loop and
// the reaper that owns a runner after a successful launch.
#include "ios/agent_launch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/scratch_dir.h"
#include "base/socket_io.h"
#include "base/text.h"
#include "base/timing.h"
#include "ios/validate.h"

namespace brevanto::ios::agent_launch {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts an XCUITest runner through xcodebuild and waits until its agent answers a ping on a
// loopback port. start_agent_impl checks the UDID and reuses an agent that already answers, unless
// told to skip that ping. Otherwise it ends earlier runners (and stray iproxy tunnels on physical
// devices), patches the .xctestrun file, prepares a private derived data folder and clears old
// results, and opens the USB tunnel. It then spawns xcodebuild and polls until the deadline, the
// runner's exit or a successful ping. Detached threads drain the runner's output; the stderr
// thread shares a StderrTail with the launcher so launch errors can quote its last lines.
constexpr size_t kReadBuffer = 8192;
// A line longer than this is handed on in pieces, so a runner that never
// writes a line break cannot make us hold unbounded output.
constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kPingLine = "{\"id\":\"ping\",\"method\":\"ping\",\"params\":{}}\n";

// ---- ping ----------------------------------------------------------------

Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  // Timeouts are kept apart from other connect errors, so callers can tell them by
  // ErrorKind::Timeout.
  auto connected = net::connect_loopback(port, timeout);
  if (connected) return std::move(*connected);
  if (connected.error().timed_out) return fail(Error("Connection timeout", ErrorKind::Timeout));
  return fail(Error(connected.error().text()).context("Failed to connect"));
}

Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  auto written = net::write_all(fd, bytes, deadline);
  if (written) return ok();
  if (written.error().timed_out) return fail(Error("Ping request timeout", ErrorKind::Timeout));
  return fail(written.error().text());
}

// One line, terminator included; what arrived before the peer closed when it
// closed without one.
Result<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[kReadBuffer];
  // The size test runs before each read, so a line without a break can reach kMaxLine + 8191 bytes
  // before the loop stops.
  while (line.find('\n') == std::string::npos && line.size() < kMaxLine) {
    auto got = net::read_some(fd, buffer, sizeof buffer, deadline);
    if (!got) {
      if (got.error().timed_out) return fail(Error("Ping response timeout", ErrorKind::Timeout));
      return fail(got.error().text());
    }
    // A read of 0 means the peer closed; what was read so far is returned, possibly without a line
    // break.
    if (*got == 0) break;
    line.append(buffer, *got);
  }
  // Bytes after the first line break are dropped, and the UTF-8 check below covers only the first
  // line.
  if (size_t end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return line;
}

// ---- derived data ----------------------------------------------------------

struct DirProblem {
  bool unsafe = false;  // refused rather than merely not created
  std::string text;
};

// Creates one level of the derived data folder for this user alone. Its
// "Logs/Test" is later deleted recursively, so a folder that is a link or
// belongs to someone else is refused.
std::optional<DirProblem> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return DirProblem{false, os_error_text(errno)};
  struct stat info {};
  // lstat rather than stat, so a symbolic link is seen as a link and not as its target.
  if (::lstat(dir.c_str(), &info) != 0) return DirProblem{false, os_error_text(errno)};
  if (S_ISLNK(info.st_mode)) return DirProblem{true, "it is a symbolic link"};
  // A plain file in the way is reported as a non-refusing problem, so the launch goes on without
  // clearing old results.
  if (!S_ISDIR(info.st_mode)) return DirProblem{false, os_error_text(EEXIST)};
  if (info.st_uid != ::geteuid())
    return DirProblem{true, fmt::format("it is owned by another user (uid {})", info.st_uid)};
  // Whatever the umask left of a new one's mode, too (0500 under 0277).
  if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return DirProblem{true, os_error_text(errno)};
  return std::nullopt;
}

std::optional<DirProblem> prepare_derived_data(const fs::path& derived) {
  std::error_code ec;
  // Only the temporary directory path is created with ordinary permissions. The two levels below
  // go through ensure_private_dir, parent first, so the UDID folder is never created inside a
  // refused parent.
  fs::create_directories(derived.parent_path().parent_path(), ec);
  if (ec) return DirProblem{false, os_error_text(ec.value())};
  if (auto problem = ensure_private_dir(derived.parent_path())) return problem;
  return ensure_private_dir(derived);
}

Result<void> clear_prior_xcresults(const fs::path& derived) {
  fs::path test_logs = derived / "Logs" / "Test";
  std::error_code ec;
  fs::remove_all(test_logs, ec);
  // A folder that is not there yet counts as cleared.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error(os_error_text(ec.value())).context("Failed to clear " + debug_quote(test_logs.native())));
  }
  return ok();
}

// ---- runner output -----------------------------------------------------------

struct StderrTail {
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::deque<std::string> lines;  // guarded by mutex; the newest kStderrTailLines
  bool finished = false;          // guarded by mutex; the stderr task reached the end

  void append(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    while (lines.size() > kStderrTailLines) lines.pop_front();
  }
  void finish() {
    {
      std::lock_guard lock(mutex);
      // The flag is set under the lock and notified after the lock is released, so the waiter's
      // predicate sees the new value.
      finished = true;
    }
    finished_changed.notify_all();
  }
  // Waits (bounded) for the stderr task to read what the runner wrote, then
  // joins the lines held.
  std::string joined_after(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    // Returns after at most `wait` even if the stderr task has not finished; the lines held so far
    // are joined with '\n', oldest first.
    finished_changed.wait_for(lock, wait, [&] { return finished; });
    std::string out;
    for (const auto& line : lines) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }
};

// Logs each line under `target`. Invalid UTF-8 is decoded lossily rather than
// ending the task: the pipe is drained to its end either way, so the runner
// never blocks on a full pipe.
void pump_lines(UniqueFd fd, std::string_view target, std::shared_ptr<StderrTail> tail) {
  auto emit = [&](std::string_view raw) {
    // Drops the carriage return of a CRLF line end.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = lossy_utf8(raw);
    BLOG_INFO(target, line);
    if (tail) tail->append(std::move(line));
  };
  std::string pending;
  char buffer[kReadBuffer];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error ends the task just like end of
    // file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    while (true) {
      size_t end = pending.find('\n', start);
      if (end == std::string::npos) break;
      // Example: a read of "a\nbc" emits "a" and leaves "bc" pending for the next read.
      emit(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) {
      emit(pending);
      pending.clear();
    }
  }
  // The last line may lack a break at end of file.
  if (!pending.empty()) emit(pending);
  // finish runs only after the final line is in the tail, so a waiter in joined_after that sees
  // finished also sees every line.
  if (tail) tail->finish();
}

void start_output_tasks(process::Child& runner, const std::shared_ptr<StderrTail>& tail) {
  // Each thread takes ownership of its descriptor. The target names are literals, so their
  // string_views stay valid after this returns.
  UniqueFd out = std::move(runner.stdout_pipe());
  UniqueFd err = std::move(runner.stderr_pipe());
  // stdout is only logged; only stderr feeds the tail.
  std::thread(pump_lines, std::move(out), std::string_view("xcodebuild"), nullptr).detach();
  if (err) {
    std::thread(pump_lines, std::move(err), std::string_view("xcodebuild::stderr"), tail).detach();
  } else {
    // With no stderr pipe the tail is marked finished at once, so joined_after does not wait out
    // its full bound.
    tail->finish();
  }
}

void write_boot_timing(Clock::time_point started, bool reused, const std::string& udid) {
  // Nothing is measured or written unless a timing path is configured.
  if (!timing::timing_path()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  timing::log(fmt::format("kind=boot name=agent dur_ms={} reused={} udid={}", ms, reused ? "true" : "false", udid));
}

}  // namespace

// ---- public ------------------------------------------------------------------

Result<void> ping_agent(uint16_t port, const Timings& timings) {
  auto connection = connect_loopback(port, timings.ping_connect_timeout);
  if (!connection) return fail(connection.error());
  // The write and the read each get their own ping_reply_timeout, so one ping can take the connect
  // timeout plus twice that.
  auto write_deadline = Clock::now() + timings.ping_reply_timeout;
  if (auto written = write_all(connection->get(), kPingLine, write_deadline); !written) return fail(written.error());
  auto line = read_line(connection->get(), Clock::now() + timings.ping_reply_timeout);
  if (!line) return fail(line.error());
  // Any reply line containing "pong" counts; the JSON is not parsed.
  if (line->find("pong") != std::string::npos) return ok();
  return fail("Unexpected ping response: " + *line);
}

fs::path derived_data_path_for(const std::string& udid) { return temp_directory() / "brevanto-ios-derived" / udid; }

void kill_existing_agents_on(const std::string& udid, const Timings& timings) {
  // The UDID goes into a pkill pattern; an odd one could match other runners.
  if (is_valid_udid(udid)) {
    (void)process::run(
        process::Command{.program = "pkill", .args = {"-f", "xcodebuild test-without-building.*id=" + udid}},
        timings.cleanup_command_timeout);
  } else {
    BLOG_DEBUG(kLogTarget, "pkill for earlier runners skipped: invalid UDID", log::debug_text("udid", udid));
  }
  (void)process::run(
      process::Command{.program = "xcrun", .args = {"simctl", "terminate", udid, std::string(kAgentBundleId)}},
      timings.cleanup_command_timeout);
  // Gives the ended runners time to exit before a new one is started.
  std::this_thread::sleep_for(timings.settle_after_kill);
}

LaunchResult start_agent(const std::string& udid, const std::string& xctestrun_path,
                         const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                         const Timings& timings) {
  // The span stays open for the whole launch.
  log::Span span(
      log::Level::Info, kLogTarget, "start_agent",
      {log::text("udid", udid), log::number("agent_port", agent_port), log::number("is_physical", is_physical)});
  return start_agent_impl(udid, xctestrun_path, target_bundle_id, agent_port, is_physical, false, false, timings);
}

LaunchResult start_agent_fresh(const std::string& udid, const std::string& xctestrun_path,
                               const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                               const Timings& timings) {
  // Skips the reuse ping and passes attach to the xctestrun patch. Unlike start_agent, it opens no
  // span.
  return start_agent_impl(udid, xctestrun_path, target_bundle_id, agent_port, is_physical, true, true, timings);
}

LaunchResult start_agent_impl(const std::string& udid, const std::string& xctestrun_path,
                              const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                              bool skip_ping, bool attach, const Timings& timings) {
  auto started = Clock::now();
  // The UDID reaches a pkill pattern, a folder name and the timing log.
  if (auto valid = check_udid(udid); !valid) return fail(valid.error());

  // A failed ping only means a launch is needed, so its error is not reported.
  if (!skip_ping && ping_agent(agent_port, timings)) {
    BLOG_INFO(kLogTarget, "iOS agent is already running");
    write_boot_timing(started, true, udid);
    // An empty optional, because a reused agent needs no new tunnel.
    return std::optional<IproxyHandle>{};
  }

  kill_existing_agents_on(udid, timings);
  // On physical devices, iproxy instances left on this port are ended before a new tunnel for the
  // same ports is started.
  if (is_physical) iproxy::kill_stray_iproxy(udid, agent_port, agent_port, timings.tunnel);

  BLOG_INFO(kLogTarget, "Starting iOS agent via xcodebuild", log::text("udid", udid),
            log::text("xctestrun_path", xctestrun_path), log::number("agent_port", agent_port),
            log::number("is_physical", is_physical));

  auto patched = patch_xctestrun(xctestrun_path, target_bundle_id, agent_port, attach, timings.patch);
  if (!patched) return fail(std::move(patched.error()).context("Failed to patch xctestrun file"));

  fs::path derived = derived_data_path_for(udid);
  auto problem = prepare_derived_data(derived);
  // Only a refused folder stops the launch.
  if (problem && problem->unsafe) {
    return fail(fmt::format("Refusing derived data folder {}: {}", debug_quote(derived.native()), problem->text));
  }
  // Other folder problems are logged at debug level, and the launch goes on without clearing old
  // results.
  if (problem) {
    BLOG_DEBUG(kLogTarget,
               fmt::format("Failed to create derivedDataPath {}: {}", debug_quote(derived.native()), problem->text));
  } else if (auto cleared = clear_prior_xcresults(derived); !cleared) {
    auto texts = cleared.error().texts();
    BLOG_DEBUG(kLogTarget, fmt::format("{}: {}", texts.at(0), texts.at(1)));
  }

  std::optional<IproxyHandle> tunnel;
  // The tunnel is opened before xcodebuild is spawned, and each later failure path resets it
  // before returning.
  if (is_physical) {
    auto handle = IproxyHandle::start(udid, agent_port, agent_port, timings.tunnel);
    if (!handle) {
      return fail(std::move(handle.error()).context("Failed to start iproxy USB tunnel for physical iOS device"));
    }
    tunnel.emplace(std::move(*handle));
  }

  auto runner =
      process::Child::spawn(process::Command{.program = "xcodebuild",
                                             .args = {"test-without-building", "-xctestrun", *patched, "-destination",
                                                      "id=" + udid, "-derivedDataPath", lossy_utf8(derived.native())}});
  if (!runner) return fail(std::move(runner.error()).context("Failed to spawn xcodebuild for iOS agent"));

  auto tail = std::make_shared<StderrTail>();
  // From here the stderr thread appends to tail while the launcher may read it, both under the
  // tail's mutex.
  start_output_tasks(*runner, tail);

  const char* kind = is_physical ? "device" : "simulator";
  auto deadline = Clock::now() + timings.readiness_deadline;
  while (true) {
    // Tested at the top of each pass, so a ping begun just before the deadline still runs to its
    // end.
    if (Clock::now() > deadline) {
      // The runner is killed and reaped before returning. The stderr tail is then given up to
      // stderr_drain_after_exit to reach its end.
      runner->kill_and_reap();
      tunnel.reset();
      return fail(Error(fmt::format("Timed out waiting for iOS agent to start on {} {} after {}. Killed xcodebuild. "
                                    "Check that the XCUITest bundle is built correctly.\nxcodebuild stderr (last "
                                    "lines):\n{}",
                                    kind, udid, format_duration(timings.readiness_deadline),
                                    tail->joined_after(timings.stderr_drain_after_exit)),
                        ErrorKind::Timeout));
    }
    // try_wait yields a status once the runner has exited, ending the launch with its exit text
    // and last stderr lines.
    if (auto status = runner->try_wait()) {
      tunnel.reset();
      return fail(fmt::format(
          "xcodebuild exited with {} before the iOS agent became ready on {} {}.\nxcodebuild stderr (last lines):\n{}",
          exit_status_text(*status), kind, udid, tail->joined_after(timings.stderr_drain_after_exit)));
    }
    if (ping_agent(agent_port, timings)) {
      BLOG_INFO(kLogTarget, "iOS agent is ready", log::text("udid", udid));
      write_boot_timing(started, false, udid);
      // The runner outlives the launch; this task reaps it when it ends.
      std::thread([runner = std::move(*runner)]() mutable { runner.wait(); }).detach();
      // On a simulator this is an empty optional; on a physical device the tunnel handle moves to
      // the caller.
      return tunnel;
    }
    BLOG_DEBUG(kLogTarget, "Agent not ready yet, retrying...");
    // poll_interval separates failed pings, and each ping can itself take several seconds.
    std::this_thread::sleep_for(timings.poll_interval);
  }
}

}  // namespace brevanto::ios::agent_launch
