/*
 * Keeps the registry of Android and iOS devices and the selected serial. refreshed() takes a
 * ListingPlan under a read lock and runs the slow adb and simctl/devicectl queries in list() with
 * no lock held. It then folds the results in with merge() under the write lock, and a process-wide
 * mutex keeps plan-to-merge cycles from overlapping. merge() marks every record the listing did
 * not show as Disconnected and drops it unless it is the selected one. set_active and
 * resolve_serial choose the device. android_hint explains a refusal from the last listing's
 * failure or its rows that were not ready.
 */
#include "device/device_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "adb/operations.h"
#include "base/log.h"
#include "base/text.h"
#include "ios/device.h"

namespace brevanto::device {

namespace {
constexpr const char* kTarget = "brevanto_core::device";

bool is_emulator_serial(std::string_view serial) {
  return serial.starts_with("emulator-") || serial.starts_with("localhost:");
}

// adb prints "no permissions (…); see […]" as the state of a USB device the
// user may not open; the row's state word is only "no".
std::string_view state_shown(std::string_view state) { return state == "no" ? "no permissions" : state; }

// What usually brings a device in this state to "device"; empty when nothing
// general can be said.
std::string_view usual_fix(std::string_view state) {
  if (state == "unauthorized") return "accept the debugging prompt on the device";
  if (state == "authorizing") return "wait a moment, then accept the debugging prompt on the device";
  if (state == "offline") return "wait until it has booted, or reconnect it (adb reconnect offline)";
  if (state == "connecting") return "wait until adb has connected to it, or connect it again";
  if (state == "bootloader") return "start Android on it (fastboot reboot)";
  if (state == "recovery" || state == "sideload" || state == "rescue") return "start Android on it (adb reboot)";
  if (state == "no") return "give your user access to its USB device (udev rules)";
  return "";
}

// "adb lists {who} as {state}: {fix}".
std::string listed_as(std::string_view who, std::string_view state) {
  // listed_as("it", "no") gives "adb lists it as no permissions: give your user access to its USB
  // device (udev rules)". An unknown state such as "host" gives only "adb lists it as host".
  std::string_view fix = usual_fix(state);
  if (fix.empty()) return fmt::format("adb lists {} as {}", who, state_shown(state));
  return fmt::format("adb lists {} as {}: {}", who, state_shown(state), fix);
}
}  // namespace

std::string_view platform_text(Platform platform) { return platform == Platform::Ios ? "ios" : "android"; }

std::string_view state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Discovered: return "Discovered";
    case ConnectionState::Active: return "Active";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  // Reached only for a value outside the enumerators.
  return "Discovered";
}

DeviceInfo* DeviceManager::find(const std::string& serial) {
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceInfo& d) { return d.serial == serial; });
  // The pointer points into devices_, so any push_back or erase on devices_ invalidates it.
  return it == devices_.end() ? nullptr : &*it;
}

const DeviceInfo* DeviceManager::active_device() const {
  if (!active_serial_) return nullptr;
  for (const auto& d : devices_) {
    if (d.serial == *active_serial_) return &d;
  }
  return nullptr;
}

void DeviceManager::see_again(DeviceInfo& record, std::string_view message) {
  // Only a Disconnected record changes: it goes back to Active if it is the selection, otherwise
  // to Discovered. A record that was present all along keeps its state.
  if (record.state != ConnectionState::Disconnected) return;
  record.state = active_serial_ == record.serial ? ConnectionState::Active : ConnectionState::Discovered;
  BLOG_DEBUG(kTarget, std::string(message), log::display("serial", record.serial));
}

void DeviceManager::note_android_listing_failure(const Error& error) {
  // The cause is stored on every failure, so android_hint always shows the latest one.
  std::string cause(trim(error.outer()));
  // Said once per episode: a failing adb fails every refresh the same way.
  // A missing adb was said at start-up.
  bool said = android_listing_failure_ || adb_missing_;
  BLOG(said ? log::Level::Debug : log::Level::Warn, kTarget, fmt::format("Failed to list Android devices: {}", cause));
  android_listing_failure_ = std::move(cause);
}

DeviceManager::ListingPlan DeviceManager::listing_plan() const {
  ListingPlan plan{.platform_filter = platform_filter_, .known_serials = {}};
  // Serials are copied so that list() can run after the read lock is released.
  for (const auto& record : devices_) plan.known_serials.push_back(record.serial);
  return plan;
}

