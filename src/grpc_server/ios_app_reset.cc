// The iOS app-reset chain: (re)launch an app so that the agent can drive it,
// cheapest way first (the runner relaunches it, simctl relaunches it, a fresh
// runner), each proved by probing the agent session.
#include <fmt/format.h>

#include <thread>

#include "agent_comms/dispatch.h"
#include "base/log.h"
#include "base/timing.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/service_state.h"
#include "ios/simctl.h"

namespace brevanto::grpc_server {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t whole_ms_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void timing_line(std::string_view name, Clock::time_point start, bool ok) {
  if (!timing::timing_path()) return;
  timing::log(fmt::format("kind=reset name={} dur_ms={} ok={}", name, whole_ms_since(start), ok));
}

}  // namespace

Result<void> BrevantoServiceImpl::probe_until(Clock::time_point deadline, uint64_t timeout_ms, bool wait_for_idle) {
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) return probe_ios_agent_session(timeout_ms, wait_for_idle);
    auto remaining = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    auto probed = probe_ios_agent_session(std::min(remaining, timeout_ms), wait_for_idle);
    if (probed) return ok();
    // A probe that started before the deadline runs to its end and decides.
    if (Clock::now() >= deadline) return probed;
    std::this_thread::sleep_for(timings.reset_probe_pause);
  }
}

Result<void> BrevantoServiceImpl::relaunch_ios_app_via_agent(const std::string& bundle_id, uint64_t timeout_ms,
                                                             bool wait_for_idle) {
  (void)send_agent_command_with_timeout(agent_comms::AgentCommand::TerminateApp{.bundle_id = bundle_id},
                                        dispatch_ms(timings.ios_terminate_timeout));
  std::this_thread::sleep_for(timings.relaunch_pause);
  auto launched = send_agent_command_with_timeout(agent_comms::AgentCommand::LaunchApp{.bundle_id = bundle_id},
                                                  dispatch_ms(timings.reset_launch_timeout));
  if (!launched) return fail(launched.error().error_message());
  if (!launched->success) return fail(launched->message.value_or("iOS agent launch failed"));
  return probe_until(Clock::now() + timings.in_runner_probe_window, timeout_ms, wait_for_idle);
}

Result<void> BrevantoServiceImpl::relaunch_ios_app_via_simctl(const std::string& udid, const std::string& bundle_id,
                                                              uint64_t timeout_ms, bool wait_for_idle) {
  agent_comms::clear_stream_cache(agent_stream_cache);
  (void)ios::device::terminate_app(udid, bundle_id, timings.ios_device);
  std::this_thread::sleep_for(timings.relaunch_pause);
  if (auto started = ios::device::launch_app(udid, bundle_id, timings.ios_device); !started) {
    return fail(started.error().outer());
  }
  auto activated = send_agent_command_with_timeout(agent_comms::AgentCommand::LaunchApp{.bundle_id = bundle_id},
                                                   dispatch_ms(timings.reset_launch_timeout));
  if (!activated) return fail(activated.error().error_message());
  if (!activated->success) return fail(activated->message.value_or("iOS app activate failed after simctl relaunch"));
  return probe_until(Clock::now() + timings.simctl_probe_window, timeout_ms, wait_for_idle);
}

Result<void> BrevantoServiceImpl::reset_ios_app(const std::string& udid, const std::string& bundle_id,
                                                uint64_t timeout_ms, bool wait_for_idle) {
  const bool is_physical = is_active_ios_physical();
  const auto start = Clock::now();

  auto in_runner = relaunch_ios_app_via_agent(bundle_id, timeout_ms, wait_for_idle);
  if (in_runner) {
    BLOG_INFO(kLogTarget, "iOS app reset completed via in-runner relaunch", log::text("package_name", bundle_id),
              log::number("elapsed_ms", whole_ms_since(start)));
    timing_line("in_runner", start, true);
    return ok();
  }
  BLOG_WARN(kLogTarget, "in-runner iOS relaunch failed; trying next fallback", log::text("package_name", bundle_id),
            log::text("error", in_runner.error().outer()), log::number("elapsed_ms", whole_ms_since(start)));

  if (!is_physical) {
    const auto simctl_start = Clock::now();
    auto simctl = relaunch_ios_app_via_simctl(udid, bundle_id, timeout_ms, wait_for_idle);
    if (simctl) {
      BLOG_INFO(kLogTarget, "iOS app reset completed via simctl relaunch", log::text("package_name", bundle_id),
                log::number("elapsed_ms", whole_ms_since(simctl_start)));
      timing_line("simctl", start, true);
      return ok();
    }
    BLOG_WARN(kLogTarget, "simctl relaunch lost the iOS accessibility session; falling back to agent restart",
              log::text("package_name", bundle_id), log::text("error", simctl.error().outer()),
              log::number("elapsed_ms", whole_ms_since(simctl_start)));
  }

  auto restarted = restart_ios_agent_for_app(udid, bundle_id, timeout_ms, wait_for_idle);
  timing_line("agent_restart", start, restarted.has_value());
  return restarted;
}

}  // namespace brevanto::grpc_server
