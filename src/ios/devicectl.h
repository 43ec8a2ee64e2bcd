// Physical-device operations through `xcrun devicectl`: install, uninstall,
// and copying an app's data container to and from the device; and the bundle
// identifier of an app bundle on the host, read before it is installed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ios/device.h"

namespace brevanto::ios::device {

// Each runs one `xcrun devicectl` child within its deadline of Timings; a
// child still running then is killed and reaped, and the error "xcrun
// devicectl {command} timed out after {timeout}" has kind Timeout.
// A failed install's message ends with "\n  hint: ..." when devicectl's JSON
// output names the cause.
Result<void> install_app_on_device(const std::string& udid, const std::string& app_path, const Timings& timings = {});
// The CFBundleIdentifier of the app bundle at `app_path` (its Info.plist,
// XML or binary, at most kMaxInfoPlistBytes).
inline constexpr size_t kMaxInfoPlistBytes = 1 << 20;
Result<std::string> read_bundle_identifier(const std::string& app_path);
// An app that is not installed counts as uninstalled.
Result<void> uninstall_app_on_device(const std::string& udid, const std::string& bundle_id,
                                     const Timings& timings = {});
// Replaces the container's content with the given host paths; an empty list
// starts no process.
Result<void> copy_app_container_to_device(const std::string& udid, const std::string& bundle_id,
                                          const std::vector<std::string>& host_paths, const Timings& timings = {});
Result<void> copy_app_container_from_device(const std::string& udid, const std::string& bundle_id,
                                            const std::string& host_directory, const Timings& timings = {});

}  // namespace brevanto::ios::device
