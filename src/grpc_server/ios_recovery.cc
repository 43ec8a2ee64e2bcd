// The iOS agent's restart when its accessibility session is lost, the probe
// that checks the new runner sees the app, and the one resend after a
// command timed out on a physical device.
#include <fmt/format.h>

#include <thread>

#include "agent_comms/dispatch.h"
#include "base/log.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/service_state.h"
#include "ios/agent_launch.h"
#include "ios/simctl.h"

namespace brevanto::grpc_server {

namespace {

constexpr uint64_t kProbeIdleCapMs = 10'000;
constexpr uint64_t kProbeQuickIdleMs = 1'000;
constexpr uint64_t kProbeHierarchyCapMs = 5'000;
constexpr uint64_t kRecoveryRestartTimeoutMs = 5'000;

}  // namespace

Result<void> BrevantoServiceImpl::probe_ios_agent_session(uint64_t timeout_ms, bool wait_for_idle) {
  uint64_t idle_ms = !wait_for_idle   ? kProbeQuickIdleMs
                     : timeout_ms == 0 ? kProbeIdleCapMs
                                       : std::min(timeout_ms, kProbeIdleCapMs);
  // Raw dispatch: a probe that times out must not start another recovery.
  auto idle = send_agent_command_raw(agent_comms::AgentCommand::WaitForIdle{.timeout = idle_ms}, idle_ms);
  if (!idle) return fail(idle.error().error_message());
  if (!idle->success) return fail(idle->message.value_or("iOS agent probe failed after relaunch"));
  if (!wait_for_idle) return ok();

  auto tree = send_agent_command_raw(agent_comms::AgentCommand::GetUiHierarchy{},
                                     std::min(timeout_ms, kProbeHierarchyCapMs));
  if (!tree) return fail(tree.error().error_message());
  if (!tree->success) return fail("iOS agent hierarchy fetch failed after relaunch");
  const auto* hierarchy = tree->result.is_object() && tree->result.contains("hierarchy")
                              ? &tree->result.at("hierarchy")
                              : nullptr;
  if (hierarchy && hierarchy->is_string() &&
      hierarchy->get_ref<const std::string&>().find("<XCUIElementType") != std::string::npos) {
    return ok();
  }
  return fail("iOS app hierarchy contains no elements after relaunch");
}

Result<void> BrevantoServiceImpl::restart_ios_agent_for_app(const std::string& udid, const std::string& bundle_id,
                                                            uint64_t timeout_ms, bool wait_for_idle) {
  // One restart at a time: two that overlapped would end each other's runner.
  std::lock_guard single_flight(ios_restart_mutex_);
  std::string xctestrun_path;
  std::string target_bundle_id;
  {
    auto config = ios_agent_config.read();
    if (!config->has_value()) return fail("iOS agent is not configured");
    xctestrun_path = (*config)->xctestrun_path;
    target_bundle_id = (*config)->target_bundle_id;
  }
  const bool is_physical = is_active_ios_physical();

  agent_comms::clear_stream_cache(agent_stream_cache);
  ios::agent_launch::kill_existing_agents_on(udid, timings.launch);

  if (!is_physical) {
    (void)ios::device::terminate_app(udid, bundle_id, timings.ios_device);
    std::this_thread::sleep_for(timings.relaunch_pause);
    if (auto launched = ios::device::launch_app(udid, bundle_id, timings.ios_device); !launched) {
      return fail(fmt::format("Failed to relaunch app via simctl before agent restart: {}", launched.error().outer()));
    }
    std::this_thread::sleep_for(timings.relaunch_pause);
  }

  uint16_t port = agent_connection->read()->local_port;
  auto start = [&] {
    return start_fresh_ios_runner(udid, xctestrun_path, target_bundle_id, port, is_physical, timings.launch);
  };
  auto started = start();
  if (!started) {
    std::string first = started.error().outer();
    if (first.find("exit status: 65") == std::string::npos) {
      return fail(fmt::format("Failed to restart iOS agent: {}", first));
    }
    BLOG_WARN(kLogTarget, "xcodebuild exited 65 (Busy), retrying after delay");
    std::this_thread::sleep_for(timings.busy_retry_pause);
    started = start();
    if (!started) return fail(fmt::format("Failed to restart iOS agent (retry): {}", started.error().outer()));
  }
  if (started->has_value()) {
    // Replacing the handle ends the old tunnel.
    *iproxy.write() = std::move(**started);
  }

  {
    auto link = agent_connection->write();
    if (auto connected = link->connect_ios(udid, timings.agent); !connected) {
      return fail(fmt::format("Failed to reconnect to agent: {}", connected.error().outer()));
    }
  }
  return probe_ios_agent_session(timeout_ms, wait_for_idle);
}

std::optional<AgentOutcome> BrevantoServiceImpl::recover_ios_agent_after_timeout(
    const agent_comms::AgentCommand& command, const std::string& timeout_message) {
  if (!is_active_ios_physical()) return std::nullopt;
  std::optional<agent_comms::IosAgentConfig> config = *ios_agent_config.read();
  if (!config) return std::nullopt;
  auto serial = active_serial();
  if (!serial) return std::nullopt;

  BLOG_WARN(kLogTarget, "iOS agent command timed out on physical device, restarting agent and retrying",
            log::text("error", timeout_message));
  // The restart drops the cached stream itself.
  if (auto restarted = restart_ios_agent_for_app(*serial, config->target_bundle_id, kRecoveryRestartTimeoutMs, false);
      !restarted) {
    return std::unexpected(internal_error(
        fmt::format("Agent timed out ({}); recovery also failed: {}", timeout_message, restarted.error().outer())));
  }

  const auto port = agent_comms::agent_params(*agent_connection->read());
  if (!port) return std::unexpected(port.error());
  auto resent = agent_comms::send_with_persistent_cache(agent_stream_cache, *port, command,
                                                        timings.recovery_resend_timeout, timings.agent);
  if (resent) return AgentOutcome(std::move(*resent));
  return std::unexpected(internal_error(fmt::format("Agent timed out ({}); post-recovery retry also failed: {}",
                                              timeout_message, resent.error().outer())));
}

}  // namespace brevanto::grpc_server
