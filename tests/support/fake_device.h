// A fake Android device that runs what adb asks of it as a device would
// (tests/fakes/fake_device.py): Android's shell and toybox in a root of its
// own, as the device's users, on files with the device's owners and modes,
// in a process namespace of its own. Needs root, the toybox builds and
// Debian's mksh; unavailable() says what is missing.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

struct FakeApp {
  std::string package;
  uid_t uid = 0;
};

class FakeDevice {
 public:
  // Why the fake device cannot run here, for a skip message; "" when it can.
  static std::string unavailable();

  // `rooted`: adb's shell runs as root, else as the shell's user (2000).
  // `toybox`: the build its tools are (one of device_tars()), the newest by
  // default. `android`: the release whose `dumpsys package` it prints (6,
  // 7 to 12 alike, 13, 14, 15).
  FakeDevice(bool rooted, std::vector<FakeApp> apps, std::string toybox = "", int android = 11);
  // Ends the device and every process on it.
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // The scenario's "device" entry, for the fake adb.
  nlohmann::json config() const;
  // Where a device path lies on the host.
  std::filesystem::path host(std::string_view device_path) const;
  // Writes a file of the app's (its parent directories made as the app's),
  // owned by the app's user, with `mode`.
  void write_app_file(const FakeApp& app, const std::string& relative, const std::string& content,
                      mode_t mode = 0600) const;
  // Every entry under the device directory, a line each, sorted:
  // "{mode} {uid}:{gid} {relative name}[/| -> target|: content]", a content
  // that is not short text as its size and a hash.
  std::vector<std::string> tree(std::string_view device_directory) const;
  // Waits until every command the device was given has ended (its output
  // read or not): what a command cut from its client would still do is done.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;
  // How many of the device's processes (as it sees them) have `text` in
  // their command line.
  size_t processes_naming(std::string_view text) const;
  // The command lines of the device's processes at one moment, for counts
  // that must agree with each other.
  std::vector<std::string> process_commands() const;
  static size_t naming(const std::vector<std::string>& commands, std::string_view text);
  // Starts `line` in the device's shell as `uid`, as something else on the
  // device would (no adb client waits for it); it runs until it ends or the
  // device does.
  void start(uid_t uid, const std::string& line) const;
  // The app is uninstalled, as `pm uninstall` does it: its processes end,
  // its data and its package go.
  void uninstall(const FakeApp& app) const;
  // The app is installed afresh, as `pm install` does it for an app that is
  // not installed: a new data directory of its user, a new first-install
  // time; `debuggable` says whether run-as may enter it.
  void install(const FakeApp& app, bool debuggable = true) const;
  // A new build of the installed app, as `pm install -r` puts it in place:
  // its user, its data and its first install stay; `debuggable` is the new
  // build's.
  void update(const FakeApp& app, bool debuggable) const;
  // The device's time zone ("Asia/Tokyo"), in which the system prints
  // times from then on; UTC until set.
  void set_zone(const std::string& zone) const;
  // A connection to the device's server, as the fake adb makes one, that
  // sends `request` (one JSON line); its answer is the caller's to read.
  UniqueFd ask(std::string_view request) const;

 private:
  TempDir dir_;
  bool rooted_;
  process::Child server_;
};

}  // namespace brevanto::testing
