// The capture RPCs' own logic: reverse-port candidates and their search over a
// fake adb, the reply entries, the refusals and the "not running" answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "adb/timings.h"

#include "service_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::grpc_server {
namespace {

using fixture::Argv;
using fixture::json;
using fixture::kEmulator;
using fixture::kPhysical;
using fixture::kSimulator;
using fixture::rules;
using namespace std::chrono_literals;

TEST(ReversePortCandidates, HostPortFirstThenUpToEightDerivedOnes) {
  EXPECT_EQ(reverse_port_candidates(40000),
            (std::vector<uint16_t>{40000, 41000, 41997, 42994, 43991, 44988, 45985, 46982, 47979}));
  // A host port that is its own first fallback uses that step up: eight ports.
  std::vector<uint16_t> host_port_equal_to_first;
  for (uint32_t port = 41000; port < 61000; ++port) {
    if (41000 + (port * 37) % 20000 == port) host_port_equal_to_first.push_back(static_cast<uint16_t>(port));
  }
  ASSERT_FALSE(host_port_equal_to_first.empty());
  auto shorter = reverse_port_candidates(host_port_equal_to_first.front());
  EXPECT_EQ(shorter.size(), 8u);
  for (size_t i = 1; i < shorter.size(); ++i) {
    EXPECT_GE(shorter[i], 41000);
    EXPECT_LE(shorter[i], 60999);
  }
}

TEST(ReversePortCandidates, DeviceLevelErrorsEndTheSearch) {
  for (const char* text : {"error: device offline", "error: device not found", "adb: no devices/emulators found",
                           "error: more than one device/emulator", "Multiple Devices attached",
                           "error: device 'emulator-5556' NOT FOUND"}) {
    EXPECT_TRUE(is_device_level_reverse_error(text)) << text;
  }
  for (const char* text : {"error: cannot bind listener: Address already in use", "device 'x' busy"}) {
    EXPECT_FALSE(is_device_level_reverse_error(text)) << text;
  }
}

class CaptureRpcs : public fixture::ServiceTest {
 protected:
  CaptureRpcs() { service_->timings.capture_drain_pause = 0ms; }
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::LogCapture logs_;
};

TEST_F(CaptureRpcs, ReverseSearchCleansUpAndRetriesEachPortOnce) {
  const uint16_t host_port = 40000;
  scenario(json::array({
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "reverse", "tcp:40000", "tcp:40000"}}, {"exit", 1},
       {"stderr", "error: cannot bind listener\n"}},
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "reverse", "--remove", "tcp:40000"}}, {"exit", 1},
       {"stderr", "error: listener 'tcp:40000' not found\n"}},
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "reverse", "tcp:41000", "tcp:40000"}}, {"fail_times", 1},
       {"fail", {{"exit", 1}, {"stderr", "error: busy\n"}}}},
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "reverse", "--remove", "tcp:41000"}}},
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "reverse", "--list"}}},
  }));
  auto journal = adb::ChangeJournal::in_memory();
  auto port = setup_android_reverse_with_fallback(kEmulator, host_port, 5s, *journal);
  ASSERT_TRUE(port) << port.error().outer();
  EXPECT_EQ(*port, 41000);
  // The port that failed was taken back: the device's list showed it gone.
  EXPECT_EQ(env_.adb_calls("reverse").size(), 7u);
  EXPECT_EQ(journal->held(kEmulator), std::vector<adb::DeviceChange>{adb::reverse_change(41000, host_port)});
  EXPECT_EQ(logs_.with_message("adb reverse configured on fallback device port after cleanup").size(), 1u);
  EXPECT_EQ(logs_.with_message("Failed to remove stale adb reverse mapping before retry: adb command failed (exit exit "
                               "status: 1): error: listener 'tcp:40000' not found\\n")
                .size(),
            1u);
}

