// Physical-device operations through `xcrun devicectl`: install, uninstall,
// and copying an app's data container to and from the device.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace brevanto::ios::device {

// Each runs one `xcrun devicectl` child with no time limit.
// A failed install's message ends with "\n  hint: ..." when devicectl's JSON
// output names the cause.
Result<void> install_app_on_device(const std::string& udid, const std::string& app_path);
// An app that is not installed counts as uninstalled.
Result<void> uninstall_app_on_device(const std::string& udid, const std::string& bundle_id);
// Replaces the container's content with the given host paths; an empty list
// starts no process.
Result<void> copy_app_container_to_device(const std::string& udid, const std::string& bundle_id,
                                          const std::vector<std::string>& host_paths);
Result<void> copy_app_container_from_device(const std::string& udid, const std::string& bundle_id,
                                            const std::string& host_directory);

}  // namespace brevanto::ios::device
