/*
 * Drives a fake Android device kept in a child process. The constructor starts
 * tests/fakes/fake_device.py under unshare, in its own PID and mount namespaces, and waits for it
 * to print "ready"; the destructor kills and reaps it. Files are reached directly on the host
 * through host(), which maps device paths under the temporary directory's root. Commands,
 * installs, time zone changes and process lists go to the server as one JSON line each, over its
 * Unix socket, through ask() and answer_of(). Commands the device runs leave a directory under
 * "calls", and wait_until_idle() watches those directories for a status file.
 */
#include "support/fake_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/fd.h"
#include "support/device_tar.h"

namespace brevanto::testing {

namespace fs = std::filesystem;

namespace {

// Fixed host paths; unavailable() checks that each one exists before a device is built.
constexpr const char* kMksh = "/bin/mksh-static";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kPython = "/usr/bin/python3";
// The uid that adb's shell runs as on an unrooted device; config() passes 0 instead when the
// device is rooted.
constexpr uid_t kShellUid = 2000;

// The run-as helper's path comes from the build; without the macro it is empty, and unavailable()
// reports it as not built.
std::string run_as_binary() {
#ifdef BREVANTO_FAKE_RUN_AS
  return BREVANTO_FAKE_RUN_AS;
#else
  return "";
#endif
}

}  // namespace

std::string FakeDevice::unavailable() {
  // The checks run in order and the first failure is the message, so a host that lacks several
  // things reports only the first.
  if (::geteuid() != 0) return "the fake device needs root: its files have the device's owners";
  if (device_tars().empty()) return device_tars_missing();
  if (!fs::exists(kMksh)) return std::string(kMksh) + " is missing (Debian's mksh): the fake device has no shell";
  if (!fs::exists(kUnshare)) return std::string(kUnshare) + " is missing: the fake device has no namespace";
  if (run_as_binary().empty() || !fs::exists(run_as_binary())) return "the fake device's run-as was not built";
  return "";
}

FakeDevice::FakeDevice(bool rooted, std::vector<FakeApp> apps, std::string toybox, int android) : rooted_(rooted) {
  // An empty toybox picks the last entry of device_tars(); unavailable() has already failed when
  // that list is empty.
  if (toybox.empty()) toybox = device_tars().back();
  // unshare gives the server its own PID and mount namespaces, --kill-child ends the server when
  // unshare dies, and private propagation keeps its mounts off the host.
  std::vector<std::string> args = {"--pid",  "--mount", "--fork", "--kill-child", "--propagation", "private",
                                   kPython,  std::string(BREVANTO_FAKES_DIR) + "/fake_device.py", "serve",
                                   "--root", dir_.file("root"), "--socket", dir_.file("device.sock"),
                                   "--toybox", toybox, "--mksh", kMksh, "--run-as", run_as_binary()};
  // Each app becomes one flag: {"a.b", 10057} gives --app=a.b:10057.
  for (const auto& app : apps) args.push_back(fmt::format("--app={}:{}", app.package, app.uid));
  args.push_back(fmt::format("--android={}", android));
  // Made before the server starts, so the directory exists by the time config() hands it to the
  // fake adb.
  fs::create_directories(dir_.file("calls"));
  auto child = process::Child::spawn(process::Command{.program = kUnshare, .args = args,
                                                      .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}},
                                     process::SpawnOptions{.stdin_mode = process::Stdio::Null});
  if (!child) throw std::runtime_error("the fake device did not start: " + child.error().outer());
  server_ = std::move(*child);
  // "ready" once it serves.
  std::string said;
  // Waits up to 120 seconds in 100 ms polls, and output is accumulated because "ready\n" may
  // arrive split across reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (said.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{server_.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(server_.stdout_pipe().get(), buffer, sizeof buffer);
    // End of file or a read error means the server quit or closed its output, so waiting longer
    // cannot help.
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
  }
  if (said.find("ready\n") == std::string::npos) {
    // Ended first, so that the read below finds an end.
    server_.kill_and_reap();
    char buffer[4096];
    pollfd told{server_.stderr_pipe().get(), POLLIN, 0};
    // At most one read of 4096 bytes of stderr, waited for up to 10 seconds, is appended to the
    // error.
    const ssize_t got = ::poll(&told, 1, 10000) > 0 ? ::read(server_.stderr_pipe().get(), buffer, sizeof buffer) : 0;
    throw std::runtime_error("the fake device did not start: " + said +
                             (got > 0 ? std::string(buffer, static_cast<size_t>(got)) : ""));
  }
}

FakeDevice::~FakeDevice() { server_.kill_and_reap(); }

nlohmann::json FakeDevice::config() const {
  return {{"socket", dir_.file("device.sock")}, {"calls", dir_.file("calls")},
          {"shell_uid", rooted_ ? 0 : kShellUid}};
}

fs::path FakeDevice::host(std::string_view device_path) const {
  // relative_path() drops the leading slash so that the path appends under root: "/data/data/a.b"
  // maps to {temp dir}/root/data/data/a.b.
  return dir_.path() / "root" / fs::path(device_path).relative_path();
}

void FakeDevice::write_app_file(const FakeApp& app, const std::string& relative, const std::string& content,
                                mode_t mode) const {
  const fs::path data = host("/data/data/" + app.package);
  fs::path at = data;
  // Walks the parent directories of `relative` one part at a time. create_directory returns true
  // only for a directory it made, so existing directories keep their owner and mode, while new
  // ones become the app's with mode 0700.
  for (const auto& part : fs::path(relative).parent_path()) {
    at /= part;
    if (fs::create_directory(at)) {
      (void)::chown(at.c_str(), app.uid, app.uid);
      (void)::chmod(at.c_str(), 0700);
    }
  }
  // Written once its parents exist, then given to the app's uid and gid with the requested mode
  // (0600 unless given).
  const fs::path file = data / relative;
  write_file(file.string(), content);
  (void)::chown(file.c_str(), app.uid, app.uid);
  (void)::chmod(file.c_str(), mode);
}