TEST_F(CaptureRpcs, ReverseSearchGivesUpAtOnceOnADeviceErrorAndNamesEveryPortOtherwise) {
  scenario(json::array({{{"tool", "adb"}, {"args_prefix", {"-s", kEmulator, "reverse"}}, {"exit", 1},
                         {"stderr", "error: device 'emulator-5554' not found\n"}}}));
  auto gone = setup_android_reverse_with_fallback(kEmulator, 40000, 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().outer(), "adb command failed (exit exit status: 1): error: device 'emulator-5554' not found\n");
  // The mapping, and the list that could not show it gone (nothing is removed unseen).
  EXPECT_EQ(env_.adb_calls("reverse").size(), 2u);

  env_.forget_calls();
  scenario(json::array({{{"tool", "adb"}, {"args_prefix", {"-s", kEmulator, "reverse"}}, {"exit", 1},
                         {"stderr", "nope\n"}}}));
  auto none = setup_android_reverse_with_fallback(kEmulator, 40000, 5s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().outer().starts_with(
      "Failed to set up adb reverse for network capture after trying device ports 40000, 41000, 41997, 42994, 43991, "
      "44988, 45985, 46982, 47979: tcp:40000: adb command failed (exit exit status: 1): nope\n; tcp:40000 after "
      "cleanup: "))
      << none.error().outer();
  // Each port: try, remove, retry, then the list that would show the take-back's mapping.
  EXPECT_EQ(env_.adb_calls("reverse").size(), 36u);
}

TEST(CaptureEntries, HeadersBecomeSortedCompactJson) {
  network_proxy::CapturedEntry entry;
  entry.method = "GET";
  entry.url = "https://example.com/a";
  entry.request_headers = {{"Set-Cookie", "x=1"}, {"Accept", "a"}, {"set-cookie", "y=2"}};
  entry.response_body = std::string(1000, 'b');
  entry.response_body_size = 5000;
  entry.disposition = network_proxy::Disposition::Mocked;
  auto converted = to_rpc_entry(network_proxy::CapturedEntry(entry));
  EXPECT_EQ(converted.request_headers(), R"({"accept":"a","set-cookie":"x=1\ny=2"})");
  EXPECT_EQ(converted.response_headers(), "{}");
  EXPECT_EQ(converted.disposition(), "mocked");
  EXPECT_EQ(converted.response_body_size(), 5000u);
}

