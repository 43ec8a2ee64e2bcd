// The session RPCs of the real daemon over fake adb, xcrun and a fake agent:
// Ping, ListDevices, SetDevice and StartAgent on Android and an iOS simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <regex>

#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/fake_agent.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"
#include "support/temp_dir.h"

namespace brevanto::testing {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// The explicit length of 8 takes exactly the bytes of the header literal, and "picture" is
// appended after it. Tests compare screenshot bytes with this whole string, both from StartAgent
// failures and from TakeScreenshot.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
// The fake adb's screencap rule answers with this text through stdout_b64. Because the tests then
// expect screenshot bytes equal to kPng, this text and kPng must be changed together.
const std::string kPngBase64 = "iVBORw0KGgpwaWN0dXJl";
// This serial appears three times: in the simctl listing, in the expected ListDevices rows and in
// the expected `simctl spawn` argv. All three must agree.
const std::string kSimulator = "A1B2C3D4-0000-4000-8000-00000000000A";
const std::string kPhysical = "00008030-001A35E11E88802E";

// Builds the single rule that answers exactly `adb devices -l`: a header line, then one ready
// "device" row per serial. For {"emulator-5554"} that is two lines. An empty list yields the
// header alone, which the tests use for unplugged devices.
json android_listing(const std::vector<std::string>& serials) {
  std::string listing = "List of devices attached\n";
  for (const auto& serial : serials) listing += serial + "          device product:sdk model:Pixel_7 transport_id:1\n";
  return {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", listing}};
}

// Ready Android devices; `installed` answers the agent package query.
json android_devices(const std::vector<std::string>& serials, bool installed = true) {
  // The listing must stay first: AHangingAdbListing… marks rules[0] to hold, expecting it to be
  // this listing. With `installed` false, `pm list packages` prints nothing, so the agent package
  // is not found.
  return json::array({
      android_listing(serials),
      {{"tool", "adb"}, {"args_regex", "getprop ro.product.model"}, {"stdout", "Pixel 7\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.build.version.release"}, {"stdout", "14\n"}},
      {{"tool", "adb"}, {"args_contains", {"wait-for-device"}}},
      {{"tool", "adb"}, {"args_contains", {"get-state"}}, {"stdout", "device\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop sys.boot_completed"}, {"stdout", "1\n"}},
      {{"tool", "adb"}, {"args_regex", "cmd package list packages"}},
      {{"tool", "adb"},
       {"args_regex", "pm list packages"},
       {"stdout", installed ? "package:dev.brevanto.agent\n" : ""}},
      {{"tool", "adb"}, {"args_contains", {"install", "-r"}}},
      {{"tool", "adb"}, {"args_regex", "shell nohup am instrument"}},
      {{"tool", "adb"}, {"args_contains", {"forward"}}},
      {{"tool", "adb"}, {"args_contains", {"exec-out", "screencap", "-p"}}, {"stdout_b64", kPngBase64}},
  });
}

// One booted simulator is always listed. The devicectl rule writes its JSON into the file named
// after --json-output, not to stdout.
json ios_devices(bool with_physical) {
  json simctl = {{"devices",
                  {{"com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                    {{{"udid", kSimulator}, {"isAvailable", true}, {"state", "Booted"}, {"name", "iPhone 15"}}}}}}};
  // Left empty when with_physical is false, so devicectl reports a device list with no entries.
  json physical = json::array();
  if (with_physical) {
    physical.push_back(
        {{"deviceProperties", {{"bootState", "booted"}, {"name", "Ada's iPhone"}, {"osVersionNumber", "17.2.1"}}},
         {"hardwareProperties", {{"platform", "iOS"}, {"udid", kPhysical}}},
         {"connectionProperties", {{"pairingState", "paired"}}}});
  }
  return json::array({
      {{"tool", "xcrun"}, {"args", {"simctl", "list", "devices", "--json"}}, {"stdout", simctl.dump()}},
      {{"tool", "xcrun"},
       {"args_prefix", {"devicectl", "list", "devices"}},
       {"write_arg_files", {{"--json-output", json{{"result", {{"devices", physical}}}}.dump()}}}},
  });
}

// Flattens the rule groups, in the order given, into one array. The device listing order in
// ListDevicesAndSetDevice… follows this order.
json concat(std::initializer_list<json> groups) {
  json all = json::array();
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

// Each test starts its own daemon through start_daemon and talks to it only through client_. The
// fake tools, the fake agent and the temp files outlive no test.
class Session : public ::testing::Test {
 protected:
  // Stops the daemon only if one was started, so tests that fail before start_daemon still tear
  // down.
  ~Session() override {
    if (daemon_) daemon_->stop(SIGTERM);
  }

  // `args` is taken by value, so adding --agent-port leaves the caller's list untouched. The port
  // points the daemon at the fake agent. client_ is created only after the daemon is serving.
  void start_daemon(std::vector<std::string> args = {}) {
    args.push_back("--agent-port");
    args.push_back(std::to_string(agent_.port()));
    daemon_ = std::make_unique<DaemonProcess>(env_.environment({"NO_COLOR=1"}), args);
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
  }
  // Replaces every rule at once. Tests call this mid-test so that only later tool calls see the
  // new answers.
  void scenario(const json& rules) { env_.set_scenario({{"rules", rules}}); }

  // Checks run through EXPECT and do not stop the test, so a failed call still returns
  // agent_connected from an empty reply, which is false.
  bool ping() {
    PingResponse reply;
    EXPECT_TRUE(client_->call("Ping", PingRequest(), reply).ok());
    EXPECT_EQ(reply.version(), "0.1.2");
    return reply.agent_connected();
  }
  // The request id is always "set-1", so tests can check that it is echoed back, even on failure.
  ActionResponse set_device(const std::string& serial) {
    SetDeviceRequest request;
    request.set_request_id("set-1");
    request.set_serial(serial);
    ActionResponse reply;
    auto status = client_->call("SetDevice", request, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  ActionResponse start_agent(const StartAgentRequest& request) {
    ActionResponse reply;
    // StartAgent may list devices, install two APKs, start instrumentation and wait for the agent,
    // so it gets a 60 s deadline.
    auto status = client_->call("StartAgent", request, reply, std::chrono::seconds(60));
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  // With the default empty id, the daemon fills one in; ListDevicesAndSetDevice… checks that this
  // is a version-4 UUID.
  ListDevicesResponse list_devices(const std::string& request_id = "") {
    ListDevicesRequest request;
    request.set_request_id(request_id);
    ListDevicesResponse reply;
    EXPECT_TRUE(client_->call("ListDevices", request, reply).ok());
    return reply;
  }
  // Names both APK paths in files_. Those files exist only once a test writes them, as
  // AndroidStartAgentConnects… does.
  StartAgentRequest android_request() {
    StartAgentRequest request;
    request.set_request_id("start-1");
    request.set_target_package("com.example.app");
    request.set_agent_apk_path(agent_apk_);
    request.set_agent_test_apk_path(test_apk_);
    return request;
  }
  // Collects each argv of `tool` in which any argument contains `word`; the break adds an argv
  // once even if several of its arguments match. "nohup", for example, matches the single shell
  // argument that holds the whole instrument command.
  std::vector<Argv> calls(const std::string& tool, const std::string& word) const {
    std::vector<Argv> found;
    for (const auto& argv : env_.argv_of(tool)) {
      for (const auto& arg : argv) {
        if (arg.find(word) != std::string::npos) {
          found.push_back(argv);
          break;
        }
      }
    }
    return found;
  }

  // Declaration order matters: files_ must be built before agent_apk_ and test_apk_, whose
  // initializers call it.
  FakeEnv env_{{"adb", "xcrun", "xcodebuild", "pkill", "iproxy"}};
  FakeAgent agent_;
  TempDir files_;
  std::string agent_apk_ = files_.file("agent.apk");
  std::string test_apk_ = files_.file("agent-test.apk");
  // Stays null until start_daemon; the destructor checks for that.
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
};

TEST_F(Session, AndroidStartAgentConnectsThenIsReusedUntilAnApkChanges) {
  write_file(agent_apk_, "agent");
  write_file(test_apk_, "test");
  scenario(android_devices({"emulator-5554"}));
  start_daemon({"--platform", "android"});
  // No agent has been started yet, so Ping reports no connection.
  EXPECT_FALSE(ping());

  // No SetDevice: the only device is selected by StartAgent itself.
  ActionResponse reply = start_agent(android_request());
  EXPECT_TRUE(reply.success()) << reply.error_code() << ": " << reply.error_message();
  EXPECT_EQ(reply.request_id(), "start-1");
  // The target package reaches the instrument command quoted, inside one shell argument.
  EXPECT_EQ(calls("adb", "nohup"), (std::vector<Argv>{{"-s", "emulator-5554", "shell",
                                                       "nohup am instrument -w -e targetPackage 'com.example.app' "
                                                       "dev.brevanto.agent/.BrevantoAgent > /dev/null 2>&1 &"}}));
  // Forwards the fake agent's host port to port 18700 on the device.
  EXPECT_EQ(
      calls("adb", "forward"),
      (std::vector<Argv>{{"-s", "emulator-5554", "forward", "tcp:" + std::to_string(agent_.port()), "tcp:18700"}}));
  // Two installs: the agent APK and the test APK.
  EXPECT_EQ(calls("adb", "install").size(), 2u);
  // The start itself pinged the agent exactly once.
  EXPECT_EQ(agent_.requests_for(FakeAgent::kPing).size(), 1u);
  EXPECT_TRUE(ping());
  auto listed = list_devices();
  ASSERT_EQ(listed.devices_size(), 1);
  EXPECT_EQ(listed.devices(0).state(), "Active");
  EXPECT_TRUE(daemon_->wait_for_output("Auto-selected the only connected device serial=emulator-5554"));

  // The same request while the agent answers: no device command at all.
  const size_t adb_calls = env_.argv_of("adb").size();
  reply = start_agent(android_request());
  EXPECT_TRUE(reply.success());
  // Reuse sends not even a device listing to adb: the call count is unchanged.
  EXPECT_EQ(env_.argv_of("adb").size(), adb_calls);
  EXPECT_TRUE(daemon_->wait_for_output("Reusing existing agent connection serial=emulator-5554 platform=android"));

  // A rebuilt APK (same bytes, new modification time) is installed again.
  std::filesystem::last_write_time(agent_apk_, std::filesystem::last_write_time(agent_apk_) + std::chrono::seconds(5));
  reply = start_agent(android_request());
  EXPECT_TRUE(reply.success()) << reply.error_message();
  // Two more installs bring the count from 2 to 4, and instrumentation is started again.
  EXPECT_EQ(calls("adb", "install").size(), 4u);
  EXPECT_EQ(calls("adb", "nohup").size(), 2u);
}

TEST_F(Session, AndroidStartFailuresAreInBand) {
  // The package query prints nothing, so the agent counts as not installed.
  scenario(android_devices({"emulator-5554"}, false));
  start_daemon({"--platform", "android"});
  ASSERT_TRUE(set_device("emulator-5554").success());

  // One APK path alone is no APK at all.
  StartAgentRequest request;
  request.set_agent_apk_path(agent_apk_);
  // No request id is set, so the daemon makes a 36-character one, checked below.
  ActionResponse reply = start_agent(request);
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "AGENT_NOT_INSTALLED");
  EXPECT_EQ(reply.error_message(),
            "Brevanto agent is not installed on the device. Set agentApk and agentTestApk in your brevanto config, or "
            "install manually with: adb install <path-to-agent.apk>");
  // This failure carries no screenshot, unlike the connection failure below.
  EXPECT_EQ(reply.screenshot(), "");
  EXPECT_TRUE(calls("adb", "install").empty());
  EXPECT_TRUE(std::regex_match(reply.request_id(), std::regex("[0-9a-f-]{36}")));

  // Installed, started, but nothing answers on the agent port.
  scenario(android_devices({"emulator-5554"}, true));
  // The agent no longer listens, so the forwarded connection finds nothing.
  agent_.stop_listening();
  // An empty request has no target package, so the instrument command below lacks `-e
  // targetPackage`.
  reply = start_agent(StartAgentRequest());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "AGENT_CONNECTION_FAILED");
  EXPECT_EQ(reply.error_message(),
            "Agent is not responding on device emulator-5554: Agent socket not reachable. Is the agent app running?");
  // A connection failure does attach the device's screenshot, taken by screencap.
  EXPECT_EQ(reply.screenshot(), kPng);
  EXPECT_EQ(calls("adb", "nohup"),
            (std::vector<Argv>{{"-s", "emulator-5554", "shell",
                                "nohup am instrument -w dev.brevanto.agent/.BrevantoAgent > /dev/null 2>&1 &"}}));
  // The failed start takes back the forward it made.
  EXPECT_EQ(
      calls("adb", "--remove"),
      (std::vector<Argv>{{"-s", "emulator-5554", "forward", "--remove", "tcp:" + std::to_string(agent_.port())}}));
  EXPECT_FALSE(ping());
  EXPECT_TRUE(daemon_->wait_for_output("Failed to connect to agent"));
}

TEST_F(Session, ListDevicesAndSetDeviceFollowTheRegistry) {
  scenario(concat({android_devices({"emulator-5554", "R58M123"}), ios_devices(true)}));
  start_daemon();

  auto listed = list_devices();
  // The daemon fills in an id of the UUID version-4 form when the request has none.
  EXPECT_TRUE(std::regex_match(listed.request_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto rows = [](const ListDevicesResponse& reply) {
    std::vector<std::string> out;
    for (const auto& d : reply.devices()) {
      out.push_back(d.serial() + "|" + d.model() + "|" + d.state() + "|" + (d.is_emulator() ? "emulator" : "device") +
                    "|" + d.platform() + "|" + d.os_version());
    }
    return out;
  };
  // Rows follow the rule order: Android from the listing, then the simulator, then the physical
  // iOS device. Nothing is Active before SetDevice.
  EXPECT_EQ(rows(listed), (std::vector<std::string>{
                              "emulator-5554|Pixel 7|Discovered|emulator|android|14",
                              "R58M123|Pixel 7|Discovered|device|android|14",
                              kSimulator + "|iPhone 15|Discovered|emulator|ios|17.2",
                              kPhysical + "|Ada's iPhone|Discovered|device|ios|17.2.1",
                          }));

  // An unknown serial fails in-band, keeping the request id and giving no screenshot.
  ActionResponse missing = set_device("emulator-9999");
  EXPECT_FALSE(missing.success());
  EXPECT_EQ(missing.request_id(), "set-1");
  EXPECT_EQ(missing.error_code(), "DEVICE_NOT_FOUND");
  EXPECT_EQ(missing.error_message(),
            "Device emulator-9999 not found. Run ListDevices first to refresh the device list.");
  EXPECT_EQ(missing.screenshot(), "");

  ActionResponse chosen = set_device("R58M123");
  EXPECT_TRUE(chosen.success());
  EXPECT_EQ(chosen.error_code(), "");
  // Index 1 is R58M123 in the listing order above.
  EXPECT_EQ(list_devices("list-2").devices(1).state(), "Active");

  // Both Android devices unplugged: the active one stays, disconnected.
  scenario(concat({android_devices({}), ios_devices(false)}));
  listed = list_devices("list-3");
  EXPECT_EQ(listed.request_id(), "list-3");
  // emulator-5554 and the physical iOS device drop out entirely; only the selected device stays,
  // as Disconnected.
  EXPECT_EQ(rows(listed), (std::vector<std::string>{
                              "R58M123|Pixel 7|Disconnected|device|android|14",
                              kSimulator + "|iPhone 15|Discovered|emulator|ios|17.2",
                          }));
  // Choosing it again is refused as long as adb does not list it: the calls
  // after a success would all fail on it.
  ActionResponse gone = set_device("R58M123");
  EXPECT_FALSE(gone.success());
  EXPECT_EQ(gone.error_code(), "DEVICE_NOT_FOUND");
  EXPECT_EQ(gone.error_message(),
            "Device R58M123 not found. Run ListDevices first to refresh the device list. It is Disconnected: the last "
            "listing did not show it ready.");
  // With the other entries gone, the Disconnected device is now first.
  EXPECT_EQ(list_devices().devices(0).state(), "Disconnected");
}

TEST_F(Session, AnotherDeviceDisconnectsTheAgentUntilItsOwnStart) {
  scenario(android_devices({"emulator-5554", "R58M123"}));
  start_daemon({"--platform", "android"});
  // Two devices and none chosen: StartAgent cannot pick one.
  {
    ActionResponse reply;
    // Unlike in-band failures, an ambiguous choice comes back as a gRPC FAILED_PRECONDITION
    // status.
    auto status = client_->call("StartAgent", StartAgentRequest(), reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "2 devices connected but none selected. Use SetDevice to choose one.");
  }
  ASSERT_TRUE(set_device("emulator-5554").success());
  ASSERT_TRUE(start_agent(StartAgentRequest()).success());
  EXPECT_TRUE(ping());

  ASSERT_TRUE(set_device("R58M123").success());
  // Selecting another device drops the agent connection at once.
  EXPECT_FALSE(ping());
  // The same request on the new device is a full start, not a reuse.
  ASSERT_TRUE(start_agent(StartAgentRequest()).success());
  EXPECT_EQ(calls("adb", "nohup").size(), 2u);
  // Element 1 follows "-s", so it is the serial the second start ran on.
  EXPECT_EQ(calls("adb", "nohup").back()[1], "R58M123");
  EXPECT_TRUE(ping());
}

// A failing adb and devices that adb lists but not as ready: the calls that
// found no device say why instead of "no devices" alone.
TEST_F(Session, AFailingAdbAndDevicesNotReadyAreNamed) {
  const std::string fault = "adb: failed to check server version: protocol fault (status 67 61 72 62?!)";
  const std::string warning = "Failed to list Android devices: adb command failed (exit exit status: 1): " + fault;
  // Every listing exits 1 with this stderr, so no device is ever found.
  scenario(json::array({{{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stderr", fault + "\n"}, {"exit", 1}}}));
  start_daemon({"--platform", "android"});
  EXPECT_EQ(list_devices().devices_size(), 0);
  {
    ActionResponse reply;
    auto status = client_->call("StartAgent", StartAgentRequest(), reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "No devices connected. Connect a device or start an emulator. Listing Android "
                                      "devices failed: adb command failed (exit exit status: 1): " + fault);
  }
  // The listing failure is also logged, with the exit status and adb's stderr.
  EXPECT_TRUE(daemon_->wait_for_output(warning));

  // Both rows name states other than "device", so neither counts as ready.
  scenario(json::array({{{"tool", "adb"},
                         {"args", {"devices", "-l"}},
                         {"stdout",
                          "List of devices attached\n"
                          "127.0.0.1:5555         offline transport_id:3\n"
                          "R58M123                unauthorized usb:1-1 transport_id:2\n\n"}}}));
  // Offline and unauthorized devices are not listed as devices.
  EXPECT_EQ(list_devices().devices_size(), 0);
  ActionResponse missing = set_device("R58M123");
  EXPECT_EQ(missing.error_code(), "DEVICE_NOT_FOUND");
  EXPECT_EQ(missing.error_message(),
            "Device R58M123 not found. Run ListDevices first to refresh the device list. adb lists it as "
            "unauthorized: accept the debugging prompt on the device");
  {
    ActionResponse reply;
    auto status = client_->call("StartAgent", StartAgentRequest(), reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "No devices connected. Connect a device or start an emulator. adb lists 127.0.0.1:5555 as offline: "
              "wait until it has booted, or reconnect it (adb reconnect offline); adb lists R58M123 as "
              "unauthorized: accept the debugging prompt on the device");
  }
  // A successful listing after the failure is logged as a recovery.
  ASSERT_TRUE(daemon_->wait_for_output("Listing Android devices works again"));
  // Two failing listings, one warning.
  std::string log = daemon_->stdout_text();
  size_t warnings = 0;
  // Each search resumes one character past the last match, counting every occurrence of the
  // warning.
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;

  // An adb that reached something other than its server and printed its
  // answer lists no device: it failed, and says what it printed.
  scenario(json::array({{{"tool", "adb"},
                         {"args", {"devices", "-l"}},
                         {"stdout", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}}));
  EXPECT_EQ(list_devices().devices_size(), 0);
  const std::string http = "adb printed no device list (no \"List of devices attached\" line); its first line: "
                           "\"HTTP/1.1 200 OK\"";
  missing = set_device("R58M123");
  EXPECT_EQ(missing.error_message(),
            "Device R58M123 not found. Run ListDevices first to refresh the device list. Listing Android devices "
            "failed: " + http);
  // The daemon logs this under its device module's target, with the same reason text.
  EXPECT_TRUE(daemon_->wait_for_output("brevanto_core::device: Failed to list Android devices: " + http))
      << daemon_->stdout_text();
}

// A listing held by a hanging adb holds no call on the selected device: the
// tools run outside the registry's lock, which is taken only to merge.
TEST_F(Session, AHangingAdbListingHoldsNoCallOnTheSelectedDevice) {
  scenario(android_devices({"emulator-5554"}));
  start_daemon({"--platform", "android"});
  ASSERT_TRUE(set_device("emulator-5554").success());
  json rules = android_devices({"emulator-5554"});
  // Only the `devices -l` rule is held, so the screencap rule still answers at once.
  rules[0]["hold_until_released"] = "listing";
  scenario(rules);
  // Runs the listing on another thread, because it blocks until released.
  auto listing = std::async(std::launch::async, [this] { return list_devices().devices_size(); });
  auto is_listing = [](const Argv& argv) { return argv == Argv{"devices", "-l"}; };
  ASSERT_TRUE(env_.wait_for_call("adb", is_listing, 2));
  ScreenshotResponse shot;
  // The screenshot completes while the listing is still held, so the listing does not block device
  // calls.
  auto status = client_->call("TakeScreenshot", ScreenshotRequest(), shot);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(shot.data(), kPng);
  // The listing ends only when released, or at its own 30 s deadline.
  EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the listing ended first";
  env_.release("listing");
  // Released, the listing finishes and reports the one device.
  EXPECT_EQ(listing.get(), 1);
}

TEST_F(Session, IosSimulatorWithARunningRunnerGetsItsDefaultsAndConnects) {
  scenario(ios_devices(false));  // every defaults write fails: the start goes on
  // The agent answers Ping at once, so the runner counts as already running.
  agent_.on("ping", FakeReply::success("pong"));
  start_daemon({"--platform", "ios"});
  StartAgentRequest request;
  request.set_target_package("com.example.my-app");
  // The runner file is never written; since the runner already answers, xcodebuild is not run.
  request.set_ios_xctestrun_path(files_.file("Runner.xctestrun"));
  ActionResponse reply = start_agent(request);
  EXPECT_TRUE(reply.success()) << reply.error_code() << ": " << reply.error_message();

  std::vector<Argv> expected;
  // Four writes, one per domain; "-g" is the global domain of `defaults`.
  for (std::string domain : {"-g", "com.apple.WebUI", "com.apple.Safari", "com.apple.Password"}) {
    expected.push_back(
        {"simctl", "spawn", kSimulator, "defaults", "write", domain, "AutoFillPasswords", "-bool", "NO"});
  }
  EXPECT_EQ(calls("xcrun", "spawn"), expected);
  EXPECT_TRUE(env_.argv_of("xcodebuild").empty());
  EXPECT_TRUE(ping());

  // Reused: no simulator command the second time.
  reply = start_agent(request);
  EXPECT_TRUE(reply.success());
  // Still four: reuse sent no new spawn to the simulator.
  EXPECT_EQ(calls("xcrun", "spawn").size(), 4u);
}

}  // namespace
}  // namespace brevanto::testing
