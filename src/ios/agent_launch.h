// The XCUITest agent launcher: starts the iOS runner with xcodebuild against a
// patched .xctestrun file (through a USB tunnel on physical devices) and
// returns once the agent answers its ping, or reuses a running agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ios/iproxy.h"
#include "ios/xctestrun.h"

namespace brevanto::ios::agent_launch {

inline constexpr std::string_view kLogTarget = "brevanto_core::ios::agent_launch";
inline constexpr std::string_view kAgentBundleId = "dev.brevanto.agent.xctrunner";
// Lines of the runner's stderr kept for launch errors.
inline constexpr size_t kStderrTailLines = 20;

struct Timings {
  // Counted from just after the runner was spawned; tested at the start of
  // each pass, so a launch can take one ping longer.
  std::chrono::milliseconds readiness_deadline{150'000};
  std::chrono::milliseconds poll_interval{500};
  // After ending earlier runners, before starting the new one.
  std::chrono::milliseconds settle_after_kill{1'000};
  std::chrono::milliseconds ping_connect_timeout{2'000};
  // Counted from after the ping line was written.
  std::chrono::milliseconds ping_reply_timeout{5'000};
  // Deadline of the clean-up commands (pkill, simctl terminate).
  std::chrono::milliseconds cleanup_command_timeout{30'000};
  // How long a failed launch waits for the runner's stderr to reach its end,
  // so the error shows the runner's last lines.
  std::chrono::milliseconds stderr_drain_after_exit{1'000};
  PatchTimings patch{};
  iproxy::Timings tunnel{};
};

// On success: the tunnel of a newly started runner on a physical device;
// nothing for simulators and for a reused agent.
using LaunchResult = Result<std::optional<IproxyHandle>>;

// Reuses an agent that already answers, else launches one. Runs in the span
// `start_agent`.
LaunchResult start_agent(const std::string& udid, const std::string& xctestrun_path,
                         const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                         const Timings& timings = {});

// Always launches a new runner, attached to the already running app.
LaunchResult start_agent_fresh(const std::string& udid, const std::string& xctestrun_path,
                               const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                               const Timings& timings = {});

LaunchResult start_agent_impl(const std::string& udid, const std::string& xctestrun_path,
                              const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                              bool skip_ping, bool attach, const Timings& timings = {});

// Ends every runner of this device and the runner app on it; never fails.
void kill_existing_agents_on(const std::string& udid, const Timings& timings = {});

// The launcher's liveness probe: one JSON ping line to 127.0.0.1:{port},
// success when the reply line contains "pong".
Result<void> ping_agent(uint16_t port, const Timings& timings = {});

// {temporary directory}/brevanto-ios-derived/{udid}
std::filesystem::path derived_data_path_for(const std::string& udid);

}  // namespace brevanto::ios::agent_launch