// However many exchanges were held, the reply stays within its budget: the
// largest bodies go first (sizes kept), then the largest headers, then the
// oldest exchanges whole. `left_out` counts each, the bodies the proxy left
// out already included, and every entry changed says so in its note.
TEST(CaptureEntries, TheReplyStaysWithinItsBudgetAndSaysWhatItLeftOut) {
  const std::string bodies_note = "bodies left out: the reply would pass the 64 MiB message limit";
  const std::string headers_note = "headers left out: the reply would pass the 64 MiB message limit";
  auto entry = [](int n, size_t body, size_t header) {
    network_proxy::CapturedEntry out;
    out.method = "GET";
    out.url = "https://example.com/" + std::to_string(n);
    out.response_headers = {{"X-H", std::string(header, 'h')}};
    out.response_body = std::string(body, 'b');
    out.response_body_size = body + 1;
    return out;
  };
  auto fill = [](std::vector<network_proxy::CapturedEntry> entries, size_t budget) {
    StopNetworkCaptureResponse reply;
    fill_capture_entries(reply, std::move(entries), budget);
    EXPECT_LE(reply.ByteSizeLong(), budget);
    return reply;
  };
  {
    SCOPED_TRACE("everything fits: nothing is left out");
    auto reply = fill({entry(0, 1000, 10), entry(1, 4, 10)}, 1 << 20);
    EXPECT_FALSE(reply.has_left_out());
    EXPECT_EQ(reply.entries(0).response_body().size(), 1000u);
  }
  {
    SCOPED_TRACE("bodies, the largest first; one the proxy left out counts too");
    network_proxy::CapturedEntry held_out = entry(3, 0, 10);
    held_out.bodies_left_out = true;
    held_out.note = "bodies left out: the capture held more than 256 MiB";
    network_proxy::CapturedEntry small = entry(1, 0, 10);
    small.response_body = "tiny";
    auto reply = fill({entry(0, 1000, 10), small, entry(2, 1000, 10), held_out}, 1200);
    ASSERT_EQ(reply.entries_size(), 4);
    EXPECT_EQ(reply.entries(0).response_body(), "");
    EXPECT_EQ(reply.entries(0).note(), bodies_note);
    EXPECT_EQ(reply.entries(0).response_body_size(), 1001u);
    EXPECT_EQ(reply.entries(1).response_body(), "tiny");
    EXPECT_EQ(reply.entries(1).note(), "");
    EXPECT_EQ(reply.entries(2).response_body(), "");
    EXPECT_EQ(reply.entries(3).note(), held_out.note);
    EXPECT_EQ(reply.left_out().bodies(), 3u);
    EXPECT_EQ(reply.left_out().headers(), 0u);
    EXPECT_EQ(reply.left_out().entries(), 0u);
  }
  {
    SCOPED_TRACE("headers, the largest first, once no body is left to go");
    auto all = fill({entry(0, 0, 2000), entry(1, 0, 100), entry(2, 0, 2000)}, 1 << 20);
    auto reply = fill({entry(0, 0, 2000), entry(1, 0, 100), entry(2, 0, 2000)}, all.ByteSizeLong() - 1500);
    ASSERT_EQ(reply.entries_size(), 3);
    EXPECT_EQ(reply.entries(0).response_headers(), "");
    EXPECT_EQ(reply.entries(0).note(), headers_note);
    EXPECT_EQ(reply.entries(0).url(), "https://example.com/0");
    EXPECT_EQ(reply.entries(1).note(), "");
    EXPECT_EQ(reply.entries(2).response_headers(), all.entries(2).response_headers());
    EXPECT_EQ(reply.left_out().headers(), 1u);
    EXPECT_EQ(reply.left_out().bodies(), 0u);
  }
  {
    // Bodies and headers smaller than the note would be worth nothing here.
    SCOPED_TRACE("the oldest exchanges whole, when the records alone do not fit");
    std::vector<network_proxy::CapturedEntry> many;
    for (int n = 0; n < 100; ++n) many.push_back(entry(n, 8, 8));
    const size_t one = to_rpc_entry(entry(99, 8, 8)).ByteSizeLong() + 2;
    auto reply = fill(many, 30 * one);
    ASSERT_GE(reply.entries_size(), 29);
    ASSERT_LE(reply.entries_size(), 30);
    EXPECT_EQ(reply.left_out().entries(), 100u - static_cast<uint32_t>(reply.entries_size()));
    EXPECT_EQ(reply.entries(reply.entries_size() - 1).url(), "https://example.com/99");
    EXPECT_EQ(reply.entries(0).url(), "https://example.com/" + std::to_string(100 - reply.entries_size()));
    EXPECT_EQ(reply.entries(0).response_body(), std::string(8, 'b'));
    EXPECT_EQ(reply.left_out().bodies(), 0u);
    EXPECT_EQ(reply.left_out().headers(), 0u);
  }
}

TEST_F(CaptureRpcs, StopWithoutACaptureAndTheIosProfileAreFixedAnswers) {
  for (bool keep : {true, false}) {
    StopNetworkCaptureRequest request;
    request.set_request_id("s-1");
    request.set_keep_running(keep);
    StopNetworkCaptureResponse reply;
    ASSERT_TRUE(service_->stop_network_capture({}, request, reply).ok());
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.error_message(), "Network capture is not running");
    EXPECT_EQ(reply.request_id(), "s-1");
  }
  GenerateIosNetworkProfileRequest request;
  request.set_udid("anything");
  GenerateIosNetworkProfileResponse reply;
  ASSERT_TRUE(service_->generate_ios_network_profile({}, request, reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_message(), "Physical iOS network profile generation is macOS-only");
  EXPECT_EQ(reply.request_id().size(), 36u);
}

