// What every handler asks before it acts: the reply's request id, the device
// to act on (selecting the only one when none is chosen), its platform, and
// the package-name check for shell command lines.
#include <fmt/format.h>

#include "adb/shell_safety.h"
#include "adb/timings.h"
#include "base/log.h"
#include "agent_comms/request_id.h"
#include "base/text.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

std::string BrevantoServiceImpl::request_id(const std::string& given) { return agent_comms::request_id_or_new(given); }

// The caller gets a serial only after two steps, in order: selected_serial picks one, then
// wait_until_put_right holds until the journal no longer reports a recovery for it. The first
// failure is returned as the unexpected status, and the second step is skipped when the first
// fails.
StatusOr<std::string> BrevantoServiceImpl::active_serial() {
  auto serial = selected_serial();
  if (!serial) return serial;
  // What an earlier run left on the device is undone before anything else
  // acts on it.
  if (grpc::Status put_right = wait_until_put_right(*serial); !put_right.ok()) return std::unexpected(put_right);
  return serial;
}

// Returns OK at once when the journal reports no recovery for this serial. Otherwise it waits up
// to recovery_bound plus the adb command timeout, and returns FAILED_PRECONDITION with that limit
// in the text when the undo has still not finished.
grpc::Status BrevantoServiceImpl::wait_until_put_right(const std::string& serial) {
  if (!journal->recovering(serial)) return grpc::Status::OK;
  // The device's listing at start-up, then every kind of undo.
  const std::chrono::nanoseconds bound = adb::ChangeJournal::recovery_bound() + adb::timings().command_timeout;
  BLOG_INFO(kLogTarget, "Waiting for the undo of what an earlier run left on the device before acting on it",
            log::text("serial", serial), log::duration("limit", bound));
  // The deadline is an absolute steady_clock time point, so changes to the wall clock neither
  // shorten nor lengthen the wait.
  if (journal->wait_for_recovery(serial, std::chrono::steady_clock::now() + bound)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      fmt::format("The device {} is being put right: the undo of what an earlier run left there had "
                                  "not finished after {}; try again once it has",
                                  serial, format_duration(bound)));
}

// Asks the journal to put right a cut restore of this package. Only a failure of that attempt
// refuses the call, as FAILED_PRECONDITION carrying the journal's error, so callers never go on to
// use data the journal still counts as half-restored.
grpc::Status BrevantoServiceImpl::require_app_data_whole(const std::string& serial, const std::string& package) {
  auto put_right = journal->put_right_cut_restore(serial, package);
  if (put_right) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      fmt::format("The data of the app {} on {} is half-restored (an app state restore of it was cut, "
                                  "and putting it right failed again), so it is not used: {}. Or restore its state "
                                  "again, or clear its data (ClearAppData)",
                                  package, serial, put_right.error().outer()));
}

// Makes the same journal call with the third argument true. A failure is only logged, not
// returned, so the caller carries on; the entry stays in the journal for a later attempt.
void BrevantoServiceImpl::put_right_by_clearing(const std::string& serial, const std::string& package) {
  if (auto put_right = journal->put_right_cut_restore(serial, package, true); !put_right) {
    BLOG_WARN(kLogTarget, fmt::format("{}; the journal keeps it", put_right.error().outer()), log::text("serial", serial),
              log::text("pkg", package));
  }
}

// nullopt means the journal confirmed the clear, and the caller proceeds. Otherwise the failure is
// logged and turned into a CLEAR_DATA_FAILED action reply under the given request id.
std::optional<ActionResponse> BrevantoServiceImpl::confirm_put_right_by_clearing(const std::string& request_id,
                                                                                const std::string& serial,
                                                                                const std::string& package) {
  auto confirmed = journal->confirm_cleared(serial, package);
  if (confirmed) return std::nullopt;
  BLOG_WARN(kLogTarget, fmt::format("{}; the journal keeps it", confirmed.error().outer()), log::text("serial", serial),
            log::text("pkg", package));
  return action_error(request_id, "CLEAR_DATA_FAILED", "Failed to clear app data: " + confirmed.error().outer());
}

// Logs one warning per package the journal lists as cut for this serial; an empty list logs
// nothing.
void BrevantoServiceImpl::warn_of_half_restored_apps(const std::string& serial) {
  for (const auto& package : journal->cut_restores(serial)) {
    BLOG_WARN(kLogTarget,
              fmt::format("The data of the app {} on {} is half-restored: an app state restore of it was cut, and "
                          "putting it right failed. Calls that would use it (SaveAppState, LaunchApp, RestartApp) try "
                          "again first and are refused while it fails; a RestoreAppState or ClearAppData of it puts "
                          "it right",
                          package, serial),
              log::text("serial", serial), log::text("pkg", package));
  }
}

// The inner braces release the read guard before device::refreshed is handed the same manager. A
// serial already active is returned without any refresh.
StatusOr<std::string> BrevantoServiceImpl::selected_serial() {
  {
    auto registry = device_manager->read();
    if (registry->active_serial()) return *registry->active_serial();
  }
  // Refreshes run one at a time: of several early requests one selects and
  // the others find the device selected, without a listing of their own.
  auto registry = device::refreshed(*device_manager, [](const device::DeviceManager& current) {
    return current.active_serial().has_value();
  });
  // After the refresh, a serial that another request selected in the meantime wins. Otherwise
  // resolve_serial picks one, and its error is reported as FAILED_PRECONDITION with its outer
  // text.
  if (registry->active_serial()) return *registry->active_serial();
  auto resolved = registry->resolve_serial();
  if (!resolved) return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, resolved.error().outer()));
  return std::move(*resolved);
}

// Reads the platform under the manager's read guard; nullopt when no device is active.
std::optional<device::Platform> BrevantoServiceImpl::active_platform() {
  auto registry = device_manager->read();
  const device::DeviceInfo* active = registry->active_device();
  if (!active) return std::nullopt;
  return active->platform;
}

// Unlike active_serial, this neither selects a device nor waits for recovery. With no active
// device it fails with FAILED_PRECONDITION asking for SetDevice.
StatusOr<device::Platform> BrevantoServiceImpl::require_platform() {
  if (auto platform = active_platform()) return *platform;
  return std::unexpected(
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No device selected. Call SetDevice first."));
}

// False when no device is active; true only for an iOS device that is not an emulator.
bool BrevantoServiceImpl::is_active_ios_physical() {
  auto registry = device_manager->read();
  const device::DeviceInfo* active = registry->active_device();
  return active && active->platform == device::Platform::Ios && !active->is_emulator;
}

// An empty name gets its own message before the character check. Other invalid names are echoed
// through debug_quote in the error.
grpc::Status BrevantoServiceImpl::validate_package_name(std::string_view name) {
  if (name.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "package_name is required");
  if (!adb::is_valid_package_name(name)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("invalid package name: {} \u2014 must contain only alphanumeric characters, "
                                    "dots, and underscores",
                                    debug_quote(name)));
  }
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
