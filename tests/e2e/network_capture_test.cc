// Network capture through the real daemon: fake adb for the device, a local
// origin, curl through the capture proxy, and the route decisions of a test
// over a real NetworkRoute stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include "adb/change_journal.h"
#include "adb/journal_internal.h"
#include "base/base64.h"
#include "base/platform/platform.h"
#include "base/process.h"
#include "base/socket_io.h"
#include "base/text.h"
#include "brevanto.grpc.pb.h"
#include "brevanto.pb.h"
#include "network_proxy/readers.h"
#include "network_proxy/streams.h"
#include "support/another_user.h"
#include "support/daemon_process.h"
#include "support/e2e_table.h"
#include "support/fake_env.h"
#include "support/files_bound.h"
#include "support/grpc_client.h"
#include "support/ports.h"
#include "support/process_checks.h"
#include "support/sleeper.h"
#include "support/temp_dir.h"
#include "support/test_name_server.h"
#include "support/test_origin.h"
#include "support/throttled_relay.h"

namespace brevanto::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kSerial = "emulator-5554";
const std::string kApexProbe = "ls -d /apex/com.android.conscrypt/cacerts 2>/dev/null";
const std::string kVerify = "iptables -t nat -L OUTPUT -n | grep BREVANTO_REDIRECT";
const std::string kRemoveJump = "iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT";
const std::string kListNat = "iptables -t nat -S";
const std::string kListMounts = "cat /proc/mounts";
const std::string kMounts = "/dev/block/dm-0 / ext4 ro,seclabel,relatime 0 0\ntmpfs /dev tmpfs rw,seclabel,nosuid 0 0\n";

json shell(const std::string& line, const std::string& out = "", int exit = 0) {
  return {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", line}}, {"stdout", out}, {"exit", exit}};
}
json shell_regex(const std::string& pattern, int exit = 0) {
  return {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell " + pattern}, {"exit", exit}};
}
// The rule with more keys (marks, holds).
json with(json rule, const json& more) {
  rule.update(more);
  return rule;
}

// The device port the capture's reverse mapping took, while the device maps
// it ("host-19 tcp:{port} tcp:{host port}" in its list), or 0.
uint16_t mapped_device_port(const FakeEnv& env) {
  for (const auto& line : env.list("reverse")) {
    const auto fields = split_white_space(line);
    if (fields.size() == 3 && fields[1].starts_with("tcp:")) {
      return static_cast<uint16_t>(std::stoi(std::string(fields[1].substr(4))));
    }
  }
  return 0;
}

// A rooted emulator: its listing, readiness, the CA steps (`apex` chooses the
// Android 14 store), the reverse mapping and the redirect chain or, when
// `iptables` is false, the global proxy setting instead, and a screen
// recorder held until the device is told to end it. What the daemon changes
// on it is its state, kept as marks from the change until an undo that takes:
// "jump" (OUTPUT jumps to the redirect; the nat table itself is kept as
// iptables keeps it, and answers the set-up's and the removal's checks), "reverse" (its mappings are also in the list `adb reverse
// --list` answers), "proxy" (the global proxy setting), "ca" (the CA in the
// system store), "overlay" (the Android 14 trust-store overlay; a second one
// mounted over it is "stacked"), "recording" (a recording's file). Each read
// back after an undo answers from them.
json rooted_device(bool apex, bool iptables) {
  json rules = json::array({
      {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"if_marked", "unplugged"}, {"stdout", "List of devices attached\n\n"}},
      {{"tool", "adb"}, {"args", {"devices", "-l"}}, {"stdout", "List of devices attached\n" + kSerial + " device transport_id:1\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.product.model"}, {"stdout", "sdk\n"}},
      {{"tool", "adb"}, {"args_regex", "getprop ro.build.version.release"}, {"stdout", apex ? "14\n" : "13\n"}},
      shell("id", "uid=0(root) gid=0(root)\n"),
      // The CA's copy, kept: its file in the store holds it.
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 push \\S+ /data/local/tmp/brevanto-ca-"},
       {"keep_arg_file", {{"as", "ca"}, {"arg", 3}}}},
      {{"tool", "adb"}, {"args_prefix", {"-s", kSerial, "push"}}},
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 exec-out cat '/system/etc/security/cacerts/"},
       {"stdout_file", "ca"}},
      shell(kApexProbe, apex ? "/apex/com.android.conscrypt/cacerts\n" : ""),
      {{"tool", "adb"}, {"args", {"-s", kSerial, "remount"}}},
      {{"tool", "adb"}, {"args", {"-s", kSerial, "wait-for-device"}}},
      {{"tool", "adb"}, {"args", {"-s", kSerial, "get-state"}}, {"stdout", "device\n"}},
      shell("getprop sys.boot_completed", "1\n"),
      shell("cmd package list packages >/dev/null"),
      {{"tool", "adb"}, {"args", {"-s", kSerial, "shell", kListMounts}}, {"if_marked", "overlay"},
       {"stdout", kMounts + "tmpfs /system/etc/security/cacerts tmpfs rw,seclabel,relatime 0 0\n"}},
      shell(kListMounts, kMounts),
      with(shell_regex("mount -t tmpfs "), {{"if_marked", "overlay"}, {"mark", "stacked"}}),
      with(shell_regex("mount -t tmpfs "), {{"mark", "overlay"}}),
      with(shell_regex("zygotes=.* umount "), {{"if_marked", "stacked"}, {"unmark", "stacked"}}),
      with(shell_regex("zygotes=.* umount "), {{"unmark", "overlay"}}),
      with(shell_regex("cp '/data/local/tmp/brevanto-ca-[^']*' '/system/etc/security/cacerts/"), {{"mark", "ca"}}),
      with(shell_regex("rm -f '/system/etc/security/cacerts/"), {{"unmark", "ca"}}),
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 shell screenrecord "}, {"mark", "recording"},
       {"hold_until_released", "screenrecord"}},
      with(shell("kill -INT $(pidof screenrecord)"), {{"release", "screenrecord"}}),
      with(shell_regex("rm -f '/sdcard/brevanto-recording-"), {{"unmark", "recording"}}),
      with(shell_regex("\\[ -e '/system/etc/security/cacerts/"), {{"if_marked", "ca"}, {"stdout", "present\n"}}),
      with(shell_regex("\\[ -e '/sdcard/brevanto-recording-"), {{"if_marked", "recording"}, {"stdout", "present\n"}}),
      with(shell_regex("\\[ -e "), {{"stdout", "absent\n"}}),
      // What the capture wrote, while it is there.
      with(shell("settings get global http_proxy"), {{"if_marked", "proxy"}, {"stdout_list", "proxy"}}),
      shell("settings get global http_proxy", ":0\n"),
      {{"tool", "adb"}, {"args_contains", {"pull"}}, {"write_last_arg", "not really an mp4"}},
      shell_regex("(touch|cp|chmod|rm -f|rm -rf|mount|zygotes=)"),
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 reverse --remove "}, {"unmark", "reverse"},
       {"remove_lines", {{"list", "reverse"}, {"containing", " {4} "}}}},
      {{"tool", "adb"}, {"args_regex", "^-s emulator-5554 reverse tcp:"}, {"mark", "reverse"},
       {"add_line", {{"list", "reverse"}, {"line", "host-19 {3} {4}"}}}},
      {{"tool", "adb"}, {"args", {"-s", kSerial, "reverse", "--list"}}, {"stdout_list", "reverse"}},
      with(shell("settings put global http_proxy :0"), {{"unmark", "proxy"}}),
      with(shell_regex("settings put global http_proxy (127\\.0\\.0\\.1:[0-9]+)$"),
           {{"mark", "proxy"}, {"set_line", {{"list", "proxy"}, {"line", "{m1}"}}}}),
  });
  if (!iptables) rules.push_back(shell_regex("iptables -t nat -[NAI] ", 1));
  // The nat table as iptables keeps it; the jump's mark beside it.
  rules.push_back(with(shell_regex("iptables -t nat -I OUTPUT -j BREVANTO_REDIRECT$"),
                       {{"mark", "jump"}, {"iptables_nat", true}}));
  rules.push_back(with(shell(kRemoveJump), {{"unmark", "jump"}, {"iptables_nat", true}}));
  rules.push_back(with(shell_regex("iptables -t nat -"), {{"iptables_nat", true}}));
  return rules;
}

class NetworkCapture : public ::testing::Test {
 protected:
  void start_daemon(const json& rules, std::vector<std::string> extra_env = {},
                    std::vector<std::string> wrapper = {}) {
    env_.set_scenario({{"rules", rules}});
    extra_env.push_back("NO_COLOR=1");
    daemon_ = std::make_unique<DaemonProcess>(env_.environment(extra_env), std::vector<std::string>{}, std::nullopt,
                                              std::nullopt, std::move(wrapper));
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
    select_device(*client_, kSerial);
  }
  // A start or stop runs a score of adb calls, each a Python start-up of the
  // fake: under a loaded machine that takes far longer than any real device.
  StartNetworkCaptureResponse start_capture() {
    StartNetworkCaptureResponse reply;
    auto status = client_->call("StartNetworkCapture", StartNetworkCaptureRequest(), reply, kCaptureCallDeadline);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  StopNetworkCaptureResponse stop_capture(bool keep_running) {
    StopNetworkCaptureRequest request;
    request.set_keep_running(keep_running);
    StopNetworkCaptureResponse reply;
    auto status = client_->call("StopNetworkCapture", request, reply, kCaptureCallDeadline);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  static constexpr std::chrono::milliseconds kCaptureCallDeadline = std::chrono::minutes(2);
  // curl through the proxy; stdout, or the exit status text when it failed.
  std::string curl(uint16_t proxy_port, const std::string& url) {
    auto out = process::run({.program = "curl",
                             .args = {"-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(proxy_port),
                                      "-w", " %{http_code}", url}},
                            30s);
    if (!out) return "curl: " + out.error().outer();
    return out->stdout_text();
  }
  // The daemon's journal of what it changed on the device and has not undone.
  std::string journal_path() const { return env_.home() + "/.brevanto/journal/emulator-5554.journal"; }
  // The device's hold file on this machine, for the adb server this test's
  // daemons reach the device through, and how a refusal names its holder.
  std::string hold_path() const {
    const std::string server = adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr);
    return (adb::ChangeJournal::default_hold_directory() / adb::device_hold_file_name(server, kSerial)).string();
  }
  adb::HoldRecord hold_record() const { return adb::parse_hold(read_file(hold_path())); }
  static std::string holder(pid_t pid, uid_t uid = ::geteuid()) {
    return fmt::format("{}, process {}", adb::journal_internal::describe_user(uid), pid);
  }
  std::string held_by(pid_t pid, uid_t uid = ::geteuid()) const {
    return "Another brevanto-core running on this machine holds the device emulator-5554 (" + holder(pid, uid) +
           "; its hold file " + hold_path() +
           "): what it changed on the device is its own to undo. Stop its capture (or that daemon) first";
  }
  // The device port of a journal's reverse line ("reverse 41000 host-port=41000").
  static std::string device_port_of(const std::string& line) { return std::string(split_white_space(line).at(1)); }
  bool ran(const std::string& prefix) const {
    for (const auto& line : env_.shell_lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  FakeEnv env_{{"adb"}};
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
  TestOrigin origin_{[](const network_proxy::ParsedRequest& r) { return text_reply("origin saw " + r.target); }};
};

TEST_F(NetworkCapture, StartRequestStopOnBothTrustStores) {
  for (bool apex : {false, true}) {
    SCOPED_TRACE(apex ? "Android 14" : "Android 13");
    env_.forget_calls();
    start_daemon(rooted_device(apex, true));
    auto started = start_capture();
    ASSERT_TRUE(started.success()) << started.message();
    EXPECT_EQ(started.message(), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/hello?x=1";
    EXPECT_EQ(curl(started.proxy_port(), url), "origin saw /hello?x=1 200");
    // A second start reuses the running proxy, a success that leaves the
    // device alone.
    const size_t device_calls = env_.argv_of("adb").size();
    auto again = start_capture();
    EXPECT_TRUE(again.success());
    EXPECT_EQ(again.proxy_port(), started.proxy_port());
    EXPECT_EQ(again.message(), "");
    EXPECT_EQ(env_.argv_of("adb").size(), device_calls);
    const std::string second_url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/hello?x=2";
    EXPECT_EQ(curl(started.proxy_port(), second_url), "origin saw /hello?x=2 200");

    // The second start emptied the entries; the first exchange's own entry
    // may still have been on its way then (it is recorded after its client
    // has the answer), so only the second one is certain to be there.
    auto stopped = stop_capture(false);
    ASSERT_TRUE(stopped.success());
    ASSERT_GE(stopped.entries_size(), 1);
    ASSERT_LE(stopped.entries_size(), 2);
    const auto& entry = stopped.entries(stopped.entries_size() - 1);
    EXPECT_EQ(entry.method(), "GET");
    EXPECT_NE(entry.url().find("/hello?x=2"), std::string::npos) << entry.url();
    EXPECT_EQ(entry.status_code(), 200);
    EXPECT_EQ(entry.response_body(), "origin saw /hello?x=2");

    // Set up, then undone: the redirect chain, the reverse mapping, the CA.
    EXPECT_TRUE(ran("iptables -t nat -I OUTPUT -j BREVANTO_REDIRECT"));
    EXPECT_FALSE(ran("settings put global http_proxy"));
    EXPECT_TRUE(ran("iptables -t nat -X BREVANTO_REDIRECT"));
    size_t reverse_removals = 0;
    for (const auto& argv : env_.argv_of("adb")) reverse_removals += argv.size() > 3 && argv[3] == "--remove";
    EXPECT_EQ(reverse_removals, 1u);
    if (apex) {
      EXPECT_TRUE(ran("mount -t tmpfs tmpfs /system/etc/security/cacerts"));
      // The three reverts run side by side: the overlay's undo is one of them.
      EXPECT_TRUE(ran("zygotes=$(pidof zygote zygote64); pids="));
      bool undone = false;
      for (const auto& line : env_.shell_lines()) {
        undone |= line.find("-- umount /apex/com.android.conscrypt/cacerts") != std::string::npos;
      }
      EXPECT_TRUE(undone);
    } else {
      EXPECT_TRUE(ran("cp '/data/local/tmp/brevanto-ca-"));
      EXPECT_TRUE(ran("rm -f '/system/etc/security/cacerts/"));
    }
    // And the device is as it was before the capture, with nothing left to undo.
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_FALSE(stop_capture(false).success());
    daemon_.reset();
  }
}

TEST_F(NetworkCapture, NoIptablesMeansTheGlobalProxyAndShutdownUndoesIt) {
  start_daemon(rooted_device(false, false));
  auto started = start_capture();
  ASSERT_TRUE(started.success()) << started.message();
  EXPECT_EQ(started.message(), "iptables redirect unavailable; using Android system HTTP proxy fallback");
  std::smatch set;
  std::string lines;
  for (const auto& line : env_.shell_lines()) lines += line + "\n";
  ASSERT_TRUE(std::regex_search(lines, set, std::regex("settings put global http_proxy 127\\.0\\.0\\.1:([0-9]+)\n")));
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "proxy"}));
  // The daemon stops with the capture running: the shutdown puts the device back.
  ASSERT_TRUE(daemon_->stop(SIGTERM));
  EXPECT_TRUE(ran("settings put global http_proxy :0"));
  EXPECT_TRUE(ran("rm -f '/system/etc/security/cacerts/"));
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  std::string out = daemon_->stdout_text();
  EXPECT_NE(out.find("Cleaning up Android proxy settings on shutdown"), std::string::npos) << out;
}

// An overlay already mounted (left by a run that kept no journal) is removed
// before the capture mounts its own: overlays never stack, so the stop's
// undo leaves the store as it was, with no CA of an earlier run trusted.
TEST_F(NetworkCapture, AnOverlayAlreadyMountedIsRemovedNotStacked) {
  start_daemon(rooted_device(true, true));
  env_.set_mark("overlay", true);
  auto started = start_capture();
  ASSERT_TRUE(started.success()) << started.message();
  EXPECT_EQ(started.message(), "");
  EXPECT_TRUE(daemon_->wait_for_output(
      "WARN brevanto_core::adb: A trust-store overlay is already mounted on the system CA store; removing it first"));
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"overlay", "reverse", "jump"}));
  auto stopped = stop_capture(false);
  EXPECT_TRUE(stopped.success());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
}

// The daemon's resident memory in bytes, as ps tells it; 0 when it cannot.
size_t resident_bytes(pid_t pid) {
  auto out = process::run({.program = "ps", .args = {"-o", "rss=", "-p", std::to_string(pid)}}, 30s);
  if (!out || !out->success()) return 0;
  return std::strtoull(out->stdout_text().c_str(), nullptr, 10) * 1024;
}

// A capture of about 100 MB of exchanges, plain and intercepted, held until
// the stop: once the stop has answered, the daemon gives that memory back to
// the system instead of keeping it for good.
TEST_F(NetworkCapture, AStopGivesBackWhatTheCaptureHeld) {
  constexpr size_t kBody = 512 * 1024;
  constexpr int kClients = 4;
  constexpr int kPerClient = 50;  // half plain, half through a CONNECT tunnel
  constexpr size_t kMegabyte = 1000 * 1000;
  const std::string body(kBody, 'm');
  TestOrigin plain([&](const network_proxy::ParsedRequest&) { return text_reply(body); });
  TestOrigin tls([&](const network_proxy::ParsedRequest&) { return text_reply(body); }, TestOrigin::Kind::Tls);
  start_daemon(rooted_device(false, true), {"SSL_CERT_FILE=" + test_roots().trusted_pem_path});
  const size_t before = resident_bytes(daemon_->pid());
  ASSERT_GT(before, 0u);
  auto started = start_capture();
  ASSERT_TRUE(started.success()) << started.message();

  // Each curl fetches its URLs one after another, each over a connection of its own.
  auto fetch_all = [&] {
    Argv args = {"-sS", "--max-time", "60", "-x", "http://127.0.0.1:" + std::to_string(started.proxy_port()),
                 "--cacert", env_.home() + "/.brevanto/ca.pem", "-w", "%{http_code} %{size_download}\n"};
    for (int i = 0; i < kPerClient; ++i) {
      const bool intercepted = i % 2 == 1;
      args.insert(args.end(), {"-o", "/dev/null",
                               intercepted ? fmt::format("https://localhost:{}/{}", tls.port(), i)
                                           : fmt::format("http://127.0.0.1:{}/{}", plain.port(), i)});
    }
    return process::run({.program = "curl", .args = args}, 120s);
  };
  std::vector<std::future<Result<process::Output>>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::async(std::launch::async, fetch_all));
  for (auto& client : clients) {
    auto out = client.get();
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text() : out.error().outer());
    EXPECT_EQ(out->stdout_text(), [&] {
      std::string expected;
      for (int i = 0; i < kPerClient; ++i) expected += fmt::format("200 {}\n", kBody);
      return expected;
    }());
  }
  const size_t captured = resident_bytes(daemon_->pid());
  // The capture held its exchanges: without that, giving memory back proves nothing.
  EXPECT_GE(captured, before + 50 * kMegabyte) << "daemon RSS before the capture " << before << " bytes, after " << captured;

  auto stopped = stop_capture(false);
  ASSERT_TRUE(stopped.success());
  EXPECT_EQ(stopped.entries_size(), kClients * kPerClient);
  // Every exchange is there; the reply had room for only some of the
  // bodies, and says how many it left out.
  uint32_t without_body = 0;
  for (const auto& entry : stopped.entries()) {
    EXPECT_EQ(entry.response_body_size(), kBody);
    if (!entry.response_body().empty()) continue;
    ++without_body;
    EXPECT_EQ(entry.note(), "bodies left out: the reply would pass the 64 MiB message limit");
  }
  EXPECT_GT(without_body, 0u);
  EXPECT_EQ(stopped.left_out().bodies(), without_body);
  stopped.Clear();

  // The memory goes back a moment after the reply has gone out.
  size_t after = resident_bytes(daemon_->pid());
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       after > before + 15 * kMegabyte && std::chrono::steady_clock::now() < deadline;
       after = resident_bytes(daemon_->pid())) {
    std::this_thread::sleep_for(200ms);
  }
  const std::string figures = fmt::format("daemon RSS before the capture {:.1f} MB, after {} MB of exchanges {:.1f} MB, "
                                          "after the stop {:.1f} MB",
                                          double(before) / kMegabyte, kClients * kPerClient * kBody / kMegabyte,
                                          double(captured) / kMegabyte, double(after) / kMegabyte);
  RecordProperty("rss", figures);
  std::printf("%s\n", figures.c_str());
  EXPECT_LE(after, before + 15 * kMegabyte) << figures;
}

// Python's http.client over its ssl module, through a CONNECT tunnel: each
// run opens a connection of its own, reads one response exactly as far as
// its length goes (TLS records one at a time, the close_notify behind the
// body left unread) and closes the socket at once, without a close_notify
// of its own. With `cancel`, it reads that many body bytes and closes.
constexpr std::string_view kPythonTlsClient = R"(
import http.client, ssl, sys
proxy_port, origin_port, ca, prefix, version, runs, cancel = sys.argv[1:8]
context = ssl.create_default_context(cafile=ca)
for run in range(int(runs)):
    connection = http.client.HTTPSConnection("127.0.0.1", int(proxy_port), context=context, timeout=60)
    connection.set_tunnel("localhost", int(origin_port))
    if version == "1.0":
        connection._http_vsn, connection._http_vsn_str = 10, "HTTP/1.0"
    connection.request("GET", "%s/%d" % (prefix, run))
    response = connection.getresponse()
    body = response.read(int(cancel)) if int(cancel) > 0 else response.read()
    response.close()
    connection.close()
    print(response.status, len(body))
)";