TEST_F(CaptureRpcs, StartRefusesPhysicalIosAndNeedsADeviceAfterTheCa) {
  scenario(rules({fixture::ios_listing(kSimulator, {kPhysical})}));
  StartNetworkCaptureResponse reply;
  auto no_device = service_->start_network_capture({}, StartNetworkCaptureRequest(), reply);
  EXPECT_EQ(no_device.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // The CA was loaded or created before the device was looked up.
  EXPECT_TRUE(std::filesystem::exists(home_.file(".brevanto/ca.pem")));
  select(kPhysical);
  ASSERT_TRUE(service_->start_network_capture({}, StartNetworkCaptureRequest(), reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.proxy_port(), 0u);
  EXPECT_EQ(reply.message(), "Physical iOS network capture requires macOS");
}

TEST_F(CaptureRpcs, ACaDirectoryOthersCanWriteIsRefusedBeforeTheDeviceIsTouched) {
  scenario(rules({fixture::android_listing({kEmulator})}));
  select(kEmulator);
  env_.forget_calls();
  const std::string directory = home_.file(".brevanto");
  std::filesystem::create_directory(directory);
  ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
  StartNetworkCaptureResponse reply;
  auto refused = service_->start_network_capture({}, StartNetworkCaptureRequest(), reply);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error_message(), "Failed to create MITM CA: Unsafe permissions 0777 on " + directory +
                                         ": group or others can write to it, so the MITM CA is not used (chmod go-w " +
                                         directory + " fixes it)");
  EXPECT_TRUE(env_.argv_of("adb").empty());
  EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// A rooted Android 13 emulator whose CA goes into the system store; the
// reverse mapping, the redirect chain's set-up commands and the global
// proxy setting answer with the given exit statuses. Its nat table is kept
// as iptables keeps it.
json rooted_emulator(int reverse_exit, int iptables_exit, int proxy_exit) {
  auto shell_regex = [](const std::string& pattern, int exit = 0, const std::string& out = "") {
    return json{{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell " + pattern}, {"exit", exit},
                {"stdout", out}, {"stderr", exit ? "refused\n" : ""}};
  };
  return rules({
      fixture::android_listing({kEmulator}),
      shell_regex("id$", 0, "uid=0(root) gid=0(root)\n"),
      // The CA as pushed, which its copy in the system store holds until removed.
      {{"tool", "adb"}, {"args_prefix", {"-s", kEmulator, "push"}}, {"keep_arg_file", {{"as", "ca"}, {"arg", 3}}}},
      [&] {
        json rule = shell_regex("cp '/data/local/tmp/brevanto-ca-[^']*' '/system/");
        rule["mark"] = "ca";
        return rule;
      }(),
      [&] {
        json rule = shell_regex("rm -f '/system/");
        rule["unmark"] = "ca";
        return rule;
      }(),
      [&] {
        json rule = shell_regex("\\[ -e '/system/", 0, "present\n");
        rule["if_marked"] = "ca";
        return rule;
      }(),
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 exec-out cat '/system/"}, {"stdout_file", "ca"}},
      shell_regex("ls -d /apex/"),
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "remount"}}},
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "wait-for-device"}}},
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "get-state"}}, {"stdout", "device\n"}},
      shell_regex("getprop sys.boot_completed", 0, "1\n"),
      shell_regex("cmd package list packages"),
      // What the device shows once its changes are undone.
      shell_regex("\\[ -e ", 0, "absent\n"),
      // What the capture wrote while it is there (a write that failed may
      // still have taken, as one that timed out may), else none.
      [&] {
        json rule = shell_regex("settings get global http_proxy$", 0);
        rule.update({{"if_marked", "proxy"}, {"stdout_list", "proxy"}});
        return rule;
      }(),
      shell_regex("settings get global http_proxy$", 0, ":0\n"),
      // The mappings made, until removed.
      {{"tool", "adb"}, {"args", {"-s", kEmulator, "reverse", "--list"}}, {"stdout_list", "reverse"}},
      shell_regex("(touch|cp|chmod|rm -f) "),
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 reverse --remove"},
       {"remove_lines", {{"list", "reverse"}, {"containing", " {4} "}}}},
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 reverse tcp:"}, {"exit", reverse_exit}, {"stderr", "nope\n"},
       {"add_line", {{"list", "reverse"}, {"line", "host-19 {3} {4}"}}}},
      iptables_exit == 0 ? json::array() : shell_regex("iptables -t nat -[NAI] ", iptables_exit),
      [&] {
        json rule = shell_regex("iptables -t nat -");
        rule["iptables_nat"] = true;
        return rule;
      }(),
      [&] {
        json rule = shell_regex("settings put global http_proxy (127\\.0\\.0\\.1:[0-9]+)$", proxy_exit);
        rule.update({{"mark", "proxy"}, {"set_line", {{"list", "proxy"}, {"line", "{m1}"}}}});
        return rule;
      }(),
      [&] {
        json rule = shell_regex("settings put global http_proxy :0$");
        rule["unmark"] = "proxy";
        return rule;
      }(),
  });
}