DeviceListing DeviceManager::list(const ListingPlan& plan) {
  DeviceListing listing;
  // A filter of Ios skips adb and a filter of Android skips the iOS listing; any other filter
  // lists both.
  if (plan.platform_filter != Platform::Ios) {
    listing.android_rows = adb::list_devices();
    // The outer optional says adb was asked; the inner Result says whether the listing worked.
    if (*listing.android_rows) {
      for (const auto& row : **listing.android_rows) {
        if (row.state != "device") continue;
        const auto& known = plan.known_serials;
        if (std::find(known.begin(), known.end(), row.serial) != known.end()) continue;
        // For each new ready device, the model is fetched on a second thread while the OS version
        // is fetched here. Devices are still handled one after another. A failed query gives
        // "unknown" or an empty version.
        auto model = std::async(std::launch::async, [serial = row.serial] { return adb::get_device_model(serial); });
        auto os_version = adb::get_device_os_version(row.serial);
        auto model_result = model.get();
        listing.new_android.push_back(DeviceInfo{
            .serial = row.serial,
            .model = model_result ? *model_result : "unknown",
            .os_version = os_version ? *os_version : "",
            .is_emulator = is_emulator_serial(row.serial),
            .platform = Platform::Android,
            .state = ConnectionState::Discovered,
        });
      }
    }
  }
  if (plan.platform_filter != Platform::Android) listing.ios_entries = ios::device::list_all_devices();
  return listing;
}

void DeviceManager::merge_android(Result<std::vector<adb::AdbDevice>> rows, std::vector<DeviceInfo> new_records,
                                  std::vector<std::string>& seen) {
  // Cleared on every pass, including a failing one, so hints describe only the latest listing.
  android_rows_not_ready_.clear();
  if (!rows) {
    // The pass sees no rows, so the Android records are disconnected.
    note_android_listing_failure(rows.error());
    return;
  }
  // Recovery is logged once, when the first successful listing follows a failure.
  if (android_listing_failure_) {
    BLOG_INFO(kTarget, "Listing Android devices works again");
    android_listing_failure_.reset();
  }
  for (const auto& row : *rows) {
    if (row.state != "device") {
      android_rows_not_ready_.push_back(row);
      continue;
    }
    seen.push_back(row.serial);
    // What could not be undone on it is tried again whenever it is seen ready.
    if (android_ready_) android_ready_(row.serial);
    if (DeviceInfo* record = find(row.serial)) {
      // Read before see_again changes the state.
      const bool was_gone = record->state == ConnectionState::Disconnected;
      see_again(*record, "Device reconnected");
      // What an earlier run left is undone once it is back.
      if (was_gone && android_added_) android_added_(row.serial);
      continue;
    }
    auto fresh = std::find_if(new_records.begin(), new_records.end(),
                              [&](const DeviceInfo& d) { return d.serial == row.serial; });
    // Every ready row the registry lacked when the listing began has its record.
    if (fresh == new_records.end()) continue;
    devices_.push_back(std::move(*fresh));
    // Erased so that a serial listed twice is found in devices_ the second time.
    new_records.erase(fresh);
    BLOG_DEBUG(kTarget, "New Android device discovered", log::display("serial", row.serial));
    if (android_added_) android_added_(row.serial);
  }
}

void DeviceManager::merge_ios(Result<std::vector<ios::device::IosDevice>> listed, std::vector<std::string>& seen) {
  // Unlike Android, a failing iOS listing is logged at Warn on every failing pass unless xcrun is
  // missing.
  if (!listed) {
    BLOG(xcrun_missing_ ? log::Level::Debug : log::Level::Warn, kTarget, "Failed to list iOS devices via simctl/devicectl",
         log::display("error", listed.error().outer()));
    return;
  }
  for (const auto& entry : *listed) {
    // A simulator that is not booted is not added to seen, so its record becomes Disconnected.
    if (entry.is_simulator && entry.state != "Booted") continue;
    seen.push_back(entry.udid);
    if (DeviceInfo* record = find(entry.udid)) {
      see_again(*record, "iOS device reconnected");
      continue;
    }
    devices_.push_back(DeviceInfo{
        .serial = entry.udid,
        .model = entry.name,
        .os_version = entry.os_version,
        .is_emulator = entry.is_simulator,
        .platform = Platform::Ios,
        .state = ConnectionState::Discovered,
    });
    BLOG_DEBUG(kTarget, "New iOS device discovered", log::display("serial", entry.udid), log::display("name", entry.name));
  }
}

