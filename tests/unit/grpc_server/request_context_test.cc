// Request ids, the active device with its automatic selection, the platform
// lookups and the package-name check.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "service_fixture.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using fixture::android_listing;
using fixture::Argv;
using fixture::json;
using fixture::ios_listing;
using fixture::rules;

// Tests the service's request-context helpers: request_id, which replaces an empty id with a fresh
// version 4 UUID and echoes any other id; active_serial and require_platform, which read the
// selected device; and validate_package_name. Device scenarios come from the ServiceTest fixture,
// which scripts the adb and xcrun output, and calls_matching counts tool runs to show when a
// cached selection needs no new listing. active_serial selects a device by itself only when
// exactly one is connected, while require_platform never does.
TEST(RequestId, EmptyGetsAFreshUuidEveryCallOthersAreEchoed) {
  // Version 4 layout: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string first = BrevantoServiceImpl::request_id("");
  std::string second = BrevantoServiceImpl::request_id("");
  EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
  EXPECT_TRUE(std::regex_match(second, uuid_v4)) << second;
  EXPECT_NE(first, second);
  // Only the empty string is replaced; an all-space id is echoed untrimmed.
  EXPECT_EQ(BrevantoServiceImpl::request_id("   "), "   ");
  EXPECT_EQ(BrevantoServiceImpl::request_id("run-7"), "run-7");
}

class RequestContext : public fixture::ServiceTest {};

// With no device selected, the error text depends on how many devices are live, and the failure
// leaves the manager with no active serial.
TEST_F(RequestContext, WithoutAnActiveDeviceTheCountOfLiveDevicesDecides) {
  struct Case {
    std::vector<std::string> serials;
    std::string message;
  } cases[] = {
      {{}, "No devices connected. Connect a device or start an emulator."},
      {{"emulator-5554", "R58M123"}, "2 devices connected but none selected. Use SetDevice to choose one."},
  };
  // Both zero and two devices fail; exactly one device is the auto-select case tested next.
  for (const auto& c : cases) {
    scenario(android_listing(c.serials));
    auto serial = service_->active_serial();
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(serial.error().error_message(), c.message);
    EXPECT_FALSE(service_->device_manager->read()->active_serial());
  }
}

TEST_F(RequestContext, TheOnlyDeviceIsSelectedOnceThenReadWithoutRefresh) {
  scenario(android_listing({"emulator-5554"}));
  ::brevanto::testing::LogCapture logs;

  // Called before active_serial to show it fails even when a single device could be chosen.
  auto platform = service_->require_platform();
  ASSERT_FALSE(platform);  // never selects by itself
  EXPECT_EQ(platform.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(platform.error().error_message(), "No device selected. Call SetDevice first.");

  auto serial = service_->active_serial();
  ASSERT_TRUE(serial) << serial.error().error_message();
  EXPECT_EQ(*serial, "emulator-5554");
  EXPECT_TRUE(logs.contains("INFO brevanto_core::device: Device set as active serial=emulator-5554"));
  EXPECT_TRUE(
      logs.contains("INFO brevanto_core::device: Auto-selected the only connected device serial=emulator-5554"));

  // Listings so far; repeating active_serial and require_platform must not add one, since the
  // selection is now read as stored.
  const size_t listings = calls_matching("adb", "devices");
  EXPECT_EQ(service_->active_serial().value_or(""), "emulator-5554");
  EXPECT_EQ(calls_matching("adb", "devices"), listings);
  // Defaulting to Ios makes an error fail the check, since Android is expected.
  EXPECT_EQ(service_->require_platform().value_or(device::Platform::Ios), device::Platform::Android);
}

// Several first calls arriving together while adb lists slowly: one lists
// and selects the only device, the others wait for it and find it selected,
// with no listing of their own.
TEST_F(RequestContext, EarlyCallsTogetherListTheDevicesOnce) {
  json listing = android_listing({"emulator-5554"});
  // The fake adb blocks on the gate named listing until released, so all three calls start while
  // the listing is pending.
  listing[0]["hold_until_released"] = "listing";
  scenario(listing);
  std::vector<std::future<StatusOr<std::string>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return service_->active_serial(); }));
  }
  auto is_listing = [](const Argv& argv) { return argv == Argv{"devices", "-l"}; };
  // Release only once the listing is actually running, so the three calls overlap it.
  ASSERT_TRUE(env_.wait_for_call("adb", is_listing));
  env_.release("listing");
  for (auto& call : calls) {
    auto serial = call.get();
    ASSERT_TRUE(serial) << serial.error().error_message();
    EXPECT_EQ(*serial, "emulator-5554");
  }
  // One listing served all three calls.
  EXPECT_EQ(calls_matching("adb", "devices"), 1u);
}

TEST_F(RequestContext, AnActiveDeviceThatDisconnectedIsStillReported) {
  scenario(android_listing({"emulator-5554"}));
  select("emulator-5554");
  scenario(android_listing({}));
  // The refresh sees no devices, yet the selection and its platform survive.
  service_->device_manager->write()->refresh();
  EXPECT_EQ(service_->active_serial().value_or(""), "emulator-5554");
  EXPECT_EQ(service_->require_platform().value_or(device::Platform::Ios), device::Platform::Android);
}

TEST_F(RequestContext, OnlyAnActivePhysicalIosDeviceCountsAsPhysical) {
  scenario(rules({android_listing({"emulator-5554"}), ios_listing("SIM-1", {"00008030-001A35E11E88802E"})}));
  // Before any selection, neither check holds, although a physical iOS device is connected.
  EXPECT_FALSE(service_->is_active_ios_physical());
  EXPECT_FALSE(service_->active_platform());
  struct Case {
    std::string serial;
    device::Platform platform;
    bool physical;
  } cases[] = {
      {"emulator-5554", device::Platform::Android, false},
      {"SIM-1", device::Platform::Ios, false},
      {"00008030-001A35E11E88802E", device::Platform::Ios, true},
  };
  for (const auto& c : cases) {
    select(c.serial);
    EXPECT_EQ(service_->active_platform(), c.platform) << c.serial;
    EXPECT_EQ(service_->is_active_ios_physical(), c.physical) << c.serial;
  }
}

TEST(ValidatePackageName, OnlyAsciiLettersDigitsDotsAndUnderscores) {
  // Only the character set is checked: names made of dots alone, or starting with a digit, pass.
  for (std::string good : {"com.example.app", "Com.Example_1", "a", "..", "1.x."}) {
    EXPECT_TRUE(BrevantoServiceImpl::validate_package_name(good).ok()) << good;
  }
  struct Case {
    std::string name;
    std::string message;
  } bad[] = {
      {"", "package_name is required"},
      {"bad name",
       "invalid package name: \"bad name\" \u2014 must contain only alphanumeric characters, dots, and underscores"},
      {"com.example-app",
       "invalid package name: \"com.example-app\" \u2014 must contain only alphanumeric characters, dots, and "
       "underscores"},
      {"com.ex\u00e4mple",
       "invalid package name: \"com.ex\u00e4mple\" \u2014 must contain only alphanumeric characters, dots, and "
       "underscores"},
      {"a;reboot",
       "invalid package name: \"a;reboot\" \u2014 must contain only alphanumeric characters, dots, and "
       "underscores"},
  };
  for (const auto& c : bad) {
    auto status = BrevantoServiceImpl::validate_package_name(c.name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

}  // namespace
}  // namespace brevanto::grpc_server