// The device steps without their pauses.
adb::Timings capture_timings() {
  adb::Timings quick = adb::timings();
  quick.root_settle = 0ms;
  quick.iptables_retry_pause = 0ms;
  quick.iptables_settle = 0ms;
  return quick;
}

TEST_F(CaptureRpcs, AFailedStartLeavesNothingOnTheDevice) {
  adb::ScopedTimings scoped(capture_timings());
  struct Case {
    const char* name;
    bool proxy_starts;
    int reverse_exit, iptables_exit, proxy_exit;
    // The start of the INTERNAL status's text, or of the failed reply's message.
    const char* message_start;
    bool reverse_removed;
    // The global proxy setting was tried: it may have taken although it failed.
    bool proxy_setting_reset;
  };
  for (const Case& c :
       {Case{"the proxy cannot start", false, 0, 0, 0, "Failed to start proxy: no socket for the proxy", false, false},
        Case{"no reverse mapping", true, 1, 0, 0, "Failed to set up adb reverse", false, false},
        Case{"neither redirect nor proxy setting", true, 0, 1, 1, "Failed to configure Android HTTP proxy: ", true,
             true}}) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    scenario(rooted_emulator(c.reverse_exit, c.iptables_exit, c.proxy_exit));
    select(kEmulator);
    service_->start_proxy = [starts = c.proxy_starts](std::shared_ptr<mitm_ca::MitmAuthority> authority)
        -> Result<network_proxy::NetworkProxy> {
      if (!starts) return fail("no socket for the proxy");
      return network_proxy::NetworkProxy::start(std::move(authority));
    };
    StartNetworkCaptureResponse reply;
    auto status = service_->start_network_capture({}, StartNetworkCaptureRequest(), reply);
    if (c.proxy_starts) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_FALSE(reply.success());
      EXPECT_TRUE(reply.message().starts_with(c.message_start)) << reply.message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), c.message_start);
    }

    const std::vector<std::string> lines = env_.shell_lines();
    auto installed = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("cp ") && l.find("/system/") != l.npos; });
    ASSERT_NE(installed, lines.end());
    auto removed = std::find_if(installed, lines.end(), [](const std::string& l) {
      return l.starts_with("rm -f '/system/etc/security/cacerts/");
    });
    EXPECT_NE(removed, lines.end()) << "the CA stays in the system store";
    if (c.reverse_removed) {
      EXPECT_TRUE(std::ranges::any_of(env_.adb_calls("reverse"),
                                      [](const Argv& argv) { return argv.size() == 5 && argv[3] == "--remove"; }))
          << "the reverse mapping stays";
    }
    EXPECT_EQ(std::ranges::count(lines, std::string("settings put global http_proxy :0")), c.proxy_setting_reset ? 1 : 0)
        << "the device may stay pointed at a dead port";

    // Nothing is left to stop, and a later start begins afresh.
    StopNetworkCaptureResponse stopped;
    ASSERT_TRUE(service_->stop_network_capture({}, StopNetworkCaptureRequest(), stopped).ok());
    EXPECT_EQ(stopped.error_message(), "Network capture is not running");
  }
}

