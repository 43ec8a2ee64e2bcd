/*
 * Implements AnotherUser by running a small Python loop as the given uid. Each run() writes one
 * numbered JSON request to the loop's stdin. The loop execs the code in one shared namespace and
 * appends a numbered JSON answer to a file, which run() polls. The process lives from the
 * constructor to the destructor, so whatever a step opened stays open for later steps.
 */
#include "support/another_user.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/daemon_process.h"

namespace brevanto::testing {

namespace {

// One JSON line in ({"n": step, "code": ...}), one out ({"n": step,
// "result": ...} or {"n": step, "error": ...}).
constexpr const char* kHands = R"PY(import errno, fcntl, json, os, sys, threading, time
state = {"os": os, "fcntl": fcntl, "errno": errno, "threading": threading, "time": time}
for line in sys.stdin:
    step = json.loads(line)
    state["result"] = None
    try:
        exec(step["code"], state)
        answer = {"n": step["n"], "result": "" if state["result"] is None else str(state["result"])}
    except Exception as e:
        answer = {"n": step["n"], "error": "%s: %s" % (type(e).__name__, e)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
)PY";

// Looks in the two usual places and otherwise passes the bare name on.
std::string setpriv() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "setpriv";
}

}  // namespace

AnotherUser::AnotherUser(uid_t uid) : uid_(uid) {
  namespace fs = std::filesystem;
  // The other user reads the script from here.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  write_file(dir_.file("hands.py"), kHands);
  // Owner read and write, everyone else read only, so the other user can load the script but not
  // change it.
  fs::permissions(dir_.file("hands.py"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
  // Python's -u keeps stdout unbuffered, so each answer reaches the out file as soon as it is
  // written.
  process::Command command{
      .program = setpriv(),
      .args = {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups", "--",
               "/usr/bin/python3", "-u", dir_.file("hands.py")},
      .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"},
      .cwd = "/"};
  // Requests go in through the stdin pipe; answers and errors land in files in dir_, which run()
  // reads back.
  process::SpawnOptions options{.stdin_mode = process::Stdio::Pipe,
                                .stdout_mode = process::Stdio::File,
                                .stderr_mode = process::Stdio::File,
                                .stdout_path = dir_.file("out"),
                                .stderr_path = dir_.file("err")};
  auto child = process::Child::spawn(command, options);
  if (!child) throw std::runtime_error("cannot start another user's process: " + child.error().outer());
  child_ = std::move(*child);
}

AnotherUser::~AnotherUser() { child_.kill_and_reap(); }

std::string AnotherUser::run(const std::string& code, std::chrono::milliseconds timeout) {
  // Step numbers start at 1. For example, the third call sends n=3 and passes over the answers
  // numbered 1 and 2 that are still in the out file.
  const int step = ++steps_;
  const std::string line = nlohmann::json{{"n", step}, {"code", code}}.dump() + "\n";
  // A failed write means the pipe's reader is gone, so the err file is returned to show why.
  if (process::write_all_blocking_sigpipe(child_.stdin_pipe().get(), line) != 0) {
    return "error: the process of uid " + std::to_string(uid_) + " has ended: " + read_file(dir_.file("err"));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is read again on each pass, because answers accumulate there rather than in a
    // pipe.
    std::istringstream out(read_file(dir_.file("out")));
    std::string answer;
    while (std::getline(out, answer)) {
      // A line still being written has no closing brace yet; it is picked up on a later pass.
      if (answer.empty() || answer.back() != '}') continue;
      // The false argument turns exceptions off, so text that is not JSON comes back as a
      // discarded value.
      auto parsed = nlohmann::json::parse(answer, nullptr, false);
      // A missing "n" reads as 0, which never matches a step, since steps start at 1.
      if (parsed.is_discarded() || parsed.value("n", 0) != step) continue;
      if (parsed.contains("error")) return "error: " + parsed["error"].get<std::string>();
      return parsed.value("result", "");
    }
    // Checked only after the scan, so an answer written just before the process ended is still
    // returned.
    if (child_.try_wait()) return "error: the process of uid " + std::to_string(uid_) + " ended: " + read_file(dir_.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "error: the step took longer than its bound";
}

}  // namespace brevanto::testing
