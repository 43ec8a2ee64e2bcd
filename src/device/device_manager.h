// The device registry: every known Android and iOS device and the one active
// device. Callers hold the registry's write lock for a whole operation, the
// tool runs of a refresh included; the registry takes no lock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/parsers.h"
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
  // `xcrun_missing`, `adb_missing`: start-up found no such tool and said so
  // once; the listing that fails on every refresh for that reason is then
  // logged at debug level only.
  explicit DeviceManager(std::optional<Platform> platform_filter, bool xcrun_missing = false, bool adb_missing = false)
      : platform_filter_(platform_filter), xcrun_missing_(xcrun_missing), adb_missing_(adb_missing) {}

  // Lists the devices again (adb, then simctl/devicectl), marks the ones not
  // seen as disconnected and drops them unless selected. Never fails: a
  // failing adb listing is logged when it starts and when it ends.
  const std::vector<DeviceInfo>& refresh();
  // An unknown serial that the last adb listing showed in another state (or
  // a listing that failed) gets that said after the "not found" text.
  Result<void> set_active(const std::string& serial);
  // Selects the only live device when none is selected. With none, the error
  // names why adb showed none: its failure, or the devices it lists as not ready.
  Result<std::string> resolve_serial();

  // Called with the serial of each Android device a refresh adds to the
  // registry (first seen, or seen again after it was dropped), under the
  // caller's lock: it must not block.
  void on_android_device_added(std::function<void(const std::string&)> hook) { android_added_ = std::move(hook); }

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
  void note_android_listing_failure(const Error& error);
  // What the last Android pass says about one serial, or about having none.
  std::string android_hint(std::optional<std::string_view> serial) const;

  std::vector<DeviceInfo> devices_;  // in order of first discovery
  std::optional<std::string> active_serial_;
  std::optional<Platform> platform_filter_;  // fixed at start-up
  bool xcrun_missing_;                       // fixed at start-up
  bool adb_missing_;                         // fixed at start-up
  // What the last Android pass saw beyond ready devices, so that "not found"
  // and "no devices" can say why: the listing's failure while it fails, else
  // the rows in a state other than "device" (offline, unauthorized, ...).
  std::optional<std::string> android_listing_failure_;
  std::vector<adb::AdbDevice> android_rows_not_ready_;
  std::function<void(const std::string&)> android_added_;
};

}  // namespace brevanto::device
