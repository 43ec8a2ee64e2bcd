// The app-lifecycle actions: LaunchApp, RestartApp, TerminateApp, InstallApk
// and ClearAppData. Android drives the package and activity managers through
// adb; iOS relaunches through the app-reset chain, terminates through the
// agent (simctl on simulators as the fallback) and clears data by wiping the
// simulator's container or reinstalling on a physical device.
#include <fmt/format.h>

#include <thread>

#include "adb/operations.h"
#include "adb/runner.h"
#include "base/log.h"
#include "grpc_server/android_launch.h"
#include "grpc_server/handler_support.h"
#include "ios/devicectl.h"
#include "ios/simctl.h"

namespace brevanto::grpc_server {

namespace {

// Logged by LaunchApp when clear_data targets a physical iOS device: nothing is cleared there, and
// the launch still goes ahead through the reset chain.
constexpr std::string_view kPhysicalClearDataWarning =
    "clear_data on physical iOS device is best-effort: persistent AsyncStorage/caches are not wiped. Reinstall the "
    "app via `brevanto test --force-install` for a clean slate.";
// The in-band reply of ClearAppData on a physical iOS device when the stored agent configuration
// holds no app bundle path, since clearing there means reinstalling that bundle.
constexpr std::string_view kPhysicalClearAppDataNeedsApp =
    "device.clearAppData on a physical iOS device requires the app bundle path to have been passed at startAgent "
    "time. Brevanto's CLI does this automatically when `app` is set in your config. If you're calling startAgent "
    "manually, pass the device-signed .app path via StartAgentRequest.ios_app_path.";

}  // namespace

// Shared by LaunchApp and RestartApp on iOS: a failed reset becomes a LAUNCH_FAILED reply carrying
// the error's outer text, never a gRPC status, so the caller always returns OK.
ActionResponse BrevantoServiceImpl::reset_ios_app_reply(const std::string& request_id, const std::string& udid,
                                                        const std::string& bundle_id, bool wait_for_idle,
                                                        uint64_t idle_timeout_ms) {
  // Zero picks the default: an idle_timeout_ms of 0 waits 10000 ms, while 2500 stays 2500.
  uint64_t timeout_ms = idle_timeout_ms == 0 ? kDefaultIdleTimeoutMs : idle_timeout_ms;
  auto reset = reset_ios_app(udid, bundle_id, timeout_ms, wait_for_idle);
  if (!reset) return action_error(request_id, "LAUNCH_FAILED", reset.error().outer());
  return success_action_response(request_id);
}

// Gives nothing when pm reported Success, so the caller carries on; otherwise it gives a
// CLEAR_DATA_FAILED reply holding pm's trimmed output, which the caller stores and returns with
// OK.
std::optional<ActionResponse> BrevantoServiceImpl::check_pm_clear_output(const std::string& request_id,
                                                                         std::string_view output) {
  // pm prints "Failed" and may still exit 0: the output decides.
  auto failure = pm_clear_failure(output);
  if (!failure) return std::nullopt;
  BLOG_ERROR(kLogTarget, "pm clear did not report success", log::text("output", *failure));
  return action_error(request_id, "CLEAR_DATA_FAILED", "Failed to clear app data: " + *failure);
}

// Argument and device-selection problems (no active serial, no platform, a bad package or activity
// name) return as gRPC statuses before the device is touched. Failures on the device become
// in-band ActionResponse errors with an OK status.
grpc::Status BrevantoServiceImpl::launch_app(const rpc::CallContext&, const LaunchAppRequest& request,
                                             ActionResponse& reply) {
  auto span = handler_span("launch_app");
  const std::string id = request_id(request.request_id());
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto platform = require_platform();
  if (!platform) return platform.error();
  const std::string& package = request.package_name();
  if (auto valid = validate_package_name(package); !valid.ok()) return valid;
  if (*platform == device::Platform::Ios) {
    // The activity is an Android notion: neither checked nor used here.
    if (request.clear_data()) {
      // A physical device keeps its data here; only the warning marks the skipped clear.
      if (is_active_ios_physical()) {
        BLOG_WARN(kLogTarget, std::string(kPhysicalClearDataWarning), log::text("package", package));
      } else {
        (void)ios::device::terminate_app(*serial, package, timings.ios_device);
        if (auto container = ios::device::get_app_container(*serial, package, timings.ios_device); !container) {
          BLOG_DEBUG(kLogTarget, "Could not get app container", log::text("error", container.error().outer()));
        } else if (auto cleared = ios::device::clear_container(*container); !cleared) {
          BLOG_WARN(kLogTarget, "Failed to clear app container", log::text("error", cleared.error().outer()));
        }
      }
    }
    // Whether or not data was cleared, the reset chain relaunches the app with the request's idle
    // settings.
    reply = reset_ios_app_reply(id, *serial, package, request.wait_for_idle(), request.idle_timeout_ms());
    return grpc::Status::OK;
  }

  const std::string& activity = request.activity();
  // The activity is checked only on Android, and may be empty.
  if (auto valid = validate_activity(activity); !valid.ok()) return valid;
  // A launch that clears the data first replaces a half-restored one.
  if (request.clear_data()) {
    // Without clear_data, a non-OK status from require_app_data_whole is returned as the RPC's own
    // status before any shell command runs.
    put_right_by_clearing(*serial, package);
  } else if (grpc::Status whole = require_app_data_whole(*serial, package); !whole.ok()) {
    return whole;
  }
  // Three checks in a row, each ending the call with an in-band reply. First the shell itself
  // failing, then pm's printed output, then confirm_put_right_by_clearing.
  if (request.clear_data()) {
    auto cleared = adb::shell(*serial, clear_data_command(package));
    if (!cleared) {
      BLOG_ERROR(kLogTarget, "Failed to clear app data before launch", log::text("error", cleared.error().outer()));
      reply = action_error(id, "CLEAR_DATA_FAILED", "Failed to clear app data: " + cleared.error().outer());
      return grpc::Status::OK;
    }
    if (auto failed = check_pm_clear_output(id, *cleared)) {
      reply = std::move(*failed);
      return grpc::Status::OK;
    }
    if (auto failed = confirm_put_right_by_clearing(id, *serial, package)) {
      reply = std::move(*failed);
      return grpc::Status::OK;
    }
  }
  // A named activity is launched directly; an empty one leaves the choice to launch_package, whose
  // StatusOr result reply_with hands on as the reply or the status.
  if (!activity.empty()) {
    reply = launch_and_idle(id, *serial, package, activity, request.wait_for_idle(), request.idle_timeout_ms());
    return grpc::Status::OK;
  }
  return reply_with(launch_package(id, *serial, package, request.wait_for_idle(), request.idle_timeout_ms()), reply);
}

// On iOS the reset chain alone restarts the app, with no data cleared. On Android the data must be
// whole, the app is force-stopped, and launch_package starts it again with no activity named.
grpc::Status BrevantoServiceImpl::restart_app(const rpc::CallContext&, const RestartAppRequest& request,
                                              ActionResponse& reply) {
  auto span = handler_span("restart_app");
  const std::string id = request_id(request.request_id());
  auto serial = active_serial();
  if (!serial) return serial.error();
  const std::string& package = request.package_name();
  // Unlike LaunchApp, the name is checked before the platform.
  if (auto valid = validate_package_name(package); !valid.ok()) return valid;
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) {
    // The chain's in-runner step terminates and launches the app itself.
    reply = reset_ios_app_reply(id, *serial, package, request.wait_for_idle(), request.idle_timeout_ms());
    return grpc::Status::OK;
  }

