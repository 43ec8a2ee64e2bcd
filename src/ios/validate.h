// Checks for the device and app names that the iOS tooling puts into pkill
// patterns, PlistBuddy commands and host paths, where a stray character would
// change what the command matches or where the path leads.
#pragma once

#include <string_view>

#include "base/error.h"

namespace brevanto::ios {

// Simulator UDIDs are UUIDs and device UDIDs are hex with an optional dash:
// letters, digits and "-", 1 to 128 characters.
bool is_valid_udid(std::string_view udid);
Result<void> check_udid(std::string_view udid);

// Letters, digits, ".", "-" and "_", 1 to 255 characters.
bool is_valid_bundle_id(std::string_view bundle_id);
Result<void> check_bundle_id(std::string_view bundle_id);

// A host path that would read as an option when it stands alone in an argv.
std::string safe_path_argument(std::string_view path);

}  // namespace brevanto::ios
