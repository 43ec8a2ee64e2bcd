// The app-lifecycle actions: LaunchApp, RestartApp, TerminateApp, InstallApk
// and ClearAppData. Android drives the package and activity managers through
// adb; the iOS roads are not built yet and say so.
#include "adb/operations.h"
#include "adb/runner.h"
#include "base/log.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

std::optional<ActionResponse> BrevantoServiceImpl::check_pm_clear_output(const std::string& request_id,
                                                                         std::string_view output) {
  // pm prints "Failed" and may still exit 0: the output decides.
  auto failure = pm_clear_failure(output);
  if (!failure) return std::nullopt;
  BLOG_ERROR(kLogTarget, "pm clear did not report success", log::text("output", *failure));
  return action_error(request_id, "CLEAR_DATA_FAILED", "Failed to clear app data: " + *failure);
}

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
  if (*platform == device::Platform::Ios) return ios_road_not_built("LaunchApp");

  const std::string& activity = request.activity();
  if (auto valid = validate_activity(activity); !valid.ok()) return valid;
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
  }
  if (!activity.empty()) {
    reply = launch_and_idle(id, *serial, package, activity, request.wait_for_idle(), request.idle_timeout_ms());
    return grpc::Status::OK;
  }
  return reply_with(launch_package(id, *serial, package, request.wait_for_idle(), request.idle_timeout_ms()), reply);
}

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
  if (*platform == device::Platform::Ios) return ios_road_not_built("RestartApp");

  if (auto stopped = adb::shell(*serial, force_stop_command(package)); !stopped) {
    BLOG_ERROR(kLogTarget, "Failed to force-stop app", log::text("error", stopped.error().outer()));
    reply = action_error(id, "FORCE_STOP_FAILED", "Failed to stop app: " + stopped.error().outer());
    return grpc::Status::OK;
  }
  return reply_with(launch_package(id, *serial, package, request.wait_for_idle(), request.idle_timeout_ms()), reply);
}

grpc::Status BrevantoServiceImpl::terminate_app(const rpc::CallContext&, const TerminateAppRequest& request,
                                                ActionResponse& reply) {
  auto span = handler_span("terminate_app");
  const std::string id = request_id(request.request_id());
  if (auto valid = validate_package_name(request.package_name()); !valid.ok()) return valid;
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) return ios_road_not_built("TerminateApp");

  // A package that is not running, or not installed, still exits 0.
  return reply_with(adb_action(id, force_stop_command(request.package_name())), reply);
}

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

grpc::Status BrevantoServiceImpl::clear_app_data(const rpc::CallContext&, const ClearAppDataRequest& request,
                                                 ActionResponse& reply) {
  auto span = handler_span("clear_app_data");
  const std::string id = request_id(request.request_id());
  if (auto valid = validate_package_name(request.package_name()); !valid.ok()) return valid;
  auto platform = require_platform();
  if (!platform) return platform.error();
  if (*platform == device::Platform::Ios) return ios_road_not_built("ClearAppData");

  auto serial = active_serial();
  if (!serial) return serial.error();
  auto cleared = adb::shell(*serial, clear_data_command(request.package_name()));
  if (!cleared) {
    reply = action_error(id, "ADB_COMMAND_FAILED", cleared.error().outer());
    return grpc::Status::OK;
  }
  if (auto failed = check_pm_clear_output(id, *cleared)) {
    reply = std::move(*failed);
    return grpc::Status::OK;
  }
  reply = success_action_response(id);
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