// Real clients that read a whole 1 MiB response over CONNECT with TLS and
// close at once, the proxy's close_notify unread (the origin says
// "Connection: close"): Python asking HTTP/1.1 and HTTP/1.0, 50 runs each,
// and wget, 30 URLs. Their systems answer the close with a reset, which
// says nothing about the body: no record is noted as cut, and each has the
// whole body. A Python client that cancels after 64 KiB is noted.
TEST_F(NetworkCapture, RealTlsClientsThatReadTheWholeResponseAreNeverRecordedAsCut) {
  constexpr size_t kBody = 1 << 20;
  constexpr int kRuns = 50;
  constexpr int kWgetUrls = 30;
  const std::string body(kBody, 'w');
  TestOrigin tls(
      [&](const network_proxy::ParsedRequest&) {
        OriginReply reply = text_reply(body, 200, "Connection: close\r\n");
        reply.close_after = true;
        return reply;
      },
      TestOrigin::Kind::Tls);
  start_daemon(rooted_device(false, true), {"SSL_CERT_FILE=" + test_roots().trusted_pem_path});
  auto started = start_capture();
  ASSERT_TRUE(started.success()) << started.message();
  const std::string proxy_port = std::to_string(started.proxy_port());
  const std::string ca = env_.home() + "/.brevanto/ca.pem";
  // Every exchange the capture recorded, taken as the runs go (the reply
  // holds bodies of 64 MiB at most).
  std::vector<CapturedNetworkEntry> entries;
  auto take = [&](bool last) {
    auto stopped = stop_capture(!last);
    ASSERT_TRUE(stopped.success());
    for (const auto& entry : stopped.entries()) entries.push_back(entry);
  };
  auto python = [&](const std::string& prefix, const std::string& version, int runs, size_t cancel) {
    auto out = process::run({.program = "python3",
                             .args = {"-c", std::string(kPythonTlsClient), proxy_port, std::to_string(tls.port()), ca,
                                      prefix, version, std::to_string(runs), std::to_string(cancel)}},
                            300s);
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text() : out.error().outer());
    std::string expected;
    for (int run = 0; run < runs; ++run) expected += fmt::format("200 {}\n", cancel > 0 ? cancel : kBody);
    EXPECT_EQ(out->stdout_text(), expected);
  };
  python("/python11", "1.1", kRuns, 0);
  take(false);
  python("/python10", "1.0", kRuns, 0);
  take(false);
  python("/cancelled", "1.1", 1, 64 << 10);
  bool wget = std::filesystem::exists("/usr/bin/wget");
  if (wget) {
    Argv args = {"-q", "-O", "/dev/null", "--ca-certificate=" + ca, "-e", "use_proxy=on",
                 "-e", "https_proxy=http://127.0.0.1:" + proxy_port};
    for (int i = 0; i < kWgetUrls; ++i) args.push_back(fmt::format("https://localhost:{}/wget/{}", tls.port(), i));
    auto out = process::run({.program = "wget", .args = args}, 300s);
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text() : out.error().outer());
  }
  take(true);

  std::map<std::string, int> whole;
  int cancelled = 0;
  for (const auto& entry : entries) {
    const std::string path = entry.url().substr(entry.url().find('/', std::string_view("https://").size()));
    SCOPED_TRACE(path);
    EXPECT_EQ(entry.status_code(), 200);
    if (path == "/cancelled/0") {
      ++cancelled;
      // Where the system cannot tell what is still on its way, a response
      // the socket took whole before the client's close is whole to it.
      if (!platform::knows_unsent_bytes() && entry.note().empty()) {
        EXPECT_EQ(entry.response_body_size(), kBody);
        continue;
      }
      EXPECT_TRUE(entry.note().starts_with("client cut: the client stopped taking the response (")) << entry.note();
      EXPECT_GE(entry.response_body_size(), 64u << 10);
      EXPECT_LT(entry.response_body_size(), kBody);
      continue;
    }
    EXPECT_EQ(entry.note(), "");
    EXPECT_EQ(entry.response_body_size(), kBody);
    EXPECT_TRUE(entry.response_body() == body);
    ++whole[path.substr(0, path.rfind('/'))];
  }
  EXPECT_EQ(cancelled, 1);
  std::map<std::string, int> expected = {{"/python11", kRuns}, {"/python10", kRuns}};
  if (wget) expected["/wget"] = kWgetUrls;
  EXPECT_EQ(whole, expected);
}

// A connection to the capture proxy's port.
std::unique_ptr<network_proxy::TcpStream> proxy_connection(uint16_t proxy_port) {
  auto connected = network_proxy::TcpStream::connect(fmt::format("127.0.0.1:{}", proxy_port), 10s);
  if (!connected) throw std::runtime_error("cannot reach the proxy: " + connected.error().outer());
  return std::move(*connected);
}

// The daemon starts with the soft open-files limit most systems give a
// process (1,024) under a higher hard one. It raises it at start, so that
// 2,000 intercepted connections held open through the proxy (a client's
// socket and an origin's each) leave it room for more: one more request is
// answered, and nothing says "Too many open files".
TEST_F(NetworkCapture, ASoftOpenFilesLimitOf1024StillLeavesRoomFor2000HeldConnections) {
  constexpr int kHeld = 2000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // This process holds the clients' sockets and the origin's.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 3 * kHeld) {
    GTEST_SKIP() << "the hard open-files limit is " << own.rlim_max << ", too low to hold " << kHeld
                 << " connections on both sides";
  }
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  start_daemon(rooted_device(false, true), {}, {"/bin/sh", "-c", "ulimit -S -n 1024 && exec \"$@\"", "sh"});
  auto started = start_capture();
  ASSERT_TRUE(started.success()) << started.message();
  std::vector<std::unique_ptr<network_proxy::TcpStream>> held;
  for (int i = 0; i < kHeld; ++i) {
    auto client = proxy_connection(started.proxy_port());
    ASSERT_TRUE(client->write_all(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n"
                                              "GET /held/{1} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                              origin_.port(), i),
                                  Clock::now() + 10s));
    // The tunnel's answer has no framing of its own: its head, then the
    // response, which may come with it.
    std::string pending;
    char buffer[4096];
    for (const auto end = Clock::now() + 20s; pending.find("\r\n\r\n") == std::string::npos;) {
      auto read = client->read_some(std::span<char>(buffer), end);
      ASSERT_TRUE(read && *read > 0) << "connection " << i << " got no tunnel";
      pending.append(buffer, *read);
    }
    ASSERT_TRUE(pending.starts_with("HTTP/1.1 200 Connection Established\r\n\r\n")) << pending;
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    network_proxy::ResponseRead got =
        network_proxy::read_response(*client, pending, "test", "GET", {.read_timeout = 20s});
    ASSERT_EQ(got.response.body, fmt::format("origin saw /held/{}", i)) << "connection " << i;
    held.push_back(std::move(client));
  }
  EXPECT_EQ(curl(started.proxy_port(), fmt::format("http://127.0.0.1:{}/one-more", origin_.port())),
            "origin saw /one-more 200");
  const std::string out = daemon_->stdout_text();
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(out.find("too many open files"), std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(out.find("The open-files limit is"), std::string::npos) << out.substr(0, 4000);
  held.clear();
}

// The daemon in a mount namespace of its own, whose /etc/resolv.conf names
// a name server on a loopback address of its own at port 53 (the only port
// a resolver configuration can name, so the system's own resolver would ask
// it too) that answers the names it knows and never answers about
// "slow.test", with a resolver timeout of 30 s and 5 attempts: a lookup
// that went the system resolver's blocking way would outlast both the
// connect's deadline and a stop by minutes.
class PrivateResolver : public NetworkCapture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the daemon's own needs root";
    // A loopback address of this test's own: port 53 is shared by every test.
    std::mt19937 random(std::random_device{}());
    std::string name_server;
    for (int attempt = 0; attempt < 20 && !names_; ++attempt) {
      name_server = fmt::format("127.53.{}.{}", random() % 250 + 1, random() % 250 + 1);
      try {
        names_.emplace(name_server, 53);
      } catch (const std::exception&) {
      }
    }
    if (!names_) GTEST_SKIP() << "no loopback address with port 53 free";
    names_->hold("slow.test");
    // An address where nothing listens on port 80, where redirected plain
    // requests go.
    for (int attempt = 0; attempt < 20 && refusing_.empty(); ++attempt) {
      const std::string ip = fmt::format("127.80.{}.{}", random() % 250 + 1, random() % 250 + 1);
      auto answered = net::connect_address(ip + ":80", 2s);
      if (!answered && answered.error().error == ECONNREFUSED) refusing_ = ip;
    }
    if (refusing_.empty()) GTEST_SKIP() << "every loopback address tried answers on port 80";
    names_->add("refusing.test", {refusing_});
    const std::string resolv_conf = dir_.file("resolv.conf");
    write_file(resolv_conf, fmt::format("nameserver {}\noptions timeout:30 attempts:5\n", name_server));
    bound_ = {{resolv_conf, "/etc/resolv.conf"}};
    // Whether a namespace can be made here at all (a container may refuse it).
    if (auto why = files_bound_unavailable(bound_); !why.empty()) GTEST_SKIP() << why;
  }
  void start_in_namespace() { start_daemon(rooted_device(false, true), {}, with_files_bound(bound_)); }

  TempDir dir_;
  std::optional<TestNameServer> names_;
  std::string refusing_;
  std::vector<BoundFile> bound_;
};

// Plain requests redirected to the proxy (the origin named by the Host
// header) whose origin cannot be had: a name the name server does not know,
// a port that refuses, and a name the name server never answers about,
// whose lookup ends at the connect's deadline (30 s) with a 502 that says
// so. Each is answered 502, logged at WARN and recorded. A request whose
// lookup is still waiting when the capture stops ends at once: the stop
// answers with it recorded (status 0, the stop's note), and no connection
// is left running.
TEST_F(PrivateResolver, LookupsEndAtTheConnectsDeadlineAndAtTheStopAndEveryOriginMissedIsAnswered) {
  start_in_namespace();
  auto started = start_capture();
  ASSERT_TRUE(started.success()) << started.message();
  const uint16_t proxy_port = started.proxy_port();
  auto redirected = [&](const std::string& host, std::chrono::seconds within) {
    auto client = proxy_connection(proxy_port);
    if (!client->write_all(fmt::format("GET /from-the-app HTTP/1.1\r\nHost: {}\r\nX-App: yes\r\n\r\n", host),
                           Clock::now() + 10s)) {
      return network_proxy::ResponseRead{};
    }
    std::string pending;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(within);
    return network_proxy::read_response(*client, pending, "test", "GET", {.read_timeout = bound});
  };
  for (const std::string host : {"nowhere.test", "refusing.test"}) {
    SCOPED_TRACE(host);
    network_proxy::ResponseRead got = redirected(host, 20s);
    ASSERT_EQ(got.status, network_proxy::ReadStatus::Message) << got.problem;
    EXPECT_EQ(got.response.status, 502);
  }
  const auto asked = Clock::now();
  network_proxy::ResponseRead late = redirected("slow.test", 60s);
  const auto answered = Clock::now();
  ASSERT_EQ(late.status, network_proxy::ReadStatus::Message) << late.problem;
  EXPECT_EQ(late.response.status, 502);
  // At the connect's deadline, not the system resolver's minutes later.
  EXPECT_GE(answered - asked, 29s);
  EXPECT_LT(answered - asked, 50s);
  const std::string out = daemon_->stdout_text();
  for (const std::string warning :
       {"WARN brevanto_core::network_proxy: Answering 502 Bad Gateway for nowhere.test: connecting to nowhere.test:80: "
        "failed to resolve 'nowhere.test': Domain name not found",
        "WARN brevanto_core::network_proxy: Answering 502 Bad Gateway for refusing.test: connecting to "
        "refusing.test:80: Connection refused (os error 111)",
        "WARN brevanto_core::network_proxy: Answering 502 Bad Gateway for slow.test: connecting to slow.test:80: "
        "lookup of slow.test timed out after 30s"}) {
    EXPECT_NE(out.find(warning), std::string::npos) << warning << "\n" << out;
  }

  // One more, through the forward proxy, waits on its lookup as the stop comes.
  const int askers = static_cast<int>(names_->askers("slow.test"));
  auto waiting = std::async(std::launch::async, [&] {
    return curl(proxy_port, "http://slow.test/waiting");
  });
  for (const auto give_up = Clock::now() + 30s;
       static_cast<int>(names_->askers("slow.test")) <= askers && Clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(static_cast<int>(names_->askers("slow.test")), askers) << "the lookup never asked";
  const auto stopping = Clock::now();
  auto stopped = stop_capture(false);
  const auto stop_took = Clock::now() - stopping;
  ASSERT_TRUE(stopped.success());
  // Its client is ended with no answer.
  EXPECT_EQ(waiting.get(), " 000");
  // The device's undo runs a score of fake adb calls; the proxy's own stop
  // is at once, and never waits for the lookup.
  EXPECT_LT(stop_took, 60s);
  std::vector<std::pair<std::string, int>> recorded;
  for (const auto& entry : stopped.entries()) recorded.emplace_back(entry.url(), entry.status_code());
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, int>>{{"http://nowhere.test/from-the-app", 502},
                                                                {"http://refusing.test/from-the-app", 502},
                                                                {"http://slow.test/from-the-app", 502},
                                                                {"http://slow.test/waiting", 0}}));
  for (const auto& entry : stopped.entries()) {
    if (entry.status_code() == 0) {
      EXPECT_EQ(entry.note(), "the capture stopped while the exchange was in flight");
    } else {
      EXPECT_NE(entry.request_headers().find("\"x-app\""), std::string::npos) << entry.request_headers();
    }
  }
  const std::string after = daemon_->stdout_text();
  EXPECT_EQ(after.find("connections still running"), std::string::npos) << after;
}

// The adb server named by a host name the name server never answers about
// holds the start back for the lookup's bound (2 s) alone, not for the
// resolver's minutes; one it does not know is named as written. Either is
// said at WARN, and no adb command runs: which server the name would lead
// an adb child to later is not known, and the hold stands for one server.
TEST_F(PrivateResolver, AnAdbServerNameThatCannotBeLookedUpIsSaidAndHoldsTheStartForItsBoundAlone) {
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  for (const auto& [host, why] : {std::pair<std::string, std::string>{"slow.test", "lookup of slow.test timed out after 2s"},
                                  {"nowhere.test", "failed to resolve 'nowhere.test': Domain name not found"}}) {
    SCOPED_TRACE(host);
    env_.forget_calls();
    daemon_ = std::make_unique<DaemonProcess>(env_.environment({"NO_COLOR=1", "ADB_SERVER_SOCKET=tcp:" + host + ":5037"}),
                                              std::vector<std::string>{}, std::nullopt, std::nullopt,
                                              with_files_bound(bound_));
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    EXPECT_TRUE(daemon_->wait_for_output(
        fmt::format("WARN brevanto_core::adb: The adb server's host name could not be looked up ({}): no adb command "
                    "runs until the daemon is started again with a name that resolves, or with the server's address, "
                    "since the server that tcp:{}:5037 leads to later is not known and a hold stands for one server "
                    "alone",
                    why, host)))
        << daemon_->stdout_text();
    GrpcClient client(daemon_->address());
    SetDeviceRequest select;
    select.set_serial(kSerial);
    ActionResponse selected;
    ASSERT_TRUE(client.call("SetDevice", select, selected).ok());
    EXPECT_FALSE(selected.success());
    EXPECT_NE(daemon_->stdout_text().find("adb command not run: the adb server's host name in tcp:" + host +
                                          ":5037 could not be looked up when the daemon started"),
              std::string::npos)
        << daemon_->stdout_text();
    EXPECT_TRUE(env_.argv_of("adb").empty()) << "an adb child ran";
    daemon_.reset();
  }
}

// The route decisions, answered by the test over the stream while curl waits.
class RouteDecisions : public NetworkCapture {
 protected:
  void SetUp() override {
    start_daemon(rooted_device(false, true));
    stream_ = std::make_unique<RawStream>(client_->channel(), "/brevanto.BrevantoService/NetworkRoute", 60s);
    NetworkRouteClientMessage route;
    route.mutable_register_route_request()->set_route_id("api");
    route.mutable_register_route_request()->set_url_pattern("**/api/*");
    ASSERT_TRUE(stream_->write(route.SerializeAsString()));
    auto registered = next();
    ASSERT_TRUE(registered.route_registered().success()) << registered.route_registered().error_message();
    auto started = start_capture();
    ASSERT_TRUE(started.success());
    proxy_port_ = started.proxy_port();
  }
  NetworkRouteServerMessage next() {
    NetworkRouteServerMessage message;
    auto bytes = stream_->read();
    EXPECT_TRUE(bytes);
    if (bytes) message.ParseFromString(*bytes);
    return message;
  }
  std::future<std::string> request(const std::string& path) {
    std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + path;
    return std::async(std::launch::async, [this, url] { return curl(proxy_port_, url); });
  }
  void decide(NetworkRouteClientMessage decision) { ASSERT_TRUE(stream_->write(decision.SerializeAsString())); }

  std::unique_ptr<RawStream> stream_;
  uint16_t proxy_port_ = 0;
};

TEST_F(RouteDecisions, FulfilAbortContinueAndFetch) {
  TestOrigin other([](const network_proxy::ParsedRequest& r) { return text_reply("other origin saw " + r.target); });
  {
    auto answer = request("/api/a");
    auto held = next().intercepted_request();
    EXPECT_EQ(held.route_id(), "api");
    EXPECT_EQ(held.method(), "GET");
    NetworkRouteClientMessage decision;
    decision.mutable_route_decision()->set_intercept_id(held.intercept_id());
    decision.mutable_route_decision()->mutable_fulfill()->set_status(201);
    decision.mutable_route_decision()->mutable_fulfill()->set_body("mocked");
    decide(decision);
    EXPECT_EQ(answer.get(), "mocked 201");
  }
  {
    auto answer = request("/api/b");
    NetworkRouteClientMessage decision;
    decision.mutable_route_decision()->set_intercept_id(next().intercepted_request().intercept_id());
    decision.mutable_route_decision()->mutable_abort()->set_error_code("failed");
    decide(decision);
    EXPECT_TRUE(answer.get().ends_with(" 000")) << "curl sees no HTTP answer";
  }
  {
    auto answer = request("/api/c");
    NetworkRouteClientMessage decision;
    decision.mutable_route_decision()->set_intercept_id(next().intercepted_request().intercept_id());
    decision.mutable_route_decision()->mutable_continue_()->set_url("http://127.0.0.1:" + std::to_string(other.port()) +
                                                                    "/moved");
    decide(decision);
    EXPECT_EQ(answer.get(), "other origin saw /moved 200");
  }
  {
    auto answer = request("/api/d");
    NetworkRouteClientMessage fetch;
    auto id = next().intercepted_request().intercept_id();
    fetch.mutable_route_decision()->set_intercept_id(id);
    fetch.mutable_route_decision()->mutable_fetch();
    decide(fetch);
    auto fetched = next().fetched_response();
    EXPECT_EQ(fetched.intercept_id(), id);
    EXPECT_EQ(fetched.status(), 200);
    EXPECT_EQ(fetched.body(), "origin saw /api/d");
    NetworkRouteClientMessage after;
    after.mutable_route_decision()->set_intercept_id(id);
    after.mutable_route_decision()->mutable_fulfill_after_fetch()->set_status(200);
    after.mutable_route_decision()->mutable_fulfill_after_fetch()->set_body(fetched.body() + ", then changed");
    decide(after);
    EXPECT_EQ(answer.get(), "origin saw /api/d, then changed 200");
  }
  // Not matched: straight through.
  EXPECT_EQ(request("/other").get(), "origin saw /other 200");
}

TEST_F(RouteDecisions, ClosingTheStreamReleasesAHeldRequest) {
  auto answer = request("/api/held");
  EXPECT_FALSE(next().intercepted_request().intercept_id().empty());
  ASSERT_TRUE(stream_->writes_done());
  while (stream_->read()) {
  }
  EXPECT_TRUE(stream_->finish().ok());
  EXPECT_EQ(answer.get(), "origin saw /api/held 200");
}