std::string DeviceManager::android_hint(std::optional<std::string_view> serial) const {
  // A stored listing failure replaces all row hints.
  if (android_listing_failure_) return " Listing Android devices failed: " + *android_listing_failure_;
  std::string hint;
  for (const auto& row : android_rows_not_ready_) {
    if (serial && row.serial != *serial) continue;
    hint += hint.empty() ? " " : "; ";
    // With a serial, only that device's rows are described, as "it". Without one, every row that
    // is not ready is named. With rows A unauthorized and B offline this gives " adb lists A as
    // unauthorized: …; adb lists B as offline: …".
    hint += listed_as(serial ? "it" : row.serial, row.state);
  }
  return hint;
}

const std::vector<DeviceInfo>& DeviceManager::merge(DeviceListing listing) {
  std::vector<std::string> seen;
  if (listing.android_rows) merge_android(std::move(*listing.android_rows), std::move(listing.new_android), seen);
  // Records of a platform this listing skipped are not in seen either, so they become Disconnected
  // too.
  if (listing.ios_entries) merge_ios(std::move(*listing.ios_entries), seen);
  for (auto& record : devices_) {
    if (std::find(seen.begin(), seen.end(), record.serial) != seen.end()) continue;
    if (record.state == ConnectionState::Active) {
      BLOG_INFO(kTarget, "Active device disconnected", log::display("serial", record.serial));
    }
    record.state = ConnectionState::Disconnected;
  }
  std::erase_if(devices_, [&](const DeviceInfo& d) {
    // Only the selected record survives as Disconnected. set_active refuses it and resolve_serial
    // does not count it.
    return d.state == ConnectionState::Disconnected && active_serial_ != d.serial;
  });
  return devices_;
}

Result<void> DeviceManager::set_active(const std::string& serial) {
  DeviceInfo* target = find(serial);
  // Only the selected device stays on as Disconnected; the listings no
  // longer show it, so it is as good as unknown.
  if (!target || target->state == ConnectionState::Disconnected) {
    // For a selected device the last listing did not show, the error reads "Device X not found.
    // Run ListDevices first to refresh the device list. It is Disconnected: the last listing did
    // not show it ready." followed by any adb hint.
    std::string state = target ? fmt::format(" It is {}: the last listing did not show it ready.",
                                              state_text(target->state))
                               : "";
    return fail(fmt::format("Device {} not found. Run ListDevices first to refresh the device list.{}{}", serial,
                            state, android_hint(serial)));
  }
  if (active_serial_) {
    // Keeps at most one record Active.
    if (DeviceInfo* previous = find(*active_serial_)) previous->state = ConnectionState::Discovered;
  }
  active_serial_ = serial;
  target->state = ConnectionState::Active;
  BLOG_INFO(kTarget, "Device set as active", log::text("serial", serial));
  return ok();
}

Result<std::string> DeviceManager::resolve_serial() {
  // The current selection is not consulted: two live records give an error even if one of them is
  // selected.
  std::vector<std::string> live;
  for (const auto& d : devices_) {
    if (d.state != ConnectionState::Disconnected) live.push_back(d.serial);
  }
  if (live.empty()) return fail("No devices connected. Connect a device or start an emulator." + android_hint(std::nullopt));
  if (live.size() > 1) {
    return fail(fmt::format("{} devices connected but none selected. Use SetDevice to choose one.", live.size()));
  }
  // The one live record is selected through set_active, so the previous selection goes back to
  // Discovered.
  if (auto selected = set_active(live.front()); !selected) return fail(selected.error());
  BLOG_INFO(kTarget, "Auto-selected the only connected device", log::display("serial", live.front()));
  return live.front();
}

RegistryWriteGuard refreshed(RwLocked<DeviceManager>& registry, bool (*needless)(const DeviceManager&)) {
  // Held from the plan to the merge, so that no other merge adds or drops
  // records in between: the plan's known serials stay true.
  static auto* turns = new std::mutex();
  std::lock_guard turn(*turns);
  DeviceManager::ListingPlan plan;
  bool skip = false;
  {
    auto current = registry.read();
    // When needless says the registry is fresh enough, no listing runs and only the write guard is
    // returned.
    skip = needless && needless(*current);
    if (!skip) plan = current->listing_plan();
  }
  if (skip) return registry.write();
  // Runs with no registry lock held, so readers are not held up by adb; the turns mutex keeps
  // other refreshes waiting.
  DeviceListing listing = DeviceManager::list(plan);
  auto locked = registry.write();
  locked->merge(std::move(listing));
  // The write guard is returned still held, so the caller sees the merged registry before any
  // other writer can change it.
  return locked;
}

}  // namespace brevanto::device