std::vector<std::string> FakeDevice::tree(std::string_view device_directory) const {
  const fs::path top = host(device_directory);
  std::vector<std::string> lines;
  // The iterator does not descend into linked directories, and lstat reports a link itself rather
  // than its target.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    // An entry that vanished or cannot be stat'ed is left out instead of failing the listing.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // The mode is printed as four octal digits, including the setuid, setgid and sticky bits, e.g.
    // "0700 10057:10057 files/".
    std::string line = fmt::format("{:04o} {}:{} {}", info.st_mode & 07777, info.st_uid, info.st_gid,
                                   it->path().lexically_relative(top).string());
    if (S_ISLNK(info.st_mode)) {
      line += " -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      line += "/";
    } else {
      const std::string content = read_file(it->path().string());
      // Content is shown inline only when it is at most 64 bytes and all printable ASCII.
      // Otherwise a 100-byte file shows as ": 100 bytes #" plus 16 hex digits of std::hash, which
      // is only comparable within one build.
      line += content.size() <= 64 && std::all_of(content.begin(), content.end(), [](char c) { return c >= ' ' && c <= '~'; })
                  ? ": " + content
                  : fmt::format(": {} bytes #{:016x}", content.size(), std::hash<std::string>{}(content));
    }
    lines.push_back(std::move(line));
  }
  // Sorted because directory iteration order is unspecified; sorting lets two listings be compared
  // line by line.
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool FakeDevice::wait_until_idle(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool idle = true;
    std::error_code ec;
    // Idle means every entry under calls has a status file; an empty or unreadable calls directory
    // counts as idle, because the error_code form yields no entries.
    for (const auto& call : fs::directory_iterator(dir_.file("calls"), ec)) {
      if (!fs::exists(call.path() / "status")) idle = false;
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polled every 20 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

UniqueFd FakeDevice::ask(std::string_view request) const {
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.file("device.sock");
  // The path must be strictly shorter than sun_path so that the zeroed address keeps a terminating
  // NUL.
  if (!connection || path.size() >= sizeof address.sun_path) throw std::runtime_error("cannot ask the fake device");
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot reach the fake device");
  }
  // A 120-second receive timeout, so a caller reading the answer gets an error instead of blocking
  // forever on a silent server.
  const timeval limit{.tv_sec = 120, .tv_usec = 0};
  (void)::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The request goes out in one write; a short write is treated as a failure rather than retried.
  if (::write(connection.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot ask the fake device");
  }
  return connection;
}

namespace {
// The device's answer to one request: the reply's JSON line, read to its end.
nlohmann::json answer_of(const UniqueFd& connection) {
  std::string reply;
  char buffer[4096];
  // Reads until the server closes its end (or a read fails or times out), then parses everything
  // received as one JSON value; malformed text makes parse throw.
  for (ssize_t got; (got = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<size_t>(got));
  }
  auto answer = nlohmann::json::parse(reply);
  // Any answer holding "error" becomes an exception carrying that JSON.
  if (answer.contains("error")) throw std::runtime_error("the fake device refused: " + answer["error"].dump());
  return answer;
}
}  // namespace

void FakeDevice::start(uid_t uid, const std::string& line) const {
  // The counter is shared by every FakeDevice in the process, so each started command gets its own
  // started-N/out path.
  static int started = 0;
  // Apart from the calls, which wait_until_idle waits for.
  const std::string own = dir_.file("started-" + std::to_string(++started));
  const nlohmann::json request = {{"op", "run"}, {"uid", uid}, {"line", line}, {"out", own + "/out"}};
  (void)answer_of(ask(request.dump() + "\n"));
}

void FakeDevice::uninstall(const FakeApp& app) const {
  // Works like install, update and set_zone: one request is sent, the answer is discarded, and an
  // error answer is thrown by answer_of.
  const nlohmann::json request = {{"op", "uninstall"}, {"package", app.package}};
  (void)answer_of(ask(request.dump() + "\n"));
}

void FakeDevice::install(const FakeApp& app, bool debuggable) const {
  const nlohmann::json request = {
      {"op", "install"}, {"package", app.package}, {"uid", app.uid}, {"debuggable", debuggable}};
  (void)answer_of(ask(request.dump() + "\n"));
}

void FakeDevice::update(const FakeApp& app, bool debuggable) const {
  const nlohmann::json request = {{"op", "update"}, {"package", app.package}, {"debuggable", debuggable}};
  (void)answer_of(ask(request.dump() + "\n"));
}

void FakeDevice::set_zone(const std::string& zone) const {
  const nlohmann::json request = {{"op", "zone"}, {"zone", zone}};
  (void)answer_of(ask(request.dump() + "\n"));
}

std::vector<std::string> FakeDevice::process_commands() const {
  // Asked of the device, which sees its own processes only.
  std::vector<std::string> commands;
  // Kept whole: a range over a part of a temporary would outlive it.
  const nlohmann::json answer = answer_of(ask("{\"op\": \"ps\"}\n"));
  // answer.at throws when the answer has no "commands".
  for (const auto& command : answer.at("commands")) commands.push_back(command.get<std::string>());
  return commands;
}

size_t FakeDevice::processes_naming(std::string_view text) const {
  return naming(process_commands(), text);
}

size_t FakeDevice::naming(const std::vector<std::string>& commands, std::string_view text) {
  // Counts commands, not occurrences: a command containing `text` twice counts once, and an empty
  // `text` matches every command.
  size_t count = 0;
  for (const auto& command : commands) {
    if (command.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace brevanto::testing