  if (grpc::Status whole = require_app_data_whole(*serial, package); !whole.ok()) return whole;
  // A force-stop whose shell call fails stops the restart, so no launch follows a stop that may
  // not have happened.
  if (auto stopped = adb::shell(*serial, force_stop_command(package)); !stopped) {
    BLOG_ERROR(kLogTarget, "Failed to force-stop app", log::text("error", stopped.error().outer()));
    reply = action_error(id, "FORCE_STOP_FAILED", "Failed to stop app: " + stopped.error().outer());
    return grpc::Status::OK;
  }
  return reply_with(launch_package(id, *serial, package, request.wait_for_idle(), request.idle_timeout_ms()), reply);
}

// No active serial is needed for validation or the agent path; only the simulator fallback reads
// it.
grpc::Status BrevantoServiceImpl::terminate_app(const rpc::CallContext&, const TerminateAppRequest& request,
                                                ActionResponse& reply) {
  auto span = handler_span("terminate_app");
  const std::string id = request_id(request.request_id());
  if (auto valid = validate_package_name(request.package_name()); !valid.ok()) return valid;
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) {
    // The agent is asked first under its own terminate timeout, and only an answer whose success
    // flag is set counts.
    auto ended = send_agent_command_with_timeout(
        agent_comms::AgentCommand::TerminateApp{.bundle_id = request.package_name()},
        dispatch_ms(timings.ios_terminate_timeout));
    if (ended && ended->success) {
      reply = success_action_response(id);
      return grpc::Status::OK;
    }
    // A physical device has no fallback. The message is the transport error's text, or the agent's
    // own message, or a fixed text when the agent gave none.
    if (is_active_ios_physical()) {
      std::string message = !ended ? ended.error().error_message()
                                   : ended->message.value_or("terminate_app agent path failed");
      reply = action_error(id, "TERMINATE_FAILED", message);
      return grpc::Status::OK;
    }
    auto udid = active_serial();
    if (!udid) return udid.error();
    // simctl reports an app that was not running as success; a simctl that
    // cannot run at all, or that was killed at its deadline, has not been
    // seen to end anything and is reported.
    if (auto terminated = ios::device::terminate_app(*udid, request.package_name(), timings.ios_device);
        !terminated && (terminated.error().kind() == ErrorKind::Spawn ||
                        terminated.error().kind() == ErrorKind::Timeout)) {
      reply = action_error(id, "TERMINATE_FAILED", terminated.error().outer());
      return grpc::Status::OK;
    }
    reply = success_action_response(id);
    return grpc::Status::OK;
  }

  // A package that is not running, or not installed, still exits 0.
  return reply_with(adb_action(id, force_stop_command(request.package_name())), reply);
}

