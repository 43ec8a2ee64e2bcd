/*
 * Builds the environment that fake tools run in for one test, all under a temporary directory. It
 * holds a bin directory of links to a copied fake_tool.py, the scenario file, the JSON-lines log
 * of calls, a state directory whose counters.json holds counters, marks, lists and kept files
 * under an flock, and a Unix socket bound at adb-server. environment() and Activation point
 * processes at these paths. The query methods reread the log or the state on every call, so they
 * see calls made since the last query. share_with_other_users() opens these files to a daemon of
 * another user and is reapplied after anything recreates them.
 */
#include "support/fake_env.h"

#include <algorithm>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "adb/change_journal.h"
#include "base/platform/platform.h"

namespace brevanto::testing {

namespace fs = std::filesystem;

FakeEnv::FakeEnv(const std::vector<std::string>& tools) {
  fs::create_directories(bin_dir());
  fs::create_directories(home());
  // Copies, not links into the source tree: a daemon of another user must
  // reach what it runs, and the checkout may lie in a folder closed to it.
  const fs::path fakes = dir_.file("fakes");
  fs::create_directories(fakes);
  // Both scripts are copied, and every tool name becomes a link to the one copied fake_tool.py.
  for (const char* script : {"fake_tool.py", "fake_device.py"}) {
    fs::copy_file(fs::path(BREVANTO_FAKES_DIR) / script, fakes / script);
  }
  for (const auto& tool : tools) fs::create_symlink(fakes / "fake_tool.py", fs::path(bin_dir()) / tool);
  // The first of the two host `which` programs that exists is linked into the bin directory too;
  // when neither exists, none is linked.
  for (const char* which : {"/usr/bin/which", "/bin/which"}) {
    if (fs::exists(which)) {
      fs::create_symlink(which, fs::path(bin_dir()) / "which");
      break;
    }
  }
  // An empty rule list is written so that the scenario file exists before any fake runs.
  set_scenario(nlohmann::json{{"rules", nlohmann::json::array()}});
  const std::string socket_path = dir_.file("adb-server");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The socket is only bound here, never listened on; a path too long for sun_path or a failed
  // bind leaves server_socket_ empty.
  if (socket_path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    auto made = platform::make_socket(AF_UNIX, SOCK_STREAM);
    if (made) server_socket_ = std::move(*made);
    if (server_socket_ && ::bind(server_socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      server_socket_.reset();
    }
  }
}

FakeEnv::~FakeEnv() {
  // Builds the line "\nadb-server {name}\n" for this environment's server. Hold files and notes
  // that contain it are removed, and every other file stays.
  const std::string server = "\nadb-server " + adb::adb_server_name(adb_server_socket().c_str(), nullptr, nullptr) + "\n";
  std::error_code error;
  // A missing hold directory simply ends the loop through the error_code.
  for (const auto& entry : fs::directory_iterator(adb::ChangeJournal::default_hold_directory(), error)) {
    const std::string name = entry.path().filename().string();
    // The hold files and the notes beside them.
    if (!name.starts_with("brevanto-device-") || !(name.ends_with(".hold") || name.ends_with(".holder"))) continue;
    // Tests plant FIFOs and links at these names: opening one would block or follow it.
    if (entry.symlink_status(error).type() != fs::file_type::regular) continue;
    if (read_file(entry.path().string()).find(server) != std::string::npos) fs::remove(entry.path(), error);
  }
}

void FakeEnv::set_scenario(const nlohmann::json& scenario) {
  write_file(dir_.file("scenario.json"), scenario.dump());
  std::error_code ignored;
  // Removing the state directory resets counters, marks, lists and released names, so a new
  // scenario starts from nothing; apply_sharing then recreates the directory, open to others, when
  // sharing is on.
  fs::remove_all(dir_.file("scenario.json.state"), ignored);
  apply_sharing();
}

void FakeEnv::share_with_other_users() {
  // Sharing stays on: every later apply_sharing() call reapplies the permissions.
  shared_ = true;
  apply_sharing();
}

void FakeEnv::apply_sharing() const {
  if (!shared_) return;
  // Mode 0755 for the directories and scripts, 0666 for the socket and the written files, and 0777
  // for the state directory, where fakes run by another user create files.
  const auto everyone_reads = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const auto everyone_writes = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  // Whatever the umask made of them, the other user walks these and runs
  // the fakes in them.
  for (const std::string& path : {dir_.path().string(), bin_dir(), dir_.file("fakes"),
                                   dir_.file("fakes/fake_tool.py"), dir_.file("fakes/fake_device.py")}) {
    fs::permissions(path, everyone_reads);
  }
  // Created here because set_scenario and forget_calls may have just removed the state directory
  // or the log.
  fs::create_directories(dir_.file("scenario.json.state"));
  fs::permissions(dir_.file("scenario.json.state"), fs::perms::all);
  std::error_code no_socket;
  // A missing socket, left by a failed bind, is tolerated through no_socket.
  fs::permissions(dir_.file("adb-server"), everyone_writes, no_socket);
  for (const std::string& path : {dir_.file("scenario.json.state") + "/counters.json", dir_.file("invocations.jsonl")}) {
    // Opened to append, so that a fake's line written meanwhile stays.
    std::ofstream(path, std::ios::app).close();
    fs::permissions(path, everyone_writes);
  }
}

std::vector<Invocation> FakeEnv::invocations() const {
  std::vector<Invocation> out;
  std::string text = read_file(dir_.file("invocations.jsonl"));
  // A fake may be appending its line while it is read: only whole lines count.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  std::string line;
  // Blank lines are skipped. A malformed line makes parse throw, "tool" and "argv" are required
  // through at(), and other absent fields keep Invocation's defaults.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto entry = nlohmann::json::parse(line);
    Invocation inv;
    inv.tool = entry.at("tool").get<std::string>();
    inv.argv = entry.at("argv").get<std::vector<std::string>>();
    if (entry.contains("stdin")) inv.stdin_text = entry["stdin"].get<std::string>();
    if (entry.contains("pid")) inv.pid = entry["pid"].get<pid_t>();
    if (entry.contains("time")) inv.time = entry["time"].get<double>();
    if (entry.contains("server")) inv.server = entry["server"].get<std::string>();
    out.push_back(std::move(inv));
  }
  return out;
}

// Filters by tool in log order, rereading the whole log on each call.
std::vector<std::vector<std::string>> FakeEnv::argv_of(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  for (auto& inv : invocations()) {
    if (inv.tool == tool) out.push_back(inv.argv);
  }
  return out;
}

std::vector<pid_t> FakeEnv::pids_of(const std::string& tool) const {
  std::vector<pid_t> out;
  for (auto& inv : invocations()) {
    if (inv.tool == tool) out.push_back(inv.pid);
  }
  return out;
}

void FakeEnv::forget_calls() {
  // A missing log makes std::remove fail, and the failure is ignored; apply_sharing recreates an
  // empty, writable log when sharing is on.
  std::remove(dir_.file("invocations.jsonl").c_str());
  apply_sharing();
}

bool FakeEnv::wait_for_call(const std::string& tool,
                            const std::function<bool(const std::vector<std::string>&)>& match, size_t count,
                            std::chrono::milliseconds timeout) const {
  // Rereads the log every 10 ms and counts the argv lists that match accepts, so a count of 2
  // needs two matching calls, and a count of 0 succeeds at once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t matched = 0;
    for (const auto& argv : argv_of(tool)) matched += match(argv) ? 1 : 0;
    if (matched >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeEnv::release(const std::string& name) const {
  // Only the empty file released-{name} in the state directory is written, and it lasts until
  // set_scenario clears the directory.
  fs::create_directories(dir_.file("scenario.json.state"));
  write_file(dir_.file("scenario.json.state") + "/released-" + name, "");
}

namespace {

// The fakes' counters and marks, under the lock the fakes take for them.
template <class Change>
nlohmann::json with_fake_state(const std::string& state_dir, Change change) {
  // The exclusive flock on counters.json is held across the read, the change and the write, so a
  // fake's update cannot land between them; closing the descriptor releases it.
  fs::create_directories(state_dir);
  const std::string path = state_dir + "/counters.json";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  ::flock(fd, LOCK_EX);
  std::string text = read_file(path);
  // An empty or whitespace-only file counts as {}.
  nlohmann::json state = text.find_first_not_of(" \n") == std::string::npos ? nlohmann::json::object()
                                                                              : nlohmann::json::parse(text);
  // The state is written only when change returns true, so read-only callers pass a lambda that
  // returns false; the returned state includes any change.
  if (change(state)) write_file(path, state.dump());
  ::close(fd);
  return state;
}

}  // namespace

std::vector<std::string> FakeEnv::marks() const {
  auto state = with_fake_state(dir_.file("scenario.json.state"), [](nlohmann::json&) { return false; });
  // Missing keys give empty results here, as they do in list and kept_file.
  return state.value("marks", std::vector<std::string>{});
}

std::vector<std::string> FakeEnv::list(const std::string& name) const {
  auto state = with_fake_state(dir_.file("scenario.json.state"), [](nlohmann::json&) { return false; });
  const auto lists = state.value("lists", nlohmann::json::object());
  return lists.value(name, std::vector<std::string>{});
}

void FakeEnv::set_list(const std::string& name, const std::vector<std::string>& lines) const {
  with_fake_state(dir_.file("scenario.json.state"), [&](nlohmann::json& state) {
    // Replaces the whole list, creating "lists" when it is absent.
    state["lists"][name] = lines;
    return true;
  });
}

std::string FakeEnv::kept_file(const std::string& name) const {
  auto state = with_fake_state(dir_.file("scenario.json.state"), [](nlohmann::json&) { return false; });
  const auto files = state.value("files", nlohmann::json::object());
  return files.value(name, std::string());
}

void FakeEnv::set_mark(const std::string& name, bool set) const {
  with_fake_state(dir_.file("scenario.json.state"), [&](nlohmann::json& state) {
    // Every copy of the name is removed first, so a mark appears at most once; setting "a" again
    // in ["a","b"] gives ["b","a"].
    auto marks = state.value("marks", std::vector<std::string>{});
    std::erase(marks, name);
    if (set) marks.push_back(name);
    state["marks"] = marks;
    return true;
  });
}

std::vector<std::vector<std::string>> FakeEnv::adb_shell_calls() const {
  std::vector<std::vector<std::string>> out;
  for (auto& argv : argv_of("adb")) {
    // Takes exactly four words with "shell" third; the shell line is the single word at index 3,
    // which shell_lines returns.
    if (argv.size() == 4 && argv[2] == "shell") out.push_back(std::move(argv));
  }
  return out;
}

std::vector<std::string> FakeEnv::shell_lines() const {
  std::vector<std::string> out;
  for (auto& argv : adb_shell_calls()) out.push_back(std::move(argv[3]));
  return out;
}

std::vector<std::vector<std::string>> FakeEnv::adb_calls(const std::string& verb) const {
  std::vector<std::vector<std::string>> out;
  for (auto& argv : argv_of("adb")) {
    // Takes any argv with `verb` at index 2, whatever follows it.
    if (argv.size() > 2 && argv[2] == verb) out.push_back(std::move(argv));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeEnv::xcrun_calls(const std::string& family) const {
  std::vector<std::vector<std::string>> out;
  for (auto& argv : argv_of("xcrun")) {
    // Matches calls whose first word is `family`, except those whose second word is list or io;
    // ["simctl","list"] is left out.
    bool listing_or_io = argv.size() > 1 && (argv[1] == "list" || argv[1] == "io");
    if (!argv.empty() && argv[0] == family && !listing_or_io) out.push_back(std::move(argv));
  }
  return out;
}

std::vector<std::string> FakeEnv::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "PATH=" + path_value(),
      "HOME=" + home(),
      "TMPDIR=" + dir_.file("home"),
      // The daemons of one test share their holds on devices, apart from every other test's.
      "ADB_SERVER_SOCKET=" + adb_server_socket(),
      "BREVANTO_FAKE_SCENARIO=" + dir_.file("scenario.json"),
      "BREVANTO_FAKE_LOG=" + dir_.file("invocations.jsonl"),
  };
  // An extra entry replaces one of the same name (a second daemon's HOME).
  for (const auto& entry : extra) {
    // Entries are compared by their "NAME=" prefix: an extra "HOME=/h2" replaces HOME in place,
    // while "FOO=1" is appended.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (same != env.end()) {
      *same = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

// Changes this process's own environment until the Activation is destroyed; PATH is saved and
// restored, while the two BREVANTO_FAKE variables are unset on destruction rather than restored.
FakeEnv::Activation::Activation(const FakeEnv& env) {
  const char* old = getenv("PATH");
  old_path_ = old ? old : "";
  setenv("PATH", env.path_value().c_str(), 1);
  setenv("BREVANTO_FAKE_SCENARIO", env.dir().file("scenario.json").c_str(), 1);
  setenv("BREVANTO_FAKE_LOG", env.dir().file("invocations.jsonl").c_str(), 1);
}

FakeEnv::Activation::~Activation() {
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("BREVANTO_FAKE_SCENARIO");
  unsetenv("BREVANTO_FAKE_LOG");
}

std::vector<std::string> capture_redirect_rules(uint16_t device_port) {
  // Returns lines in iptables' rule syntax. The chain is created, loopback destinations RETURN
  // first so they are never redirected, TCP traffic to ports 80 and 443 goes to device_port, and
  // OUTPUT jumps to the chain last. For port 8080, the third line ends "--dport 80 -j REDIRECT
  // --to-ports 8080".
  const std::string to = " -j REDIRECT --to-ports " + std::to_string(device_port);
  return {"-N BREVANTO_REDIRECT", "-A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN",
          "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80" + to, "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 443" + to,
          "-A OUTPUT -j BREVANTO_REDIRECT"};
}

}  // namespace brevanto::testing