// The capture stops while three requests wait for the test's decision: the
// stop gives no connection up, its reply holds each request with no answer
// and the stop's note, and their clients are ended. Decisions the test
// sends afterwards (a fetch, a continue, a continue to another origin)
// reach no origin, and the shutdown after it is a clean one.
TEST_F(RouteDecisions, AStopReleasesHeldRequestsAndLaterDecisionsReachNoOrigin) {
  TestOrigin other([](const network_proxy::ParsedRequest& r) { return text_reply("other origin saw " + r.target); });
  std::vector<std::future<std::string>> answers;
  std::vector<std::string> ids;
  for (std::string path : {"/api/one", "/api/two", "/api/three"}) {
    answers.push_back(request(path));
    ids.push_back(next().intercepted_request().intercept_id());
  }

  auto stopped = stop_capture(false);
  ASSERT_TRUE(stopped.success());
  ASSERT_EQ(stopped.entries_size(), 3);
  for (const auto& entry : stopped.entries()) {
    EXPECT_EQ(entry.status_code(), 0) << entry.url();
    EXPECT_EQ(entry.note(), "the capture stopped while the exchange was in flight") << entry.url();
  }
  for (auto& answer : answers) EXPECT_TRUE(answer.get().ends_with(" 000")) << "curl sees no HTTP answer";
  EXPECT_EQ(daemon_->stdout_text().find("connections still running"), std::string::npos) << daemon_->stdout_text();

  NetworkRouteClientMessage fetch;
  fetch.mutable_route_decision()->set_intercept_id(ids[0]);
  fetch.mutable_route_decision()->mutable_fetch();
  NetworkRouteClientMessage carry_on;
  carry_on.mutable_route_decision()->set_intercept_id(ids[1]);
  carry_on.mutable_route_decision()->mutable_continue_();
  NetworkRouteClientMessage elsewhere;
  elsewhere.mutable_route_decision()->set_intercept_id(ids[2]);
  elsewhere.mutable_route_decision()->mutable_continue_()->set_url("http://127.0.0.1:" + std::to_string(other.port()) +
                                                                   "/moved");
  for (const auto& decision : {fetch, carry_on, elsewhere}) decide(decision);
  ASSERT_TRUE(stream_->writes_done());
  while (stream_->read()) {
  }
  EXPECT_TRUE(stream_->finish().ok());
  const std::string after_stop = daemon_->stdout_text();
  size_t unknown = 0;
  for (size_t at = after_stop.find("RouteDecision for unknown intercept_id"); at != std::string::npos;
       at = after_stop.find("RouteDecision for unknown intercept_id", at + 1)) {
    ++unknown;
  }
  EXPECT_EQ(unknown, 3u) << after_stop;
  EXPECT_TRUE(origin_.requests().empty());
  EXPECT_EQ(other.connections(), 0);

  auto exit = daemon_->stop(SIGTERM);
  EXPECT_TRUE(exit && WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
  const std::string out = daemon_->stdout_text();
  const size_t last = out.rfind('\n', out.size() - 2);
  EXPECT_NE(out.substr(last + 1).find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
}

// Shutdown while a capture runs: whatever the clients keep open, the device
// is put back, no child of the daemon outlives it, and it exits 0.
class ShutdownWithCapture : public NetworkCapture {
 protected:
  // `first` rules come before the fixture's own, so they win. Every fake
  // that runs long ignores its parent's death, as a real `adb logcat` on a
  // quiet device does: it writes nothing and so never meets a closed pipe.
  void start_capturing(const json& first = json::array(), const json& device = rooted_device(false, true),
                       const std::vector<std::string>& env = {}) {
    json rules = first;
    for (const auto& rule : device) rules.push_back(rule);
    rules.push_back({{"tool", "adb"},
                     {"args", {"-s", kSerial, "exec-out", "screencap", "-p"}},
                     {"hold_until_released", "screencap"}});
    rules.push_back({{"tool", "adb"}, {"args", {"-s", kSerial, "shell", "pidof 'com.example.app'"}}, {"stdout", "4242\n"}});
    rules.push_back({{"tool", "adb"},
                     {"args", {"-s", kSerial, "logcat", "-v", "epoch"}},
                     {"stdout", "1700000000.100  4242  4250 I App: first\n"},
                     {"hold_until_released", "logcat"}});
    rules.push_back({{"tool", "adb"},
                     {"args", {"-s", kSerial, "shell", "logcat -d -v epoch"}},
                     {"hold_until_released", "logcat-dump"}});
    env_.set_scenario({{"rules", rules}});
    ASSERT_NO_FATAL_FAILURE(start_next_daemon(env));
    select_device(*client_, kSerial);
    ASSERT_TRUE(start_capture().success());
  }
  // A daemon for the device as the scenario and its marks have it now.
  void start_next_daemon(std::vector<std::string> env = {}) {
    // The daemon logs each adb command it starts: the clean-up's commands have
    // short deadlines, which a slow fake may not meet before it records itself.
    env.insert(env.begin(), {"NO_COLOR=1", "BREVANTO_LOG=brevanto_core=info,brevanto_core::adb=debug"});
    daemon_ = std::make_unique<DaemonProcess>(env_.environment(env));
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = std::make_unique<GrpcClient>(daemon_->address());
    stub_ = BrevantoService::NewStub(client_->channel());
  }
  // Another daemon, once it serves, captures on the device through `client`.
  static void capture_with(DaemonProcess& daemon, std::unique_ptr<GrpcClient>& client) {
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
    client = std::make_unique<GrpcClient>(daemon.address());
    select_device(*client, kSerial);
    StartNetworkCaptureResponse started;
    auto status = client->call("StartNetworkCapture", StartNetworkCaptureRequest(), started, kCaptureCallDeadline);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(started.success()) << started.message() << daemon.stdout_text();
  }
  // A daemon of another user (the test runs as root) with a HOME of its own.
  static constexpr uid_t kOtherUser = 54321;
  static constexpr uid_t kThirdUser = 54322;
  // With `env` after the rest; "NAME" alone leaves NAME unset.
  std::unique_ptr<DaemonProcess> start_daemon_of_another_user(uid_t uid = kOtherUser,
                                                              const std::vector<std::string>& env = {}) {
    const std::string home = env_.home() + (uid == kOtherUser ? "-user" : "-user" + std::to_string(uid));
    std::filesystem::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    env_.share_with_other_users();
    std::vector<std::string> extra = {"NO_COLOR=1", "BREVANTO_LOG=brevanto_core=info,brevanto_core::adb=debug",
                                      "HOME=" + home, "TMPDIR=" + home};
    extra.insert(extra.end(), env.begin(), env.end());
    return std::make_unique<DaemonProcess>(environment_with(extra), std::vector<std::string>{}, std::nullopt, uid);
  }
  // The fake environment with `extra` (see FakeEnv::environment), where an
  // entry without "=" unsets that variable.
  std::vector<std::string> environment_with(const std::vector<std::string>& extra) const {
    std::vector<std::string> set, unset;
    for (const auto& entry : extra) {
      if (entry.find('=') == std::string::npos) {
        unset.push_back(entry + "=");
      } else {
        set.push_back(entry);
      }
    }
    auto env = env_.environment(set);
    std::erase_if(env, [&](const std::string& entry) {
      return std::any_of(unset.begin(), unset.end(), [&](const std::string& name) { return entry.starts_with(name); });
    });
    return env;
  }
  // A second daemon of this user with a HOME, and so a journal, of its own.
  std::unique_ptr<DaemonProcess> start_daemon_with_another_home(const std::string& name = "other",
                                                                std::vector<std::string> env = {}) {
    const std::string other_home = env_.home() + "-" + name;
    std::filesystem::create_directories(other_home);
    env.insert(env.begin(), {"NO_COLOR=1", "HOME=" + other_home});
    return std::make_unique<DaemonProcess>(env_.environment(env));
  }
  // A capture that another daemon's client asks for on the held device is
  // refused before that daemon touches it: the device keeps `marks`. Gives
  // the refusal's text.
  std::string capture_refused(GrpcClient& client, const std::vector<std::string>& marks) {
    env_.forget_calls();
    StartNetworkCaptureResponse refused;
    auto status = client.call("StartNetworkCapture", StartNetworkCaptureRequest(), refused, kCaptureCallDeadline);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_TRUE(env_.argv_of("adb").empty()) << "the second daemon touched the device";
    EXPECT_EQ(env_.marks(), marks);
    return status.error_message();
  }
  void start_recording() {
    ActionResponse recording;
    ASSERT_TRUE(client_->call("StartVideoRecording", StartVideoRecordingRequest(), recording).ok());
    ASSERT_TRUE(recording.success()) << recording.error_message();
    // Its file is on the device once the recorder runs.
    ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("screenrecord "); }));
  }
  // SIGKILL: no clean-up runs. The recorder the daemon started outlives it,
  // as a real `adb shell screenrecord` would, until the device ends it.
  void kill_daemon() {
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->wait_exit(30s));
    env_.release("screenrecord");
  }
  ~ShutdownWithCapture() override {
    for (const char* name : {"screencap", "logcat", "logcat-dump", "screenrecord", "removal"}) env_.release(name);
  }
  // A daemon log stream that has carried an event, so the daemon holds it.
  std::unique_ptr<grpc::ClientReader<DaemonLogEntry>> daemon_log_stream(grpc::ClientContext& context) {
    auto reader = stub_->StreamDaemonLogs(&context, StreamDaemonLogsRequest());
    auto first = std::async(std::launch::async, [&] {
      DaemonLogEntry entry;
      return reader->Read(&entry);
    });
    // The subscription is made when the call reaches the daemon: act until an
    // event arrives.
    while (first.wait_for(50ms) != std::future_status::ready) select_device(*client_, kSerial);
    EXPECT_TRUE(first.get());
    return reader;
  }
  // A device log stream that has carried its first line, so its logcat runs.
  std::unique_ptr<grpc::ClientReader<DeviceLogEntry>> device_log_stream(grpc::ClientContext& context) {
    StreamDeviceLogsRequest request;
    request.set_package_name("com.example.app");
    auto reader = stub_->StreamDeviceLogs(&context, request);
    DeviceLogEntry entry;
    EXPECT_TRUE(reader->Read(&entry));
    return reader;
  }
  // What the daemon logged from the signal on.
  std::string output_after_signal() const {
    std::string out = daemon_->stdout_text();
    size_t signal = out.find(", shutting down");
    return signal == std::string::npos ? "" : out.substr(signal);
  }
  // After the signal, the shutdown started the three reverts, and they took:
  // the device holds none of the capture's changes (or a recording's).
  ::testing::AssertionResult capture_undone() const {
    std::string out = output_after_signal();
    const std::string started = "Running adb command serial=emulator-5554 args=[";
    for (const std::string& command : {started + "\"shell\", \"iptables -t nat -X BREVANTO_REDIRECT\"]",
                                       started + "\"reverse\", \"--remove\", \"tcp:",
                                       started + "\"shell\", \"rm -f '/system/etc/security/cacerts/"}) {
      if (out.find(command) == std::string::npos) return ::testing::AssertionFailure() << "never ran: " << command;
    }
    if (auto left = env_.marks(); !left.empty()) {
      return ::testing::AssertionFailure() << "the device still holds " << debug_list(left);
    }
    if (std::filesystem::exists(journal_path())) {
      return ::testing::AssertionFailure() << "the journal still holds " << read_file(journal_path());
    }
    return ::testing::AssertionSuccess();
  }
  // The fakes the daemon started that still run (or wait to be reaped): once
  // it has exited, none may.
  std::vector<std::string> fakes_left() const {
    std::vector<std::string> left;
    for (const auto& call : env_.invocations()) {
      if (!process_gone(call.pid)) left.push_back(call.tool + " " + debug_list(call.argv));
    }
    return left;
  }
  // Every line holds once, in this order.
  static void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& line : lines) {
      size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << out;
      at = found + line.size();
    }
  }
  static void expect_shutting_down(const grpc::Status& status, const std::string& what) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << what << ": " << status.error_message();
    EXPECT_EQ(status.error_message(), "daemon shutting down") << what;
  }
  static bool exited_zero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }
  // The device holds none of the capture's changes, nor the journal any, and
  // a SIGTERM then ends the daemon with the clean last line.
  void expect_put_back_and_shut_down_clean() {
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    EXPECT_NE(output_after_signal().find("Brevanto daemon shut down cleanly"), std::string::npos)
        << output_after_signal();
  }
  // A restore cut by a killed run, of an app uninstalled since (its pushed
  // archive, then the restore, as a restore journals them), and a daemon
  // started that puts it right: nothing is left to put right, and its
  // pushed archive is ended and removed as the shell's user.
  static constexpr const char* kCutRestoreArchive =
      "/data/local/tmp/brevanto-app-state-6f1c2b0e-3a4d-4e5f-8a9b-0c1d2e3f4a5b.tar.gz";
  void start_after_a_cut_restore_of_an_app_uninstalled_since() {
    const std::string directory = env_.home() + "/.brevanto/journal";
    std::filesystem::create_directories(directory);
    std::filesystem::permissions(env_.home() + "/.brevanto", std::filesystem::perms::owner_all);
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    const std::string archive = kCutRestoreArchive;
    write_file(journal_path(), "brevanto-core device changes 1\nserial emulator-5554\napp-state-archive " + archive +
                                   " com.example.gone\napp-state-restore com.example.gone - cleared " + archive + "\n");
    std::filesystem::permissions(journal_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // No run-as: the app's user is gone with it.
    json rules = json::array({
        shell("pm path 'com.example.gone'", "", 1),
        shell("pkill -l KILL -f '[b]revanto-app-state-6f1c2b0e-3a4d-4e5f-8a9b-0c1d2e3f4a5b'", "", 1),
        shell("pgrep -f '[b]revanto-app-state-6f1c2b0e-3a4d-4e5f-8a9b-0c1d2e3f4a5b'", "", 1),
    });
    for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
    env_.set_scenario({{"rules", rules}});
    ASSERT_NO_FATAL_FAILURE(start_next_daemon());
    ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s))
        << daemon_->stdout_text();
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    const auto calls = env_.argv_of("adb");
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        std::vector<std::string>{"-s", kSerial, "shell", "rm -f '" + archive + "'"}),
              calls.end());
  }

  std::unique_ptr<BrevantoService::Stub> stub_;
};

// SIGHUP is what a closed terminal or a dropped ssh session sends: the same
// orderly shutdown, under its own name.
TEST_F(ShutdownWithCapture, OpenStreamsEndAtTheFirstSignalAndTheDeviceIsPutBack) {
  for (auto [sig, line] : {std::pair{SIGTERM, "Received SIGTERM, shutting down"},
                           std::pair{SIGHUP, "Received SIGHUP, shutting down"}}) {
    SCOPED_TRACE(line);
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing());
    // Deadlines, so that streams the daemon never ends fail the test.
    grpc::ClientContext log_context;
    log_context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto daemon_log = daemon_log_stream(log_context);
    grpc::ClientContext device_log_context;
    device_log_context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto device_log = device_log_stream(device_log_context);
    RawStream route(client_->channel(), "/brevanto.BrevantoService/NetworkRoute", 60s);
    NetworkRouteClientMessage register_route;
    register_route.mutable_register_route_request()->set_route_id("api");
    register_route.mutable_register_route_request()->set_url_pattern("**/api/*");
    ASSERT_TRUE(route.write(register_route.SerializeAsString()));
    ASSERT_TRUE(route.read());

    ASSERT_EQ(::kill(daemon_->pid(), sig), 0);
    // The log stream tells its client why it ends, and ends by itself with
    // what was logged up to the signal: the daemon did not have to cut it off.
    DaemonLogEntry entry;
    bool told = false;
    while (daemon_log->Read(&entry)) told |= entry.message() == line;
    EXPECT_TRUE(told);
    expect_shutting_down(daemon_log->Finish(), "StreamDaemonLogs");
    DeviceLogEntry device_entry;
    while (device_log->Read(&device_entry)) {
    }
    expect_shutting_down(device_log->Finish(), "StreamDeviceLogs");
    while (route.read()) {
    }
    expect_shutting_down(route.finish(), "NetworkRoute");
    EXPECT_TRUE(exited_zero(daemon_->wait_exit(30s)));
    EXPECT_TRUE(capture_undone());
    // The log stream's logcat ended with the stream, before the exit.
    EXPECT_EQ(fakes_left(), std::vector<std::string>{});
    std::string out = output_after_signal();
    EXPECT_EQ(out.find("Streams cut off"), std::string::npos) << out;
    EXPECT_NE(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
    daemon_.reset();
  }
}

// A call counts as finished once its reply has been written, not once its
// handler has returned: a reply that the client takes slowly still reaches it
// whole, and the drain, the clean-up and the exit wait for it.
TEST_F(ShutdownWithCapture, AReplyOnItsWayAtTheSignalReachesItsClientWhole) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1 << 20, 'p');
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(
      {{{"tool", "adb"},
        {"args", {"-s", kSerial, "exec-out", "screencap", "-p"}},
        {"lines", {{{"hold_until_released", "large-screencap"}, {"stdout_b64", base64::encode(png)}}}}}})));
  grpc::ClientContext log_context;
  log_context.set_deadline(std::chrono::system_clock::now() + 60s);
  auto daemon_log = daemon_log_stream(log_context);
  RawStream screenshot(slow_reader_channel(daemon_->address()), "/brevanto.BrevantoService/TakeScreenshot", 60s);
  ASSERT_TRUE(screenshot.write(ScreenshotRequest().SerializeAsString()));
  ASSERT_TRUE(screenshot.writes_done());
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.size() > 3 && argv[3] == "screencap"; }));

  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon_->wait_for_output("Received SIGTERM, shutting down"));
  env_.release("large-screencap");
  // The handler returns once the recorder's output is read; its reply is then
  // all that keeps the call open, and the client has not read it yet.
  pid_t recorder = 0;
  for (const auto& call : env_.invocations()) {
    if (call.argv.size() > 3 && call.argv[3] == "screencap") recorder = call.pid;
  }
  ASSERT_TRUE(wait_process_gone(recorder, 30s));
  EXPECT_FALSE(daemon_->wait_exit(1s));
  auto bytes = screenshot.read();
  ASSERT_TRUE(bytes);
  ScreenshotResponse reply;
  ASSERT_TRUE(reply.ParseFromString(*bytes));
  EXPECT_EQ(reply.data(), png);
  EXPECT_TRUE(screenshot.finish().ok());
  EXPECT_TRUE(exited_zero(daemon_->wait_exit(30s)));
  EXPECT_TRUE(capture_undone());
}

// The second signal ends the calls the drain waits for; their handlers stay
// blocked in device commands, and a recorder and a log stream run, but every
// child ends before the daemon exits.
TEST_F(ShutdownWithCapture, SecondSignalEndsTheCallsTheDrainWaitsForAndPutsTheDeviceBack) {
  for (auto [first, second, line] : {std::tuple{SIGTERM, SIGTERM, "Received SIGTERM again, ending every open call"},
                                     std::tuple{SIGINT, SIGINT, "Received Ctrl+C again, ending every open call"},
                                     std::tuple{SIGHUP, SIGHUP, "Received SIGHUP again, ending every open call"}}) {
    SCOPED_TRACE(line);
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing());
    ASSERT_NO_FATAL_FAILURE(start_recording());
    grpc::ClientContext device_log_context;
    device_log_context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto device_log = device_log_stream(device_log_context);
    auto screenshot = std::async(std::launch::async, [this] {
      ScreenshotResponse reply;
      return client_->call("TakeScreenshot", ScreenshotRequest(), reply, 60s);
    });
    auto logcat = std::async(std::launch::async, [this] {
      GetLogcatResponse reply;
      return client_->call("GetLogcat", GetLogcatRequest(), reply, 60s);
    });
    ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.size() > 3 && argv[3] == "screencap"; }));
    ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back() == "logcat -d -v epoch"; }));
    ASSERT_EQ(::kill(daemon_->pid(), first), 0);
    ASSERT_TRUE(daemon_->wait_for_output("shutting down"));
    // The held calls keep the drain, and with it the clean-up, waiting.
    EXPECT_FALSE(daemon_->wait_exit(300ms));
    EXPECT_EQ(daemon_->stdout_text().find("Cleaning up Android proxy settings"), std::string::npos);

    ASSERT_EQ(::kill(daemon_->pid(), second), 0);
    ASSERT_EQ(screenshot.wait_for(30s), std::future_status::ready);
    expect_shutting_down(screenshot.get(), "TakeScreenshot");
    ASSERT_EQ(logcat.wait_for(30s), std::future_status::ready);
    expect_shutting_down(logcat.get(), "GetLogcat");
    EXPECT_TRUE(exited_zero(daemon_->wait_exit(30s)));
    EXPECT_TRUE(capture_undone());
    EXPECT_EQ(fakes_left(), std::vector<std::string>{});
    expect_in_order(daemon_->stdout_text(),
                    {line, "Cleaning up Android proxy settings on shutdown", "Brevanto daemon shut down cleanly"});
    for (const char* name : {"screencap", "logcat", "logcat-dump", "screenrecord"}) env_.release(name);
    daemon_.reset();
  }
}

// A stop that a second signal cuts off has already taken the capture: the
// clean-up waits for its revert to finish (iptables -F and -X included)
// before it calls the shutdown clean.
TEST_F(ShutdownWithCapture, ASecondSignalDuringAStopLetsItsRevertFinish) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(
      {{{"tool", "adb"}, {"args", {"-s", kSerial, "shell", kRemoveJump}}, {"if_marked", "jump"},
        {"hold_until_released", "removal"}, {"unmark", "jump"}, {"iptables_nat", true}}})));
  auto stop = std::async(std::launch::async, [this] {
    StopNetworkCaptureResponse reply;
    return client_->call("StopNetworkCapture", StopNetworkCaptureRequest(), reply, kCaptureCallDeadline);
  });
  // The set-up removed a stale chain once; the stop's removal is the second.
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back() == kRemoveJump; }, 2));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon_->wait_for_output("Received SIGTERM, shutting down"));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  expect_shutting_down(stop.get(), "StopNetworkCapture");
  // Unless the removal reached its own 5 s deadline first (a loaded machine),
  // the clean-up finds the stop's revert under way and waits for it.
  const bool waited = daemon_->wait_for_output("Waiting for StopNetworkCapture to finish undoing the capture");
  env_.release("removal");
  EXPECT_TRUE(exited_zero(daemon_->wait_exit(30s)));
  // After the stop's removal of the jump, the chain was flushed and deleted
  // (the stop's other reverts ran beside it).
  std::vector<std::string> after_removal;
  bool removed = false;
  for (const auto& line : env_.shell_lines()) {
    if (line == kRemoveJump) {
      removed = true;
      after_removal.clear();
    } else if (removed && line.starts_with("iptables ")) {
      after_removal.push_back(line);
    }
  }
  EXPECT_EQ(after_removal, (std::vector<std::string>{"iptables -t nat -F BREVANTO_REDIRECT",
                                                     "iptables -t nat -X BREVANTO_REDIRECT", kListNat}));
  std::vector<std::string> lines = {"Received SIGTERM again, ending every open call",
                                    "Waiting for StopNetworkCapture to finish undoing the capture",
                                    "Brevanto daemon shut down cleanly"};
  if (!waited) lines.erase(lines.begin() + 1);
  expect_in_order(daemon_->stdout_text(), lines);
  EXPECT_EQ(fakes_left(), std::vector<std::string>{});
}

// A redirect that could not be removed, or whose removal could not be
// checked (the device went offline), may leave the device sending its web
// traffic to a proxy that is gone: the stop still answers what it captured,
// and says so and how to remove the redirect by hand; a shutdown that leaves
// it says so too, and does not call itself clean. The device still jumps to
// the chain, and the journal keeps the redirect for the next start.
class RedirectLeft : public ShutdownWithCapture {
 protected:
  void expect_reported(const json& refusals, const std::string& left, const std::string& warning) {
    const std::string by_hand =
        "Remove the redirect by hand: adb -s emulator-5554 shell 'iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT; "
        "iptables -t nat -F BREVANTO_REDIRECT; iptables -t nat -X BREVANTO_REDIRECT'";
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing(refusals));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/kept";
    auto started = start_capture();
    EXPECT_EQ(curl(started.proxy_port(), url), "origin saw /kept 200");
    auto stopped = stop_capture(false);
    EXPECT_TRUE(stopped.success());
    ASSERT_EQ(stopped.entries_size(), 1);
    EXPECT_EQ(stopped.entries(0).response_body(), "origin saw /kept");
    EXPECT_TRUE(stopped.revert_error().starts_with(left)) << stopped.revert_error();
    EXPECT_TRUE(stopped.revert_error().ends_with(by_hand)) << stopped.revert_error();
    ASSERT_TRUE(daemon_->wait_for_output(warning));
    EXPECT_EQ(env_.marks(), std::vector<std::string>{"jump"});
    daemon_.reset();

    // Shut down with the capture running. A capture never starts over a
    // leftover it cannot undo: the journal goes, and the device keeps the
    // jump as a run without a journal would have left it.
    std::filesystem::remove(journal_path());
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing(refusals));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    std::string out = output_after_signal();
    expect_in_order(out, {"Cleaning up Android proxy settings on shutdown", warning,
                          "WARN brevanto_core: Brevanto daemon shut down, but its clean-up could not undo everything"});
    EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
    EXPECT_EQ(env_.marks(), std::vector<std::string>{"jump"});
    daemon_.reset();
  }
};

TEST_F(RedirectLeft, ARefusedRemovalIsReported) {
  expect_reported(json::array({{{"tool", "adb"}, {"args", {"-s", kSerial, "shell", kRemoveJump}}, {"if_marked", "jump"},
                                {"exit", 1}, {"stderr", "iptables: Permission denied (you must be root).\n"}}}),
                  "The device emulator-5554 still redirects its web traffic (ports 80 and 443) to the capture proxy, "
                  "which has stopped: `iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT` failed",
                  "WARN brevanto_core::adb: The iptables redirect to the capture proxy could not be removed "
                  "serial=emulator-5554 cmd=\"iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT\"");
}

// The device went offline: the chain could not be read before its removal,
// so nothing was removed, which is no proof that the redirect is gone.
TEST_F(RedirectLeft, ARemovalWhoseCheckCouldNotRunIsReported) {
  const json offline = {{"exit", 1}, {"stderr", "error: device offline\n"}};
  expect_reported(
      json::array({with(with(shell_regex("iptables -t nat -[DFX] "), {{"if_marked", "jump"}}), offline),
                   with(shell(kListNat), offline)}),
      "The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy, which has "
      "stopped: whether the chain BREVANTO_REDIRECT holds only the capture's own rules could not be checked "
      "(`iptables -t nat -S` failed: adb command failed (exit exit status: 1): error: device offline\n), so nothing "
      "was removed",
      "WARN brevanto_core::adb: Could not read the iptables chain to the capture proxy before removing it "
      "serial=emulator-5554 cmd=\"iptables -t nat -S\"");
}

