/*
 * Tests DeviceManager, the registry that lists Android devices through adb and iOS devices through
 * xcrun simctl and devicectl. It keeps a record per serial in the state Discovered, Active or
 * Disconnected, plus the current selection, and reports listing failures in logs and selection
 * errors. Most tests run against FakeEnv, which answers each adb or xcrun call from scenario rules
 * matched on tool and arguments, returning canned stdout, stderr or exit code, and records every
 * argv. A typical test sets a scenario, calls refresh(), then set_active or resolve_serial, and
 * checks the states, the error text and the captured log lines. One test shares the registry
 * through RwLocked to show refreshed() lists without the lock; the last runs the real adb against
 * a local socket server.
 */
#include "device/device_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/platform/platform.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::device {
namespace {

using nlohmann::json;
using testing::FakeEnv;
using namespace std::chrono_literals;

// The output has the shape of `adb devices -l`: daemon start-up lines and a header come before the
// rows, so the parser must skip them. Each row is a serial, padding, a state, then key:value
// attributes, and a blank line ends the listing.
std::string adb_list(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices attached\n";
  for (const auto& [serial, state] : rows) out += serial + "          " + state + " product:sdk model:Pixel transport_id:1\n";
  return out + "\n";
}

// The rule matches exactly the argv "devices -l", so getprop calls need their own rules.
json adb_devices_rule(const std::vector<std::pair<std::string, std::string>>& rows) {
  return {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", adb_list(rows)}};
}

// What Debian's adb 29 prints when the server's port answers garbage.
const std::string kProtocolFault = "adb: failed to check server version: protocol fault (status 67 61 72 62?!)";
// This is the prefix the registry puts before adb's failure in selection errors. "exit exit
// status: 1" is a leading "exit " joined with status_text's own "exit status: 1".
const std::string kListingFailed =
    "Listing Android devices failed: adb command failed (exit exit status: 1): " + kProtocolFault;

// A failing listing has stderr and exit code 1 but no stdout.
json failing_adb_devices_rule() {
  return {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stderr", kProtocolFault + "\n"}, {"exit", 1}};
}

// With a nonzero exit the fake also prints an offline error, so the property read fails the way it
// does for a device that stops answering.
json getprop_rule(const std::string& serial, const std::string& property, const std::string& value, int exit = 0) {
  return {{"tool", "adb"},
          {"args", {"-s", serial, "shell", "getprop", property}},
          {"stdout", value + "\n"},
          {"stderr", exit ? "error: device offline\n" : ""},
          {"exit", exit}};
}

// simctl's JSON groups simulators under "devices", keyed by runtime identifier.
json simctl_rule(const json& devices_by_runtime) {
  return {{"tool", "xcrun"},
          {"args", {"simctl", "list", "devices", "--json"}},
          {"stdout", json{{"devices", devices_by_runtime}}.dump()}};
}

// devicectl writes its result to the file named after --json-output, not to stdout.
// write_arg_files makes the fake write that file, and args_prefix matches whatever arguments
// follow.
json devicectl_rule(const json& devices) {
  return {{"tool", "xcrun"},
          {"args_prefix", {"devicectl", "list", "devices"}},
          {"write_arg_files", {{"--json-output", json{{"result", {{"devices", devices}}}}.dump()}}}};
}

json simulator(const std::string& udid, const std::string& name, const std::string& state) {
  return {{"udid", udid}, {"name", name}, {"state", state}, {"isAvailable", true}};
}

class Registry : public ::testing::Test {
 protected:
  // Members are built in declaration order, so env_ exists before active_ is made from it.
  Registry() : env_({"adb", "xcrun"}), active_(env_) {}

  // Any call without a matching rule exits 1 with "no rule", so scenario({}) makes every listing
  // fail.
  void scenario(json rules) { env_.set_scenario({{"rules", std::move(rules)}, {"default", {{"exit", 1}, {"stderr", "no rule\n"}}}}); }

  // Turning each record into "serial:State" lets one EXPECT check both the order and the states.
  static std::vector<std::string> states(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.serial + ":" + std::string(state_text(d.state)));
    return out;
  }

  FakeEnv env_;
  FakeEnv::Activation active_;
};

// Only "device" rows become records, so the unauthorized and offline serials are left out and 3 of
// the 5 rows remain. The model text is trimmed, and a failed getprop gives model "unknown" with an
// empty OS version. The emulator- and localhost: serials are flagged as emulators; the LAN address
// is not.
TEST_F(Registry, NewAndroidDevicesWithPropertiesAndEmulatorFlags) {
  scenario({adb_devices_rule({{"emulator-5554", "device"},
                              {"localhost:5555", "device"},
                              {"192.168.1.5:5555", "device"},
                              {"R58M12345", "unauthorized"},
                              {"ZY22", "offline"}}),
            getprop_rule("emulator-5554", "ro.product.model", "  sdk_gphone64 "),
            getprop_rule("emulator-5554", "ro.build.version.release", "14"),
            getprop_rule("localhost:5555", "ro.product.model", "", 1),
            getprop_rule("localhost:5555", "ro.build.version.release", "", 1),
            getprop_rule("192.168.1.5:5555", "ro.product.model", "Pixel 7"),
            getprop_rule("192.168.1.5:5555", "ro.build.version.release", "13")});
  DeviceManager registry(Platform::Android);
  const auto& devices = registry.refresh();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (DeviceInfo{"emulator-5554", "sdk_gphone64", "14", true, Platform::Android, ConnectionState::Discovered}));
  EXPECT_EQ(devices[1].model, "unknown");
  EXPECT_EQ(devices[1].os_version, "");
  EXPECT_TRUE(devices[1].is_emulator);
  EXPECT_FALSE(devices[2].is_emulator);
  EXPECT_TRUE(env_.argv_of("xcrun").empty());  // --platform android never lists iOS

  // Seen again: no property is read a second time.
  size_t reads = env_.argv_of("adb").size();
  registry.refresh();
  EXPECT_EQ(env_.argv_of("adb").size(), reads + 1);
}

TEST_F(Registry, SelectionDisconnectionAndReturn) {
  scenario({adb_devices_rule({{"emulator-5554", "device"}, {"emulator-5556", "device"}}),
            getprop_rule("emulator-5554", "ro.product.model", "A"), getprop_rule("emulator-5554", "ro.build.version.release", "14"),
            getprop_rule("emulator-5556", "ro.product.model", "B"), getprop_rule("emulator-5556", "ro.build.version.release", "13")});
  testing::LogCapture logs;
  DeviceManager registry(Platform::Android);
  registry.refresh();

  // An unknown serial is refused, and no selection is made.
  auto missing = registry.set_active("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "Device nope not found. Run ListDevices first to refresh the device list.");
  EXPECT_FALSE(registry.active_serial());

  ASSERT_TRUE(registry.set_active("emulator-5554"));
  EXPECT_TRUE(logs.contains("INFO brevanto_core::device: Device set as active serial=emulator-5554"));
  EXPECT_EQ(states(registry.devices()), (std::vector<std::string>{"emulator-5554:Active", "emulator-5556:Discovered"}));

  // Both vanish: the selected one stays as Disconnected, the other goes.
  scenario({adb_devices_rule({})});
  EXPECT_EQ(states(registry.refresh()), (std::vector<std::string>{"emulator-5554:Disconnected"}));
  EXPECT_TRUE(logs.contains("INFO brevanto_core::device: Active device disconnected serial=emulator-5554"));
  EXPECT_EQ(registry.active_serial(), "emulator-5554");
  // Selecting it again is refused like an unknown device, and says its state.
  auto gone = registry.set_active("emulator-5554");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().outer(),
            "Device emulator-5554 not found. Run ListDevices first to refresh the device list. It is Disconnected: "
            "the last listing did not show it ready.");
  EXPECT_EQ(states(registry.devices()), (std::vector<std::string>{"emulator-5554:Disconnected"}));
  EXPECT_EQ(registry.active_serial(), "emulator-5554");

  // It comes back Active without a new selection.
  scenario({adb_devices_rule({{"emulator-5554", "device"}})});
  EXPECT_EQ(states(registry.refresh()), (std::vector<std::string>{"emulator-5554:Active"}));
  EXPECT_TRUE(logs.contains("DEBUG brevanto_core::device: Device reconnected serial=emulator-5554"));
}

// Selecting a second device while the first is Disconnected turns the first back to Discovered.
// The next refresh then drops it, because the listing no longer shows it.
TEST_F(Registry, SelectingAnotherDeviceReleasesADisconnectedOne) {
  scenario({adb_devices_rule({{"emulator-5554", "device"}, {"emulator-5556", "device"}}),
            getprop_rule("emulator-5554", "ro.product.model", "A"), getprop_rule("emulator-5554", "ro.build.version.release", "14"),
            getprop_rule("emulator-5556", "ro.product.model", "B"), getprop_rule("emulator-5556", "ro.build.version.release", "13")});
  DeviceManager registry(Platform::Android);
  registry.refresh();
  ASSERT_TRUE(registry.set_active("emulator-5554"));
  scenario({adb_devices_rule({{"emulator-5556", "device"}})});
  registry.refresh();
  ASSERT_TRUE(registry.set_active("emulator-5556"));
  EXPECT_EQ(states(registry.devices()), (std::vector<std::string>{"emulator-5554:Discovered", "emulator-5556:Active"}));
  EXPECT_EQ(states(registry.refresh()), (std::vector<std::string>{"emulator-5556:Active"}));
}

// resolve_serial fails when no device is live, and also when several are live and none is
// selected, giving their count. With exactly one live device it selects that device, sets it
// active and logs the choice.
TEST_F(Registry, ResolveSerialSelectsOnlyTheOnlyLiveDevice) {
  testing::LogCapture logs;
  DeviceManager registry(Platform::Android);
  scenario({adb_devices_rule({})});
  registry.refresh();
  auto none = registry.resolve_serial();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().outer(), "No devices connected. Connect a device or start an emulator.");

