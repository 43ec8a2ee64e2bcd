// The iOS device listing: simctl and devicectl parsers, error hints, scratch files, listings through fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "ios/device.h"
#include "ios_test_support.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace brevanto::ios::device {

void PrintTo(const IosDevice& d, std::ostream* os) {
  *os << "{" << d.udid << ", " << d.name << ", " << d.state << ", " << d.os_version << ", sim=" << d.is_simulator
      << ", paired=" << d.is_paired << ", ddi=" << d.ddi_services_available << "}";
}

namespace {

namespace fs = std::filesystem;
using brevanto::testing::FakeEnv;
using brevanto::testing::LogCapture;
using nlohmann::json;
using namespace std::chrono_literals;

IosDevice simulator(std::string udid, std::string name, std::string state, std::string os) {
  return {.udid = std::move(udid),
          .name = std::move(name),
          .state = std::move(state),
          .os_version = std::move(os),
          .is_simulator = true,
          .is_paired = true,
          .ddi_services_available = true};
}

IosDevice physical(std::string udid, std::string name, std::string state, std::string os, bool paired, bool ddi) {
  return {.udid = std::move(udid),
          .name = std::move(name),
          .state = std::move(state),
          .os_version = std::move(os),
          .is_simulator = false,
          .is_paired = paired,
          .ddi_services_available = ddi};
}

// Runtimes deliberately out of order; simctl prints many more members per entry.
const std::string kSimctlOutput = R"json({
  "devices" : {
    "com.apple.CoreSimulator.SimRuntime.watchOS-10-2" : [
      {"udid" : "W1", "isAvailable" : true, "state" : "Shutdown", "name" : "Apple Watch Series 9 (45mm)"}
    ],
    "com.apple.CoreSimulator.SimRuntime.iOS-17-2" : [
      {
        "lastBootedAt" : "2024-01-10T09:12:33Z",
        "dataPath" : "/Users/ci/Library/Developer/CoreSimulator/Devices/A1/data",
        "dataPathSize" : 1254350848,
        "logPath" : "/Users/ci/Library/Logs/CoreSimulator/A1",
        "udid" : "A1",
        "isAvailable" : true,
        "deviceTypeIdentifier" : "com.apple.CoreSimulator.SimDeviceType.iPhone-15",
        "state" : "Booted",
        "name" : "iPhone 15"
      },
      {"udid" : "B2", "isAvailable" : false, "availabilityError" : "runtime profile not found", "state" : "Shutdown", "name" : "iPhone 14"},
      {"udid" : "C3", "state" : "Shutdown", "name" : "no availability"},
      {"udid" : "E5", "isAvailable" : "true", "state" : "Shutdown", "name" : "availability as text"},
      {"isAvailable" : true, "state" : "Shutdown", "name" : "no udid"},
      {"udid" : "", "isAvailable" : true, "state" : "Shutdown", "name" : "empty udid"},
      {"udid" : "D4", "isAvailable" : true, "name" : "iPad (10th generation)"},
      {"udid" : "G7", "isAvailable" : true, "state" : "Booted", "name" : 42}
    ],
    "com.apple.CoreSimulator.SimRuntime.tvOS-17-2" : {"unexpected" : "object"},
    "com.apple.CoreSimulator.SimRuntime.iOS-16-4" : [
      {"udid" : "F6", "isAvailable" : true, "state" : "Shutdown", "name" : "iPhone 8"}
    ]
  }
})json";

const std::vector<IosDevice> kSimulators = {
    simulator("F6", "iPhone 8", "Shutdown", "16.4"),
    simulator("A1", "iPhone 15", "Booted", "17.2"),
    simulator("D4", "iPad (10th generation)", "Shutdown", "17.2"),
    simulator("G7", "", "Booted", "17.2"),
    simulator("W1", "Apple Watch Series 9 (45mm)", "Shutdown", ""),
};

