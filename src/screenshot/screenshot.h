// Screen capture for replies: a PNG of an Android device through adb or of an
// iOS simulator through simctl, and the never-failing form error replies use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::screenshot {

inline constexpr std::string_view kLogTarget = "brevanto_core::screenshot";

// PNG bytes exactly as the platform tool produced them.
Result<std::string> capture(const std::string& serial, bool is_ios);

// Empty bytes when there is no serial or the capture fails (logged at debug
// level), so an error reply never fails for want of a picture.
std::string capture_for_error(const std::optional<std::string>& serial, bool is_ios);

}  // namespace brevanto::screenshot
