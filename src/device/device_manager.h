// The device registry: every known Android and iOS device and the one active device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::device {

enum class Platform : uint8_t { Android = 0, Ios = 1 };
enum class ConnectionState : uint8_t { Discovered = 0, Active = 1, Disconnected = 2 };

std::string_view platform_text(Platform platform);       // "android" / "ios"
std::string_view state_text(ConnectionState state);      // "Discovered" / "Active" / "Disconnected"

struct DeviceInfo {
  std::string serial;
  std::string model;
  std::string os_version;
  bool is_emulator = false;
  Platform platform = Platform::Android;
  ConnectionState state = ConnectionState::Discovered;
};

class DeviceManager {
 public:
  explicit DeviceManager(std::optional<Platform> platform_filter) : platform_filter_(platform_filter) {}

  const std::vector<DeviceInfo>& devices() const { return devices_; }
  const std::optional<std::string>& active_serial() const { return active_serial_; }
  std::optional<Platform> platform_filter() const { return platform_filter_; }

 private:
  std::vector<DeviceInfo> devices_;          // in order of first discovery
  std::optional<std::string> active_serial_;
  std::optional<Platform> platform_filter_;  // fixed at start-up
};

}  // namespace brevanto::device