const std::string kDevicectlOutput = R"json({
  "info" : {"arguments" : ["devicectl", "list", "devices", "--json-output", "/tmp/x.json"], "commandType" : "devicectl.list.devices", "outcome" : "success", "version" : "355.7.7"},
  "result" : {
    "devices" : [
      {
        "capabilities" : [{"featureIdentifier" : "com.apple.coredevice.feature.launchapplication", "name" : "Launch Application"}],
        "connectionProperties" : {"pairingState" : "paired", "transportType" : "wired", "tunnelState" : "connected"},
        "deviceProperties" : {"bootState" : "booted", "ddiServicesAvailable" : true, "name" : "Ada's iPhone", "osBuildUpdate" : "21C66", "osVersionNumber" : "17.2.1"},
        "hardwareProperties" : {"deviceType" : "iPhone", "platform" : "iOS", "productType" : "iPhone12,1", "udid" : "00008030-001A35E11E88802E"},
        "identifier" : "6F1B0C1E-8E0D-4B3F-9D7A-1B2C3D4E5F60",
        "visibilityClass" : "default"
      },
      {
        "connectionProperties" : {"pairingState" : "unpaired"},
        "deviceProperties" : {"bootState" : "Booted", "name" : "Unpaired iPad"},
        "hardwareProperties" : {"platform" : "iOS", "udid" : "00008101-000A1B2C3D4E5F6A"}
      },
      {
        "deviceProperties" : {"bootState" : "booted", "name" : "Ada's Watch"},
        "hardwareProperties" : {"platform" : "watchOS", "udid" : "00008301-0001"}
      },
      {"deviceProperties" : {"name" : "no udid"}, "hardwareProperties" : {"platform" : "iOS"}},
      {"deviceProperties" : {"name" : "empty udid"}, "hardwareProperties" : {"platform" : "iOS", "udid" : ""}},
      {"deviceProperties" : {"name" : "platform in lower case"}, "hardwareProperties" : {"platform" : "ios", "udid" : "X"}},
      {
        "name" : "Top-level name",
        "connectionProperties" : {"pairingState" : 1},
        "deviceProperties" : {"ddiServicesAvailable" : "yes", "osVersionNumber" : 17},
        "hardwareProperties" : {"platform" : "iOS", "udid" : "00008110-0000"}
      }
    ]
  }
})json";

const std::vector<IosDevice> kPhysical = {
    physical("00008030-001A35E11E88802E", "Ada's iPhone", "Booted", "17.2.1", true, true),
    physical("00008101-000A1B2C3D4E5F6A", "Unpaired iPad", "Shutdown", "", false, false),
    physical("00008110-0000", "Top-level name", "Shutdown", "", false, false),
};

TEST(ParseSimctlDevices, KeepsAvailableEntriesInRuntimeKeyOrder) {
  auto devices = parse_simctl_devices(kSimctlOutput);
  ASSERT_TRUE(devices) << devices.error().outer();
  EXPECT_EQ(*devices, kSimulators);

  for (const char* empty : {R"({"devices":{}})", R"({"devices":[]})", "{}", "[1,2]", R"({"devices":null})"}) {
    auto none = parse_simctl_devices(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  for (const char* broken : {"", "{", "Unable to locate device set", R"({"devices":{"a":[}})"}) {
    auto failed = parse_simctl_devices(broken);
    ASSERT_FALSE(failed) << broken;
    EXPECT_EQ(failed.error().outer(), "Failed to parse simctl JSON output");
  }
}

TEST(ParseDevicectlDevices, KeepsIosDevicesWithAUdid) {
  auto devices = parse_devicectl_devices(kDevicectlOutput);
  ASSERT_TRUE(devices) << devices.error().outer();
  EXPECT_EQ(*devices, kPhysical);

  for (const char* empty : {"{}", R"({"result":{}})", R"({"result":{"devices":{}}})", R"({"result":[]})"}) {
    auto none = parse_devicectl_devices(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  auto failed = parse_devicectl_devices("{\"result\":");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "Failed to parse devicectl JSON output");
}

TEST(ExtractDevicectlErrorHint, TriesTheThreePlacesInOrder) {
  struct Case {
    std::optional<std::string> json_text;
    std::optional<std::string> hint;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"not json", std::nullopt},
      {R"({"error":{"userInfo":{"NSLocalizedDescription":{"string":"The device is locked."},
           "NSLocalizedRecoverySuggestion":{"string":"Unlock it."}}}})",
       "The device is locked."},
      {R"({"error":{"userInfo":{"NSLocalizedDescription":"Plain description"}}})", "Plain description"},
      {R"({"error":{"userInfo":{"NSLocalizedDescription":{"other":1},
           "NSLocalizedRecoverySuggestion":{"string":"Unlock it."}}}})",
       "Unlock it."},
      {R"({"error":{"userInfo":{"NSLocalizedDescription":""}}})", ""},
      {R"({"error":{"userInfo":{"NSLocalizedRecoverySuggestion":"plain suggestion"}}})", std::nullopt},
      {R"({"error":{"code":3,"domain":"com.apple.dt.CoreDeviceError"}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_devicectl_error_hint(c.json_text), c.hint) << c.json_text.value_or("<none>");
}