// A recording still running at the shutdown: nobody is left to pull its
// file, so the recorder is ended and the file removed from the device; a
// file that cannot be removed is named in a WARN, the shutdown is not called
// clean, and the journal keeps the file for the next start.
TEST_F(ShutdownWithCapture, ARecordingRunningAtShutdownIsEndedAndItsFileRemoved) {
  struct Case {
    std::string name;
    json first;
    bool removed;
  } cases[] = {
      {"the file is removed", json::array(), true},
      {"the file cannot be removed",
       json::array({with(shell_regex("rm -f '/sdcard/brevanto-recording-", 1),
                         {{"stderr", "rm: /sdcard/brevanto-recording.mp4: Read-only file system\n"}})}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing(c.first));
    ASSERT_NO_FATAL_FAILURE(start_recording());
    EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump", "recording"}));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    std::string out = output_after_signal();
    expect_in_order(out, {"Ending the video recording on shutdown", "args=[\"shell\", \"kill -INT $(pidof screenrecord)\"]",
                          "args=[\"shell\", \"rm -f '/sdcard/brevanto-recording-"});
    EXPECT_EQ(fakes_left(), std::vector<std::string>{});
    if (c.removed) {
      EXPECT_EQ(env_.marks(), std::vector<std::string>{});
      EXPECT_NE(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
      EXPECT_FALSE(std::filesystem::exists(journal_path()));
    } else {
      EXPECT_EQ(env_.marks(), std::vector<std::string>{"recording"});
      EXPECT_TRUE(std::regex_search(
          out, std::regex("WARN brevanto_core::grpc_server: The device emulator-5554 still has the screen recording "
                          "(/sdcard/brevanto-recording-[0-9a-f-]{36}\\.mp4): `rm -f '\\1'` failed: adb command failed "
                          "\\(exit exit status: 1\\): rm: /sdcard/brevanto-recording.mp4: Read-only file system\\\\n, "
                          "and the file is still there\\. Remove it by hand: adb -s emulator-5554 shell rm -f \\1\n")))
          << out;
      EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
      EXPECT_NE(read_file(journal_path()).find("\nrecording /sdcard/brevanto-recording-"), std::string::npos);
    }
    daemon_.reset();
  }
}

// A daemon killed with SIGKILL runs no clean-up: the device keeps what the
// capture and a recording changed. The next daemon finds them in its journal
// and undoes them at start-up, saying so, and the device is as before.
TEST_F(ShutdownWithCapture, WhatAKilledDaemonLeftIsUndoneByTheNextStart) {
  struct Case {
    std::string name;
    bool apex, iptables;
    std::vector<std::string> left;
    std::string undoing;
  } cases[] = {
      {"Android 14: the redirect, the overlay and a recording", true, true,
       {"overlay", "reverse", "jump", "recording"},
       "the iptables redirect \\(BREVANTO_REDIRECT\\), adb reverse tcp:[0-9]+, the capture CA's trust-store overlay, "
       "the screen recording /sdcard/brevanto-recording-[0-9a-f-]{36}\\.mp4"},
      {"Android 13 without iptables: the global proxy setting, the CA file and a recording", false, false,
       {"ca", "reverse", "proxy", "recording"},
       "the global HTTP proxy setting \\(127\\.0\\.0\\.1:[0-9]+\\), adb reverse tcp:[0-9]+, the capture CA "
       "/system/etc/security/cacerts/[0-9a-f]{8}\\.0, the screen recording /sdcard/brevanto-recording-[0-9a-f-]{36}\\.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(c.apex, c.iptables)));
    ASSERT_NO_FATAL_FAILURE(start_recording());
    EXPECT_EQ(env_.marks(), c.left);
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    EXPECT_EQ(env_.marks(), c.left);
    EXPECT_TRUE(std::filesystem::exists(journal_path()));

    ASSERT_NO_FATAL_FAILURE(start_next_daemon());
    ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
    const std::string out = daemon_->stdout_text();
    EXPECT_TRUE(std::regex_search(out, std::regex("WARN brevanto_core::adb: Undoing what an earlier run left on "
                                                  "emulator-5554: " + c.undoing + " serial=emulator-5554\n")))
        << out;
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
    daemon_.reset();
  }
}

// A killed daemon's redirect chain that another tool has since made its
// own (its rules lead to another port, or it holds a rule more) is not the
// capture's: the next daemon leaves it and OUTPUT's jump to it as they are,
// says what it found, and strikes the entry out. A chain still the
// capture's own is removed.
TEST_F(ShutdownWithCapture, AChainNoLongerTheCapturesOwnIsLeftByTheNextStart) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(uint16_t port)> since;  // the nat table once the daemon was killed
    std::string found;                                             // what the line names (none: it is removed)
  } cases[] = {
      {"redirected to another port", [](uint16_t) { return testing::capture_redirect_rules(9999); },
       "\"-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 9999\""},
      {"a rule more",
       [](uint16_t port) {
         auto rules = testing::capture_redirect_rules(port);
         rules.insert(rules.end() - 1,
                      "-A BREVANTO_REDIRECT -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports " + std::to_string(port));
         return rules;
       },
       "\"-A BREVANTO_REDIRECT -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports {port}\""},
      {"the capture's own", [](uint16_t port) { return testing::capture_redirect_rules(port); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(false, true)));
    const uint16_t port = mapped_device_port(env_);
    ASSERT_EQ(env_.list("nat"), testing::capture_redirect_rules(port));
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    const std::vector<std::string> since = c.since(port);
    env_.set_list("nat", since);
    env_.forget_calls();

    ASSERT_NO_FATAL_FAILURE(start_next_daemon());
    ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
    const std::string out = daemon_->stdout_text();
    const std::string said = "INFO brevanto_core::adb: The device's iptables chain BREVANTO_REDIRECT is not the capture's own";
    if (c.found.empty()) {
      EXPECT_EQ(env_.list("nat"), std::vector<std::string>{});
      EXPECT_EQ(env_.marks(), std::vector<std::string>{});
      EXPECT_EQ(out.find(said), std::string::npos) << out;
    } else {
      std::string found = c.found;
      if (const size_t at = found.find("{port}"); at != std::string::npos) found.replace(at, 6, std::to_string(port));
      EXPECT_EQ(env_.list("nat"), since);
      EXPECT_EQ(env_.marks(), std::vector<std::string>{"jump"});
      EXPECT_NE(out.find(said + ": the nat table has " + found + ", where the capture's chain holds only a RETURN of "
                         "loopback traffic and ports 80 and 443 redirected to device port " + std::to_string(port)),
                std::string::npos)
          << out;
      for (const auto& line : env_.shell_lines()) EXPECT_FALSE(line.starts_with("iptables -t nat -D")) << line;
    }
    // Struck out either way: nothing is left for a later start.
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
    daemon_.reset();
  }
}

// A device that is not connected when the next daemon starts keeps its
// journal, and what the killed daemon left on it is undone once it is seen.
TEST_F(ShutdownWithCapture, AnUnpluggedDeviceIsPutBackOnceItIsSeen) {
  ASSERT_NO_FATAL_FAILURE(start_capturing());
  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  env_.set_mark("unplugged", true);
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output(
      "What an earlier run left on this device is undone once it is connected serial=emulator-5554"));
  EXPECT_EQ(daemon_->stdout_text().find("Undoing what an earlier run left"), std::string::npos);
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump", "unplugged"}));
  EXPECT_TRUE(std::filesystem::exists(journal_path()));

  env_.set_mark("unplugged", false);
  ListDevicesResponse listed;
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  ASSERT_EQ(listed.devices_size(), 1);
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_NE(daemon_->stdout_text().find("WARN brevanto_core::adb: Undoing what an earlier run left on emulator-5554: "
                                        "the iptables redirect (BREVANTO_REDIRECT), adb reverse tcp:"),
            std::string::npos);
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

// A device that answers no command of its own while it is marked "offline"
// (its listing still shows it).
const json kOfflineDevice = {{"tool", "adb"}, {"args_prefix", {"-s", kSerial}}, {"if_marked", "offline"},
                             {"exit", 1}, {"stderr", "error: device offline\n"}};

// The lines of a text that start with `start`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with(start)) found.emplace_back(line);
  }
  return found;
}

// The entries of a revert_error, one for each change left: each starts a
// line with "The device " (an entry may span lines: a tool's error ends
// with one).
std::vector<std::string> revert_entries(const std::string& text) {
  std::vector<std::string> entries;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find("\nThe device ", at);
    entries.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? text.size() : next + 1;
  }
  return entries;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A redirect whose set-up failed part-way (the jump went in, then another
// app held the xtables lock, so neither the check nor the removal ran): the
// capture falls back to the proxy setting and says what it left; the jump
// stays journaled, the stop undoes it once the lock is free, and reports it
// otherwise; a shutdown with it still there is not clean.
TEST_F(ShutdownWithCapture, ARedirectWhoseSetUpFailedPartWayStaysJournaledUntilTheDeviceShowsItGone) {
  const json locked = {{"exit", 4}, {"stderr", "Another app is currently holding the xtables lock. Perhaps you want to "
                                               "use the -w option?\n"}};
  const json lock_rules = json::array({with(shell(kVerify), locked),
                                       with(with(shell(kRemoveJump), {{"unless_marked", "xtables-free"}}), locked)});
  for (bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "the lock is free by the stop" : "the lock stays held");
    env_.forget_calls();
    json rules = lock_rules;
    for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
    env_.set_scenario({{"rules", rules}});
    ASSERT_NO_FATAL_FAILURE(start_next_daemon());
    select_device(*client_, kSerial);
    auto started = start_capture();
    ASSERT_TRUE(started.success()) << started.message();
    EXPECT_NE(started.message().find("The device emulator-5554 still redirects its web traffic (ports 80 and 443) to "
                                     "the capture proxy"),
              std::string::npos)
        << started.message();
    EXPECT_TRUE(started.message().ends_with("using Android system HTTP proxy fallback")) << started.message();
    EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump", "proxy"}));
    const std::string redirect = "redirect device-port=" + std::to_string(mapped_device_port(env_));
    EXPECT_NE(read_file(journal_path()).find("\n" + redirect + "\n"), std::string::npos) << read_file(journal_path());

    env_.set_mark("xtables-free", freed);
    auto stopped = stop_capture(false);
    EXPECT_TRUE(stopped.success());
    if (freed) {
      EXPECT_EQ(stopped.revert_error(), "");
      EXPECT_EQ(env_.marks(), std::vector<std::string>{"xtables-free"});
      EXPECT_FALSE(std::filesystem::exists(journal_path()));
    } else {
      EXPECT_TRUE(stopped.revert_error().starts_with("The device emulator-5554 still redirects its web traffic"))
          << stopped.revert_error();
      EXPECT_EQ(env_.marks(), std::vector<std::string>{"jump"});
      EXPECT_EQ(read_file(journal_path()), "brevanto-core device changes 1\nserial emulator-5554\n" + redirect + "\n");
    }
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    std::string out = output_after_signal();
    EXPECT_EQ(out.find("shut down cleanly") != std::string::npos, freed) << out;
    EXPECT_EQ(env_.marks(), freed ? std::vector<std::string>{"xtables-free"} : std::vector<std::string>{"jump"});
    EXPECT_EQ(std::filesystem::exists(journal_path()), !freed);
    env_.set_mark("xtables-free", false);
    env_.set_mark("jump", false);
    std::filesystem::remove(journal_path());
    daemon_.reset();
  }
}

// A stop that cannot undo what the capture changed (the device went
// offline, an unmount was refused) still answers every exchange, and its
// revert_error names each change that is or may still be on the device,
// with how to remove it by hand; the journal keeps them. The shutdown tries
// them once more: a device that answers again is put back and the shutdown
// is clean; otherwise each is a WARN and the last line says so.
TEST_F(ShutdownWithCapture, AStopThatCannotUndoNamesEveryChangeAndTheShutdownTriesOnceMore) {
  // The overlay's undo ends in "true": the unmount is refused, silently.
  const json refused_unmount = with(shell_regex("zygotes=.* umount "), {{"if_marked", "overlay"}});
  struct Case {
    std::string name;
    bool apex, iptables;
    json first;
    bool offline_at_stop, offline_at_shutdown;
    std::vector<std::string> left;  // the revert_error's lines, their starts
    std::vector<std::string> marks_after_stop;
    std::vector<std::string> journal;  // what it holds after the stop, in the order it was changed
  } cases[] = {
      {"Android 13 without iptables, offline at the stop, back at the shutdown", false, false, json::array(), true,
       false,
       {"The device emulator-5554 may still have the global HTTP proxy setting (127.0.0.1:",
        "The device emulator-5554 may still have adb reverse tcp:",
        "The device emulator-5554 may still have the capture CA /system/etc/security/cacerts/"},
       {"ca", "reverse", "proxy", "offline"},
       {"ca-file /system/etc/security/cacerts/", "reverse ", "http-proxy "}},
      {"Android 14 with iptables, offline at the stop and at the shutdown", true, true, json::array(), true, true,
       {"The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the capture proxy",
        "The device emulator-5554 may still have adb reverse tcp:",
        "The device emulator-5554 may still have the capture CA's trust-store overlay: "},
       {"overlay", "reverse", "jump", "offline"},
       {"ca-overlay", "reverse ", "redirect"}},
      {"Android 14, the overlay's unmount refused", true, true, json::array({refused_unmount}), false, false,
       {"The device emulator-5554 still has the capture CA's trust-store overlay: `the overlay's unmounts` reported "
        "success, and /proc/mounts still lists a mount on /system/etc/security/cacerts. Remove it by hand: adb -s "
        "emulator-5554 reboot"},
       {"overlay"},
       {"ca-overlay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    json first = c.first;
    first.push_back(kOfflineDevice);
    ASSERT_NO_FATAL_FAILURE(start_capturing(first, rooted_device(c.apex, c.iptables)));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/kept";
    auto started = start_capture();  // the running capture's port
    EXPECT_EQ(curl(started.proxy_port(), url), "origin saw /kept 200");
    env_.set_mark("offline", c.offline_at_stop);
    auto stopped = stop_capture(false);
    EXPECT_TRUE(stopped.success());
    ASSERT_EQ(stopped.entries_size(), 1);
    auto left = revert_entries(stopped.revert_error());
    ASSERT_EQ(left.size(), c.left.size()) << stopped.revert_error();
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_TRUE(left[i].starts_with(c.left[i])) << left[i];
      EXPECT_NE(left[i].find("by hand: adb -s emulator-5554 "), std::string::npos) << left[i];
    }
    EXPECT_EQ(env_.marks(), c.marks_after_stop);
    auto journaled = lines_starting(read_file(journal_path()), "");
    ASSERT_EQ(journaled.size(), c.journal.size() + 2) << read_file(journal_path());
    for (size_t i = 0; i < c.journal.size(); ++i) EXPECT_TRUE(journaled[i + 2].starts_with(c.journal[i])) << journaled[i + 2];

    env_.set_mark("offline", c.offline_at_shutdown);
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    std::string out = output_after_signal();
    const bool put_back = c.offline_at_stop && !c.offline_at_shutdown;
    if (put_back) {
      EXPECT_EQ(env_.marks(), std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(journal_path()));
      EXPECT_NE(out.find("INFO brevanto_core: Brevanto daemon shut down cleanly"), std::string::npos) << out;
    } else {
      EXPECT_EQ(env_.marks(), c.marks_after_stop);
      EXPECT_EQ(lines_starting(read_file(journal_path()), "").size(), c.journal.size() + 2);
      EXPECT_EQ(count_of(out, "; the journal keeps it for the next start"), c.journal.size()) << out;
      EXPECT_NE(out.find("WARN brevanto_core: Brevanto daemon shut down, but its clean-up could not undo everything"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
    }
    env_.set_mark("offline", false);
    for (const char* mark : {"overlay", "reverse", "jump", "ca", "proxy"}) env_.set_mark(mark, false);
    std::filesystem::remove(journal_path());
    daemon_.reset();
  }
}

// What a killed run left and the next one cannot undo (the device is offline
// at start-up) stays in the journal, and the next shutdown is not clean.
TEST_F(ShutdownWithCapture, WhatAnEarlierRunLeftAndCannotBeUndoneKeepsTheShutdownFromBeingClean) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array({kOfflineDevice})));
  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  env_.set_mark("offline", true);
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("the journal keeps it for the next time the device is seen", 120s))
      << daemon_->stdout_text();
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  std::string out = output_after_signal();
  EXPECT_NE(out.find("WARN brevanto_core::adb: The device emulator-5554 may still have adb reverse tcp:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("it was not tried again (adb command failed (exit exit status: 1): error: device offline\\n)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Brevanto daemon shut down, but its clean-up could not undo everything"), std::string::npos) << out;
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump", "offline"}));
  EXPECT_TRUE(std::filesystem::exists(journal_path()));
}

// A second daemon on the same machine and device never touches the first
// one's live capture: its start is refused before it changes anything, the
// first one's stop then undoes its own changes, and both shut down clean.
TEST_F(ShutdownWithCapture, ASecondDaemonIsRefusedTheDeviceWhoseJournalTheFirstHolds) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(true, true)));
  const auto marks = env_.marks();
  EXPECT_EQ(marks, (std::vector<std::string>{"overlay", "reverse", "jump"}));
  DaemonProcess second(env_.environment({"NO_COLOR=1"}));
  ASSERT_TRUE(second.wait_until_serving()) << second.stderr_text();
  GrpcClient second_client(second.address());
  select_device(second_client, kSerial);
  EXPECT_EQ(capture_refused(second_client, marks), held_by(daemon_->pid()));
  EXPECT_EQ(second.stdout_text().find("left by an earlier run"), std::string::npos);

  auto stopped = stop_capture(false);
  EXPECT_TRUE(stopped.success());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  EXPECT_TRUE(exited_zero(second.stop(SIGTERM)));
  EXPECT_NE(second.stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
}

// A StopNetworkCapture reply far larger than the socket can hold, through a
// client that stops reading it: grpc++ still has most of it to write when
// the signal comes, and the system ends the connection once its peer has
// taken nothing for the keepalive timeout (10 s, grpc++'s TCP_USER_TIMEOUT).
// The reply and the exchanges it held are lost: that is a WARN naming the
// call, and the last line does not call the shutdown clean.
TEST_F(ShutdownWithCapture, AStopReplyItsClientStopsTakingIsReportedLost) {
  constexpr size_t kBody = 1024 * 1024;
  const std::string body(kBody, 'b');
  TestOrigin large([&](const network_proxy::ParsedRequest&) { return text_reply(body); });
  ASSERT_NO_FATAL_FAILURE(start_capturing());
  auto started = start_capture();
  Argv args = {"-sS", "--max-time", "60", "-x", "http://127.0.0.1:" + std::to_string(started.proxy_port()), "-w",
               "%{http_code}\n"};
  for (int i = 0; i < 12; ++i) args.insert(args.end(), {"-o", "/dev/null", fmt::format("http://127.0.0.1:{}/{}", large.port(), i)});
  auto fetched = process::run({.program = "curl", .args = args}, 120s);
  ASSERT_TRUE(fetched && fetched->success()) << (fetched ? fetched->stderr_text() : fetched.error().outer());

  ThrottledRelay relay(daemon_->port(), 4 * 1000 * 1000);
  ASSERT_TRUE(relay.valid());
  relay.pause_after(200 * 1000);
  GrpcClient slow(relay.address());
  auto stop = std::async(std::launch::async, [&] {
    StopNetworkCaptureResponse reply;
    return slow.call("StopNetworkCapture", StopNetworkCaptureRequest(), reply, kCaptureCallDeadline);
  });
  ASSERT_TRUE(relay.wait_delivered(200 * 1000, 120s));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_zero(daemon_->wait_exit(120s)));
  relay.resume();
  EXPECT_FALSE(stop.get().ok());
  std::string out = output_after_signal();
  expect_in_order(out, {"WARN brevanto_core::rpc: Replies may be cut off: a reply's connection ended before its client "
                        "had taken it method=/brevanto.BrevantoService/StopNetworkCapture bytes=",
                        "WARN brevanto_core: Brevanto daemon shut down, but replies may not have reached their clients"});
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
  // The stop had undone the capture.
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
}


