// The shutdown clean-up on the service state, through fake adb.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

#include "adb/timings.h"
#include "grpc_server/service_state.h"
#include "support/fake_env.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

class Cleanup : public ::testing::Test {
 protected:
  Cleanup() : env_({"adb"}), active_(env_) {
    auto registry = std::make_shared<RwLocked<device::DeviceManager>>(device::DeviceManager(device::Platform::Android));
    auto connection = std::make_shared<RwLocked<agent_comms::AgentConnection>>();
    service_ = std::make_unique<BrevantoServiceImpl>(registry, connection, daemon_log_bus::DaemonLogBus(16));
    // Each command (a Python start-up of the fake) gets a deadline a loaded
    // machine meets; the tests of deadlines set their own.
    service_->timings.cleanup_command_timeout = 30s;
  }
  static adb::Timings generous() {
    adb::Timings t = adb::timings();
    t.iptables_cleanup_timeout = 30s;
    t.journal_undo_timeout = 30s;
    return t;
  }

  // A capture's changes, as its start journaled them.
  void capture(bool iptables) {
    *service_->proxy_serial.write() = "emulator-5554";
    *service_->proxy_is_ios.write() = false;
    record_changes(iptables);
  }
  void record_changes(bool iptables) {
    auto& journal = *service_->journal;
    journal.record("emulator-5554", adb::ca_file_change(kCaFile, adb::ca_digest(kPem)));
    journal.record("emulator-5554", adb::reverse_change(8899, 8899));
    journal.record("emulator-5554", iptables ? adb::redirect_change(8899) : adb::http_proxy_change(8899));
    if (iptables) env_.set_list("nat", testing::capture_redirect_rules(8899));
  }
  // The device's nat table, kept as iptables keeps it.
  static json nat_table() {
    return {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell iptables -t nat -"}, {"iptables_nat", true}};
  }
  // Every undo takes, and the device's state read back shows it: the
  // capture's mapping and its CA are there until removed.
  void device_that_undoes() {
    env_.set_scenario({{"rules",
                        {nat_table(),
                         {{"tool", "adb"}, {"args_contains", {"shell", "settings get global http_proxy"}}, {"stdout", ":0\n"}},
                         {{"tool", "adb"}, {"args_contains", {"reverse", "--list"}}, {"stdout_list", "reverse"}},
                         {{"tool", "adb"}, {"args_contains", {"reverse", "--remove"}},
                          {"remove_lines", {{"list", "reverse"}, {"containing", " tcp:8899 "}}}},
                         {{"tool", "adb"}, {"args_contains", {"exec-out", "cat '" + kCaFile + "'"}}, {"stdout", kPem}},
                         {{"tool", "adb"}, {"args_contains", {"shell", "rm -f '" + kCaFile + "'"}}, {"mark", "ca-gone"}},
                         {{"tool", "adb"}, {"args_regex", "shell \\[ -e "}, {"unless_marked", "ca-gone"},
                          {"stdout", "present\n"}},
                         {{"tool", "adb"}, {"args_regex", "shell \\[ -e "}, {"stdout", "absent\n"}}}},
                       {"default", {{"exit", 0}}}});
    env_.set_list("reverse", {"host-19 tcp:8899 tcp:8899"});
  }
  std::vector<adb::DeviceChange> held() { return service_->journal->held("emulator-5554"); }
  static inline const std::string kCaFile = "/system/etc/security/cacerts/9a5ba575.0";
  static inline const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBcapture\n-----END CERTIFICATE-----\n";

  void select_device(const std::string& serial) {
    env_.set_scenario({{"rules",
                        {{{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n" + serial + " device\n"}},
                         {{"tool", "adb"}, {"args_contains", {"getprop"}}, {"stdout", "x\n"}}}}});
    auto registry = service_->device_manager->write();
    registry->refresh();
    ASSERT_TRUE(registry->set_active(serial));
  }

  void all_adb_calls(int exit) {
    env_.set_scenario({{"default", {{"exit", exit}, {"stderr", exit ? "error: device 'emulator-5554' not found\n" : ""}}}});
  }

  std::vector<Argv> adb_calls_from(size_t first) {
    auto all = env_.argv_of("adb");
    return {all.begin() + static_cast<long>(first), all.end()};
  }

  testing::FakeEnv env_;
  testing::FakeEnv::Activation active_;
  adb::ScopedTimings generous_{generous()};
  std::unique_ptr<BrevantoServiceImpl> service_;
};

// The three parts run side by side; each is checked by reading the device.
TEST_F(Cleanup, IptablesCaptureRemovesTheChainNotTheProxySetting) {
  device_that_undoes();
  capture(true);
  testing::LogCapture logs;
  EXPECT_TRUE(service_->cleanup_network_proxy());
  auto calls = adb_calls_from(0);
  std::sort(calls.begin(), calls.end());
  std::vector<Argv> expected = {
      {"-s", "emulator-5554", "reverse", "--list"},
      {"-s", "emulator-5554", "reverse", "--remove", "tcp:8899"},
      {"-s", "emulator-5554", "reverse", "--list"},
      {"-s", "emulator-5554", "shell", "[ -e '" + kCaFile + "' ] && echo present || echo absent"},
      {"-s", "emulator-5554", "exec-out", "cat '" + kCaFile + "'"},
      {"-s", "emulator-5554", "shell", "rm -f '" + kCaFile + "'"},
      {"-s", "emulator-5554", "shell", "[ -e '" + kCaFile + "' ] && echo present || echo absent"},
      {"-s", "emulator-5554", "shell", "iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT"},
      {"-s", "emulator-5554", "shell", "iptables -t nat -F BREVANTO_REDIRECT"},
      {"-s", "emulator-5554", "shell", "iptables -t nat -S"},
      {"-s", "emulator-5554", "shell", "iptables -t nat -S"},
      {"-s", "emulator-5554", "shell", "iptables -t nat -X BREVANTO_REDIRECT"},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(env_.list("nat"), std::vector<std::string>{});
  EXPECT_TRUE(logs.contains("INFO brevanto_core::grpc_server: Cleaning up Android proxy settings on shutdown serial=emulator-5554"));
  // Every capture part is empty afterwards, and so is the journal.
  EXPECT_FALSE(*service_->proxy_serial.read());
  EXPECT_FALSE(*service_->proxy_is_ios.read());
  EXPECT_TRUE(held().empty());
}

// Each part that cannot be undone, or whose undo cannot be checked, is a
// WARN naming it and how to remove it by hand, and stays in the journal.
TEST_F(Cleanup, SystemProxyCaptureResetsTheSettingAndWarnsOnEachFailure) {
  all_adb_calls(1);
  capture(false);
  testing::LogCapture logs;
  EXPECT_FALSE(service_->cleanup_network_proxy());
  // Each part reads the device before it writes or removes anything: a
  // device that cannot be read gets no write.
  EXPECT_EQ(adb_calls_from(0).size(), 3u);
  // As the log writes it: the tool's line break escaped.
  const std::string failed = "adb command failed (exit exit status: 1): error: device 'emulator-5554' not found\\n";
  for (const std::string& warning :
       {"WARN brevanto_core::grpc_server: The device emulator-5554 may still have the global HTTP proxy setting "
        "(127.0.0.1:8899): whether it is gone could not be checked (`settings get global http_proxy` failed: " + failed +
            "), and nothing was put back yet. Remove it by hand: adb -s emulator-5554 shell settings put global "
            "http_proxy :0",
        "WARN brevanto_core::grpc_server: The device emulator-5554 may still have adb reverse tcp:8899: whether it is "
        "gone could not be checked (`adb reverse --list` failed: " + failed +
            "), and nothing was removed. Remove it by hand: adb -s emulator-5554 reverse --remove tcp:8899",
        "WARN brevanto_core::grpc_server: The device emulator-5554 may still have the capture CA " + kCaFile}) {
    EXPECT_TRUE(logs.contains(warning)) << warning;
  }
  EXPECT_EQ(held(), (std::vector<adb::DeviceChange>{adb::http_proxy_change(8899), adb::reverse_change(8899, 8899),
                                                    adb::ca_file_change(kCaFile, adb::ca_digest(kPem))}));
}

// A redirect whose removal failed and that is still in OUTPUT is no clean
// shutdown: the device keeps sending its web traffic to a proxy that is gone.
TEST_F(Cleanup, ARedirectLeftInPlaceIsNoCleanShutdown) {
  env_.set_scenario({{"rules", {{{"tool", "adb"}, {"args_regex", "iptables -t nat -[DFX] "}, {"exit", 1},
                                 {"stderr", "iptables: Permission denied (you must be root).\n"}},
                                nat_table(),
                                {{"tool", "adb"}, {"args_regex", "shell \\[ -e "}, {"stdout", "absent\n"}}}},
                     {"default", {{"exit", 0}}}});
  capture(true);
  testing::LogCapture logs;
  EXPECT_FALSE(service_->cleanup_network_proxy());
  EXPECT_TRUE(logs.contains("WARN brevanto_core::adb: The iptables redirect to the capture proxy could not be removed "
                            "serial=emulator-5554 cmd=\"iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT\" error=\"adb command "
                            "failed (exit exit status: 1): iptables: Permission denied (you must be root).\\n\""));
  // The other steps still ran (each read the device, which shows them
  // gone), and the journal keeps only the redirect.
  EXPECT_EQ(adb_calls_from(0).size(), 7u);
  EXPECT_EQ(held(), std::vector<adb::DeviceChange>{adb::redirect_change(8899)});
  EXPECT_EQ(env_.list("nat"), testing::capture_redirect_rules(8899));
}

// A stop that took the capture before the clean-up began is still undoing
// it: the clean-up waits for it (within a revert's bound) instead of finding
// nothing to do, and is clean only if that revert was.
TEST_F(Cleanup, WaitsForAStopStillUndoingTheCapture) {
  all_adb_calls(0);
  service_->timings.capture_revert_timeout = 200ms;
  adb::Timings quick = adb::timings();
  quick.iptables_cleanup_timeout = 160ms;
  quick.root_settle = 0ms;
  quick.ca_overlay_timeout = 100ms;
  adb::ScopedTimings bounded(quick);
  // The redirect's read before its removal, and its three removal commands
  // and its check, each reading twice with `adb root` and its wait between,
  // then the proxy setting's read, its judgment, its reset and its read
  // back: the longest part.
  EXPECT_EQ(service_->capture_revert_bound(), 4240ms);
  {
    auto stop = std::make_unique<RevertsUnderWay::Scope>(service_->capture_reverts);
    auto cleanup = std::async(std::launch::async, [&] { return service_->cleanup_network_proxy(); });
    // Still waiting, well before the bound.
    EXPECT_EQ(cleanup.wait_for(300ms), std::future_status::timeout);
    stop->set_undone(false);
    stop.reset();
    EXPECT_FALSE(cleanup.get());
  }
  {
    testing::LogCapture logs;
    RevertsUnderWay::Scope stuck(service_->capture_reverts);
    EXPECT_FALSE(service_->cleanup_network_proxy());
    EXPECT_TRUE(logs.contains("WARN brevanto_core::grpc_server: StopNetworkCapture was still undoing the capture when "
                              "the clean-up stopped waiting for it waited=4.24s"));
  }
  // A stop that ended before the clean-up is not its business.
  EXPECT_TRUE(service_->cleanup_network_proxy());
}

TEST_F(Cleanup, NothingRunsWithoutACaptureSerial) {
  all_adb_calls(0);
  record_changes(false);
  service_->cleanup_network_proxy();
  service_->cleanup_webview_state();
  EXPECT_TRUE(env_.argv_of("adb").empty());
  EXPECT_EQ(held().size(), 3u);
}

TEST_F(Cleanup, WebViewForwardsAreRemovedOnTheActiveDeviceAndTheMapCleared) {
  select_device("emulator-5554");
  size_t before = env_.argv_of("adb").size();
  all_adb_calls(1);
  *service_->web_view_forwards.write() = {{9222, "webview_devtools_remote_1"}, {9223, "chrome_devtools_remote"}};
  testing::LogCapture logs;
  service_->cleanup_webview_state();
  EXPECT_EQ(adb_calls_from(before), (std::vector<Argv>{{"-s", "emulator-5554", "forward", "--remove", "tcp:9222"},
                                                       {"-s", "emulator-5554", "forward", "--remove", "tcp:9223"}}));
  EXPECT_TRUE(logs.contains("Failed to remove WebView port forward on shutdown: adb command failed"));
  EXPECT_TRUE(logs.contains("port=9223"));
  EXPECT_TRUE(service_->web_view_forwards.read()->empty());
}

TEST_F(Cleanup, ADeviceThatNeverAnswersCostsOneDeadlinePerCommand) {
  select_device("emulator-5554");
  service_->timings.cleanup_command_timeout = 300ms;
  env_.set_scenario({{"default", {{"hold_ms", 20000}}}});  // every adb call hangs
  capture(false);
  *service_->web_view_forwards.write() = {{9222, "webview_devtools_remote_1"}};
  testing::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  service_->cleanup_network_proxy();
  service_->cleanup_webview_state();
  // Seven commands cut at 300 ms each, the capture's parts side by side; a
  // command left to run would take 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (const char* warning :
       {"The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:8899): whether it is gone "
        "could not be checked (`settings get global http_proxy` failed: adb command timed out after 300ms)",
        "The device emulator-5554 may still have adb reverse tcp:8899: whether it is gone could not be checked (`adb "
        "reverse --list` failed: adb command timed out after 300ms)",
        "The device emulator-5554 may still have the capture CA /system/etc/security/cacerts/9a5ba575.0: whether it is "
        "gone could not be checked (`[ -e '/system/etc/security/cacerts/9a5ba575.0' ] && echo present || echo "
        "absent` failed: adb command timed out after 300ms)",
        "Failed to remove WebView port forward on shutdown: adb command timed out after 300ms"}) {
    EXPECT_TRUE(logs.contains(std::string("WARN brevanto_core::grpc_server: ") + warning)) << warning;
  }
  EXPECT_TRUE(service_->web_view_forwards.read()->empty());
}

TEST_F(Cleanup, WebViewForwardsWithoutActiveDeviceOnlyClearTheMap) {
  all_adb_calls(0);
  *service_->web_view_forwards.write() = {{9222, "webview_devtools_remote_1"}};
  service_->cleanup_webview_state();
  EXPECT_TRUE(env_.argv_of("adb").empty());
  EXPECT_TRUE(service_->web_view_forwards.read()->empty());
}

}  // namespace
}  // namespace brevanto::grpc_server
