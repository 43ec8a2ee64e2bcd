// Shared kit of the iOS tooling tests: a fixture with fake Apple tools, and a
// tiny agent that answers pings on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::ios::testing {

// The chosen fakes on PATH, a private TMPDIR and a log capture of every event.
class FakeToolsTest : public ::testing::Test {
 protected:
  explicit FakeToolsTest(const std::vector<std::string>& tools = {"xcrun"}) : env(tools) {}

  brevanto::testing::FakeEnv env;
  brevanto::testing::FakeEnv::Activation active{env};
  brevanto::testing::TempDir tmp;
  brevanto::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  brevanto::testing::LogCapture logs;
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

}  // namespace brevanto::ios::testing