// iptables refusing the set-up itself, whatever its exit status (adb on
// Android 6 passes none back) and whatever it cannot do (a shell without
// root, a shell that cannot run it, a kernel without the nat table), made no
// change: no redirect is journaled, the capture goes on with the proxy
// setting, its stop, a second capture and the shutdown are all clean.
TEST_F(ShutdownWithCapture, ARedirectRefusedByIptablesIsNeverJournaled) {
  const json no_root = json::array({
      shell("id", "uid=2000(shell) gid=2000(shell)\n"),
      {{"tool", "adb"}, {"args", {"-s", kSerial, "root"}}, {"stdout", "adbd cannot run as root in production builds\n"}},
  });
  auto refusing = [](json rules, const json& iptables_answer) {
    rules.push_back(with(shell_regex("iptables "), iptables_answer));
    return rules;
  };
  const std::string not_root = "can't initialize iptables table `nat': Permission denied (you must be root)\n";
  const struct Case {
    std::string name;
    json rules;
    std::vector<std::string> marks;  // while the capture runs
  } cases[] = {
      {"no root, the refusal printed with exit 0",
       refusing(no_root, {{"stdout", "iptables v1.4.20: " + not_root +
                                         "Perhaps iptables or your kernel needs to be upgraded.\n"}}),
       {"reverse", "proxy"}},
      {"no root, exit 3", refusing(no_root, {{"exit", 3}, {"stderr", "iptables v1.8.7 (legacy): " + not_root}}),
       {"reverse", "proxy"}},
      {"a shell that may not run iptables, exit 126",
       refusing(no_root, {{"exit", 126}, {"stderr", "/system/bin/sh: iptables: can't execute: Permission denied\n"}}),
       {"reverse", "proxy"}},
      {"rooted, a kernel without the nat table, exit 3",
       refusing(json::array(), {{"exit", 3},
                                {"stderr", "iptables v1.8.7 (legacy): can't initialize iptables table `nat': Table does "
                                           "not exist (do you need to insmod?)\nPerhaps iptables or your kernel needs "
                                           "to be upgraded.\n"}}),
       {"ca", "reverse", "proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_capturing(c.rules, rooted_device(false, true)));
    EXPECT_EQ(read_file(journal_path()).find("redirect"), std::string::npos) << read_file(journal_path());
    EXPECT_EQ(env_.marks(), c.marks);
    auto stopped = stop_capture(false);
    EXPECT_TRUE(stopped.success());
    EXPECT_EQ(stopped.revert_error(), "");
    auto again = start_capture();
    EXPECT_TRUE(again.success());
    EXPECT_EQ(again.message().find("may still"), std::string::npos) << again.message();
    EXPECT_EQ(stop_capture(false).revert_error(), "");
    expect_put_back_and_shut_down_clean();
    const std::string out = daemon_->stdout_text();
    EXPECT_EQ(out.find("may still"), std::string::npos) << out;
  }
}

// A redirect journaled by a killed run, on a rooted device whose shell
// cannot run iptables at all: the read-back's "can't execute" shows that the
// redirect cannot be there (a refusal for want of root would not). It is
// struck out without `adb root`, a capture starts, and everything is clean.
TEST_F(ShutdownWithCapture, ARedirectLeftWhereIptablesCannotRunAtAllIsStruckOut) {
  const std::string directory = env_.home() + "/.brevanto/journal";
  std::filesystem::create_directories(directory);
  std::filesystem::permissions(env_.home() + "/.brevanto", std::filesystem::perms::owner_all);
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
  write_file(journal_path(), "brevanto-core device changes 1\nserial emulator-5554\nredirect\n");
  std::filesystem::permissions(journal_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  json rules = json::array({with(shell_regex("iptables "), {{"exit", 126}, {"stderr", "/system/bin/sh: iptables: can't "
                                                                                       "execute: Permission denied\n"}})});
  for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
  env_.set_scenario({{"rules", rules}});
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  select_device(*client_, kSerial);
  auto started = start_capture();
  EXPECT_TRUE(started.success()) << started.message();
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  expect_put_back_and_shut_down_clean();
  for (const auto& argv : env_.argv_of("adb")) EXPECT_FALSE(argv.size() == 3 && argv[2] == "root") << debug_list(argv);
}

// A killed run's folder in the daemon's TMPDIR, with a record naming
// `child` by its true program and start.
std::filesystem::path plant_killed_run_naming(const std::string& temp, const Sleeper& child) {
  const std::filesystem::path run = std::filesystem::path(temp) / "brevanto-run-Kil1ed";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  write_file((run / "lock").string(), "");
  write_file((run / fmt::format("child-{}", child.pid())).string(),
             fmt::format("{} {} {} sleep\n", child.pid(), child.started_after(), child.started_before()));
  return run;
}

// A child that a killed run started and that still runs (on macOS an adb
// push outlives its daemon) but whose state the next daemon cannot tell
// (here its /proc entry is hidden from the daemon, and so from `ps`): the
// run's folder stays, the start-up says so, and no app-state undo acts while
// it may still bring back what the undo removes. The journal keeps the
// archive and the shutdown is not clean.
TEST_F(ShutdownWithCapture, AChildOfAKilledRunWhoseStateCannotBeToldHoldsBackTheAppStateUndo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the daemon's own needs root";
  if (!std::filesystem::exists("/usr/bin/unshare") || !std::filesystem::exists("/usr/bin/mount")) {
    GTEST_SKIP() << "no unshare or mount (util-linux) in /usr/bin on this machine";
  }
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const auto run = plant_killed_run_naming(env_.home(), child);
  TempDir empty;
  // sh -c's $0 is the empty folder laid over the child's /proc entry.
  const std::string hide = fmt::format("/usr/bin/mount --bind \"$0\" /proc/{}", child.pid());
  // Hidden where `ps` inside the namespace no longer lists it.
  const std::string listed = fmt::format(" && {{ /bin/ps -o pid= -p {} || true; }}", child.pid());
  auto tried = process::run(
      {.program = "/usr/bin/unshare", .args = {"-m", "--", "/bin/sh", "-c", hide + listed, empty.path().string()}},
      30s);
  if (!tried || !tried->success() || !trim(tried->stdout_text()).empty()) {
    GTEST_SKIP() << "no mount namespace that hides a process's /proc entry: "
                 << (tried ? tried->stderr_text() : tried.error().outer());
  }
  const std::string archive = "/data/local/tmp/brevanto-app-state-0b5e5a3c-6d7e-4f80-9a1b-2c3d4e5f6a7b.tar.gz";
  std::filesystem::create_directories(std::filesystem::path(journal_path()).parent_path());
  write_file(journal_path(),
             "brevanto-core device changes 1\nserial emulator-5554\napp-state-archive " + archive + "\n");
  std::filesystem::permissions(journal_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  daemon_ = std::make_unique<DaemonProcess>(
      env_.environment({"NO_COLOR=1", "BREVANTO_LOG=brevanto_core=info,brevanto_core::adb=debug"}),
      std::vector<std::string>{}, std::nullopt, std::nullopt,
      std::vector<std::string>{"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", hide + " && exec \"$@\"",
                               empty.path().string()});
  ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
  const std::string left = fmt::format(
      "A process that a run that was killed had started could not be ended: sleep (process {}), whose state the "
      "system could not tell: ",
      child.pid());
  ASSERT_TRUE(daemon_->wait_for_output(left, 120s)) << daemon_->stdout_text();
  ASSERT_TRUE(daemon_->wait_for_output("still runs on this host and may still work on it", 120s))
      << daemon_->stdout_text();
  EXPECT_TRUE(child.runs());
  EXPECT_TRUE(std::filesystem::exists(run / fmt::format("child-{}", child.pid())));
  EXPECT_TRUE(std::filesystem::exists(journal_path()));
  for (const auto& argv : env_.argv_of("adb")) {
    EXPECT_TRUE(argv.size() < 3 || argv[2] != "shell" || argv.back().find(archive) == std::string::npos)
        << debug_list(argv);
  }
  ASSERT_TRUE(daemon_->stop(SIGTERM, 120s));
  EXPECT_EQ(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos)
      << daemon_->stdout_text();
}

// A killed run's record that names another user's process by its true
// program and start (a process of that user's, started in a group of its
// own): root's daemon, which could signal it, leaves it running, says
// nothing of it, and the app-state undo goes ahead; the folder goes.
TEST_F(ShutdownWithCapture, AnotherUsersProcessThatAKilledRunNamesIsLeftAloneAndHoldsNothingBack) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Sleeper other({"/usr/bin/setpriv", fmt::format("--reuid={}", kOtherUser), fmt::format("--regid={}", kOtherUser),
                 "--clear-groups", "--"});
  ASSERT_GT(other.pid(), 0);
  const auto run = plant_killed_run_naming(env_.home(), other);
  ASSERT_NO_FATAL_FAILURE(start_after_a_cut_restore_of_an_app_uninstalled_since());
  EXPECT_FALSE(std::filesystem::exists(run));
  EXPECT_TRUE(other.runs());
  EXPECT_EQ(daemon_->stdout_text().find("could not be ended"), std::string::npos) << daemon_->stdout_text();
  EXPECT_EQ(daemon_->stdout_text().find("Ended a process that a run that was killed had started"), std::string::npos)
      << daemon_->stdout_text();
  expect_put_back_and_shut_down_clean();
}

// A restore cut by a killed run, of an app uninstalled since: its data went
// with it, so nothing is left to put right. Its pushed archive is ended and
// removed as the shell's user, the entry is struck out naming the app, and
// a capture starts.
TEST_F(ShutdownWithCapture, ACutRestoreOfAnAppNoLongerInstalledHoldsNothingBack) {
  ASSERT_NO_FATAL_FAILURE(start_after_a_cut_restore_of_an_app_uninstalled_since());
  EXPECT_NE(daemon_->stdout_text().find("The app state restore of com.example.gone on emulator-5554 was cut, and the "
                                        "app is no longer installed: nothing is left to put right"),
            std::string::npos)
      << daemon_->stdout_text();
  select_device(*client_, kSerial);
  auto started = start_capture();
  EXPECT_TRUE(started.success()) << started.message();
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  expect_put_back_and_shut_down_clean();
}

// Where adb does not pass the shell's exit status back (Android 6 and
// older), a read-back that prints an error is no listing: the undo cannot be
// checked, the stop says so and the journal keeps the change.
TEST_F(ShutdownWithCapture, AReadBackThatIsNotTheListingAskedForProvesNothing) {
  const json error_texts = json::array({
      shell(kListNat, "Another app is currently holding the xtables lock. Perhaps you want to use the -w option?\n"),
      {{"tool", "adb"}, {"args", {"-s", kSerial, "reverse", "--list"}}, {"stdout", "error: closed\n"}},
  });
  ASSERT_NO_FATAL_FAILURE(start_capturing(error_texts));
  auto stopped = stop_capture(false);
  auto left = revert_entries(stopped.revert_error());
  ASSERT_EQ(left.size(), 2u) << stopped.revert_error();
  EXPECT_TRUE(left[0].starts_with("The device emulator-5554 may still redirect its web traffic")) << left[0];
  EXPECT_NE(left[0].find("it answered \"Another app is currently holding the xtables lock. Perhaps you want to use "
                         "the -w option?\", not the nat table's rules"),
            std::string::npos)
      << left[0];
  EXPECT_TRUE(left[1].starts_with("The device emulator-5554 may still have adb reverse tcp:")) << left[1];
  EXPECT_NE(left[1].find("it answered \"error: closed\""), std::string::npos) << left[1];
  const std::string journaled = read_file(journal_path());
  EXPECT_NE(journaled.find("\nredirect device-port="), std::string::npos) << journaled;
  EXPECT_NE(journaled.find("\nreverse "), std::string::npos) << journaled;
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  EXPECT_EQ(output_after_signal().find("shut down cleanly"), std::string::npos) << output_after_signal();
}

// Two daemons of this user with different HOMEs (and so journals) share one
// hold on the device: the second is refused before it changes anything.
TEST_F(ShutdownWithCapture, ADaemonWithAnotherHomeIsRefusedTheDevice) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(true, true)));
  const auto marks = env_.marks();
  auto second = start_daemon_with_another_home();
  ASSERT_TRUE(second->wait_until_serving()) << second->stderr_text();
  GrpcClient second_client(second->address());
  select_device(second_client, kSerial);
  EXPECT_EQ(capture_refused(second_client, marks), held_by(daemon_->pid()));
  auto stopped = stop_capture(false);
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  // The hold went with the capture: the second daemon may capture now.
  env_.forget_calls();
  StartNetworkCaptureResponse started;
  auto taken = second_client.call("StartNetworkCapture", StartNetworkCaptureRequest(), started, kCaptureCallDeadline);
  EXPECT_TRUE(taken.ok()) << taken.error_message();
  EXPECT_TRUE(started.success()) << started.message();
  EXPECT_TRUE(exited_zero(second->stop(SIGTERM)));
  EXPECT_NE(second->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
}

// No change without its undo on disk: where the journal cannot be kept the
// capture is refused with the reason, and the device is never touched.
TEST_F(ShutdownWithCapture, ACaptureWithoutAJournalIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> spoil;
    std::string reason;
  } cases[] = {
      {"the journal's place is a file",
       [](const std::string& home) {
         std::filesystem::create_directories(home + "/.brevanto");
         write_file(home + "/.brevanto/journal", "not a directory");
       },
       "/.brevanto/journal"},
      {"the journal's place is a symbolic link",
       [](const std::string& home) {
         std::filesystem::create_directories(home + "/elsewhere");
         std::filesystem::create_directories(home + "/.brevanto");
         std::filesystem::create_directory_symlink(home + "/elsewhere", home + "/.brevanto/journal");
       },
       "/.brevanto/journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env_.home() + "/.brevanto");
    std::filesystem::remove_all(env_.home() + "/elsewhere");
    c.spoil(env_.home());
    env_.set_scenario({{"rules", rooted_device(true, true)}});
    ASSERT_NO_FATAL_FAILURE(start_next_daemon());
    select_device(*client_, kSerial);
    env_.forget_calls();
    StartNetworkCaptureResponse reply;
    auto status = client_->call("StartNetworkCapture", StartNetworkCaptureRequest(), reply, kCaptureCallDeadline);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_TRUE(status.error_message().starts_with("No capture changes emulator-5554: the device change journal "
                                                   "cannot be kept in "))
        << status.error_message();
    EXPECT_NE(status.error_message().find(c.reason), std::string::npos) << status.error_message();
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    for (const auto& argv : env_.argv_of("adb")) {
      EXPECT_TRUE(argv.size() < 3 || (argv[2] != "reverse" && argv[2] != "push")) << debug_list(argv);
    }
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    daemon_.reset();
  }
}

// A stop that could not undo (the device went offline) leaves its changes
// for the device's return: once a listing shows it ready again they are
// undone, the hold goes, and the shutdown is clean.
TEST_F(ShutdownWithCapture, WhatAStopCouldNotUndoIsUndoneWhenTheDeviceComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array({kOfflineDevice})));
  env_.set_mark("offline", true);
  auto stopped = stop_capture(false);
  EXPECT_NE(stopped.revert_error(), "");
  env_.set_mark("unplugged", true);
  ListDevicesResponse listed;
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  env_.set_mark("unplugged", false);
  env_.set_mark("offline", false);
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what a capture left on the device", 120s)) << daemon_->stdout_text();
  expect_put_back_and_shut_down_clean();
}

// A stop whose client gave up and a start right after it run one after the
// other. The stop's read-back of the mounts is held here; a start that ran
// ahead would mount its overlay meanwhile (and so let the read-back answer
// what it saw before), and the stop would strike out the entry the start
// reuses, leaving the overlay mounted after the next stop. Run one after the
// other, the next stop takes it down.
TEST_F(ShutdownWithCapture, AStopAndAStartThatOverlapRunOneAfterTheOther) {
  const json rules = json::array({
      with(shell(kListMounts, kMounts), {{"if_marked", "stopping"}, {"unmark", "stopping"}, {"mark", "read-back-held"},
                                         {"hold_until_released", "read-back"}}),
      with(shell_regex("mount -t tmpfs "), {{"if_marked", "read-back-held"}, {"unmark", "read-back-held"},
                                            {"mark", "overlay"}, {"release", "read-back"}}),
  });
  ASSERT_NO_FATAL_FAILURE(start_capturing(rules, rooted_device(true, true)));
  env_.forget_calls();
  env_.set_mark("stopping", true);
  auto first_stop = std::async(std::launch::async, [this] { return stop_capture(false); });
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back() == kListMounts; }));
  auto start = std::async(std::launch::async, [this] { return start_capture(); });
  EXPECT_TRUE(first_stop.get().success());
  EXPECT_TRUE(start.get().success());
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"overlay", "reverse", "jump"}));
  auto second_stop = stop_capture(false);
  EXPECT_EQ(second_stop.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

// A second signal while a start waits on a wedged device ends that device
// call at once; the start gives up and the clean-up puts back what it had
// changed, long before the held call would have ended.
TEST_F(ShutdownWithCapture, ASecondSignalEndsAStartBlockedOnTheDevice) {
  const json wedged = json::array({{{"tool", "adb"}, {"args_regex", "^-s emulator-5554 reverse tcp:"},
                                    {"hold_until_released", "wedged"}}});
  env_.set_scenario({{"rules", [&] {
                        json rules = wedged;
                        for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
                        return rules;
                      }()}});
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  select_device(*client_, kSerial);
  auto start = std::async(std::launch::async, [this] {
    StartNetworkCaptureResponse reply;
    return client_->call("StartNetworkCapture", StartNetworkCaptureRequest(), reply, kCaptureCallDeadline);
  });
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.size() > 2 && argv[2] == "reverse" && argv[3].starts_with("tcp:"); }));
  pid_t wedged_call = 0;
  for (const auto& call : env_.invocations()) {
    if (call.argv.size() > 3 && call.argv[2] == "reverse" && call.argv[3].starts_with("tcp:")) wedged_call = call.pid;
  }
  EXPECT_EQ(env_.marks(), std::vector<std::string>{"ca"});
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon_->wait_for_output("Received SIGTERM, shutting down"));
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_TRUE(wait_process_gone(wedged_call, 60s));
  EXPECT_TRUE(exited_zero(daemon_->wait_exit(120s)));
  expect_shutting_down(start.get(), "StartNetworkCapture");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  env_.release("wedged");
}

// The device's own proxy setting is read before the capture writes its
// own, journaled with it, and put back by the stop.
TEST_F(ShutdownWithCapture, TheDevicesOwnProxySettingIsPutBack) {
  const json own_proxy = json::array({
      with(shell("settings get global http_proxy", "10.1.2.3:3128\n"), {{"unless_marked", "proxy"}}),
      with(shell("settings put global http_proxy '10.1.2.3:3128'"), {{"unmark", "proxy"}}),
  });
  ASSERT_NO_FATAL_FAILURE(start_capturing(own_proxy, rooted_device(false, false)));
  EXPECT_NE(read_file(journal_path()).find(" 10.1.2.3:3128\n"), std::string::npos) << read_file(journal_path());
  auto stopped = stop_capture(false);
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_TRUE(ran("settings put global http_proxy '10.1.2.3:3128'"));
  EXPECT_FALSE(ran("settings put global http_proxy :0"));
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
}

// The journal's undo writes the device's own setting back only over the
// capture's own: a setting someone made on the device since a killed
// daemon's capture stays as it is, and the journal lets go of it, saying
// what the device shows.
TEST_F(ShutdownWithCapture, AProxySettingMadeSinceAKilledCaptureIsLeftAsItIs) {
  // Whatever its form: a value that is no host:port (a host alone, an empty
  // text, a URL) is someone's all the same, and keeps no later capture off
  // the device.
  for (const std::string since : {"10.9.9.9:8080", "proxyhost", "", "http://proxy.corp:3128"}) {
    SCOPED_TRACE(since);
    const json own_proxy = json::array({
        with(shell("settings get global http_proxy", since + "\n"), {{"if_marked", "changed"}}),
        with(shell("settings get global http_proxy", "10.1.2.3:3128\n"), {{"unless_marked", "proxy"}}),
        with(shell("settings put global http_proxy '10.1.2.3:3128'"), {{"unmark", "proxy"}}),
    });
    ASSERT_NO_FATAL_FAILURE(start_capturing(own_proxy, rooted_device(false, false)));
    EXPECT_NE(read_file(journal_path()).find(" 10.1.2.3:3128\n"), std::string::npos) << read_file(journal_path());
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    env_.set_mark("changed", true);

    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_next_daemon());
    ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s))
        << daemon_->stdout_text();
    const std::string out = daemon_->stdout_text();
    EXPECT_NE(out.find("INFO brevanto_core::adb: The device's proxy setting reads " + debug_quote(since) +
                       ", not the capture's own 127.0.0.1:"),
              std::string::npos)
        << out;
    EXPECT_FALSE(ran("settings put global http_proxy"));
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    // No leftover keeps a capture off the device: its claim is not refused.
    select_device(*client_, kSerial);
    StartNetworkCaptureResponse again;
    auto status = client_->call("StartNetworkCapture", StartNetworkCaptureRequest(), again, kCaptureCallDeadline);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (again.success()) stop_capture(false);
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    EXPECT_NE(daemon_->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos)
        << daemon_->stdout_text();
  }
}

// A killed daemon's journal beside this one's, of a device this run never
// saw, still holds changes: the shutdown says so and is not clean. A kill
// leaves the journal's lock file beside it, unlocked; a journal whose lock a
// running daemon holds is that daemon's, and keeps no shutdown from being clean.
TEST_F(ShutdownWithCapture, AKilledDaemonsJournalOfAnUnseenDeviceKeepsTheShutdownFromBeingClean) {
  const std::string directory = env_.home() + "/.brevanto/journal";
  std::filesystem::create_directories(directory);
  std::filesystem::permissions(env_.home() + "/.brevanto", std::filesystem::perms::owner_all);
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
  const std::string unseen = directory + "/emulator-5556.journal";
  const std::string lock = directory + "/emulator-5556.lock";
  const auto private_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  for (const bool held_by_a_running_daemon : {false, true}) {
    SCOPED_TRACE(held_by_a_running_daemon ? "its lock held" : "its lock left by a kill");
    write_file(unseen, "brevanto-core device changes 1\nserial emulator-5556\nreverse 41000\n");
    std::filesystem::permissions(unseen, private_file);
    write_file(lock, "");
    std::filesystem::permissions(lock, private_file);
    UniqueFd holder(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    if (held_by_a_running_daemon) {
      ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start_capturing());
    EXPECT_EQ(stop_capture(false).revert_error(), "");
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    const std::string out = output_after_signal();
    const std::string warning = "WARN brevanto_core::adb: The change journal " + unseen +
                                " of a brevanto-core no longer running holds adb reverse tcp:41000; it is undone once "
                                "a daemon sees the device serial=emulator-5556";
    EXPECT_EQ(out.find(warning) != std::string::npos, !held_by_a_running_daemon) << out;
    EXPECT_EQ(out.find("shut down cleanly") != std::string::npos, held_by_a_running_daemon) << out;
    EXPECT_TRUE(std::filesystem::exists(unseen));
    daemon_.reset();
  }
}

// A daemon killed during a capture, then a daemon with another HOME (and so
// another journal) taking the device: it finds the killed one's journal
// through the device's hold and undoes what that left before it changes the
// device, so that the device ends as it was before either, its own proxy
// setting included, and its last line is clean.
TEST_F(ShutdownWithCapture, ADaemonWithAnotherHomePutsBackWhatAKilledOneLeft) {
  const json own_proxy = json::array({
      with(shell("settings get global http_proxy", "10.1.2.3:3128\n"), {{"unless_marked", "proxy"}}),
      with(shell("settings put global http_proxy '10.1.2.3:3128'"), {{"unmark", "proxy"}}),
  });
  ASSERT_NO_FATAL_FAILURE(start_capturing(own_proxy, rooted_device(false, false)));
  const auto reverse = lines_starting(read_file(journal_path()), "reverse ");
  ASSERT_EQ(reverse.size(), 1u) << read_file(journal_path());
  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "proxy"}));
  auto second = start_daemon_with_another_home();
  ASSERT_TRUE(second->wait_until_serving()) << second->stderr_text();
  GrpcClient second_client(second->address());
  // Seeing the device already takes the killed daemon's journal over.
  select_device(second_client, kSerial);
  StartNetworkCaptureResponse started;
  auto status = second_client.call("StartNetworkCapture", StartNetworkCaptureRequest(), started, kCaptureCallDeadline);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(started.success()) << started.message();
  // The killed daemon's reverse mapping went too, not only the one the
  // second daemon made.
  EXPECT_TRUE(env_.wait_for_call("adb", [&](const Argv& argv) {
    return argv.size() == 5 && argv[2] == "reverse" && argv[3] == "--remove" && argv[4] == "tcp:" + device_port_of(reverse[0]);
  }));
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  StopNetworkCaptureResponse stopped;
  ASSERT_TRUE(second_client.call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  // The device's own setting went back each time, never the killed capture's.
  for (const auto& line : env_.shell_lines()) {
    EXPECT_FALSE(line.starts_with("settings put global http_proxy '127.0.0.1:")) << line;
  }
  EXPECT_TRUE(ran("settings put global http_proxy '10.1.2.3:3128'"));
  EXPECT_TRUE(exited_zero(second->stop(SIGTERM)));
  const std::string out = second->stdout_text();
  EXPECT_NE(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
}

// A stop that could not undo (the device was offline) is tried again once
// any call finds the device ready, a listing or a selection alone, though
// no listing ever saw it away.
TEST_F(ShutdownWithCapture, WhatAStopCouldNotUndoIsUndoneWhenAnyCallFindsTheDeviceReady) {
  for (const std::string method : {"ListDevices", "SetDevice"}) {
    SCOPED_TRACE(method);
    ASSERT_NO_FATAL_FAILURE(start_capturing(json::array({kOfflineDevice})));
    env_.set_mark("offline", true);
    EXPECT_NE(stop_capture(false).revert_error(), "");
    env_.set_mark("offline", false);
    if (method == "ListDevices") {
      ListDevicesResponse listed;
      ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
    } else {
      select_device(*client_, kSerial);
    }
    ASSERT_TRUE(daemon_->wait_for_output("Undid what a capture left on the device", 120s)) << daemon_->stdout_text();
    expect_put_back_and_shut_down_clean();
  }
}

// A start whose undo of a leftover fails is refused before it changes
// anything: the capture's own proxy setting would be the leftover's entry,
// and the retry would reset it under the capture. Once the retry has undone
// the leftover a capture starts, and the device going away and coming back
// never resets that capture's setting.
TEST_F(ShutdownWithCapture, AStartOverALeftoverItCouldNotUndoIsRefused) {
  const json stuck = json::array({
      kOfflineDevice,
      with(shell("settings put global http_proxy :0"), {{"if_marked", "stuck"}, {"exit", 255},
                                                        {"stderr", "Security exception: permission denied\n"}}),
  });
  ASSERT_NO_FATAL_FAILURE(start_capturing(stuck, rooted_device(false, false)));
  env_.set_mark("offline", true);
  EXPECT_NE(stop_capture(false).revert_error(), "");
  env_.set_mark("offline", false);
  env_.set_mark("stuck", true);
  env_.forget_calls();
  StartNetworkCaptureResponse reply;
  auto status = client_->call("StartNetworkCapture", StartNetworkCaptureRequest(), reply, kCaptureCallDeadline);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(status.error_message().starts_with("No capture changes emulator-5554: what an earlier capture left on "
                                                 "it could not be undone: the global HTTP proxy setting (127.0.0.1:"))
      << status.error_message();
  for (const auto& argv : env_.argv_of("adb")) {
    EXPECT_TRUE(argv.size() < 4 || (argv[2] != "push" && !argv[3].starts_with("tcp:") &&
                                    !argv[3].starts_with("settings put global http_proxy 127")))
        << debug_list(argv);
  }
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"proxy", "stuck"}));
  env_.set_mark("stuck", false);
  ListDevicesResponse listed;
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what a capture left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_TRUE(start_capture().success());
  env_.forget_calls();
  // Away and back: every look at the device finds nothing left to retry.
  env_.set_mark("unplugged", true);
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  env_.set_mark("unplugged", false);
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  expect_put_back_and_shut_down_clean();
  // The stop alone reset the setting: no retry took it from the capture.
  const auto lines = env_.shell_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "settings put global http_proxy :0"), 1) << debug_list(lines);
}

