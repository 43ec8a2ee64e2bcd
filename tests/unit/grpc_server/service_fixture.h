// A service built in-process over fake adb and xcrun, with scenario rules for
// listed devices and screen captures, shared by the handler tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adb/timings.h"
#include "grpc_server/service_state.h"
#include "support/fake_agent.h"
#include "support/fake_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::grpc_server::fixture {

using nlohmann::json;
using Argv = std::vector<std::string>;

// The devices the handler tests select: an emulator, a simulator, a phone.
inline const std::string kEmulator = "emulator-5554";
inline const std::string kSimulator = "A1B2C3D4-0000-4000-8000-00000000000A";
inline const std::string kPhysical = "00008030-001A35E11E88802E";

// An iOS app bundle on the host whose Info.plist names `bundle_id`; its path.
inline std::string write_app_bundle(const std::string& path, const std::string& bundle_id) {
  std::filesystem::create_directories(path);
  testing::write_file(path + "/Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "  <key>CFBundleIdentifier</key>\n  <string>" + bundle_id + "</string>\n"
                      "  <key>CFBundleName</key>\n  <string>App</string>\n</dict>\n</plist>\n");
  return path;
}

// Eight signature bytes, then a payload: what the fake tools hand out as a PNG.
inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
inline const std::string kPngBase64 = "iVBORw0KGgpwaWN0dXJl";

// `adb devices -l` listing these serials, and their properties.
inline json android_listing(const std::vector<std::string>& serials) {
  std::string listing = "List of devices attached\n";
  for (const auto& serial : serials) listing += serial + "          device product:sdk model:Pixel_7 transport_id:1\n";
  return json::array({
      {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", listing}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.product.model"}, {"stdout", "Pixel 7\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.build.version.release"}, {"stdout", "14\n"}},
  });
}

// One booted simulator from simctl, and physical devices from devicectl.
inline json ios_listing(const std::string& simulator_udid, const std::vector<std::string>& physical_udids = {}) {
  json simulators = json::array();
  if (!simulator_udid.empty()) {
    simulators.push_back({{"udid", simulator_udid}, {"isAvailable", true}, {"state", "Booted"}, {"name", "iPhone 15"}});
  }
  json simctl = {{"devices", {{"com.apple.CoreSimulator.SimRuntime.iOS-17-2", simulators}}}};
  json physical = json::array();
  for (const auto& udid : physical_udids) {
    physical.push_back(
        {{"deviceProperties", {{"bootState", "booted"}, {"name", "Ada's iPhone"}, {"osVersionNumber", "17.2.1"}}},
         {"hardwareProperties", {{"platform", "iOS"}, {"udid", udid}}},
         {"connectionProperties", {{"pairingState", "paired"}}}});
  }
  json devicectl = {{"result", {{"devices", physical}}}};
  return json::array({
      {{"tool", "xcrun"}, {"args", {"simctl", "list", "devices", "--json"}}, {"stdout", simctl.dump()}},
      {{"tool", "xcrun"},
       {"args_prefix", {"devicectl", "list", "devices"}},
       {"write_arg_files", {{"--json-output", devicectl.dump()}}}},
  });
}

// Screen captures on both platforms answer kPng.
inline json screenshot_rules() {
  return json::array({
      {{"tool", "adb"}, {"args_contains", {"exec-out", "screencap", "-p"}}, {"stdout_b64", kPngBase64}},
      {{"tool", "xcrun"}, {"args_prefix", {"simctl", "io"}}, {"write_arg_files_b64", {{"--type=png", kPngBase64}}}},
  });
}

// The real timings with every short deadline on a device command made long:
// a fake tool is a Python start-up, slow on a busy machine. A test of one of
// these deadlines shrinks it again.
inline adb::Timings generous_adb_timings() {
  adb::Timings t;
  t.screencap_timeout = std::chrono::seconds(60);
  t.webview_list_timeout = std::chrono::seconds(60);
  t.webview_cmdline_timeout = std::chrono::seconds(60);
  t.iptables_cleanup_timeout = std::chrono::seconds(60);
  return t;
}

inline json rules(std::initializer_list<json> groups) {
  json all = json::array();
  for (const auto& group : groups) {
    if (group.is_array()) {
      for (const auto& rule : group) all.push_back(rule);
    } else {
      all.push_back(group);
    }
  }
  return all;
}

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(std::optional<device::Platform> filter = std::nullopt,
                       const std::vector<std::string>& tools = {"adb", "xcrun", "xcodebuild", "pkill"})
      : env_(tools), active_(env_) {
    auto registry = std::make_shared<RwLocked<device::DeviceManager>>(device::DeviceManager(filter));
    auto connection = std::make_shared<RwLocked<agent_comms::AgentConnection>>();
    service_ = std::make_unique<BrevantoServiceImpl>(registry, connection, daemon_log_bus::DaemonLogBus(16));
    auto& t = service_->timings;
    t.capture_revert_timeout = std::chrono::seconds(60);
    t.cleanup_command_timeout = std::chrono::seconds(60);
    // Apart, so that a call that takes the other's deadline shows.
    t.web_view_forward_timeout = std::chrono::seconds(60);
    t.web_view_remove_timeout = std::chrono::seconds(45);
  }

  // Scenario rules, then a default that fails every other call.
  void scenario(const json& rule_list) { env_.set_scenario({{"rules", rule_list}}); }

  void select(const std::string& serial) {
    auto registry = service_->device_manager->write();
    registry->refresh();
    ASSERT_TRUE(registry->set_active(serial));
  }

  size_t calls_matching(const std::string& tool, const std::string& word) const {
    size_t count = 0;
    for (const auto& argv : env_.argv_of(tool)) {
      for (const auto& arg : argv) {
        if (arg.find(word) != std::string::npos) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  // The context of a call that carries nothing: no deadline, not cancelled.
  static inline const rpc::CallContext kCall{};

  // A temporary directory of the test's own: what the service keeps there
  // (the iOS runner's derived data) is never what an earlier run of another
  // user left in the machine's.
  ::brevanto::testing::TempDir tmp_;
  ::brevanto::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ::brevanto::testing::FakeEnv env_;
  ::brevanto::testing::FakeEnv::Activation active_;
  adb::ScopedTimings adb_timings_{generous_adb_timings()};
  std::unique_ptr<BrevantoServiceImpl> service_;
};

// A service with a fake agent; connect() points the agent link at it as up.
class AgentServiceTest : public ServiceTest {
 protected:
  using ServiceTest::ServiceTest;

  void connect() {
    auto link = service_->agent_connection->write();
    link->local_port = agent_.port();
    link->connected = true;
  }

  ::brevanto::testing::FakeAgent agent_;
};

}  // namespace brevanto::grpc_server::fixture