// No platform check and no package validation: the path goes to adb on whichever serial is active.
grpc::Status BrevantoServiceImpl::install_apk(const rpc::CallContext&, const InstallApkRequest& request,
                                              ActionResponse& reply) {
  auto span = handler_span("install_apk");
  const std::string id = request_id(request.request_id());
  auto serial = active_serial();
  if (!serial) return serial.error();
  BLOG_INFO(kLogTarget, "Installing APK", log::text("apk_path", request.apk_path()));
  // The path reaches adb's argv as one argument that can never read as an option.
  if (auto installed = adb::install_apk(*serial, request.apk_path()); !installed) {
    BLOG_ERROR(kLogTarget, "APK installation failed", log::text("error", installed.error().outer()));
    reply = action_error(id, "INSTALL_FAILED", installed.error().outer());
    return grpc::Status::OK;
  }
  reply = success_action_response(id);
  return grpc::Status::OK;
}

// Unlike LaunchApp, clear_data here stops on every failed step. A failed shell call is reported as
// ADB_COMMAND_FAILED, where LaunchApp says CLEAR_DATA_FAILED.
grpc::Status BrevantoServiceImpl::clear_app_data(const rpc::CallContext&, const ClearAppDataRequest& request,
                                                 ActionResponse& reply) {
  auto span = handler_span("clear_app_data");
  const std::string id = request_id(request.request_id());
  if (auto valid = validate_package_name(request.package_name()); !valid.ok()) return valid;
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) return reply_with(clear_ios_app_data(id, request.package_name()), reply);

  auto serial = active_serial();
  if (!serial) return serial.error();
  // Runs before pm clear, as in LaunchApp, so confirm_put_right_by_clearing can check the same
  // pair afterwards.
  put_right_by_clearing(*serial, request.package_name());
  auto cleared = adb::shell(*serial, clear_data_command(request.package_name()));
  if (!cleared) {
    reply = action_error(id, "ADB_COMMAND_FAILED", cleared.error().outer());
    return grpc::Status::OK;
  }
  if (auto failed = check_pm_clear_output(id, *cleared)) {
    reply = std::move(*failed);
    return grpc::Status::OK;
  }
  if (auto failed = confirm_put_right_by_clearing(id, *serial, request.package_name())) {
    reply = std::move(*failed);
    return grpc::Status::OK;
  }
  reply = success_action_response(id);
  return grpc::Status::OK;
}

