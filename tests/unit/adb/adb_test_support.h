// Shared fixture for the Android bridge tests: a fake adb on PATH, short
// timings, and a log capture that keeps every adb event with its spans.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adb/readiness.h"
#include "adb/runner.h"
#include "adb/timings.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/process_checks.h"

namespace brevanto::adb::test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Argv = std::vector<std::string>;
using brevanto::testing::no_child_left;
using brevanto::testing::process_gone;

// Commands get a generous deadline (the fake is a Python script); the waits
// that only pace retries are short.
inline Timings fast_timings() {
  Timings t;
  t.command_timeout = 10s;
  t.install_timeout = 10s;
  t.pull_timeout = 10s;
  t.screencap_timeout = 10s;
  t.webview_list_timeout = 10s;
  t.webview_cmdline_timeout = 10s;
  t.recovery_ready_timeout = 10s;
  t.ready_attach_timeout = 10s;
  t.ready_state_timeout = 10s;
  t.ready_boot_timeout = 10s;
  t.ready_package_manager_timeout = 10s;
  t.ready_pause = 20ms;
  t.iptables_verify_interval = 50ms;
  t.iptables_cleanup_timeout = 10s;
  return t;
}

class AdbFixture : public ::testing::Test {
 protected:
  explicit AdbFixture(std::vector<std::string> tools = {"adb"})
      : env_(tools), activation_(env_), timings_(fast_timings()) {}

  // A call that no rule matches fails loudly unless the test gives a fallback.
  void scenario(json rules, json fallback = nullptr) {
    json s{{"rules", std::move(rules)}};
    if (!fallback.is_null()) s["default"] = std::move(fallback);
    env_.set_scenario(s);
  }
  std::vector<Argv> adb_calls() const { return env_.argv_of("adb"); }
  // The adb commands the runner started: there even when a deadline ended
  // the fake before it recorded the call.
  std::vector<std::string> started_args() const { return brevanto::testing::adb_commands_started(logs_); }
  // Process ids of the fake's calls, in order.
  std::vector<pid_t> adb_pids() const { return env_.pids_of("adb"); }

  // The readiness checks of one cycle for a device that is ready.
  static json ready_rules(const std::string& serial) {
    return json::array({
        {{"args", Argv{"-s", serial, "wait-for-device"}}, {"exit", 0}},
        {{"args", Argv{"-s", serial, "get-state"}}, {"stdout", "device\n"}},
        {{"args", Argv{"-s", serial, "shell", "getprop sys.boot_completed"}}, {"stdout", "1\n"}},
        {{"args", Argv{"-s", serial, "shell", "cmd package list packages >/dev/null"}}, {"exit", 0}},
    });
  }
  static std::vector<Argv> ready_calls(const std::string& serial) {
    return {{"-s", serial, "wait-for-device"},
            {"-s", serial, "get-state"},
            {"-s", serial, "shell", "getprop sys.boot_completed"},
            {"-s", serial, "shell", "cmd package list packages >/dev/null"}};
  }

  brevanto::testing::FakeEnv env_;
  brevanto::testing::FakeEnv::Activation activation_;
  ScopedTimings timings_;
  brevanto::testing::LogCapture logs_{"brevanto_core::adb=debug"};
};

// The readiness wait's clock for one test: real time plus what its pauses
// and advance() added, so a pause passes at once and a budget can run out
// without real seconds going by (or a fake having to finish before it).
class VirtualTime {
 public:
  VirtualTime()
      : scoped_(ReadinessClock{[this] { return now(); },
                               [this](Duration pause) {
                                 std::lock_guard lock(mutex_);
                                 pauses_.push_back(pause);
                                 offset_ += pause;
                               }}) {}
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + offset_;
  }
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }
  std::vector<Duration> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  Duration offset_{0};            // guarded by mutex_
  std::vector<Duration> pauses_;  // guarded by mutex_
  ScopedReadinessClock scoped_;
};

inline json concat(json a, const json& b) {
  for (const auto& item : b) a.push_back(item);
  return a;
}

}  // namespace brevanto::adb::test