// The device's own setting of the form a capture writes, through the user's
// own `adb reverse tcp:8888` to a debugging proxy: put back when that leads
// to a listener on the host, and otherwise taken for a leftover and reset;
// the WARN says which and why. It is judged again at the stop: one whose
// listener has gone by then is reset too.
TEST_F(ShutdownWithCapture, ALoopbackProxySettingIsPutBackWhenItLeadsToAListener) {
  const LoopbackListener listener = listen_on_loopback();
  const uint16_t live = ntohs(listener.address.sin_port);
  std::optional<LoopbackListener> closing = listen_on_loopback();
  const uint16_t gone_by_the_stop = ntohs(closing->address.sin_port);
  // Held for the whole test: a port only released could be another test's
  // listener by the time the daemon looks.
  const ReservedPort unanswered = hold_unanswered_port();
  const uint16_t dead = unanswered.port;
  std::optional<ReservedPort> held_after_closing;
  struct Case {
    std::string name;
    std::optional<uint16_t> host_port;
    bool put_back;
    std::string warning;
    std::string stop_warning = "";
  } cases[] = {
      {"a reverse to a listener", live, true,
       fmt::format("The device's proxy setting 127.0.0.1:8888 has the form a capture writes, but is taken for the "
                   "device's own: adb reverse tcp:8888 leads to host port {}, where a program listens. It is put back "
                   "when the capture stops",
                   live)},
      {"a reverse to a listener gone by the stop", gone_by_the_stop, false,
       fmt::format("The device's proxy setting 127.0.0.1:8888 has the form a capture writes, but is taken for the "
                   "device's own: adb reverse tcp:8888 leads to host port {}, where a program listens. It is put back "
                   "when the capture stops",
                   gone_by_the_stop),
       fmt::format("The device's proxy setting 127.0.0.1:8888, taken for the device's own when the capture began, is "
                   "not put back: adb reverse tcp:8888 leads to host port {}, where nothing listens. The undo resets "
                   "the setting",
                   gone_by_the_stop)},
      {"a reverse to nothing", dead, false,
       fmt::format("The device's proxy setting 127.0.0.1:8888 is taken for one a capture wrote, left by a "
                   "brevanto-core that did not undo it: adb reverse tcp:8888 leads to host port {}, where nothing "
                   "listens. It is not put back: the undo resets the setting",
                   dead)},
      {"no reverse", std::nullopt, false,
       "The device's proxy setting 127.0.0.1:8888 is taken for one a capture wrote, left by a brevanto-core that did "
       "not undo it: no adb reverse maps its device port 8888. It is not put back: the undo resets the setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json own_proxy = json::array({
        with(shell("settings get global http_proxy", ":0\n"), {{"if_marked", "reset"}}),
        with(shell("settings get global http_proxy", "127.0.0.1:8888\n"), {{"unless_marked", "proxy"}}),
        with(shell("settings put global http_proxy '127.0.0.1:8888'"), {{"unmark", "proxy"}}),
        with(shell("settings put global http_proxy :0"), {{"unmark", "proxy"}, {"mark", "reset"}}),
    });
    // The user's own mapping, there before the daemon first lists the device.
    if (c.host_port) {
      own_proxy.push_back({{"tool", "adb"}, {"args", {"devices", "-l"}}, {"times", 1},
                           {"stdout", "List of devices attached\n" + kSerial + " device transport_id:1\n"},
                           {"add_line", {{"list", "reverse"}, {"line", fmt::format("host-19 tcp:8888 tcp:{}", *c.host_port)}}}});
    }
    env_.forget_calls();
    ASSERT_NO_FATAL_FAILURE(start_capturing(own_proxy, rooted_device(false, false)));
    EXPECT_NE(daemon_->stdout_text().find("WARN brevanto_core::adb: " + c.warning + " serial=emulator-5554\n"),
              std::string::npos)
        << daemon_->stdout_text();
    if (!c.stop_warning.empty()) {
      closing.reset();
      held_after_closing = hold_unanswered_port(gone_by_the_stop);
    }
    EXPECT_EQ(stop_capture(false).revert_error(), "");
    EXPECT_EQ(daemon_->stdout_text().find("WARN brevanto_core::adb: " + c.stop_warning + " serial=emulator-5554\n") !=
                  std::string::npos,
              !c.stop_warning.empty())
        << daemon_->stdout_text();
    EXPECT_EQ(ran("settings put global http_proxy '127.0.0.1:8888'"), c.put_back);
    EXPECT_EQ(ran("settings put global http_proxy :0"), !c.put_back);
    EXPECT_EQ(env_.marks(), c.put_back ? std::vector<std::string>{} : std::vector<std::string>{"reset"});
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    EXPECT_NE(output_after_signal().find("Brevanto daemon shut down cleanly"), std::string::npos);
    daemon_.reset();
  }
}

// A redirect set up as root, and adbd restarted without root under the
// capture (the rules stay): iptables then refuses every listing "(you must be
// root)", which proves nothing. The stop regains root as the set-up did and
// removes the redirect; where it cannot, the redirect "may still" be there,
// the journal keeps it, and no later line calls the shutdown clean.
TEST_F(ShutdownWithCapture, ARedirectMadeAsRootIsReadBackAsRootOnceAdbdLostIt) {
  const std::string refusal =
      "iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you must be root)\n"
      "Perhaps iptables or your kernel needs to be upgraded.\n";
  const json root_argv = json::array({"-s", kSerial, "root"});
  struct Case {
    std::string name;
    json root;
    bool regained;
  } cases[] = {
      {"root regained",
       {{"tool", "adb"}, {"args", root_argv}, {"stdout", "restarting adbd as root\n"}, {"unmark", "unrooted"}}, true},
      {"root not regained", {{"tool", "adb"}, {"args", root_argv}, {"exit", 1}, {"stderr", "error: closed\n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    const json unrooted = json::array({
        with(shell_regex("iptables "), {{"if_marked", "unrooted"}, {"exit", 3}, {"stderr", refusal}}),
        with(shell("id", "uid=2000(shell) gid=2000(shell)\n"), {{"if_marked", "unrooted"}}),
        c.root,
    });
    ASSERT_NO_FATAL_FAILURE(start_capturing(unrooted, rooted_device(false, true)));
    EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump"}));
    env_.set_mark("unrooted", true);
    const std::string left = stop_capture(false).revert_error();
    EXPECT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.size() == 3 && argv[2] == "root"; }));
    EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
    const std::string out = output_after_signal();
    if (c.regained) {
      EXPECT_EQ(left, "");
      EXPECT_EQ(env_.marks(), std::vector<std::string>{});
      EXPECT_NE(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
    } else {
      EXPECT_NE(left.find("The device emulator-5554 may still redirect its web traffic (ports 80 and 443) to the "
                          "capture proxy, which has stopped: the nat table's rules can be read only as root"),
                std::string::npos)
          << left;
      EXPECT_NE(left.find("Remove the redirect by hand: adb -s emulator-5554 root; adb -s emulator-5554 shell "
                          "'iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT"),
                std::string::npos)
          << left;
      EXPECT_EQ(env_.marks(), (std::vector<std::string>{"jump", "unrooted"}));
      EXPECT_EQ(lines_starting(read_file(journal_path()), "redirect").size(), 1u) << read_file(journal_path());
      EXPECT_NE(out.find("may still redirect its web traffic"), std::string::npos) << out;
      EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
      std::filesystem::remove(journal_path());
      env_.set_mark("unrooted", false);
      env_.set_mark("jump", false);
    }
    daemon_.reset();
  }
}

// The hold file removed under a running capture (by its owner, root, a
// cleaner of old files): the capturing daemon takes it again, so a second
// daemon's capture is refused, and the first keeps its traffic.
TEST_F(ShutdownWithCapture, AHoldFileRemovedUnderACaptureIsTakenAgain) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(true, true)));
  const auto marks = env_.marks();
  std::filesystem::remove(hold_path());
  ASSERT_TRUE(daemon_->wait_for_output("this daemon took it again", 120s)) << daemon_->stdout_text();
  EXPECT_EQ(hold_record(), (adb::HoldRecord{.pid = daemon_->pid(), .uid = ::geteuid(),
                                            .journal = env_.home() + "/.brevanto/journal"}));
  auto second = start_daemon_with_another_home();
  ASSERT_TRUE(second->wait_until_serving()) << second->stderr_text();
  GrpcClient second_client(second->address());
  select_device(second_client, kSerial);
  EXPECT_EQ(capture_refused(second_client, marks), held_by(daemon_->pid()));
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_TRUE(exited_zero(second->stop(SIGTERM)));
  EXPECT_NE(second->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos);
  expect_put_back_and_shut_down_clean();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// The pointer beside the hold names a journal no daemon can read (its
// directory open to others, or a journal of another serial): the next
// capture's daemon names it in a WARN and points to its own journal, so that
// once it is killed a daemon in a third HOME finds what it left.
TEST_F(ShutdownWithCapture, APointerToAJournalThatCannotBeReadIsReplaced) {
  const std::string pointer = hold_path();
  const std::string stale = env_.dir().file("stale-journal");
  const std::string own = env_.home() + "/.brevanto/journal";
  struct Case {
    std::string name;
    std::filesystem::perms mode;
    std::string serial;
    std::string why;
  } cases[] = {
      {"its directory is not private", std::filesystem::perms::all, kSerial,
       stale + " is not private to this user (mode 0777)"},
      {"it is another serial's", std::filesystem::perms::owner_all, "emulator-5556",
       "not the journal of emulator-5554"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(stale);
    write_file(stale + "/emulator-5554.journal", "brevanto-core device changes 1\nserial " + c.serial + "\nreverse 41999\n");
    std::filesystem::permissions(stale + "/emulator-5554.journal",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(stale, c.mode);
    // Left by a killed daemon of this user.
    write_file(pointer, adb::hold_text(adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr),
                                       kSerial, {.journal = stale}));
    ASSERT_NO_FATAL_FAILURE(start_capturing());
    const std::string out = daemon_->stdout_text();
    EXPECT_NE(out.find("WARN brevanto_core::adb: The change journal " + stale + "/emulator-5554.journal that " +
                       pointer + " names cannot be read: " + c.why),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("the pointer names this daemon's journal directory " + own + " instead"), std::string::npos)
        << out;
    EXPECT_EQ(hold_record().journal, own);
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
    EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump"}));
    auto third = start_daemon_with_another_home("third");
    ASSERT_TRUE(third->wait_until_serving()) << third->stderr_text();
    GrpcClient third_client(third->address());
    select_device(third_client, kSerial);
    ASSERT_TRUE(third->wait_for_output("Undid what an earlier run left on the device", 120s)) << third->stdout_text();
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_TRUE(exited_zero(third->stop(SIGTERM)));
    EXPECT_NE(third->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos)
        << third->stdout_text();
    std::filesystem::remove_all(stale);
    daemon_.reset();
  }
}

// Daemons of one user started from a login shell (XDG_RUNTIME_DIR set) and
// by cron (neither it nor TMPDIR set), with HOMEs of their own: both take
// the one hold on the device that every daemon on the machine takes. The
// second is refused while the first captures, and once the first is killed
// it finds that one's journal and puts the device back, its reverse mapping
// included.
TEST_F(ShutdownWithCapture, DaemonsOfOneUserShareOneHoldWhateverTheirEnvironment) {
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  const std::string runtime = env_.dir().file("run");
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  auto login = start_daemon_with_another_home("login", {"XDG_RUNTIME_DIR=" + runtime});
  std::unique_ptr<GrpcClient> login_client;
  ASSERT_NO_FATAL_FAILURE(capture_with(*login, login_client));
  const auto reverse = lines_starting(read_file(env_.home() + "-login/.brevanto/journal/" + kSerial + ".journal"),
                                      "reverse ");
  ASSERT_EQ(reverse.size(), 1u);
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump"}));

  auto cron = start_daemon_with_another_home("cron", {"TMPDIR="});
  ASSERT_TRUE(cron->wait_until_serving()) << cron->stderr_text();
  GrpcClient cron_client(cron->address());
  select_device(cron_client, kSerial);
  EXPECT_EQ(capture_refused(cron_client, {"ca", "reverse", "jump"}), held_by(login->pid()));

  // Killed: the second daemon's capture takes the first one's journal over
  // and puts the device back before it changes anything.
  ASSERT_EQ(::kill(login->pid(), SIGKILL), 0);
  ASSERT_TRUE(login->wait_exit(30s));
  StartNetworkCaptureResponse taken;
  auto status = cron_client.call("StartNetworkCapture", StartNetworkCaptureRequest(), taken, kCaptureCallDeadline);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(taken.success()) << taken.message();
  const std::string out = cron->stdout_text();
  EXPECT_NE(out.find("this daemon takes it over"), std::string::npos) << out;
  EXPECT_NE(out.find("Undid what an earlier run left on the device"), std::string::npos) << out;
  EXPECT_TRUE(env_.wait_for_call("adb", [&](const Argv& argv) {
    return argv.size() == 5 && argv[2] == "reverse" && argv[3] == "--remove" && argv[4] == "tcp:" + device_port_of(reverse[0]);
  }));
  StopNetworkCaptureResponse stopped;
  ASSERT_TRUE(cron_client.call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_TRUE(exited_zero(cron->stop(SIGTERM)));
  EXPECT_NE(cron->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos) << cron->stdout_text();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// Daemons of two users on one machine reach the same device through the one
// adb server: the hold is one for both. Here a user's daemon captures and
// root's is refused before it changes anything, named the holder; the user's
// daemon killed, root's capture takes its journal over (root may read it),
// puts the device back, and its stop and shutdown are clean.
TEST_F(ShutdownWithCapture, AnotherUsersDaemonHoldsTheDeviceAndRootTakesOverWhatItLeft) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  auto user = start_daemon_of_another_user();
  std::unique_ptr<GrpcClient> user_client;
  ASSERT_NO_FATAL_FAILURE(capture_with(*user, user_client));
  const std::string their_journal = env_.home() + "-user/.brevanto/journal/" + kSerial + ".journal";
  const auto reverse = lines_starting(read_file(their_journal), "reverse ");
  ASSERT_EQ(reverse.size(), 1u);
  const auto marks = env_.marks();
  EXPECT_EQ(marks, (std::vector<std::string>{"ca", "reverse", "jump"}));

  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  select_device(*client_, kSerial);
  EXPECT_EQ(capture_refused(*client_, marks), held_by(user->pid(), kOtherUser));

  ASSERT_EQ(::kill(user->pid(), SIGKILL), 0);
  ASSERT_TRUE(user->wait_exit(30s));
  EXPECT_TRUE(start_capture().success());
  const std::string out = daemon_->stdout_text();
  EXPECT_NE(out.find("The change journal " + their_journal + " of a brevanto-core of " +
                     adb::journal_internal::describe_user(kOtherUser) + ", no longer running, holds "),
            std::string::npos)
      << out;
  EXPECT_TRUE(env_.wait_for_call("adb", [&](const Argv& argv) {
    return argv.size() == 5 && argv[2] == "reverse" && argv[3] == "--remove" && argv[4] == "tcp:" + device_port_of(reverse[0]);
  }));
  EXPECT_FALSE(std::filesystem::exists(their_journal));
  EXPECT_EQ(hold_record(),
            (adb::HoldRecord{.pid = daemon_->pid(), .uid = 0, .journal = env_.home() + "/.brevanto/journal"}));
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  expect_put_back_and_shut_down_clean();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// Root's daemon captures and a user's is refused, named the holder. Root's
// killed, the user's daemon cannot read what root's journal lists: its start
// is refused before it changes anything, saying whose leftover it is, until
// a root daemon has put the device back; then the user's captures.
TEST_F(ShutdownWithCapture, ADaemonOfAnotherUserIsRefusedWhatRootsKilledDaemonLeft) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(false, true)));
  const auto marks = env_.marks();
  const pid_t root_pid = daemon_->pid();
  auto user = start_daemon_of_another_user();
  ASSERT_TRUE(user->wait_until_serving()) << user->stderr_text();
  GrpcClient user_client(user->address());
  select_device(user_client, kSerial);
  EXPECT_EQ(capture_refused(user_client, marks), held_by(root_pid, 0));

  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  EXPECT_EQ(capture_refused(user_client, marks),
            fmt::format("No capture changes emulator-5554: What a brevanto-core of user root that no longer runs left "
                        "on emulator-5554 is not this user's to undo (process {}; its hold file {} names its journal "
                        "{}/.brevanto/journal): only a brevanto-core of user root can read that journal and undo what "
                        "it lists. Start one to put the device back",
                        root_pid, hold_path(), env_.home()));

  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
  StartNetworkCaptureResponse taken;
  auto status = user_client.call("StartNetworkCapture", StartNetworkCaptureRequest(), taken, kCaptureCallDeadline);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(taken.success()) << taken.message();
  EXPECT_EQ(hold_record().uid, kOtherUser);
  StopNetworkCaptureResponse stopped;
  ASSERT_TRUE(user_client.call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_TRUE(exited_zero(user->stop(SIGTERM)));
  EXPECT_NE(user->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos) << user->stdout_text();
  expect_put_back_and_shut_down_clean();
}

// A user's daemon whose hold file was replaced by something of root's it
// can neither take nor move: it changes nothing on the device, its stop
// included, until it can take its hold again; then what it left is undone
// when the device is seen. A stale hold file of its own, even one it may
// not write to (mode 0444), is never reused: a fresh one takes its place.
TEST_F(ShutdownWithCapture, AUserDaemonThatCannotTakeItsHoldAgainChangesNothing) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  auto user = start_daemon_of_another_user();
  std::unique_ptr<GrpcClient> user_client;
  ASSERT_NO_FATAL_FAILURE(capture_with(*user, user_client));
  const auto marks = env_.marks();
  std::filesystem::remove(hold_path());
  std::filesystem::create_directory(hold_path());
  struct Tidy {
    std::string path;
    ~Tidy() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } tidy{hold_path()};
  const std::string lost = "the hold on emulator-5554 was lost (its file " + hold_path() +
                           " was removed or replaced) and cannot be taken again: " + hold_path() +
                           " is not a regular file of user root, which this user cannot move out of the way";
  ASSERT_TRUE(user->wait_for_output(lost + "; no further change is made on the device", 120s)) << user->stdout_text();
  env_.forget_calls();
  StopNetworkCaptureResponse stopped;
  ASSERT_TRUE(user_client->call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  const auto left = split_lines(stopped.revert_error());
  EXPECT_EQ(left.size(), 3u) << stopped.revert_error();
  for (const auto& line : left) {
    EXPECT_TRUE(line.starts_with("The device emulator-5554 keeps ") && line.ends_with(", not undone: " + lost)) << line;
  }
  EXPECT_TRUE(env_.argv_of("adb").empty()) << "the daemon changed the device it does not hold";
  EXPECT_EQ(env_.marks(), marks);

  // Taken again once it can be: the device seen, what the capture left goes.
  std::filesystem::remove(hold_path());
  ListDevicesResponse listed;
  ASSERT_TRUE(user_client->call("ListDevices", ListDevicesRequest(), listed).ok());
  ASSERT_TRUE(user->wait_for_output("Undid what a capture left on the device", 120s)) << user->stdout_text();
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(hold_path()));

  write_file(hold_path(), adb::hold_text(adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr),
                                         kSerial, {}));
  ASSERT_EQ(::chown(hold_path().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(hold_path().c_str(), 0444), 0);
  const std::string stale = read_file(hold_path());
  UniqueFd kept(::open(hold_path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept);
  StartNetworkCaptureResponse started;
  ASSERT_TRUE(user_client->call("StartNetworkCapture", StartNetworkCaptureRequest(), started, kCaptureCallDeadline).ok());
  EXPECT_TRUE(started.success()) << started.message();
  struct stat fresh {}, old {};
  ASSERT_EQ(::stat(hold_path().c_str(), &fresh), 0);
  ASSERT_EQ(::fstat(kept.get(), &old), 0);
  EXPECT_NE(fresh.st_ino, old.st_ino);
  EXPECT_EQ(fresh.st_uid, kOtherUser);
  EXPECT_EQ(fresh.st_mode & 07777, 0600u);
  std::string was(stale.size() + 64, '\0');
  was.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(kept.get(), was.data(), was.size(), 0))));
  EXPECT_EQ(was, stale);
  ASSERT_TRUE(user_client->call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
  EXPECT_TRUE(exited_zero(user->stop(SIGTERM)));
  EXPECT_NE(user->stdout_text().find("Brevanto daemon shut down cleanly"), std::string::npos) << user->stdout_text();
}

// A hold lost (its file removed) and taken by another holder before this
// daemon could take it again: the device is that holder's now. This
// daemon's stop changes nothing there and names each change it leaves to
// it; its journal keeps them, its shutdown is not clean, and once the
// device is free the next daemon of this HOME puts it back.
TEST_F(ShutdownWithCapture, ADaemonThatLostItsHoldLeavesTheDeviceToItsNewHolder) {
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(false, true)));
  const auto marks = env_.marks();
  const auto journaled = read_file(journal_path());
  // Another holder, in the moment before this daemon's next look.
  std::filesystem::remove(hold_path());
  UniqueFd other(::open(hold_path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  write_file(hold_path(), adb::hold_text(adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr),
                                         kSerial, {.pid = ::getpid(), .uid = ::geteuid()}));
  const std::string lost = "the hold on emulator-5554 was lost (its file " + hold_path() +
                           " was removed or replaced), and another brevanto-core running on this machine took it "
                           "since (" + holder(::getpid()) + "): the device is no longer this daemon's to change";
  ASSERT_TRUE(daemon_->wait_for_output(lost, 120s)) << daemon_->stdout_text();
  env_.forget_calls();
  auto stopped = stop_capture(false);
  EXPECT_TRUE(stopped.success());
  const auto left = split_lines(stopped.revert_error());
  EXPECT_EQ(left.size(), 3u) << stopped.revert_error();
  for (const std::string change : {"the iptables redirect (BREVANTO_REDIRECT)", "adb reverse tcp:", "the capture CA "}) {
    EXPECT_NE(stopped.revert_error().find(change), std::string::npos) << stopped.revert_error();
  }
  for (const auto& line : left) {
    EXPECT_TRUE(line.starts_with("The device emulator-5554 keeps ") && line.ends_with(", not undone: " + lost)) << line;
  }
  EXPECT_TRUE(env_.argv_of("adb").empty()) << "the daemon changed the device it no longer holds";
  EXPECT_EQ(env_.marks(), marks);
  EXPECT_EQ(read_file(journal_path()), journaled);
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  const std::string out = output_after_signal();
  EXPECT_NE(out.find("Brevanto daemon shut down, but its clean-up could not undo everything"), std::string::npos) << out;
  EXPECT_TRUE(env_.argv_of("adb").empty()) << "the shutdown changed the device the daemon no longer holds";

  // The other holder gone, the next daemon of this HOME puts the device back.
  other.reset();
  std::filesystem::remove(hold_path());
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  expect_put_back_and_shut_down_clean();
}

