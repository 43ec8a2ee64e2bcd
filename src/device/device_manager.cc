#include "device/device_manager.h"

namespace brevanto::device {

std::string_view platform_text(Platform platform) { return platform == Platform::Ios ? "ios" : "android"; }

std::string_view state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Discovered: return "Discovered";
    case ConnectionState::Active: return "Active";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  return "Discovered";
}

}  // namespace brevanto::device
