// StartAgent: make the on-device agent of the active device ready and connect
// to it, or answer at once when the agent started last time still serves the
// same request.
#include <fmt/format.h>

#include <thread>

#include "adb/operations.h"
#include "adb/readiness.h"
#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "base/log.h"
#include "base/process.h"
#include "grpc_server/service_state.h"
#include "screenshot/screenshot.h"

namespace brevanto::grpc_server {

namespace {

constexpr std::string_view kIosDeviceTarget = "brevanto_core::ios::device";

// Sent with AGENT_NOT_CONFIGURED when an iOS device is active but the request carries no xctestrun
// path.
constexpr std::string_view kNotConfiguredMessage =
    "iOS agent not configured. Set iosXctestrun in your brevanto config.";
// Sent with AGENT_NOT_INSTALLED only when the request lacks either APK path and the agent package
// is not found on the device.
constexpr std::string_view kNotInstalledMessage =
    "Brevanto agent is not installed on the device. Set agentApk and agentTestApk in your brevanto config, or "
    "install manually with: adb install <path-to-agent.apk>";

// Turns password autofill off in every defaults domain that offers it, so its
// prompts never cover the app under test. Best-effort: failures are ignored.
void configure_simulator(const std::string& udid, std::chrono::nanoseconds per_run_timeout) {
  // The "-g" domain is the global one; each run is bounded by per_run_timeout and its result is
  // discarded, so a domain that fails or times out does not stop the rest.
  for (const char* domain : {"-g", "com.apple.WebUI", "com.apple.Safari", "com.apple.Password"}) {
    (void)process::run(process::Command{.program = "xcrun",
                                        .args = {"simctl", "spawn", udid, "defaults", "write", domain,
                                                 "AutoFillPasswords", "-bool", "NO"}},
                       per_run_timeout);
  }
  BLOG_DEBUG(kIosDeviceTarget, "Configured simulator defaults for testing", log::text("udid", udid));
}

// The instrumentation started in the background: the shell returns at once.
std::string instrumentation_line(const std::string& target_package) {
  // An empty target package drops the -e targetPackage pair entirely; a non-empty one is
  // shell-quoted because it lands in a device shell command line.
  std::string command = target_package.empty()
                            ? fmt::format("am instrument -w {}", kAgentRunner)
                            : fmt::format("am instrument -w -e targetPackage {} {}", adb::shell_quote(target_package),
                                          kAgentRunner);
  // Output goes to /dev/null and the trailing & backgrounds the command, so adb::shell returns
  // without waiting for `am instrument -w`, which would otherwise block for the agent's whole
  // life.
  return fmt::format("nohup {} > /dev/null 2>&1 &", command);
}

}  // namespace

// A missing active device or platform comes back as a gRPC status, while configuration, install,
// start and connect failures come back as OK with a failure ActionResponse carrying a code.
grpc::Status BrevantoServiceImpl::start_agent(const rpc::CallContext&, const StartAgentRequest& request,
                                              ActionResponse& reply) {
  log::Span span(log::Level::Info, kLogTarget, "start_agent");
  std::string id = request_id(request.request_id());
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto platform = require_platform();
  if (!platform) return platform.error();
  const bool ios = *platform == device::Platform::Ios;
  const auto platform_name = device::platform_text(*platform);

  BLOG_INFO(kLogTarget, "Starting agent connection", log::text("serial", *serial),
            log::display("platform", platform_name));
  BLOG_INFO(kLogTarget, "StartAgent fields", log::text("ios_xctestrun_path", request.ios_xctestrun_path()));

  // Checked before any device work, so an unconfigured iOS run touches nothing and leaves the
  // previous started config in place.
  if (ios && request.ios_xctestrun_path().empty()) {
    reply = failure_action_response(id, "AGENT_NOT_CONFIGURED", std::string(kNotConfiguredMessage));
    return grpc::Status::OK;
  }
  // On Android the target package goes into the device's shell command line.
  if (!ios && !request.target_package().empty()) {
    // A bad package name is returned as the gRPC status itself, not as a failure reply; iOS skips
    // this check because its target package is passed to the launcher instead.
    if (auto valid = validate_package_name(request.target_package()); !valid.ok()) return valid;
  }

  // The tracing flag is stored before the reuse check, so even a reused agent answer records the
  // request's new value.
  auto candidate = agent_comms::StartedAgentConfig::from_start_agent_request(*serial, *platform, request);
  *network_tracing_enabled.write() = request.network_tracing_enabled();
  if (can_reuse_started_agent(candidate)) {
    BLOG_INFO(kLogTarget, "Reusing existing agent connection", log::text("serial", *serial),
              log::display("platform", platform_name));
    reply = success_action_response(id);
    return grpc::Status::OK;
  }
  // A start that fails from here on must never be reused.
  started_agent_config.take();

  // A returned value is a finished failure reply that ends the call; std::nullopt means the agent
  // was launched and the connect step follows.
  auto ended = ios ? start_ios_agent(id, *serial, request) : start_android_agent(id, *serial, request);
  if (ended) {
    reply = std::move(*ended);
    return grpc::Status::OK;
  }
  // Its error path is taken only when the platform lookup fails after a failed connect.
  auto connected = connect_started_agent(id, *serial, *platform, std::move(candidate));
  if (!connected) return connected.error();
  reply = std::move(*connected);
  return grpc::Status::OK;
}

std::optional<ActionResponse> BrevantoServiceImpl::start_android_agent(const std::string& request_id,
                                                                       const std::string& serial,
                                                                       const StartAgentRequest& request) {
  // Waits up to device_ready_timeout; nothing is installed or launched on a device that never
  // became ready.
  if (auto ready = adb::wait_for_device_ready(serial, timings.device_ready_timeout); !ready) {
    return failure_action_response(request_id, "DEVICE_NOT_READY",
                   fmt::format("Android device was not ready before starting agent: {}", ready.error().outer()));
  }
  // Both paths must be given; a request with only one counts as having no APKs, and the installed
  // check alone then decides.
  const bool has_apks = !request.agent_apk_path().empty() && !request.agent_test_apk_path().empty();
  // A failed check counts as not installed.
  auto checked = adb::is_package_installed(serial, std::string(kAgentPackage));
  // With APKs given, they are installed even when the package is already present, so installed
  // only matters in the else branch.
  const bool installed = checked && *checked;

  // The agent APK goes first; if it fails, the test APK is never attempted.
  if (has_apks) {
    BLOG_INFO(kLogTarget, "Installing agent APKs...");
    if (auto done = adb::install_apk(serial, request.agent_apk_path()); !done) {
      return failure_action_response(request_id, "AGENT_INSTALL_FAILED",
                     fmt::format("Failed to install agent APK: {}", done.error().outer()));
    }
    if (auto done = adb::install_apk(serial, request.agent_test_apk_path()); !done) {
      return failure_action_response(request_id, "AGENT_INSTALL_FAILED",
                     fmt::format("Failed to install agent test APK: {}", done.error().outer()));
    }
    BLOG_INFO(kLogTarget, "Agent APKs installed successfully");
  } else if (!installed) {
    return failure_action_response(request_id, "AGENT_NOT_INSTALLED", std::string(kNotInstalledMessage));
  }

  agent_comms::clear_stream_cache(agent_stream_cache);
  if (auto started = adb::shell(serial, instrumentation_line(request.target_package())); !started) {
    BLOG_ERROR(kLogTarget, "Failed to start agent instrumentation", log::text("error", started.error().outer()));
    return failure_action_response(request_id, "AGENT_START_FAILED", started.error().outer());
  }
  // The instrumentation needs a moment before its socket accepts.
  std::this_thread::sleep_for(timings.instrumentation_settle);
  return std::nullopt;
}

std::optional<ActionResponse> BrevantoServiceImpl::start_ios_agent(const std::string& request_id,
                                                                   const std::string& serial,
                                                                   const StartAgentRequest& request) {
  // Only simulators get the autofill defaults written; a physical device skips them.
  const bool physical = is_active_ios_physical();
  if (!physical) configure_simulator(serial, timings.simulator_defaults_timeout);
  agent_comms::clear_stream_cache(agent_stream_cache);
  // Ends the previous USB tunnel before a new runner is launched.
  iproxy.take();
  // The port is read under a read lock that ends with this statement, so the launch below runs
  // without holding the connection.
  const uint16_t port = agent_connection->read()->local_port;

  auto launched = ios::agent_launch::start_agent(serial, request.ios_xctestrun_path(), request.target_package(), port,
                                                 physical, timings.launch);
  if (!launched) {
    BLOG_ERROR(kLogTarget, "Failed to start iOS agent", log::text("error", launched.error().outer()));
    return failure_action_response(request_id, "AGENT_START_FAILED", launched.error().outer());
  }
  // If the launch returns no tunnel, iproxy stays empty after the take above; the iOS config is
  // recorded only after a successful launch.
  if (launched->has_value()) *iproxy.write() = std::move(**launched);
  *ios_agent_config.write() = agent_comms::IosAgentConfig{
      .xctestrun_path = request.ios_xctestrun_path(),
      .target_bundle_id = request.target_package(),
      .app_path = request.ios_app_path().empty() ? std::nullopt : std::optional<std::string>(request.ios_app_path()),
  };
  return std::nullopt;
}

// Takes the connection's write lock for the whole connect; the candidate is stored in
// started_agent_config only when the connect succeeds, which is what later lets
// can_reuse_started_agent match it.
StatusOr<ActionResponse> BrevantoServiceImpl::connect_started_agent(const std::string& request_id,
                                                                    const std::string& serial,
                                                                    device::Platform platform,
                                                                    agent_comms::StartedAgentConfig candidate) {
  // Held until the reply is built: dispatches wait for the connect.
  auto link = agent_connection->write();
  // Android connects through adb port forwarding, with forward_port and remove_forward passed in
  // as the functions the link calls; iOS connects without them.
  auto connected = platform == device::Platform::Ios
                       ? link->connect_ios(serial, timings.agent)
                       : link->connect_for_platform(serial, device::Platform::Android,
                                                    agent_comms::AdbForwarding{.forward_port = adb::forward_port,
                                                                               .remove_forward = adb::remove_forward},
                                                    timings.agent);
  if (connected) {
    *started_agent_config.write() = std::move(candidate);
    return success_action_response(request_id);
  }
  const std::string message = connected.error().outer();
  BLOG_ERROR(kLogTarget, "Failed to connect to agent", log::text("error", message));
  // The platform is looked up again to choose the screenshot kind; if that lookup fails, its error
  // becomes the gRPC status and the failure reply is dropped.
  auto current = require_platform();
  if (!current) return std::unexpected(current.error());
  ActionResponse reply = failure_action_response(request_id, "AGENT_CONNECTION_FAILED", message);
  // The screenshot is attached to the failure reply while the connection's write lock is still
  // held.
  reply.set_screenshot(screenshot::capture_for_error(serial, *current == device::Platform::Ios));
  return reply;
}

}  // namespace brevanto::grpc_server