// Android 6 passes no exit status back, so the chain's flush and delete
// "succeed" with their complaints printed: the jump went, but the chain
// stays with its three rules, the capture's own. The stop and the shutdown
// read the whole nat table back, name the chain left and how to remove it,
// and the shutdown is not called clean; the journal keeps the redirect.
TEST_F(ShutdownWithCapture, AChainLeftBehindItsJumpIsNamedAndNoShutdownIsClean) {
  const std::string lock_busy = "Another app is currently holding the xtables lock. Perhaps you want to use the -w option?";
  const json android6 = json::array({
      with(shell_regex("iptables -t nat -N "), {{"mark", "chain"}, {"iptables_nat", true}}),
      with(shell("iptables -t nat -F BREVANTO_REDIRECT", lock_busy + "\n"), {{"if_marked", "chain"}}),
      with(shell("iptables -t nat -X BREVANTO_REDIRECT", "iptables: Directory not empty.\n"), {{"if_marked", "chain"}}),
  });
  // The nat table is read back only once the jump went: the chain alone is listed.
  ASSERT_NO_FATAL_FAILURE(start_capturing(android6));
  const uint16_t port = mapped_device_port(env_);
  std::vector<std::string> chain = testing::capture_redirect_rules(port);
  chain.pop_back();  // OUTPUT's jump
  const std::string left =
      "The device emulator-5554 still has the iptables chain BREVANTO_REDIRECT (3 rules in it; OUTPUT no longer jumps "
      "to it, so no traffic goes through it): `iptables -t nat -F BREVANTO_REDIRECT` failed: it exited 0 but printed: " +
      lock_busy +
      ". Remove it by hand: adb -s emulator-5554 shell 'iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT; iptables -t "
      "nat -F BREVANTO_REDIRECT; iptables -t nat -X BREVANTO_REDIRECT'";
  auto stopped = stop_capture(false);
  EXPECT_TRUE(stopped.success());
  EXPECT_EQ(stopped.revert_error(), left);
  EXPECT_EQ(env_.marks(), std::vector<std::string>{"chain"});
  EXPECT_EQ(env_.list("nat"), chain);
  EXPECT_EQ(lines_starting(read_file(journal_path()), "redirect"),
            std::vector<std::string>{"redirect device-port=" + std::to_string(port)});
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  const std::string out = output_after_signal();
  // The shutdown's removal finds no jump left to remove, as iptables says.
  EXPECT_NE(out.find("WARN brevanto_core::adb: The iptables chain BREVANTO_REDIRECT could not be removed "
                     "serial=emulator-5554 cmd=\"iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT\" error=\"adb command "
                     "failed (exit exit status: 1): iptables: Bad rule (does a matching rule exist in that chain?)."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The device emulator-5554 still has the iptables chain BREVANTO_REDIRECT (3 rules in it; OUTPUT "
                     "no longer jumps to it, so no traffic goes through it)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; the journal keeps it for the next start"), std::string::npos) << out;
  EXPECT_EQ(env_.list("nat"), chain);
  EXPECT_NE(out.find("WARN brevanto_core: Brevanto daemon shut down, but its clean-up could not undo everything"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos) << out;
  EXPECT_EQ(env_.marks(), std::vector<std::string>{"chain"});
}

// A Python string literal of the text (JSON's form is one for ASCII).
std::string py(const std::string& text) { return json(text).dump(); }

// A user makes the hold file before root's daemon captures and keeps it open
// for writing. Root's daemon never takes that file: a fresh one of root's
// own takes its place, so what the user then writes through its handle (a
// third user's private journal folder as the journal, root's first process
// as the holder) reaches nothing any daemon reads. The user's own daemon is
// told the real holder; when the device comes back, root's daemon acts on
// its own journal only, and the third user's folder stays as it was.
TEST_F(ShutdownWithCapture, AHoldFileAUserMadeAndKeepsOpenIsNeverRootsHold) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kThirdUser = 54322;
  const std::string third_home = env_.home() + "-third";
  const std::string third = third_home + "/.brevanto/journal";
  std::filesystem::create_directories(third);
  write_file(third + "/emulator-5554.journal", "brevanto-core device changes 1\nserial emulator-5554\nreverse 43999\n");
  write_file(third + "/emulator-5554.lock", "");
  for (const std::string& path : {third_home, third_home + "/.brevanto", third, third + "/emulator-5554.journal",
                                 third + "/emulator-5554.lock"}) {
    ASSERT_EQ(::chown(path.c_str(), kThirdUser, kThirdUser), 0);
    ASSERT_EQ(::chmod(path.c_str(), std::filesystem::is_directory(path) ? 0700 : 0600), 0);
  }
  const auto third_tree = tree_of(third_home);
  env_.share_with_other_users();
  const std::string server = adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr);
  AnotherUser user(kOtherUser);
  ASSERT_EQ(user.run("fd = os.open(" + py(hold_path()) + ", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)\n" +
                     "os.write(fd, " + py(adb::hold_text(server, kSerial, {.pid = 999999, .uid = kOtherUser})) +
                     ".encode())"),
            "");
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array({kOfflineDevice})));
  const adb::HoldRecord roots{.pid = daemon_->pid(), .uid = 0, .journal = env_.home() + "/.brevanto/journal"};
  struct stat hold {};
  ASSERT_EQ(::stat(hold_path().c_str(), &hold), 0);
  EXPECT_EQ(hold.st_uid, 0u);
  EXPECT_EQ(hold.st_mode & 07777, 0600u);
  EXPECT_EQ(hold_record(), roots);
  // Through its handle, the user names the third user's folder and root's first process.
  ASSERT_EQ(user.run("os.ftruncate(fd, 0)\nos.pwrite(fd, " +
                     py(adb::hold_text(server, kSerial, {.pid = 1, .uid = 0, .journal = third})) + ".encode(), 0)"),
            "");
  EXPECT_EQ(hold_record(), roots);
  const auto marks = env_.marks();
  auto theirs = start_daemon_of_another_user();
  ASSERT_TRUE(theirs->wait_until_serving()) << theirs->stderr_text();
  GrpcClient their_client(theirs->address());
  select_device(their_client, kSerial);
  EXPECT_EQ(capture_refused(their_client, marks), held_by(daemon_->pid(), 0));

  // The device goes away under the stop and comes back: what is left is
  // undone from root's own journal, and from nothing the user wrote.
  env_.set_mark("offline", true);
  EXPECT_NE(stop_capture(false).revert_error(), "");
  env_.set_mark("offline", false);
  ListDevicesResponse listed;
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what a capture left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_EQ(tree_of(third_home), third_tree);
  EXPECT_EQ(daemon_->stdout_text().find("set aside"), std::string::npos) << daemon_->stdout_text();
  EXPECT_EQ(daemon_->stdout_text().find(third), std::string::npos) << daemon_->stdout_text();
  EXPECT_TRUE(exited_zero(theirs->stop(SIGTERM)));
  expect_put_back_and_shut_down_clean();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// Root's daemon is killed while it captures. Its hold file is open to
// nobody else: another user can neither read it nor take its lock (the
// note beside it, which it may lock, holds nothing), so the next daemon of
// root's takes the hold at once and puts the device back.
TEST_F(ShutdownWithCapture, NoOtherUserCanHoldAKilledDaemonsHold) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start_capturing(json::array(), rooted_device(false, true)));
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"ca", "reverse", "jump"}));
  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  AnotherUser user(kOtherUser);
  EXPECT_EQ(user.run("try:\n"
                     "    held = os.open(" + py(hold_path()) + ", os.O_RDONLY | os.O_NONBLOCK)\n"
                     "    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                     "    result = 'locked'\n"
                     "except OSError as e:\n"
                     "    result = errno.errorcode[e.errno]\n"),
            "EACCES");
  EXPECT_EQ(user.run("note = os.open(" + py(adb::hold_note_of(hold_path()).string()) + ", os.O_RDONLY)\n"
                     "fcntl.flock(note, fcntl.LOCK_EX | fcntl.LOCK_NB)"),
            "");
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  select_device(*client_, kSerial);
  EXPECT_TRUE(start_capture().success());
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  expect_put_back_and_shut_down_clean();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// A user plants a hold file naming a journal folder of its own and keeps
// that journal's lock. Root's daemon never holds the device for that user:
// its capture is refused naming the user whose lock blocks, the user's file
// stays as it was and nothing of root's is made beside it, and a third
// user's daemon is refused in that user's name, never root's. Once the lock
// is let go, root takes over what the journal lists.
TEST_F(ShutdownWithCapture, RootHoldsNothingForAUserWhoseJournalIsInUse) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  env_.share_with_other_users();
  // The user's capture mapped the device port to its proxy's port.
  env_.set_list("reverse", {"host-19 tcp:43171 tcp:43171"});
  const std::string their_home = env_.home() + "-planted";
  const std::string theirs = their_home + "/.brevanto/journal";
  std::filesystem::create_directories(their_home);
  ASSERT_EQ(::chown(their_home.c_str(), kOtherUser, kOtherUser), 0);
  const std::string server = adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr);
  AnotherUser user(kOtherUser);
  ASSERT_EQ(user.run("os.makedirs(" + py(theirs) + ", 0o700)\n"
                     "fd = os.open(" + py(theirs + "/emulator-5554.journal") +
                     ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "os.write(fd, b'brevanto-core device changes 1\\nserial emulator-5554\\n"
                     "reverse 43171 host-port=43171\\n')\n"
                     "os.close(fd)\n"
                     "lock = os.open(" + py(theirs + "/emulator-5554.lock") +
                     ", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                     "fd = os.open(" + py(hold_path()) + ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "os.write(fd, " +
                     py(adb::hold_text(server, kSerial, {.pid = 999999, .uid = kOtherUser, .journal = theirs})) +
                     ".encode())\nos.close(fd)"),
            "");
  const std::string planted = read_file(hold_path());
  const auto their_tree = tree_of(their_home);
  const std::string user_name = adb::journal_internal::describe_user(kOtherUser);
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  select_device(*client_, kSerial);
  EXPECT_EQ(capture_refused(*client_, {}),
            "No capture changes emulator-5554: Could not take the hold on emulator-5554: the change journal " + theirs +
                "/emulator-5554.journal of " + user_name + ", which " + hold_path() + " names, is in use: the lock " +
                theirs + "/emulator-5554.lock is held. What it lists is " + user_name +
                "'s to undo; the device is taken over once that lock is let go");
  struct stat hold {};
  ASSERT_EQ(::stat(hold_path().c_str(), &hold), 0);
  EXPECT_EQ(hold.st_uid, kOtherUser);
  EXPECT_EQ(read_file(hold_path()), planted);
  EXPECT_FALSE(std::filesystem::exists(adb::hold_note_of(hold_path())));
  EXPECT_EQ(tree_of(their_home), their_tree);

  auto third = start_daemon_of_another_user(kThirdUser);
  ASSERT_TRUE(third->wait_until_serving()) << third->stderr_text();
  GrpcClient third_client(third->address());
  select_device(third_client, kSerial);
  EXPECT_EQ(capture_refused(third_client, {}),
            "Another brevanto-core running on this machine holds the device emulator-5554 (" + user_name +
                ", its process id not written; its hold file " + hold_path() +
                "): what it changed on the device is its own to undo. Stop its capture (or that daemon) first");

  ASSERT_EQ(user.run("os.close(lock)"), "");
  EXPECT_TRUE(start_capture().success());
  EXPECT_NE(daemon_->stdout_text().find("The change journal " + theirs + "/emulator-5554.journal of a brevanto-core of " +
                                        user_name + ", no longer running, holds "),
            std::string::npos)
      << daemon_->stdout_text();
  EXPECT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) {
    return argv == Argv{"-s", kSerial, "reverse", "--remove", "tcp:43171"};
  }));
  EXPECT_FALSE(std::filesystem::exists(theirs + "/emulator-5554.journal"));
  EXPECT_EQ(hold_record(),
            (adb::HoldRecord{.pid = daemon_->pid(), .uid = 0, .journal = env_.home() + "/.brevanto/journal"}));
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  EXPECT_TRUE(exited_zero(third->stop(SIGTERM)));
  expect_put_back_and_shut_down_clean();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// A user's planted journal: an app's cut restore, the device owner's CA in
// the user store and a reverse of another tool's, as a killed daemon of
// theirs would have left them, and a hold file at the device's hold name
// for `server` naming it, unlocked. The device has all three: the app's
// data (mark "victim-data"), the owner's CA (mark "owner-ca") and the
// mapping, and would lose each to its undo.
json victim_device() {
  return json::array({
      shell("pm path 'com.victim.app'", "package:/data/app/com.victim.app-1/base.apk\n"),
      shell("dumpsys package 'com.victim.app'",
            "Packages:\n  Package [com.victim.app] (5d1c2e7):\n    userId=10123\n    firstInstallTime=2026-12-16 "
            "04:35:53\n"),
      with(shell("pm clear 'com.victim.app'", "Success\n"), {{"unmark", "victim-data"}}),
      shell("run-as 'com.victim.app' ls -A '/data/data/com.victim.app'", "cache\n"),
      with(shell("rm -f '/data/misc/user/0/cacerts-added/abcdef01.0'"), {{"unmark", "owner-ca"}}),
      with(shell("[ -e '/data/misc/user/0/cacerts-added/abcdef01.0' ] && echo present || echo absent", "present\n"),
           {{"if_marked", "owner-ca"}}),
      {{"tool", "adb"}, {"args", {"-s", kSerial, "exec-out", "cat '/data/misc/user/0/cacerts-added/abcdef01.0'"}},
       {"stdout", "-----BEGIN CERTIFICATE-----\nthe device owner's own\n-----END CERTIFICATE-----\n"}},
  });
}

// Root's daemon reaches the device through an adb server only root can
// reach. A user who cannot reach it plants a journal of their own and a
// hold file naming it: root's daemon, as it lists the devices, takes none
// of it over (no daemon of theirs can have changed the device there) and
// says so naming the user; the app's data, the owner's CA and the mapping
// stay, the journal stays as the user left it, and root's own capture
// takes the hold and goes on as ever.
TEST_F(ShutdownWithCapture, RootLeavesTheJournalOfAUserWhoCannotReachItsServer) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string root_only = env_.dir().file("root-only");
  std::filesystem::create_directories(root_only);
  ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
  const std::string socket_path = root_only + "/adb.sock";
  {
    auto made = platform::make_socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(made);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::bind(made->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
  }
  const std::string server_socket = "localfilesystem:" + socket_path;
  const std::string server = adb::adb_server_name(server_socket.c_str(), nullptr, nullptr);
  const std::string hold =
      (adb::ChangeJournal::default_hold_directory() / adb::device_hold_file_name(server, kSerial)).string();
  struct Tidy {
    std::string path;
    ~Tidy() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      std::filesystem::remove(adb::hold_note_of(path), ignored);
    }
  } tidy{hold};
  json rules = victim_device();
  for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
  env_.set_scenario({{"rules", rules}});
  env_.share_with_other_users();
  env_.set_mark("victim-data", true);
  env_.set_mark("owner-ca", true);
  env_.set_list("reverse", {"host-19 tcp:8888 tcp:8888"});
  const std::string their_home = env_.home() + "-planted";
  const std::string theirs = their_home + "/.brevanto/journal";
  std::filesystem::create_directories(their_home);
  ASSERT_EQ(::chown(their_home.c_str(), kOtherUser, kOtherUser), 0);
  AnotherUser user(kOtherUser);
  ASSERT_EQ(user.run("os.makedirs(" + py(theirs) + ", 0o700)\n"
                     "fd = os.open(" + py(theirs + "/emulator-5554.journal") +
                     ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "os.write(fd, b'brevanto-core device changes 1\\nserial emulator-5554\\n"
                     "app-state-restore com.victim.app - cleared\\n"
                     "ca-file /data/misc/user/0/cacerts-added/abcdef01.0\\nreverse 8888\\n')\n"
                     "os.close(fd)\n"
                     "fd = os.open(" + py(hold) + ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "os.write(fd, " +
                     py(adb::hold_text(server, kSerial, {.pid = 999999, .uid = kOtherUser, .journal = theirs})) +
                     ".encode())\nos.close(fd)"),
            "");
  // The user cannot as much as try: the folder keeps them out.
  EXPECT_EQ(user.run("import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n    s.connect(" + py(socket_path) +
                     ")\nexcept OSError as e:\n    result = errno.errorcode[e.errno]\n"),
            "EACCES");
  const auto their_tree = tree_of(their_home);

  ASSERT_NO_FATAL_FAILURE(start_next_daemon({"ADB_SERVER_SOCKET=" + server_socket}));
  ListDevicesResponse listed;
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  const std::string user_name = adb::journal_internal::describe_user(kOtherUser);
  ASSERT_TRUE(daemon_->wait_for_output(
      "WARN brevanto_core::adb: The change journal " + theirs + "/emulator-5554.journal of " + user_name + " that " +
          hold + " names is not taken over: " + user_name + " cannot reach the adb server " + server +
          " that this daemon reaches emulator-5554 through (the folder " + root_only + " does not let " + user_name +
          " through (mode 0700, owner uid 0, group 0)), so no brevanto-core of theirs changed the device there. The "
          "journal and the device are left as they are",
      120s))
      << daemon_->stdout_text();
  select_device(*client_, kSerial);
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"victim-data", "owner-ca"}));
  for (const auto& call : env_.argv_of("adb")) {
    const std::string line = debug_list(call);
    EXPECT_EQ(line.find("pm clear"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcdef01.0"), std::string::npos) << line;
    EXPECT_EQ(line.find("--remove"), std::string::npos) << line;
  }
  EXPECT_EQ(tree_of(their_home), their_tree);
  EXPECT_EQ(daemon_->stdout_text().find("this daemon takes it over"), std::string::npos) << daemon_->stdout_text();
  // The planted hold file gone with root's own hold, which held nothing.
  EXPECT_FALSE(std::filesystem::exists(hold));

  EXPECT_TRUE(start_capture().success());
  EXPECT_EQ(stop_capture(false).revert_error(), "");
  EXPECT_EQ(env_.marks(), (std::vector<std::string>{"victim-data", "owner-ca"}));
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  EXPECT_NE(output_after_signal().find("Brevanto daemon shut down cleanly"), std::string::npos) << output_after_signal();
  EXPECT_EQ(tree_of(their_home), their_tree);
}

// On the server every user shares, root takes a killed user daemon's
// journal over, but its removals take only what the device shows as the
// capture's own: a redirect chain whose rules lead elsewhere than the
// line's device port, a CA file holding another certificate than the one
// the line names, a reverse that leads elsewhere than the line's host port,
// and the lines of an earlier version that cannot tell (a CA file with no
// digest, a reverse with no host port) all stay, each said; the journal is
// struck out, and the device keeps them.
TEST_F(ShutdownWithCapture, OnTheSharedServerRootRemovesOnlyWhatIsTheCapturesOwn) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  json rules = victim_device();
  rules.push_back(with(shell("[ -e '/data/misc/user/0/cacerts-added/abcdef02.0' ] && echo present || echo absent",
                             "present\n"),
                       {{"if_marked", "owner-ca"}}));
  rules.push_back(with(shell("rm -f '/data/misc/user/0/cacerts-added/abcdef02.0'"), {{"unmark", "owner-ca"}}));
  for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
  env_.set_scenario({{"rules", rules}});
  env_.share_with_other_users();
  env_.set_mark("owner-ca", true);
  env_.set_list("reverse", {"host-19 tcp:8888 tcp:9999", "host-19 tcp:8889 tcp:8889"});
  const std::vector<std::string> their_chain = testing::capture_redirect_rules(9999);
  env_.set_list("nat", their_chain);
  const std::string their_home = env_.home() + "-planted";
  const std::string theirs = their_home + "/.brevanto/journal";
  std::filesystem::create_directories(their_home);
  ASSERT_EQ(::chown(their_home.c_str(), kOtherUser, kOtherUser), 0);
  const std::string capture_digest = adb::ca_digest("-----BEGIN CERTIFICATE-----\ncapture\n-----END CERTIFICATE-----\n");
  AnotherUser user(kOtherUser);
  ASSERT_EQ(user.run("os.makedirs(" + py(theirs) + ", 0o700)\n"
                     "fd = os.open(" + py(theirs + "/emulator-5554.journal") +
                     ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "os.write(fd, b'brevanto-core device changes 1\\nserial emulator-5554\\n"
                     "redirect device-port=41234\\n"
                     "ca-file /data/misc/user/0/cacerts-added/abcdef01.0 sha256=" + capture_digest + "\\n"
                     "ca-file /data/misc/user/0/cacerts-added/abcdef02.0\\n"
                     "reverse 8888 host-port=41234\\nreverse 8889\\n')\n"
                     "os.close(fd)\n"
                     "fd = os.open(" + py(hold_path()) + ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "os.write(fd, " +
                     py(adb::hold_text(adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr),
                                       kSerial, {.pid = 999999, .uid = kOtherUser, .journal = theirs})) +
                     ".encode())\nos.close(fd)"),
            "");

  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ListDevicesResponse listed;
  ASSERT_TRUE(client_->call("ListDevices", ListDevicesRequest(), listed).ok());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  const std::string out = daemon_->stdout_text();
  EXPECT_NE(out.find("The change journal " + theirs + "/emulator-5554.journal of a brevanto-core of " +
                     adb::journal_internal::describe_user(kOtherUser) + ", no longer running, holds "),
            std::string::npos)
      << out;
  for (const std::string& line :
       {std::string("INFO brevanto_core::adb: The device's iptables chain BREVANTO_REDIRECT is not the capture's own: "
                    "the nat table has \"-A BREVANTO_REDIRECT -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 9999\", "
                    "where the capture's chain holds only a RETURN of loopback traffic and ports 80 and 443 redirected "
                    "to device port 41234 (the chain has 3 rules; OUTPUT jumps to it): it is left as it is "
                    "serial=emulator-5554"),
        "INFO brevanto_core::adb: The device's /data/misc/user/0/cacerts-added/abcdef01.0 does not hold the capture "
        "CA (its SHA-256 is " +
            adb::ca_digest("-----BEGIN CERTIFICATE-----\nthe device owner's own\n-----END CERTIFICATE-----\n") +
            ", the capture CA's " + capture_digest + "): it is left as it is",
        std::string("WARN brevanto_core::adb: The device emulator-5554 may still have the capture CA "
                    "/data/misc/user/0/cacerts-added/abcdef02.0: the journal's line for it, written by an earlier "
                    "version, does not say which certificate the capture put there, so it is left as it is."),
        std::string("INFO brevanto_core::adb: The device's adb reverse tcp:8888 leads to tcp:9999, not to the capture's "
                    "own tcp:41234: it is left as it is"),
        std::string("WARN brevanto_core::adb: The device emulator-5554 may still have adb reverse tcp:8889: the "
                    "journal's line for it, written by an earlier version, does not say which host port the capture "
                    "mapped it to, and the device maps it to tcp:8889, so it is left as it is.")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(env_.marks(), std::vector<std::string>{"owner-ca"});
  EXPECT_EQ(env_.list("nat"), their_chain);
  for (const auto& call : env_.argv_of("adb")) {
    const std::string line = debug_list(call);
    EXPECT_EQ(line.find("rm -f"), std::string::npos) << line;
    EXPECT_EQ(line.find("--remove"), std::string::npos) << line;
    EXPECT_FALSE(std::regex_search(line, std::regex("iptables -t nat -[DFX]"))) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(theirs + "/emulator-5554.journal"));
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
  EXPECT_NE(output_after_signal().find("Brevanto daemon shut down cleanly"), std::string::npos) << output_after_signal();
}

// A user daemon killed while it captures, and its journal folder made
// unreadable by the user since: the next daemon of that user cannot tell
// what was left, and says so; its last line is not the clean one.
TEST_F(ShutdownWithCapture, AJournalFolderThatCannotBeReadKeepsTheShutdownFromBeingClean) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_.set_scenario({{"rules", rooted_device(false, false)}});
  auto user = start_daemon_of_another_user();
  std::unique_ptr<GrpcClient> user_client;
  ASSERT_NO_FATAL_FAILURE(capture_with(*user, user_client));
  const std::string folder = env_.home() + "-user/.brevanto/journal";
  ASSERT_EQ(::kill(user->pid(), SIGKILL), 0);
  ASSERT_TRUE(user->wait_exit(30s));
  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  auto next = start_daemon_of_another_user();
  ASSERT_TRUE(next->wait_until_serving()) << next->stderr_text();
  GrpcClient next_client(next->address());
  select_device(next_client, kSerial);
  EXPECT_TRUE(exited_zero(next->stop(SIGTERM)));
  const std::string out = next->stdout_text();
  EXPECT_NE(out.find("WARN brevanto_core::adb: The change journal directory " + folder +
                     " cannot be read: Permission denied (os error 13); what a brevanto-core no longer running left "
                     "listed there is not undone"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Brevanto daemon shut down cleanly"), std::string::npos) << out;
  EXPECT_NE(out.find("Brevanto daemon shut down, but its clean-up could not undo everything"), std::string::npos) << out;
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// Whatever a user puts at the name of the note beside a hold (a file, kept
// locked or not, one naming another holder, a directory, a FIFO, a link)
// never stands for a daemon's note. A daemon of another user, which may not
// move it, is refused its capture before it changes anything, naming the
// user who put it there, and keeps no hold; root's daemon puts a note of its
// own in its place and captures, and that other user's daemon is told root
// holds the device, and once root's daemon is killed, that it no longer
// runs, even while the planting user keeps the killed daemon's note locked.
TEST_F(ShutdownWithCapture, NoCaptureStartsWithoutItsOwnNote) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  env_.share_with_other_users();
  const std::string note = adb::hold_note_of(hold_path()).string();
  const std::string linked = env_.dir().file("linked");
  write_file(linked, "not a note\n");
  ::chmod(linked.c_str(), 0644);
  // Whatever root's daemon set aside beside the note, which the fake
  // environment does not clear.
  struct Tidy {
    std::string note;
    ~Tidy() {
      std::error_code ignored;
      const auto name = std::filesystem::path(note).filename().string() + ".set-aside-";
      for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(note).parent_path(), ignored)) {
        if (entry.path().filename().string().starts_with(name)) std::filesystem::remove_all(entry.path(), ignored);
      }
      std::filesystem::remove_all(note, ignored);
    }
  } tidy{note};
  const std::string server = adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr);
  AnotherUser planter(kThirdUser);
  ASSERT_EQ(planter.run("N = " + py(note) + "; LINKED = " + py(linked) + "; LIE = " +
                        py(adb::hold_text(server, kSerial, {.pid = 1, .uid = kThirdUser})) +
                        "\nkept = []\n"
                        "def clear():\n"
                        "    for fd in kept: os.close(fd)\n"
                        "    kept.clear()\n"
                        "    if os.path.isdir(N) and not os.path.islink(N): os.rmdir(N)\n"
                        "    elif os.path.lexists(N): os.unlink(N)"),
            "");
  const struct Plant {
    std::string name;
    std::string code;  // as the planting user, at N
    std::string kind;  // as a refusal names it
  } plants[] = {
      {"a file", "os.close(os.open(N, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))", "a file"},
      {"a file kept locked",
       "kept.append(os.open(N, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644))\nfcntl.flock(kept[-1], fcntl.LOCK_SH)",
       "a file"},
      {"a file naming another holder",
       "fd = os.open(N, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\nos.write(fd, LIE.encode())\nos.close(fd)",
       "a file"},
      {"a directory", "os.mkdir(N, 0o755)", "not a regular file"},
      {"a FIFO", "os.mkfifo(N, 0o644)", "not a regular file"},
      {"a symbolic link", "os.symlink(LINKED, N)", "a symbolic link"},
  };
  const std::string planter_name = adb::journal_internal::describe_user(kThirdUser);
  auto user = start_daemon_of_another_user();
  ASSERT_TRUE(user->wait_until_serving()) << user->stderr_text();
  GrpcClient user_client(user->address());
  select_device(user_client, kSerial);
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    ASSERT_EQ(planter.run(plant.code), "");
    EXPECT_EQ(capture_refused(user_client, {}),
              "No capture changes emulator-5554: Could not take the hold on emulator-5554: " + note + " is " +
                  plant.kind + " of " + planter_name + ", which this user cannot move out of the way");
    EXPECT_FALSE(std::filesystem::exists(hold_path()));
    ASSERT_EQ(planter.run("clear()"), "");
  }

  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  select_device(*client_, kSerial);
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    ASSERT_EQ(planter.run(plant.code), "");
    ASSERT_TRUE(start_capture().success());
    struct stat placed {};
    ASSERT_EQ(::lstat(note.c_str(), &placed), 0);
    EXPECT_TRUE(S_ISREG(placed.st_mode));
    EXPECT_EQ(placed.st_uid, 0u);
    EXPECT_EQ(adb::parse_hold(read_file(note)), hold_record());
    EXPECT_EQ(capture_refused(user_client, env_.marks()), held_by(daemon_->pid(), 0));
    EXPECT_EQ(read_file(linked), "not a note\n");
    if (&plant != &plants[std::size(plants) - 1]) {
      EXPECT_EQ(stop_capture(false).revert_error(), "");
      ASSERT_EQ(planter.run("for fd in kept: os.close(fd)\nkept.clear()"), "");
    }
  }
  const pid_t root_pid = daemon_->pid();
  const std::string roots = env_.home() + "/.brevanto/journal";
  const auto marks = env_.marks();
  ASSERT_NO_FATAL_FAILURE(kill_daemon());
  ASSERT_EQ(planter.run("kept.append(os.open(N, os.O_RDONLY))\nfcntl.flock(kept[-1], fcntl.LOCK_SH)"), "");
  EXPECT_EQ(capture_refused(user_client, marks),
            fmt::format("No capture changes emulator-5554: What a brevanto-core of user root that no longer runs left "
                        "on emulator-5554 is not this user's to undo (process {}; its hold file {} names its journal "
                        "{}): only a brevanto-core of user root can read that journal and undo what it lists. Start "
                        "one to put the device back",
                        root_pid, hold_path(), roots));
  ASSERT_EQ(planter.run("for fd in kept: os.close(fd)\nkept.clear()"), "");
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  ASSERT_TRUE(daemon_->wait_for_output("Undid what an earlier run left on the device", 120s)) << daemon_->stdout_text();
  EXPECT_TRUE(exited_zero(user->stop(SIGTERM)));
  expect_put_back_and_shut_down_clean();
  EXPECT_FALSE(std::filesystem::exists(hold_path()));
}