TEST(ScratchJsonPath, EachCallGetsItsOwnPrivateFolderAndFile) {
  auto first = scratch_json_path("install-app");
  auto second = scratch_json_path("install-app");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->path(), second->path());
  std::regex name(fmt::format(R"(brevanto-devicectl-install-app-{}-\d+\.json)", getpid()));
  EXPECT_TRUE(std::regex_match(first->path().filename().string(), name)) << first->path();
  EXPECT_FALSE(fs::exists(first->path()));  // named, not created
  struct stat info {};
  ASSERT_EQ(::stat(first->path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  brevanto::testing::write_file(first->path().string(), "{}");
  fs::path folder = first->path().parent_path();
  first->remove();
  EXPECT_FALSE(fs::exists(folder));
  fs::path other = second->path().parent_path();
  { auto dropped = std::move(*second); }
  EXPECT_FALSE(fs::exists(other));
}

class Listing : public ios::testing::FakeToolsTest {
 protected:
  json simctl_rule(json answer) {
    answer["tool"] = "xcrun";
    answer["args"] = {"simctl", "list", "devices", "--json"};
    return answer;
  }
  json devicectl_rule(json answer) {
    answer["tool"] = "xcrun";
    answer["args_prefix"] = {"devicectl", "list", "devices", "--json-output"};
    return answer;
  }
  void scenario(json simctl, json devicectl) {
    env.set_scenario({{"rules", {simctl_rule(std::move(simctl)), devicectl_rule(std::move(devicectl))}}});
  }
};

TEST_F(Listing, SimulatorsThenPhysicalDevicesAndTheScratchFolderIsRemoved) {
  scenario({{"stdout", kSimctlOutput}}, {{"write_arg_files", {{"--json-output", kDevicectlOutput}}}});
  auto all = list_all_devices();
  ASSERT_TRUE(all) << all.error().outer();
  std::vector<IosDevice> expected = kSimulators;
  expected.insert(expected.end(), kPhysical.begin(), kPhysical.end());
  EXPECT_EQ(*all, expected);

  std::vector<std::string> devicectl_args;
  for (const auto& args : env.argv_of("xcrun")) {
    if (args[0] == "devicectl") devicectl_args = args;
  }
  ASSERT_EQ(devicectl_args.size(), 5u);
  EXPECT_EQ(fs::path(devicectl_args[4]).parent_path().parent_path(), tmp.path());
  EXPECT_FALSE(fs::exists(fs::path(devicectl_args[4]).parent_path()));

  auto counted = logs.with_message("Listed iOS simulators");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].field("count"), "5");
  EXPECT_EQ(counted[0].span_names(), std::vector<std::string>{"list_simulators"});
}

TEST_F(Listing, PhysicalListingProblemsLeaveTheSimulators) {
  // devicectl wrote no file.
  scenario({{"stdout", R"({"devices":{}})"}}, {{"exit", 1}, {"stderr", "ERROR: unknown command\n"}});
  auto no_file = list_all_devices();
  ASSERT_TRUE(no_file);
  EXPECT_TRUE(no_file->empty());
  EXPECT_TRUE(logs.has_message("devicectl JSON file not readable: No such file or directory (os error 2)"));
  EXPECT_EQ(logs.with_message("Listed iOS simulators").at(0).field("count"), "0");

  // devicectl wrote something that is not JSON: no devices from it, and no
  // error for the whole listing.
  scenario({{"stdout", kSimctlOutput}}, {{"write_arg_files", {{"--json-output", "garbage"}}}});
  EXPECT_FALSE(list_physical_devices());
  auto garbage = list_all_devices();
  ASSERT_TRUE(garbage);
  EXPECT_EQ(*garbage, kSimulators);
}

TEST_F(Listing, SimulatorListingFailuresFailTheWholeListing) {
  scenario({{"exit", 1}, {"stderr", "CoreSimulatorService connection became invalid\n"}},
           {{"write_arg_files", {{"--json-output", kDevicectlOutput}}}});
  auto failed = list_all_devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(),
            "xcrun simctl list devices failed: CoreSimulatorService connection became invalid\n");

  scenario({{"stdout", "not json"}}, {{"exit", 0}});
  auto unparsable = list_all_devices();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().outer(), "Failed to parse simctl JSON output");

  scenario({{"delay_ms", 5000}, {"stdout", kSimctlOutput}}, {{"exit", 0}});
  auto slow = list_simulators({.listing_timeout = 300ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().outer(), "xcrun simctl list devices timed out after 300ms");
  EXPECT_EQ(slow.error().kind(), ErrorKind::Timeout);
}

TEST(ListingWithoutXcrun, SimulatorsFailAndPhysicalDevicesAreSkipped) {
  FakeEnv env(std::vector<std::string>{});
  FakeEnv::Activation active(env);
  LogCapture logs;
  auto all = list_all_devices();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().outer(), "Failed to run xcrun simctl list devices");
  EXPECT_EQ(all.error().texts()[1], "No such file or directory (os error 2)");
  auto physical_only = list_physical_devices();
  ASSERT_TRUE(physical_only);
  EXPECT_TRUE(physical_only->empty());
  EXPECT_TRUE(logs.has_message(
      "devicectl not available, skipping physical device listing: No such file or directory (os error 2)"));
}

TEST(DeviceTimings, Defaults) {
  Timings t;
  EXPECT_EQ(t.listing_timeout, 60s);
  EXPECT_EQ(t.simctl_timeout, 30s);
  EXPECT_EQ(t.uninstall_timeout, 120s);
  EXPECT_EQ(t.install_timeout, 600s);
  EXPECT_EQ(t.container_copy_timeout, 600s);
}

}  // namespace
}  // namespace brevanto::ios::device
