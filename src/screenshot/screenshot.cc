// Host-side screen capture: adb screencap on Android, simctl on iOS.
#include "screenshot/screenshot.h"

#include <fmt/format.h>

#include "adb/operations.h"
#include "base/log.h"
#include "ios/screenshot.h"

namespace brevanto::screenshot {

Result<std::string> capture(const std::string& serial, bool is_ios) {
  if (!is_ios) {
    BLOG_DEBUG(kLogTarget, "Capturing screenshot via ADB", log::text("serial", serial));
    return adb::screencap(serial);
  }
  BLOG_DEBUG(kLogTarget, "Capturing screenshot via simctl", log::text("serial", serial));
  return ios::screenshot::capture(serial);
}

std::string capture_for_error(const std::optional<std::string>& serial, bool is_ios) {
  if (!serial) return {};
  auto png = capture(*serial, is_ios);
  if (!png) {
    BLOG_DEBUG(kLogTarget, fmt::format("Failed to capture error screenshot: {}", png.error().outer()));
    return {};
  }
  return std::move(*png);
}

}  // namespace brevanto::screenshot