// A user's daemon was killed and left a journal; while root's daemon takes
// it over, again and again, the user swaps its journal folder for a link to
// a folder only root may enter, where a journal of the same name lies.
// Root acts only in the folder it opened and checked: it never removes that
// journal of root's, and in the user's folder makes and moves nothing.
TEST_F(ShutdownWithCapture, RootTakesOverAUsersJournalOnlyInTheFolderItChecked) {
  if (auto why = another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kRounds = 24;
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  env_.share_with_other_users();
  ASSERT_NO_FATAL_FAILURE(start_next_daemon());
  select_device(*client_, kSerial);
  const std::string their_home = env_.home() + "-user";
  const std::string theirs = their_home + "/.brevanto/journal";
  std::filesystem::create_directories(their_home + "/.brevanto");
  for (const std::string& path : {their_home, their_home + "/.brevanto"}) {
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  const std::string roots = env_.dir().file("root-only");
  std::filesystem::create_directories(roots);
  ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
  write_file(roots + "/emulator-5554.journal", "brevanto-core device changes 1\nserial emulator-5554\nreverse 4242\n");
  const auto roots_tree = tree_of(roots);
  const std::string server = adb::adb_server_name(env_.adb_server_socket().c_str(), nullptr, nullptr);
  AnotherUser user(kOtherUser);
  ASSERT_EQ(user.run("J = " + py(theirs) + "; L = " + py(their_home + "/.brevanto/link") + "; R = " +
                     py(theirs + ".real") + "\nos.symlink(" + py(roots) + ", L)"),
            "");
  const std::string left = "brevanto-core device changes 1\nserial emulator-5554\nreverse 43171\n";
  int taken_over = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // What the user's killed daemon left: its journal and its hold file.
    ASSERT_EQ(user.run("os.makedirs(J, 0o700, exist_ok=True)\n"
                       "fd = os.open(os.path.join(J, 'emulator-5554.journal'), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, "
                       "0o600)\nos.write(fd, " + py(left) + ".encode())\nos.close(fd)\n"
                       "fd = os.open(" + py(hold_path()) + ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                       "os.write(fd, " + py(adb::hold_text(server, kSerial, {.pid = 999999, .uid = kOtherUser,
                                                                              .journal = theirs})) +
                       ".encode())\nos.close(fd)"),
              "");
    // The folder in place most of the time, the link now and then.
    ASSERT_EQ(user.run("stop = threading.Event()\n"
                       "def swap():\n"
                       "    while not stop.is_set():\n"
                       "        time.sleep(0.001)\n"
                       "        try:\n"
                       "            os.rename(J, R); os.rename(L, J); time.sleep(0.0002); os.rename(J, L); os.rename(R, J)\n"
                       "        except OSError:\n"
                       "            pass\n"
                       "swapper = threading.Thread(target=swap)\nswapper.start()"),
              "");
    ActionResponse recording;
    ASSERT_TRUE(client_->call("StartVideoRecording", StartVideoRecordingRequest(), recording).ok());
    EXPECT_TRUE(recording.success()) << recording.error_message();
    ASSERT_EQ(user.run("stop.set()\nswapper.join()\n"
                       "if os.path.islink(J): os.rename(J, L)\n"
                       "if not os.path.exists(J): os.rename(R, J)"),
              "");
    StopVideoRecordingResponse stopped;
    ASSERT_TRUE(client_->call("StopVideoRecording", StopVideoRecordingRequest(), stopped).ok());
    EXPECT_TRUE(stopped.success()) << stopped.error_message();
    ASSERT_EQ(tree_of(roots), roots_tree);
    const auto theirs_left = tree_of(theirs);
    taken_over += theirs_left.empty() ? 1 : 0;
    EXPECT_TRUE(theirs_left.empty() || theirs_left == std::vector<std::string>{"emulator-5554.journal: " + left})
        << debug_list(theirs_left);
    // Named still (by a file of root's own) when it could not be taken over.
    if (std::filesystem::exists(hold_path())) {
      struct stat hold {};
      ASSERT_EQ(::stat(hold_path().c_str(), &hold), 0);
      EXPECT_EQ(hold.st_uid, 0u);
      EXPECT_EQ(hold_record(), (adb::HoldRecord{.journal = theirs, .journal_owner = kOtherUser}));
      std::filesystem::remove(hold_path());
    }
  }
  // The folder in place when looked at, its journal was taken over and undone.
  EXPECT_GT(taken_over, 0);
  EXPECT_EQ(daemon_->stdout_text().find("set aside"), std::string::npos) << daemon_->stdout_text();
  EXPECT_TRUE(exited_zero(daemon_->stop(SIGTERM)));
}

// Daemons of three users reach one device through one adb server, each
// with its own spelling of that server: as adb reads the environment, each
// names the same server, and so every daemon after the first is refused the
// device the first captures on, naming its holder. (The server here is on a
// port of this test's own; the spellings are those of the default server.)
TEST_F(ShutdownWithCapture, EverySpellingOfOneAdbServerIsOneHold) {
  const bool users = another_user_unavailable().empty();
  const ReservedPort reserved = reserve_port();
  const uint16_t p = reserved.port;
  const std::string port = std::to_string(p);
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  // The first: a user's daemon (this user's where no other can run).
  const std::vector<std::string> first_env = {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT=" + port};
  std::unique_ptr<DaemonProcess> first =
      users ? start_daemon_of_another_user(kOtherUser, first_env)
            : std::make_unique<DaemonProcess>(environment_with(first_env));
  std::unique_ptr<GrpcClient> first_client;
  ASSERT_NO_FATAL_FAILURE(capture_with(*first, first_client));
  const auto marks = env_.marks();
  const std::string hold = (adb::ChangeJournal::default_hold_directory() /
                            adb::device_hold_file_name("tcp:localhost:" + port, kSerial))
                               .string();
  ASSERT_TRUE(std::filesystem::exists(hold));
  const std::vector<std::vector<std::string>> spellings = {
      {"ADB_SERVER_SOCKET=tcp:localhost:0" + port},
      {"ADB_SERVER_SOCKET=tcp:0" + port},
      {"ADB_SERVER_SOCKET=tcp:0.0.0.0:" + port},
      {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT=0" + port},
      {"ADB_SERVER_SOCKET", fmt::format("ANDROID_ADB_SERVER_PORT=0x{:X}", p)},
      {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT= " + port},
      {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS=0.0.0.0", "ANDROID_ADB_SERVER_PORT=" + port},
  };
  for (size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(debug_list(spellings[i]));
    // Root's daemons and a third user's, in turn.
    const bool root = !users || i % 2 == 0;
    std::vector<std::string> env = spellings[i];
    env.insert(env.begin(), {"NO_COLOR=1", "HOME=" + env_.home() + "-root" + std::to_string(i)});
    auto second = root ? std::make_unique<DaemonProcess>(environment_with(env))
                       : start_daemon_of_another_user(kThirdUser, spellings[i]);
    ASSERT_TRUE(second->wait_until_serving()) << second->stderr_text();
    GrpcClient second_client(second->address());
    select_device(second_client, kSerial);
    EXPECT_EQ(capture_refused(second_client, marks),
              "Another brevanto-core running on this machine holds the device emulator-5554 (" +
                  holder(first->pid(), users ? kOtherUser : ::geteuid()) + "; its hold file " + hold +
                  "): what it changed on the device is its own to undo. Stop its capture (or that daemon) first");
    EXPECT_TRUE(exited_zero(second->stop(SIGTERM)));
  }
  StopNetworkCaptureResponse stopped;
  ASSERT_TRUE(first_client->call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  EXPECT_TRUE(exited_zero(first->stop(SIGTERM)));
  EXPECT_FALSE(std::filesystem::exists(hold));
}

// Daemons whose environments name one adb server by an address and by a
// host name the system's resolver gives that address (from a hosts file of
// the test's own, bound over /etc/hosts in a mount namespace of the
// daemon's) meet on one hold: the loopback's address and names of the
// loopback (one with the IPv6 loopback first, which adb tries before the
// server's 127.0.0.1) name the default server, and a name of a host
// elsewhere names that host's address. Every daemon after the first is
// refused the device the first captures on, naming its holder. (The server
// is on a port of this test's own.)
TEST_F(ShutdownWithCapture, AHostNameMeetsTheAddressItResolvesTo) {
  const ReservedPort reserved = reserve_port();
  const std::string port = std::to_string(reserved.port);
  const std::string hosts = env_.dir().file("hosts");
  write_file(hosts,
             "127.0.0.1 localhost\n"
             "127.0.0.1 build-box.test\n"
             "::1 both-box.test\n"
             "127.0.0.1 both-box.test\n"
             "10.0.0.2 farm.test\n");
  const std::vector<BoundFile> bound = {{hosts, "/etc/hosts"}};
  if (auto why = files_bound_unavailable(bound); !why.empty()) GTEST_SKIP() << why;
  env_.set_scenario({{"rules", rooted_device(false, true)}});
  struct Spelling {
    std::string variable;  // ADB_SERVER_SOCKET=... or ANDROID_ADB_SERVER_ADDRESS=...
    bool hosts_of_its_own;
  };
  struct Case {
    Spelling first;
    std::string server;  // the hold's name
    std::vector<Spelling> others;
  };
  const Case cases[] = {
      {{"ANDROID_ADB_SERVER_ADDRESS=127.0.0.1", false},
       "tcp:localhost:" + port,
       {{"ANDROID_ADB_SERVER_ADDRESS=build-box.test", true}, {"ADB_SERVER_SOCKET=tcp:both-box.test:" + port, true}}},
      {{"ANDROID_ADB_SERVER_ADDRESS=farm.test", true},
       "tcp:10.0.0.2:" + port,
       {{"ADB_SERVER_SOCKET=tcp:10.0.0.2:" + port, false}}},
  };
  int homes = 0;
  auto start = [&](const Spelling& spelling) {
    std::vector<std::string> env = {"NO_COLOR=1", "HOME=" + env_.home() + "-" + std::to_string(homes++),
                                    "ANDROID_ADB_SERVER_PORT=" + port, spelling.variable};
    if (!spelling.variable.starts_with("ADB_SERVER_SOCKET=")) env.push_back("ADB_SERVER_SOCKET");
    return std::make_unique<DaemonProcess>(environment_with(env), std::vector<std::string>{}, std::nullopt,
                                           std::nullopt,
                                           spelling.hosts_of_its_own ? with_files_bound(bound) : std::vector<std::string>{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.variable);
    std::unique_ptr<DaemonProcess> first = start(c.first);
    std::unique_ptr<GrpcClient> first_client;
    ASSERT_NO_FATAL_FAILURE(capture_with(*first, first_client));
    const auto marks = env_.marks();
    const std::string hold =
        (adb::ChangeJournal::default_hold_directory() / adb::device_hold_file_name(c.server, kSerial)).string();
    ASSERT_TRUE(std::filesystem::exists(hold)) << c.server;
    for (const Spelling& other : c.others) {
      SCOPED_TRACE(other.variable);
      std::unique_ptr<DaemonProcess> second = start(other);
      ASSERT_TRUE(second->wait_until_serving()) << second->stderr_text();
      GrpcClient second_client(second->address());
      select_device(second_client, kSerial);
      EXPECT_EQ(capture_refused(second_client, marks),
                "Another brevanto-core running on this machine holds the device emulator-5554 (" +
                    holder(first->pid()) + "; its hold file " + hold +
                    "): what it changed on the device is its own to undo. Stop its capture (or that daemon) first");
      EXPECT_TRUE(exited_zero(second->stop(SIGTERM)));
    }
    StopNetworkCaptureResponse stopped;
    ASSERT_TRUE(
        first_client->call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
    EXPECT_EQ(stopped.revert_error(), "");
    EXPECT_EQ(env_.marks(), std::vector<std::string>{});
    EXPECT_TRUE(exited_zero(first->stop(SIGTERM)));
    EXPECT_FALSE(std::filesystem::exists(hold));
  }
}

// A daemon whose adb server is named by a host name holds its devices
// under the address the name had as it started, and every adb child it
// starts reaches that address, whatever the name says later. Here the
// name's answer changes (its hosts file, bound over /etc/hosts in the
// daemons' mount namespaces, is rewritten in place) from another host to
// the loopback, where a second daemon then captures on the device through
// the default server: the first one's capture reaches the server its hold
// names (which does not have the device), never the device the second
// holds, so no second capture starts there. (The fake adb looks the name up
// at each call, as adb does, and writes down the server it reached.)
TEST_F(ShutdownWithCapture, AdbChildrenReachTheServerTheHoldNamesWhateverTheNameSaysLater) {
  const ReservedPort reserved = reserve_port();
  const std::string port = std::to_string(reserved.port);
  const std::string hosts = env_.dir().file("hosts");
  write_file(hosts, "127.0.0.1 localhost\n10.0.0.2 flip.test\n");
  const std::vector<BoundFile> bound = {{hosts, "/etc/hosts"}};
  if (auto why = files_bound_unavailable(bound); !why.empty()) GTEST_SKIP() << why;
  const std::string elsewhere = "tcp:10.0.0.2:" + port;
  const std::string loopback = "tcp:127.0.0.1:" + port;
  // The server at 10.0.0.2 lists the device but reaches it no more.
  json rules = json::array({
      {{"tool", "adb"}, {"if_server", elsewhere}, {"args", {"devices", "-l"}},
       {"stdout", "List of devices attached\n" + kSerial + " device transport_id:1\n"}},
      {{"tool", "adb"}, {"if_server", elsewhere}, {"args_prefix", {"-s", kSerial}},
       {"stderr", "error: device '" + kSerial + "' not found\n"}, {"exit", 1}},
  });
  for (const auto& rule : rooted_device(false, true)) rules.push_back(rule);
  env_.set_scenario({{"rules", rules}});
  auto start = [&](const std::string& address, const std::string& home) {
    return std::make_unique<DaemonProcess>(
        environment_with({"NO_COLOR=1", "HOME=" + env_.home() + "-" + home, "ADB_SERVER_SOCKET",
                          "ANDROID_ADB_SERVER_ADDRESS=" + address, "ANDROID_ADB_SERVER_PORT=" + port,
                          "BREVANTO_LOG=brevanto_core=info,brevanto_core::adb=debug"}),
        std::vector<std::string>{}, std::nullopt, std::nullopt, with_files_bound(bound));
  };
  auto first = start("flip.test", "first");
  ASSERT_TRUE(first->wait_until_serving()) << first->stderr_text();
  GrpcClient first_client(first->address());
  select_device(first_client, kSerial);
  // The name now leads to the loopback, where the second daemon captures.
  {
    std::ofstream rewrite(hosts, std::ios::in | std::ios::out | std::ios::trunc);
    rewrite << "127.0.0.1 localhost\n127.0.0.1 flip.test\n";
  }
  auto second = start("127.0.0.1", "second");
  std::unique_ptr<GrpcClient> second_client;
  ASSERT_NO_FATAL_FAILURE(capture_with(*second, second_client));
  const auto marks = env_.marks();
  env_.forget_calls();

  StartNetworkCaptureResponse started;
  auto status = first_client.call("StartNetworkCapture", StartNetworkCaptureRequest(), started, kCaptureCallDeadline);
  EXPECT_FALSE(status.ok() && started.success()) << "a second capture started on the device";
  const auto calls = env_.invocations();
  EXPECT_FALSE(calls.empty());
  for (const auto& call : calls) {
    if (call.tool == "adb") {
      EXPECT_EQ(call.server, elsewhere) << debug_list(call.argv);
    }
  }
  EXPECT_EQ(env_.marks(), marks);

  env_.forget_calls();
  StopNetworkCaptureResponse stopped;
  ASSERT_TRUE(second_client->call("StopNetworkCapture", StopNetworkCaptureRequest(), stopped, kCaptureCallDeadline).ok());
  EXPECT_EQ(stopped.revert_error(), "");
  EXPECT_EQ(env_.marks(), std::vector<std::string>{});
  for (const auto& call : env_.invocations()) {
    if (call.tool == "adb" && call.argv.size() > 2 && call.argv[2] == "reverse") {
      EXPECT_EQ(call.server, loopback) << debug_list(call.argv);
    }
  }
  EXPECT_TRUE(exited_zero(second->stop(SIGTERM)));
  EXPECT_TRUE(exited_zero(first->stop(SIGTERM)));
}

// A spelling of the adb server that adb refuses is said at WARN as the
// daemon starts, before it serves, with the variables adb read; a spelling
// adb takes (the IPv6 loopback's among them) is not.
TEST_F(ShutdownWithCapture, AnAdbServerAdbRefusesIsSaidAtStart) {
  const std::string refusal = "WARN brevanto_core::adb: adb refuses the adb server that ";
  const std::string serving = "Starting Brevanto gRPC server";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT=5037x"}, "ANDROID_ADB_SERVER_PORT=\"5037x\""},
      {{"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS=", "ANDROID_ADB_SERVER_PORT=5038"},
       "ANDROID_ADB_SERVER_ADDRESS=\"\" ANDROID_ADB_SERVER_PORT=\"5038\""},
      {{"ADB_SERVER_SOCKET=", "ANDROID_ADB_SERVER_PORT=5038"}, "ADB_SERVER_SOCKET=\"\""},
      {{"ADB_SERVER_SOCKET=tcp:localhost:0x13ad"}, "ADB_SERVER_SOCKET=\"tcp:localhost:0x13ad\""},
      {{"ADB_SERVER_SOCKET=tcp:[::1]"}, "ADB_SERVER_SOCKET=\"tcp:[::1]\""},
      {{"ADB_SERVER_SOCKET=TCP:5037"}, "ADB_SERVER_SOCKET=\"TCP:5037\""},
      {{"ADB_SERVER_SOCKET=tcp:[::1]:5037"}, ""},
      {{"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS=[::]"}, ""},
      {{"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT=0x13AE"}, ""},
  };
  for (const auto& [spelling, named] : cases) {
    SCOPED_TRACE(debug_list(spelling));
    std::vector<std::string> env = spelling;
    env.insert(env.begin(), {"NO_COLOR=1", "HOME=" + env_.home()});
    DaemonProcess daemon(environment_with(env));
    ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
    ASSERT_TRUE(daemon.wait_for_output(serving)) << daemon.stdout_text();
    const std::string out = daemon.stdout_text();
    if (named.empty()) {
      EXPECT_EQ(out.find(refusal), std::string::npos) << out;
    } else {
      const size_t said = out.find(refusal + named +
                                   " names: no adb command reaches a device until the daemon is started with one adb "
                                   "takes\n");
      EXPECT_NE(said, std::string::npos) << out;
      EXPECT_LT(said, out.find(serving)) << out;
    }
    EXPECT_TRUE(exited_zero(daemon.stop(SIGTERM)));
  }
}

}  // namespace
}  // namespace brevanto::testing