TEST_F(CaptureRpcs, StopRevertsTheRedirectChainOrTheProxySettingNeverBoth) {
  adb::ScopedTimings scoped(capture_timings());
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "redirect chain" : "global proxy setting");
    // Without the chain, the jump never shows in OUTPUT.
    json device = chain ? json::array()
                        : json::array({{{"tool", "adb"},
                                        {"args", {"-s", kEmulator, "shell",
                                                  "iptables -t nat -L OUTPUT -n | grep BREVANTO_REDIRECT"}},
                                        {"exit", 1}}});
    scenario(rules({device, rooted_emulator(0, 0, 0)}));
    select(kEmulator);
    StartNetworkCaptureResponse started;
    ASSERT_TRUE(service_->start_network_capture({}, StartNetworkCaptureRequest(), started).ok());
    ASSERT_TRUE(started.success()) << started.message();

    env_.forget_calls();
    StopNetworkCaptureResponse stopped;
    ASSERT_TRUE(service_->stop_network_capture({}, StopNetworkCaptureRequest(), stopped).ok());
    EXPECT_TRUE(stopped.success());
    const auto lines = env_.shell_lines();
    EXPECT_EQ(std::ranges::count(lines, std::string("settings put global http_proxy :0")), chain ? 0 : 1);
    EXPECT_EQ(std::ranges::count(lines, std::string("iptables -t nat -X BREVANTO_REDIRECT")), chain ? 1 : 0);
    EXPECT_EQ(env_.list("nat"), std::vector<std::string>{});
  }
}

