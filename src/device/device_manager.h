// The device registry: every known Android and iOS device and the one active
// device. A refresh runs the listing tools with no lock of the registry held
// (refreshed() below) and takes the write lock only to merge what they showed,
// so a hanging adb holds no device call; the registry takes no lock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adb/parsers.h"
#include "base/error.h"
#include "base/locked.h"
#include "ios/device.h"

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

// What the listing tools showed in one refresh, for the platforms the filter
// lets in; made with no lock of the registry held.
struct DeviceListing {
  std::optional<Result<std::vector<adb::AdbDevice>>> android_rows;
  // A record, properties read, for every ready Android row that the registry
  // did not hold when the listing began.
  std::vector<DeviceInfo> new_android;
  std::optional<Result<std::vector<ios::device::IosDevice>>> ios_entries;
};

class DeviceManager {
 public:
  // `xcrun_missing`, `adb_missing`: start-up found no such tool and said so
  // once; the listing that fails on every refresh for that reason is then
  // logged at debug level only.
  explicit DeviceManager(std::optional<Platform> platform_filter, bool xcrun_missing = false, bool adb_missing = false)
      : platform_filter_(platform_filter), xcrun_missing_(xcrun_missing), adb_missing_(adb_missing) {}

  // What a listing needs of the registry, copied while it is locked.
  struct ListingPlan {
    std::optional<Platform> platform_filter;
    std::vector<std::string> known_serials;
  };
  ListingPlan listing_plan() const;
  // Runs the listing tools: adb's device list (30 s), two property reads
  // (30 s each) per Android device not known yet, and the iOS listings.
  static DeviceListing list(const ListingPlan& plan);
  // Brings the records up to date from a listing made since the last merge:
  // marks the ones not seen as disconnected and drops them unless selected.
  // Never fails: a failing adb listing is logged when it starts and when it ends.
  const std::vector<DeviceInfo>& merge(DeviceListing listing);
  // Lists and merges in one go, for a caller that may hold the registry
  // across the tools (a single thread).
  const std::vector<DeviceInfo>& refresh() { return merge(list(listing_plan())); }
  // An unknown serial that the last adb listing showed in another state (or
  // a listing that failed) gets that said after the "not found" text; so does
  // the selected device once the listings no longer show it (Disconnected).
  Result<void> set_active(const std::string& serial);
  // Selects the only live device of the last refresh when none is selected.
  // With none, the error names why adb showed none: its failure, or the
  // devices it lists as not ready.
  Result<std::string> resolve_serial();

  // Called with the serial of each Android device a refresh adds to the
  // registry (first seen, or seen again after it was dropped) or sees ready
  // again after it was disconnected (offline, unplugged), under the caller's
  // lock: it must not block.
  void on_android_device_added(std::function<void(const std::string&)> hook) { android_added_ = std::move(hook); }
  // Called with the serial of each Android device a refresh sees ready (a
  // ListDevices, a SetDevice, a call that looks for its device), under the
  // caller's lock: it must not block.
  void on_android_device_ready(std::function<void(const std::string&)> hook) { android_ready_ = std::move(hook); }

  const std::vector<DeviceInfo>& devices() const { return devices_; }
  const std::optional<std::string>& active_serial() const { return active_serial_; }
  std::optional<Platform> platform_filter() const { return platform_filter_; }
  // The record of the active device, if any.
  const DeviceInfo* active_device() const;

 private:
  DeviceInfo* find(const std::string& serial);
  void see_again(DeviceInfo& record, std::string_view message);
  void merge_android(Result<std::vector<adb::AdbDevice>> rows, std::vector<DeviceInfo> new_records,
                     std::vector<std::string>& seen);
  void merge_ios(Result<std::vector<ios::device::IosDevice>> entries, std::vector<std::string>& seen);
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
  std::function<void(const std::string&)> android_ready_;
};

using RegistryWriteGuard = Guard<DeviceManager, std::unique_lock<std::shared_mutex>>;

// Refreshes the shared registry: its listing tools run while no lock of it is
// held, so calls that only read it (nearly every device call) go on, and the
// write lock is taken to merge. Refreshes run one at a time, each listing
// merged before the next begins. `needless`, checked under the read lock once
// this refresh's turn has come, skips the listing when it holds (another
// caller selected a device meanwhile, say). Returns the registry write-locked.
RegistryWriteGuard refreshed(RwLocked<DeviceManager>& registry,
                             bool (*needless)(const DeviceManager&) = nullptr);

}  // namespace brevanto::device