  scenario({adb_devices_rule({{"emulator-5554", "device"}, {"emulator-5556", "device"}}),
            getprop_rule("emulator-5554", "ro.product.model", "A"), getprop_rule("emulator-5554", "ro.build.version.release", "14"),
            getprop_rule("emulator-5556", "ro.product.model", "B"), getprop_rule("emulator-5556", "ro.build.version.release", "13")});
  registry.refresh();
  auto two = registry.resolve_serial();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().outer(), "2 devices connected but none selected. Use SetDevice to choose one.");
  EXPECT_FALSE(registry.active_serial());

  // A failing adb disconnects (and drops) both; then one returns and is chosen.
  scenario({adb_devices_rule({{"emulator-5556", "device"}}),
            getprop_rule("emulator-5556", "ro.product.model", "B"), getprop_rule("emulator-5556", "ro.build.version.release", "13")});
  registry.refresh();
  auto one = registry.resolve_serial();
  ASSERT_TRUE(one) << one.error().outer();
  EXPECT_EQ(*one, "emulator-5556");
  EXPECT_EQ(registry.active_serial(), "emulator-5556");
  EXPECT_TRUE(logs.contains("INFO brevanto_core::device: Auto-selected the only connected device serial=emulator-5556"));
}

// Shutdown simulators are left out. For the devicectl entry, the serial is the hardware udid, not
// the identifier field, and the device is marked as not an emulator. Simulators come before
// physical devices, so the booted one is first.
TEST_F(Registry, IosListingTakesBootedSimulatorsAndEveryPhysicalDevice) {
  scenario({simctl_rule({{"com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                          {simulator("SIM-BOOTED", "iPhone 15", "Booted"), simulator("SIM-OFF", "iPhone SE", "Shutdown")}}}),
            devicectl_rule(json::array({{{"identifier", "X"},
                                         {"hardwareProperties", {{"udid", "PHYS-1"}, {"platform", "iOS"}}},
                                         {"deviceProperties", {{"name", "Test iPhone"}, {"osVersionNumber", "17.1"}}},
                                         {"connectionProperties", {{"pairingState", "paired"}}}}}))});
  DeviceManager registry(Platform::Ios);
  const auto& devices = registry.refresh();
  EXPECT_TRUE(env_.argv_of("adb").empty());  // --platform ios never calls adb
  ASSERT_GE(devices.size(), 1u);
  EXPECT_EQ(devices[0].serial, "SIM-BOOTED");
  EXPECT_EQ(devices[0].model, "iPhone 15");
  EXPECT_TRUE(devices[0].is_emulator);
  EXPECT_EQ(devices[0].platform, Platform::Ios);
  for (const auto& d : devices) EXPECT_NE(d.serial, "SIM-OFF");
  bool physical = false;
  for (const auto& d : devices) physical |= d.serial == "PHYS-1" && !d.is_emulator;
  EXPECT_TRUE(physical) << "physical device missing";
}

// A failed xcrun pass is treated like an empty iOS listing: the selected simulator stays as
// Disconnected, the other is dropped, and a warning is logged.
TEST_F(Registry, FailingIosListingWarnsAndDisconnectsIosRecords) {
  const json listing = {simctl_rule({{"com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                                      {simulator("SIM-1", "iPhone 15", "Booted"), simulator("SIM-2", "iPad", "Booted")}}}),
                        devicectl_rule(json::array())};
  scenario(listing);
  DeviceManager registry(Platform::Ios);
  ASSERT_EQ(registry.refresh().size(), 2u);
  ASSERT_TRUE(registry.set_active("SIM-2"));
  // The "brevanto_core=debug" filter makes debug lines visible to the capture as well.
  testing::LogCapture logs("brevanto_core=debug");
  scenario({});  // xcrun now fails
  EXPECT_EQ(states(registry.refresh()), std::vector<std::string>{"SIM-2:Disconnected"});
  EXPECT_TRUE(logs.contains("WARN brevanto_core::device: Failed to list iOS devices via simctl/devicectl error="));

  // The listing works again: the selected simulator is back as Active, the other one is new.
  scenario(listing);
  // The returning record keeps its place ahead of the newly found SIM-1.
  EXPECT_EQ(states(registry.refresh()), (std::vector<std::string>{"SIM-2:Active", "SIM-1:Discovered"}));
  EXPECT_TRUE(logs.contains("DEBUG brevanto_core::device: iOS device reconnected serial=SIM-2"));
  EXPECT_TRUE(logs.contains("DEBUG brevanto_core::device: New iOS device discovered serial=SIM-1 name=iPhone 15"));
}

// With std::nullopt both the Android and the iOS passes run. With the two true flags, each failed
// listing is logged only below warning level, so two refreshes give two lines for each tool and no
// warnings.
TEST_F(Registry, WithoutXcrunOrAdbTheirFailingListingsAreNoWarning) {
  // Start-up has said once that each is missing; every refresh fails the same way.
  scenario({});
  DeviceManager registry(std::nullopt, true, true);
  testing::LogCapture logs("brevanto_core=debug");
  registry.refresh();
  registry.refresh();
  EXPECT_TRUE(logs.at_level(log::Level::Warn).empty());
  EXPECT_EQ(logs.with_message("Failed to list iOS devices via simctl/devicectl").size(), 2u);
  size_t android = 0;
  for (const auto& message : logs.messages(log::Level::Debug)) android += message.starts_with("Failed to list Android devices: ");
  EXPECT_EQ(android, 2u);
}

// A failed adb listing is handled like an empty one: the selected record is kept as Disconnected
// and the other is dropped.
TEST_F(Registry, FailingAdbListingDisconnectsEveryAndroidRecord) {
  scenario({adb_devices_rule({{"emulator-5554", "device"}, {"emulator-5556", "device"}}),
            getprop_rule("emulator-5554", "ro.product.model", "A"), getprop_rule("emulator-5554", "ro.build.version.release", "14"),
            getprop_rule("emulator-5556", "ro.product.model", "B"), getprop_rule("emulator-5556", "ro.build.version.release", "13")});
  DeviceManager registry(Platform::Android);
  registry.refresh();
  ASSERT_TRUE(registry.set_active("emulator-5556"));
  testing::LogCapture logs("brevanto_core=debug");
  scenario({failing_adb_devices_rule()});
  EXPECT_EQ(states(registry.refresh()), std::vector<std::string>{"emulator-5556:Disconnected"});
  EXPECT_TRUE(logs.contains("INFO brevanto_core::device: Active device disconnected serial=emulator-5556"));
}

// Warnings follow failure episodes: the first failure in a row warns, every failure is logged at
// debug, and the first success after it logs one info line. A later failure starts a new episode
// and a new warning.
TEST_F(Registry, FailingAdbListingIsWarnedOnceAndItsEndIsSaid) {
  const std::string warning = "Failed to list Android devices: adb command failed (exit exit status: 1): " + kProtocolFault;
  testing::LogCapture logs("brevanto_core=debug");
  DeviceManager registry(Platform::Android);
  scenario({failing_adb_devices_rule()});
  for (int i = 0; i < 3; ++i) registry.refresh();
  // Every failure reaches --verbose; only the first is a warning.
  EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{warning});
  EXPECT_EQ(logs.with_message(warning).size(), 3u);
  EXPECT_TRUE(logs.messages(log::Level::Info).empty());

  scenario({adb_devices_rule({})});
  registry.refresh();
  registry.refresh();
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"Listing Android devices works again"});

  // A new episode is a new warning.
  scenario({failing_adb_devices_rule()});
  registry.refresh();
  EXPECT_EQ(logs.messages(log::Level::Warn), (std::vector<std::string>{warning, warning}));
}

// A failed Android pass leaves the iOS records alone, and resolve_serial chooses among all
// platforms' live devices.
TEST_F(Registry, FailingAdbListingKeepsWhatTheIosPassFound) {
  scenario({failing_adb_devices_rule(),
            simctl_rule({{"com.apple.CoreSimulator.SimRuntime.iOS-17-2", {simulator("SIM-1", "iPhone 15", "Booted")}}}),
            devicectl_rule(json::array())});
  DeviceManager registry(std::nullopt);
  EXPECT_EQ(states(registry.refresh()), std::vector<std::string>{"SIM-1:Discovered"});
  auto resolved = registry.resolve_serial();
  ASSERT_TRUE(resolved) << resolved.error().outer();
  EXPECT_EQ(*resolved, "SIM-1");
}

// A refresh of the shared registry runs adb with no lock of it held: the
// registry can be read (and the selection used) while adb hangs, and what adb
// showed is merged once it answers.
TEST_F(Registry, AHangingListingHoldsNoReaderOfTheSharedRegistry) {
  // The first refresh sets up an active emulator-5554 before the listing is held.
  scenario({adb_devices_rule({{"emulator-5554", "device"}}), getprop_rule("emulator-5554", "ro.product.model", "A"),
            getprop_rule("emulator-5554", "ro.build.version.release", "14")});
  RwLocked<DeviceManager> shared(DeviceManager(Platform::Android));
  {
    auto registry = refreshed(shared);
    ASSERT_TRUE(registry->set_active("emulator-5554"));
  }
  json held = adb_devices_rule({{"emulator-5554", "device"}, {"emulator-5556", "device"}});
  // The fake blocks this listing until release("listing") is called.
  held["hold_until_released"] = "listing";
  scenario({held, getprop_rule("emulator-5556", "ro.product.model", "B"),
            getprop_rule("emulator-5556", "ro.build.version.release", "13")});
  // The refresh runs on its own thread so this thread can read the registry while adb is blocked.
  auto refresh = std::async(std::launch::async, [&] { return states(refreshed(shared)->devices()); });
  auto listing = [](const std::vector<std::string>& argv) { return argv == std::vector<std::string>{"devices", "-l"}; };
  // Waits until the fake has received the held listing call, so the refresh is known to be inside
  // adb.
  ASSERT_TRUE(env_.wait_for_call("adb", listing, 2));
  {
    // Would wait for the held listing if the refresh kept the lock across it.
    auto registry = shared.read();
    EXPECT_EQ(registry->active_serial(), "emulator-5554");
    EXPECT_EQ(states(registry->devices()), std::vector<std::string>{"emulator-5554:Active"});
  }
  // The refresh is still blocked, so the read above did not wait for it to finish.
  EXPECT_EQ(refresh.wait_for(0s), std::future_status::timeout);
  env_.release("listing");
  EXPECT_EQ(refresh.get(), (std::vector<std::string>{"emulator-5554:Active", "emulator-5556:Discovered"}));
  // Only the new device's properties were read.
  auto property_reads = [&](const std::string& serial) {
    size_t reads = 0;
    // Counts argvs shaped "-s <serial> shell getprop ...", where index 1 is the serial and index 3
    // the command.
    for (const auto& argv : env_.argv_of("adb")) reads += argv.size() > 3 && argv[1] == serial && argv[3] == "getprop";
    return reads;
  };
  EXPECT_EQ(property_reads("emulator-5554"), 2u);
  EXPECT_EQ(property_reads("emulator-5556"), 2u);

  // A refresh its caller finds needless once its turn has come lists nothing.
  const size_t calls = env_.argv_of("adb").size();
  // The predicate sees the registry as it stands once the caller's turn comes. It returns true
  // because a selection exists, so no adb call is made and the returned handle still shows the
  // selection.
  auto registry = refreshed(shared, [](const DeviceManager& current) { return current.active_serial().has_value(); });
  EXPECT_EQ(env_.argv_of("adb").size(), calls);
  EXPECT_EQ(registry->active_serial(), "emulator-5554");
}

// Without a ready device, the selection errors say what adb showed instead:
// its failure, or the serials it lists in another state with the usual fix.
TEST_F(Registry, SelectionErrorsNameWhatAdbShowedInstead) {
  const std::string not_found = "Device R58M12345 not found. Run ListDevices first to refresh the device list.";
  const std::string none = "No devices connected. Connect a device or start an emulator.";
  const std::string unauthorized = "adb lists it as unauthorized: accept the debugging prompt on the device";
  // This row's state is two words, followed by a parenthesized hint and bracketed text before the
  // attributes. The expected errors show that only "no permissions" is kept as the state.
  const json no_permissions = {
      {"tool", "adb"},
      {"args", {"devices", "-l"}},
      {"stdout",
       "List of devices attached\nR58M12345              no permissions (missing udev rules? user is in the plugdev "
       "group); see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:1\n\n"}};
  struct Case {
    const char* label;
    json listing;
    std::string set_active_error;  // for R58M12345
    std::string resolve_error;
  } cases[] = {
      {"adb lists nothing", adb_devices_rule({}), not_found, none},
      {"adb fails", failing_adb_devices_rule(), not_found + " " + kListingFailed, none + " " + kListingFailed},
      {"unauthorized", adb_devices_rule({{"R58M12345", "unauthorized"}}), not_found + " " + unauthorized,
       none + " adb lists R58M12345 as unauthorized: accept the debugging prompt on the device"},
      {"offline and unauthorized",
       adb_devices_rule({{"127.0.0.1:5555", "offline"}, {"R58M12345", "unauthorized"}}),
       not_found + " " + unauthorized,
       none +
           " adb lists 127.0.0.1:5555 as offline: wait until it has booted, or reconnect it (adb reconnect offline);"
           " adb lists R58M12345 as unauthorized: accept the debugging prompt on the device"},
      {"another serial offline", adb_devices_rule({{"ZY22", "offline"}}), not_found,
       none + " adb lists ZY22 as offline: wait until it has booted, or reconnect it (adb reconnect offline)"},
      {"a state without a usual fix", adb_devices_rule({{"R58M12345", "host"}}), not_found + " adb lists it as host",
       none + " adb lists R58M12345 as host"},
      {"in the bootloader", adb_devices_rule({{"R58M12345", "bootloader"}}),
       not_found + " adb lists it as bootloader: start Android on it (fastboot reboot)",
       none + " adb lists R58M12345 as bootloader: start Android on it (fastboot reboot)"},
      {"no permissions", no_permissions, not_found + " adb lists it as no permissions: give your user access to its USB device (udev rules)",
       none + " adb lists R58M12345 as no permissions: give your user access to its USB device (udev rules)"},
  };
  for (const auto& c : cases) {
    scenario({c.listing});
    // A fresh registry for each case keeps anything adb showed earlier from leaking into the next
    // case.
    DeviceManager registry(Platform::Android);
    registry.refresh();
    auto selected = registry.set_active("R58M12345");
    ASSERT_FALSE(selected) << c.label;
    EXPECT_EQ(selected.error().outer(), c.set_active_error) << c.label;
    auto resolved = registry.resolve_serial();
    ASSERT_FALSE(resolved) << c.label;
    EXPECT_EQ(resolved.error().outer(), c.resolve_error) << c.label;
    EXPECT_TRUE(registry.devices().empty()) << c.label;  // the listing itself is unchanged
  }
}

// Each listing replaces what the previous one showed, so after a failure, then an offline row,
// then an empty listing, the error carries no extra text.
TEST_F(Registry, WhatAdbShowedIsForgottenWhenItChanges) {
  DeviceManager registry(Platform::Android);
  scenario({failing_adb_devices_rule()});
  registry.refresh();
  scenario({adb_devices_rule({{"R58M12345", "offline"}})});
  registry.refresh();
  scenario({adb_devices_rule({})});
  registry.refresh();
  auto resolved = registry.resolve_serial();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().outer(), "No devices connected. Connect a device or start an emulator.");
}

// A port where something other than an adb server answers: every connection
// gets a line of garbage once its request came (or after a second).
class GarbageServer {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. If
  // make_socket fails, listen_fd_ is -1 and the bind fails, which is reported as a test failure.
  GarbageServer() {
    auto made = platform::make_socket(AF_INET, SOCK_STREAM);
    listen_fd_ = made ? made->release() : -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GarbageServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // The 20 ms poll timeout makes the loop recheck stop_ often, so the join in the destructor
  // returns soon after stop_ is set.
  void serve() {
    while (!stop_) {
      pollfd listening{listen_fd_, POLLIN, 0};
      if (::poll(&listening, 1, 20) <= 0) continue;
      auto accepted = platform::accept_connection(listen_fd_);
      if (!accepted) continue;
      pollfd request{accepted->get(), POLLIN, 0};
      char buffer[512];
      // The request is read once, waiting up to a second; its content is ignored. "(void)!"
      // discards the result without a warn_unused_result warning.
      if (::poll(&request, 1, 1000) > 0) (void)!::read(accepted->get(), buffer, sizeof buffer);
      static constexpr std::string_view kGarbage = "garbage!garbage!\n";
      (void)platform::send_no_sigpipe(accepted->get(), kGarbage.data(), kGarbage.size());
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it while serve() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Debian's adb client fails (rather than listing nothing) when its server's
// port answers garbage, and the registry says so.
TEST(RealAdb, AServerPortThatAnswersGarbageIsAFailedListing) {
  // Skipped unless adb is installed at /usr/bin/adb.
  if (!std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "/usr/bin/adb is not installed";
  GarbageServer server;
  testing::TempDir home;
  // PATH is narrowed so the real adb is found. The server port points at the garbage server, and
  // HOME and TMPDIR point at a temporary directory so adb uses no user state.
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  testing::ScopedEnv server_port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()));
  testing::ScopedEnv home_dir("HOME", home.path().string());
  testing::ScopedEnv scratch("TMPDIR", home.path().string());
  testing::LogCapture logs;
  DeviceManager registry(Platform::Android);
  registry.refresh();
  auto resolved = registry.resolve_serial();
  ASSERT_FALSE(resolved);
  const std::string listing_failed = "Listing Android devices failed: adb command failed (exit exit status: 1): adb: ";
  EXPECT_TRUE(resolved.error().outer().starts_with(
      "No devices connected. Connect a device or start an emulator. " + listing_failed))
      << resolved.error().outer();
  EXPECT_NE(resolved.error().outer().find("protocol fault"), std::string::npos) << resolved.error().outer();
  // Only one warning is expected: the failed listing from the one refresh.
  auto warnings = logs.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to list Android devices: adb command failed")) << warnings[0];
}

}  // namespace
}  // namespace brevanto::device
