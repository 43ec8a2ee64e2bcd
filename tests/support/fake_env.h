// A PATH of fake platform tools with a scenario and an invocation log, for the
// daemon binary or for in-process code that runs the tools by name.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

// What the real `xcrun simctl get_app_container` prints on standard error
// when the simulator has no such app, and when the simulator is shut down.
inline constexpr const char* kSimctlNoSuchApp =
    "An error was encountered processing the command (domain=NSPOSIXErrorDomain, code=2):\n"
    "No such file or directory\n";
inline constexpr const char* kSimctlShutDown =
    "An error was encountered processing the command (domain=com.apple.CoreSimulator.SimError, code=405):\n"
    "Unable to lookup in current state: Shutdown\n";

struct Invocation {
  std::string tool;
  std::vector<std::string> argv;
  std::string stdin_text;
  pid_t pid = 0;
  double time = 0;  // seconds since the epoch when the fake wrote the call down
  std::string server;  // adb: the server the call reached, as the fake tells it
};

class FakeEnv {
 public:
  // `tools`: which fakes are on PATH (adb, xcrun, ...). `which` is always there.
  explicit FakeEnv(const std::vector<std::string>& tools = {"adb", "xcrun"});
  // Removes the hold files (and their notes) its daemons left on the machine (a killed one's).
  ~FakeEnv();

  // The scenario's rules; see tests/fakes/fake_tool.py for the format.
  void set_scenario(const nlohmann::json& scenario);
  std::vector<Invocation> invocations() const;
  // Argument lists of one tool's calls, in order.
  std::vector<std::vector<std::string>> argv_of(const std::string& tool) const;
  // Process ids of one tool's calls, in order.
  std::vector<pid_t> pids_of(const std::string& tool) const;
  // Starts the invocation log afresh.
  void forget_calls();
  // From now on the fakes of a daemon run as another user (by a test run as
  // root) read the scenario and write the log and the device's state too.
  void share_with_other_users();
  // Waits until `count` calls of `tool` whose argv satisfies `match` have
  // been recorded (a fake records a call before it acts on it).
  bool wait_for_call(const std::string& tool, const std::function<bool(const std::vector<std::string>&)>& match,
                     size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Ends the calls held by rules with "hold_until_released": name.
  void release(const std::string& name) const;
  // The fake device's state: the marks its rules have set and not cleared,
  // in the order they were set.
  std::vector<std::string> marks() const;
  // The lines of a list the device keeps (the nat table's "nat" among them).
  std::vector<std::string> list(const std::string& name) const;
  // Makes the lines a list the device keeps (`adb reverse --list`'s), as
  // the device had them before the test.
  void set_list(const std::string& name, const std::vector<std::string>& lines) const;
  // What a rule's "keep_arg_file" kept under `name` ("" for nothing).
  std::string kept_file(const std::string& name) const;
  // Sets or clears a mark as the device itself would (unplugged, an overlay
  // some other run left).
  void set_mark(const std::string& name, bool set) const;

  // adb's one-line shell commands (`-s SERIAL shell LINE`), in order; property
  // reads (`shell getprop NAME`) have another shape and are left out.
  std::vector<std::vector<std::string>> adb_shell_calls() const;
  // The LINEs of those commands.
  std::vector<std::string> shell_lines() const;
  // adb calls with this verb after `-s SERIAL` (forward, reverse, ...), in order.
  std::vector<std::vector<std::string>> adb_calls(const std::string& verb) const;
  // xcrun calls of one family (simctl, devicectl) other than the device
  // listings and `simctl io` (screen captures, recordings), in order.
  std::vector<std::vector<std::string>> xcrun_calls(const std::string& family) const;

  std::string bin_dir() const { return dir_.file("bin"); }
  std::string home() const { return dir_.file("home"); }
  std::string path_value() const { return bin_dir(); }
  // The adb server its daemons reach the fake devices through: this
  // environment's own, so that their holds on a device are apart from every
  // other test's, as those of two adb servers are. A Unix socket is bound
  // there (no fake connects to it), open to the users the environment is
  // shared with, as a server's is.
  std::string adb_server_socket() const { return "localfilesystem:" + dir_.file("adb-server"); }
  // The whole environment for a child: PATH, HOME and the fake settings,
  // with `extra` added (an entry replaces one of the same name).
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Points this process's PATH and fake settings at this environment for the
  // lifetime of the object (for in-process tests); restores them afterwards.
  class Activation {
   public:
    explicit Activation(const FakeEnv& env);
    ~Activation();

   private:
    std::string old_path_;
  };

  const TempDir& dir() const { return dir_; }

 private:
  void apply_sharing() const;

  TempDir dir_;
  UniqueFd server_socket_;
  bool shared_ = false;
};

// The nat table's lines (the list "nat" a rule with "iptables_nat" keeps) of
// a capture's redirect to `device_port`, as `iptables -S` prints them, in
// the order its set-up makes them: the chain, its three rules and OUTPUT's
// jump to it.
std::vector<std::string> capture_redirect_rules(uint16_t device_port);

}  // namespace brevanto::testing
