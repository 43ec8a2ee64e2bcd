// Shared fixture for the Android bridge tests: a fake adb on PATH, short
// timings, and a log capture that keeps every adb event with its spans.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adb/timings.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/process_checks.h"

namespace brevanto::adb::test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Argv = std::vector<std::string>;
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

inline json concat(json a, const json& b) {
  for (const auto& item : b) a.push_back(item);
  return a;
}

}  // namespace brevanto::adb::test
