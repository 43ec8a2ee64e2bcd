// Shared kit of the iOS tooling tests: a log recorder, a tiny agent that
// answers pings on a loopback port, and process checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/fake_env.h"

namespace brevanto::ios::testing {

struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
  std::vector<std::string> spans;

  std::optional<std::string> field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }
};

// Installs a logger that records every event (all levels, all targets) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LoggedEvent> events() const;
  std::vector<LoggedEvent> with_message(const std::string& message) const;
  bool has_message(const std::string& message) const { return !with_message(message).empty(); }

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
};

// Answers the n-th connection (from 0) with reply(n) after reading its request
// line; nullopt keeps that connection open without an answer.
class FakeAgentListener {
 public:
  explicit FakeAgentListener(std::function<std::optional<std::string>(int)> reply);
  ~FakeAgentListener();
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::function<std::optional<std::string>(int)> reply_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::vector<int> held_;              // guarded by mutex_
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound once, then released).
uint16_t unused_port();

// /proc/{pid} is gone: the process ended and was reaped.
bool process_gone(pid_t pid);
// Polls process_gone until the deadline.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);

// Process ids of the fake tool's calls, in order.
std::vector<pid_t> pids_of(const brevanto::testing::FakeEnv& env, const std::string& tool);

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brevanto::ios::testing