// A removal that left the jump in OUTPUT, or whose check could not run,
// would leave the device sending its web traffic to a proxy that is gone:
// the stop still succeeds with what it captured, and says so and how to
// remove the redirect by hand. A chain that is already gone (the device
// rebooted) is no failure; nor is one that is no longer the capture's own
// (another tool made it again, to another port), which stays.
TEST_F(CaptureRpcs, StopSaysWhenTheRedirectIsLeftInPlace) {
  adb::ScopedTimings scoped(capture_timings());
  const std::string command = "^-s emulator-5554 shell iptables -t nat -";
  const std::string by_hand = "Remove the redirect by hand: adb -s emulator-5554 shell 'iptables -t nat -D OUTPUT -j "
                              "BREVANTO_REDIRECT; iptables -t nat -F BREVANTO_REDIRECT; iptables -t nat -X "
                              "BREVANTO_REDIRECT'";
  const json offline = {{"exit", 1}, {"stderr", "error: device offline\n"}};
  const std::vector<std::string> others = testing::capture_redirect_rules(9999);
  struct Case {
    std::string name;
    json removal;  // the answer to "iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT" (none: the nat table's)
    json listing;  // the answer to "iptables -t nat -S" (none: the nat table's)
    std::optional<std::vector<std::string>> at_stop;  // the nat table when the stop comes (none: as set up)
    bool removed;  // the capture's redirect is gone from the nat table
    std::string revert_error, warning, info;
  } cases[] = {
      {"removed", nullptr, nullptr, std::nullopt, true, "", "", ""},
      {"the device rebooted: no chain", nullptr, nullptr, std::vector<std::string>{}, true, "", "", ""},
      {"refused, the jump stays", {{"exit", 1}, {"stderr", "iptables: Permission denied (you must be root).\n"}},
       nullptr, std::nullopt, false,
       "The device emulator-5554 still redirects its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: `iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT` failed: adb command failed (exit exit status: 1): "
       "iptables: Permission denied (you must be root).\n. " + by_hand,
       "The iptables redirect to the capture proxy could not be removed", ""},
      {"the device went offline: nothing could be checked", offline, offline, std::nullopt, false,
       "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
       "stopped: whether the chain BREVANTO_REDIRECT holds only the capture's own rules could not be checked "
       "(`iptables -t nat -S` failed: adb command failed (exit exit status: 1): error: device offline\n), so nothing "
       "was removed. " + by_hand,
       "Could not read the iptables chain to the capture proxy before removing it", ""},
      {"another tool made the chain again to its own port: it stays", nullptr, nullptr, others, false, "", "",
       "The device's iptables chain BREVANTO_REDIRECT is not the capture's own: the nat table has \"-A "
       "BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 9999\", where the capture's chain holds "
       "only a RETURN of loopback traffic and ports 80 and 443 redirected to device port {port} (the chain has 3 "
       "rules; OUTPUT jumps to it): it is left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json device = json::array();
    for (const auto& [pattern, answer] : {std::pair{command + "D OUTPUT -j BREVANTO_REDIRECT$", c.removal},
                                          std::pair{command + "S$", c.listing}}) {
      if (answer.is_null()) continue;
      json rule = {{"tool", "adb"}, {"args_regex", pattern}, {"if_marked", "stopping"}};
      rule.update(answer);
      device.push_back(rule);
    }
    scenario(rules({device, rooted_emulator(0, 0, 0)}));
    // What an earlier case left is no part of this one (a journal on disk
    // would refuse the capture while it holds it).
    service_->journal = adb::ChangeJournal::in_memory();
    select(kEmulator);
    StartNetworkCaptureResponse started;
    ASSERT_TRUE(service_->start_network_capture({}, StartNetworkCaptureRequest(), started).ok());
    ASSERT_TRUE(started.success()) << started.message();
    // The capture redirects to the device port its reverse mapping took.
    uint16_t port = 0;
    for (const auto& change : service_->journal->held(kEmulator)) {
      if (change.kind == adb::ChangeKind::Reverse) port = change.port;
    }
    ASSERT_EQ(env_.list("nat"), testing::capture_redirect_rules(port));
    if (c.at_stop) env_.set_list("nat", *c.at_stop);
    env_.set_mark("stopping", true);
    testing::LogCapture logs("brevanto_core::adb=info");
    StopNetworkCaptureResponse stopped;
    ASSERT_TRUE(service_->stop_network_capture({}, StopNetworkCaptureRequest(), stopped).ok());
    EXPECT_TRUE(stopped.success());
    EXPECT_EQ(stopped.error_message(), "");
    EXPECT_EQ(stopped.revert_error(), c.revert_error);
    EXPECT_EQ(logs.messages(log::Level::Warn),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    std::string info = c.info;
    if (const size_t at = info.find("{port}"); at != std::string::npos) info.replace(at, 6, std::to_string(port));
    EXPECT_EQ(logs.messages(log::Level::Info), info.empty() ? std::vector<std::string>{} : std::vector<std::string>{info});
    if (c.removed) {
      EXPECT_EQ(env_.list("nat"), std::vector<std::string>{});
    } else if (c.at_stop) {
      EXPECT_EQ(env_.list("nat"), *c.at_stop);
    }
    // What is left or another's is journaled only while it may be the capture's.
    EXPECT_EQ(std::ranges::count(service_->journal->held(kEmulator), adb::redirect_change(port)),
              c.revert_error.empty() ? 0 : 1);
    // The other reverts ran all the same.
    EXPECT_TRUE(std::ranges::any_of(env_.adb_calls("reverse"),
                                    [](const Argv& argv) { return argv.size() == 5 && argv[3] == "--remove"; }));
  }
}

TEST_F(CaptureRpcs, DefaultsAreTheRealValues) {
  Timings t;
  EXPECT_EQ(t.capture_drain_pause, 100ms);
  EXPECT_EQ(t.capture_revert_timeout, 5s);
}

}  // namespace
}  // namespace brevanto::grpc_server
