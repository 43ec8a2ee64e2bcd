// Shared fixture for the Android bridge tests: a fake adb on PATH, short
// timings, and a log sink that keeps every adb event with its spans.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "adb/timings.h"
#include "base/log.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace brevanto::adb::test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Argv = std::vector<std::string>;

struct RecordedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
  std::vector<log::SpanFrame> spans;  // outermost first

  std::optional<std::string> field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }
  const log::Field* find_field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  std::vector<std::string> span_names() const {
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(s.name);
    return names;
  }
};

class RecordingSink : public log::Sink {
 public:
  void on_event(const log::Event& event, const std::vector<const log::SpanFrame*>& spans) override {
    RecordedEvent recorded{event.level, std::string(event.target), event.message, event.fields, {}};
    for (const auto* span : spans) recorded.spans.push_back(*span);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> with_message(const std::string& message) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<RecordedEvent> at_level(log::Level level) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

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

// Not running or a zombie counts as gone only when no /proc entry is left:
// a reaped child has none.
inline bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

class AdbFixture : public ::testing::Test {
 protected:
  explicit AdbFixture(std::vector<std::string> tools = {"adb"})
      : env_(tools), activation_(env_), timings_(fast_timings()), sink_(std::make_shared<RecordingSink>()) {
    log::install(*log::Filter::parse("brevanto_core::adb=debug"), {sink_});
  }
  ~AdbFixture() override { log::install(log::Filter::default_for(false), {}); }

  void scenario(json rules, json fallback = json{{"exit", 0}}) {
    env_.set_scenario(json{{"rules", std::move(rules)}, {"default", std::move(fallback)}});
  }
  std::vector<Argv> adb_calls() const { return env_.argv_of("adb"); }
  // Process ids of the fake's calls, in order.
  std::vector<int> adb_pids() const {
    std::vector<int> pids;
    std::istringstream in(testing::read_file(env_.dir().file("invocations.jsonl")));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) pids.push_back(json::parse(line).at("pid").get<int>());
    }
    return pids;
  }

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
  std::shared_ptr<RecordingSink> sink_;
};

inline json concat(json a, const json& b) {
  for (const auto& item : b) a.push_back(item);
  return a;
}

}  // namespace brevanto::adb::test
