// The device registry: every known Android and iOS device and the one active
// device. Callers hold the registry's write lock for a whole operation, the
// tool runs of a refresh included; the registry takes no lock itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::device {

enum class Platform : uint8_t { Android = 0, Ios = 1 };
enum class ConnectionState : uint8_t { Discovered = 0, Active = 1, Disconnected = 2 };

std::string_view platform_text(Platform platform);   // "android" / "ios"
std::string_view state_text(ConnectionState state);  // "Discovered" / "Active" / "Disconnected"

struct DeviceInfo {
  std::string serial{};
  std::string model{};
  std::string os_version{};
  bool is_emulator = false;
  Platform platform = Platform::Android;
  ConnectionState state = ConnectionState::Discovered;

  bool operator==(const DeviceInfo&) const = default;
};

class DeviceManager {
 public:
  // `xcrun_missing`: start-up found no xcrun and said so once; the iOS
  // listing that fails on every refresh for that reason is then logged at
  // debug level only.
  explicit DeviceManager(std::optional<Platform> platform_filter, bool xcrun_missing = false)
      : platform_filter_(platform_filter), xcrun_missing_(xcrun_missing) {}

  // Lists the devices again (adb, then simctl/devicectl), marks the ones not
  // seen as disconnected and drops them unless selected. Never fails.
  const std::vector<DeviceInfo>& refresh();
  Result<void> set_active(const std::string& serial);
  // Selects the only live device when none is selected.
  Result<std::string> resolve_serial();

  const std::vector<DeviceInfo>& devices() const { return devices_; }
  const std::optional<std::string>& active_serial() const { return active_serial_; }
  std::optional<Platform> platform_filter() const { return platform_filter_; }
  // The record of the active device, if any.
  const DeviceInfo* active_device() const;

 private:
  DeviceInfo* find(const std::string& serial);
  void see_again(DeviceInfo& record, std::string_view message);
  void android_pass(std::vector<std::string>& seen);
  void ios_pass(std::vector<std::string>& seen);

  std::vector<DeviceInfo> devices_;  // in order of first discovery
  std::optional<std::string> active_serial_;
  std::optional<Platform> platform_filter_;  // fixed at start-up
  bool xcrun_missing_;                       // fixed at start-up
};

}  // namespace brevanto::device