// The only status error is a missing active serial; every other outcome is an in-band reply.
// Simulators wipe the data container, and physical devices reinstall the bundle cached at
// StartAgent.
StatusOr<ActionResponse> BrevantoServiceImpl::clear_ios_app_data(const std::string& request_id,
                                                                 const std::string& bundle_id) {
  auto udid = active_serial();
  if (!udid) return std::unexpected(udid.error());
  // Simulator path: a NotFound lookup counts as success, while any other lookup error or a failed
  // wipe is a CLEAR_DATA_FAILED reply.
  if (!is_active_ios_physical()) {
    auto container = ios::device::get_app_container(*udid, bundle_id, timings.ios_device);
    if (!container && container.error().kind() == ErrorKind::NotFound) {
      // No container: the app is not installed, so there is nothing to clear.
      BLOG_DEBUG(kLogTarget, "Could not get app container (app may not be installed)",
                 log::text("error", container.error().outer()));
      return success_action_response(request_id);
    }
    if (!container) {
      // simctl could not look: the data may well still be there.
      BLOG_WARN(kLogTarget, "Could not look up the app container", log::text("error", container.error().outer()));
      return action_error(request_id, "CLEAR_DATA_FAILED",
                          "Failed to look up app container: " + container.error().outer());
    }
    if (auto cleared = ios::device::clear_container(*container); !cleared) {
      // Data left behind is not a clean state: the caller must know.
      BLOG_WARN(kLogTarget, "Failed to clear app container", log::text("error", cleared.error().outer()));
      return action_error(request_id, "CLEAR_DATA_FAILED", "Failed to clear app container: " + cleared.error().outer());
    }
    return success_action_response(request_id);
  }

  // Copies the stored configuration out of the temporary that read() returns, so the long
  // reinstall below works on its own copy.
  std::optional<agent_comms::IosAgentConfig> config = *ios_agent_config.read();
  if (!config || !config->app_path) {
    return action_error(request_id, "UNSUPPORTED_ON_PHYSICAL_DEVICE", std::string(kPhysicalClearAppDataNeedsApp));
  }
  // The uninstall step's failure is only logged with the given warning; a failure anywhere else is
  // an ACTION_FAILED reply.
  if (auto reinstalled = reinstall_on_physical_ios(
          *udid, bundle_id, *config, "Uninstall step of physical-iOS clearAppData failed, continuing to reinstall");
      !reinstalled) {
    return action_error(request_id, "ACTION_FAILED", "clearAppData reinstall failed: " + reinstalled.error().outer());
  }
  return success_action_response(request_id);
}

// Three checks run before anything on the device changes: the requested app must be StartAgent's
// target, a bundle path must be cached, and the bundle on disk must name the same identifier. Only
// then does it uninstall, install and wait.
Result<void> BrevantoServiceImpl::reinstall_on_physical_ios(const std::string& udid, const std::string& bundle_id,
                                                            const agent_comms::IosAgentConfig& config,
                                                            std::string_view uninstall_warning) {
  // The cached bundle is the target's: reinstalling it for any other app
  // would delete that app with its data and put the target in its place.
  if (bundle_id != config.target_bundle_id) {
    // With no target named at StartAgent and bundle_id com.x, this reads "...belongs to an app
    // startAgent did not name, not to com.x; com.x was left untouched".
    return fail(fmt::format("the app bundle cached at startAgent time belongs to {}, not to {}; {} was left untouched",
                            config.target_bundle_id.empty() ? "an app startAgent did not name"
                                                            : config.target_bundle_id,
                            bundle_id, bundle_id));
  }
  if (!config.app_path) return fail("no app bundle was cached at startAgent time");
  // StartAgent took the bundle's path on trust: the bundle itself must be the
  // app that is about to be uninstalled, or another app would take its place.
  auto cached_id = ios::device::read_bundle_identifier(*config.app_path);
  if (!cached_id) {
    return fail(fmt::format("the app bundle cached at startAgent time ({}) cannot be read: {}; {} was left untouched",
                            *config.app_path, cached_id.error().outer(), bundle_id));
  }
  if (*cached_id != bundle_id) {
    return fail(fmt::format("the app bundle cached at startAgent time ({}) is {}, not {}; {} was left untouched",
                            *config.app_path, *cached_id, bundle_id, bundle_id));
  }
  // A failed uninstall, for instance of an app not installed, is only logged with the caller's
  // text; the install still runs and decides the outcome.
  if (auto removed = ios::device::uninstall_app_on_device(udid, bundle_id, timings.ios_device); !removed) {
    BLOG_WARN(kLogTarget, std::string(uninstall_warning), log::text("error", removed.error().outer()));
  }
  if (auto installed = ios::device::install_app_on_device(udid, *config.app_path, timings.ios_device); !installed) {
    return fail(installed.error());
  }
  // Blocks this handler's thread for timings.reinstall_settle before success is reported.
  std::this_thread::sleep_for(timings.reinstall_settle);
  return ok();
}

}  // namespace brevanto::grpc_server
