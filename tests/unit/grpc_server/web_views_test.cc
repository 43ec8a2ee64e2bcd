// The web view bridge in process over fake adb: listing the DevTools sockets,
// forwarding a free host port, closing forwards, and the iOS road that only
// reads the port of a WebSocket URL.
#include <gtest/gtest.h>

#include <set>

#include "adb/timings.h"
#include "grpc_server/web_views.h"
#include "service_fixture.h"
#include "support/log_capture.h"
#include "support/process_checks.h"

namespace brevanto::grpc_server {
namespace {

using namespace std::chrono_literals;
using fixture::Argv;
using fixture::json;
using fixture::rules;

const std::string& kSerial = fixture::kEmulator;
using fixture::kSimulator;
// The exact text that both RPCs return as a status when no device is chosen.
const std::string kNoDevice = "No active device \u2014 call SetDevice first";
// The shell command the list RPC sends. The rules below match it argument for argument.
const std::string kSocketListing = "cat /proc/net/unix 2>/dev/null | grep devtools_remote";

class WebViews : public fixture::ServiceTest {
 protected:
  // Sends a fixed request id so the reply can be checked for it. The RPC's status must be OK even
  // when the forward fails.
  ForwardWebViewPortResponse forward(const std::string& socket) {
    ForwardWebViewPortRequest request;
    request.set_request_id("f-1");
    request.set_socket_name(socket);
    ForwardWebViewPortResponse reply;
    EXPECT_TRUE(service_->forward_web_view_port(kCall, request, reply).ok());
    return reply;
  }
  // Only the port is set. Close is expected to return an OK status whether or not a forward
  // exists.
  ActionResponse close(uint32_t port) {
    CloseWebViewPortRequest request;
    request.set_local_port(port);
    ActionResponse reply;
    EXPECT_TRUE(service_->close_web_view_port(kCall, request, reply).ok());
    return reply;
  }
};

TEST_F(WebViews, NeedAChosenDeviceEvenWithOnlyOneConnected) {
  scenario(rules({fixture::android_listing({kSerial})}));
  // The refresh finds one device, but none is selected, so the service still has no active device.
  service_->device_manager->write()->refresh();
  ListWebViewsResponse listed;
  auto status = service_->list_web_views(kCall, ListWebViewsRequest(), listed);
  // Listing and forwarding fail as FAILED_PRECONDITION statuses rather than as in-band errors.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), kNoDevice);
  ForwardWebViewPortResponse forwarded;
  status = service_->forward_web_view_port(kCall, ForwardWebViewPortRequest(), forwarded);
  EXPECT_EQ(status.error_message(), kNoDevice);
  // Closing needs no device. Nothing was ever recorded for 9222, so the close succeeds without
  // calling adb forward.
  EXPECT_TRUE(close(9222).success());
  EXPECT_TRUE(env_.adb_calls("forward").empty());
}

TEST_F(WebViews, ListsAndroidDevtoolsSocketsWithTheirProcesses) {
  // Two listing lines: one socket whose name ends in a number and one whose name does not. Only
  // the numbered one gets a cmdline lookup. Its reply ends in NUL bytes, hence the explicit length
  // of 17.
  scenario(rules({fixture::android_listing({kSerial}),
                  json::array({
                      {{"args", {"-s", kSerial, "shell", kSocketListing}},
                       {"stdout",
                        "0000000000000000: 00000002 00000000 00010000 0001 01 123456 @webview_devtools_remote_4242\n"
                        "0000000000000000: 00000002 00000000 00010000 0001 01 123457 @chrome_devtools_remote\n"}},
                      {{"args", {"-s", kSerial, "shell", "cat /proc/4242/cmdline"}},
                       {"stdout", std::string("com.example.app\0\0", 17)}},
                  })}));
  select(kSerial);
  ListWebViewsRequest request;
  request.set_request_id("l-1");
  ListWebViewsResponse reply;
  ASSERT_TRUE(service_->list_web_views(kCall, request, reply).ok());
  EXPECT_EQ(reply.request_id(), "l-1");
  EXPECT_TRUE(reply.error_message().empty());
  ASSERT_EQ(reply.web_views_size(), 2);
  // The pid comes from the socket name's numeric suffix and the package from the cmdline, with its
  // trailing NULs dropped. The socket name loses its leading @.
  EXPECT_EQ(reply.web_views(0).ShortDebugString(),
            R"(socket_name: "webview_devtools_remote_4242" pid: 4242 package_name: "com.example.app")");
  // Without a numeric suffix, neither a pid nor a package is filled in.
  EXPECT_EQ(reply.web_views(1).ShortDebugString(), R"(socket_name: "chrome_devtools_remote")");

  // No debuggable web view: an empty list, no error.
  scenario(rules({fixture::android_listing({kSerial}),
                  json{{"args", {"-s", kSerial, "shell", kSocketListing}}, {"exit", 1}}}));
  // Clearing the reply keeps earlier web views from mixing into the next one.
  reply.Clear();
  ASSERT_TRUE(service_->list_web_views(kCall, request, reply).ok());
  // grep exiting 1 means no socket matched, and the RPC treats that as an empty list.
  EXPECT_EQ(reply.web_views_size(), 0);
  EXPECT_TRUE(reply.error_message().empty());

  // A listing that does not finish in time.
  adb::Timings t;
  t.webview_list_timeout = 200ms;
  // The shorter listing timeout holds only while this guard is in scope. The 3000 ms delay
  // outlasts the 200 ms limit.
  adb::ScopedTimings short_listing(t);
  scenario(rules({fixture::android_listing({kSerial}),
                  json{{"args", {"-s", kSerial, "shell", kSocketListing}}, {"delay_ms", 3000}}}));
  reply.Clear();
  ASSERT_TRUE(service_->list_web_views(kCall, request, reply).ok());
  // A timed-out listing is reported in the reply's error message, still with an OK status.
  EXPECT_EQ(reply.error_message(),
            "Failed to discover WebViews: adb command timed out after 200ms. Ensure the app has "
            "WebView.setWebContentsDebuggingEnabled(true) set.");
}

TEST_F(WebViews, ForwardsAFreePortAndClosesIt) {
  // The rule for the one known socket comes before the failing catch-all, so only that socket
  // forwards. Any other name gets the bind error.
  scenario(rules({fixture::android_listing({kSerial}),
                  json::array({
                      {{"args_regex", "forward tcp:[0-9]+ localabstract:webview_devtools_remote_4242$"}},
                      {{"args_regex", "forward tcp:[0-9]+ localabstract:"},
                       {"exit", 1},
                       {"stderr", "adb: error: cannot bind listener: unknown socket\n"}},
                      {{"args_regex", "forward --remove tcp:"}},
                  })}));
  select(kSerial);
  auto made = forward("webview_devtools_remote_4242");
  ASSERT_TRUE(made.success()) << made.error_message();
  EXPECT_EQ(made.request_id(), "f-1");
  // The reply carries the port in 32 bits, but a forwarded port fits in 16.
  const uint16_t port = static_cast<uint16_t>(made.local_port());
  EXPECT_GT(port, 0);
  // The host port in the adb call is the same one returned to the caller.
  EXPECT_EQ(env_.adb_calls("forward"), (std::vector<Argv>{{"-s", kSerial, "forward", "tcp:" + std::to_string(port),
                                                 "localabstract:webview_devtools_remote_4242"}}));
  // Each successful forward is recorded as a port-to-socket-name entry, which close later relies
  // on.
  EXPECT_EQ(service_->web_view_forwards.read()->at(port), "webview_devtools_remote_4242");

  auto failed = forward("no_such_socket");
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.local_port(), 0u);
  // The adb stderr is passed through whole, trailing newline included.
  EXPECT_EQ(failed.error_message(),
            "Failed to forward WebView port: adb command failed (exit exit status: 1): adb: error: cannot bind "
            "listener: unknown socket\n");
  // The failed forward recorded nothing, so only the first entry remains.
  EXPECT_EQ(service_->web_view_forwards.read()->size(), 1u);

  // Never forwarded: nothing to do. Recorded: removed once, then forgotten.
  EXPECT_TRUE(close(port == 1 ? 2 : 1).success());
  EXPECT_EQ(env_.adb_calls("forward").size(), 2u);
  EXPECT_TRUE(close(port).success());
  // The first close removes the forward and its entry. The second finds no entry and makes no adb
  // call, so the count ends at 3.
  EXPECT_TRUE(close(port).success());
  auto calls = env_.adb_calls("forward");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (Argv{"-s", kSerial, "forward", "--remove", "tcp:" + std::to_string(port)}));
  EXPECT_TRUE(service_->web_view_forwards.read()->empty());
  // With no recorded forwards left, cleanup issues no further adb calls.
  service_->cleanup_webview_state();
  EXPECT_EQ(env_.adb_calls("forward").size(), 3u);
}

TEST_F(WebViews, CloseTakesTheLowSixteenBitsAndOnlyWarnsWhenAdbFails) {
  scenario(rules({fixture::android_listing({kSerial}),
                  json{{"args_regex", "forward --remove"}, {"exit", 1}, {"stderr", "error: listener not found\n"}}}));
  select(kSerial);
  (*service_->web_view_forwards.write())[4464] = "webview_devtools_remote_1";
  ::brevanto::testing::LogCapture logs("brevanto_core::grpc_server=warn");
  // Only the low sixteen bits of the port are kept: 70000 minus 65536 gives 4464, the seeded port.
  auto closed = close(70000);
  // Although adb fails, the close succeeds and the entry is dropped anyway.
  EXPECT_TRUE(closed.success());
  EXPECT_TRUE(closed.error_message().empty());
  EXPECT_TRUE(service_->web_view_forwards.read()->empty());
  EXPECT_EQ(env_.adb_calls("forward"), (std::vector<Argv>{{"-s", kSerial, "forward", "--remove", "tcp:4464"}}));
  auto warned = logs.with_message(
      "Failed to remove WebView port forward: adb command failed (exit exit status: 1): error: listener not found\\n");
  ASSERT_EQ(warned.size(), 1u);
  // The warning carries the port as a field.
  EXPECT_EQ(warned[0].field("port"), "4464");
}

// Each call ends at its own deadline when adb hangs: the other one's is far
// longer here, so a call that took it would still be waiting.
TEST_F(WebViews, ForwardAndCloseEachEndAtTheirOwnDeadline) {
  scenario(rules({fixture::android_listing({kSerial}),
                  json::array({{{"args_regex", "forward tcp:"}, {"hold_until_released", "adb"}},
                               {{"args_regex", "forward --remove tcp:"}, {"hold_until_released", "adb"}}})}));
  select(kSerial);
  // A 300 ms forward timeout against 60 s for removal, so the forward must fail within its own
  // limit.
  service_->timings.web_view_forward_timeout = 300ms;
  service_->timings.web_view_remove_timeout = 60s;
  auto made = forward("webview_devtools_remote_4242");
  EXPECT_EQ(made.error_message(), "Failed to forward WebView port: adb command timed out after 300ms");

  (*service_->web_view_forwards.write())[4464] = "webview_devtools_remote_1";
  // The limits are swapped for the close, which must end at 300 ms and only warn.
  service_->timings.web_view_forward_timeout = 60s;
  service_->timings.web_view_remove_timeout = 300ms;
  ::brevanto::testing::LogCapture logs("brevanto_core::grpc_server=warn");
  EXPECT_TRUE(close(4464).success());
  EXPECT_TRUE(logs.has_message("Failed to remove WebView port forward: adb command timed out after 300ms"));
  // Lets the held adb processes go, then waits until each is gone so that no child outlives the
  // test.
  env_.release("adb");
  for (pid_t pid : env_.pids_of("adb")) EXPECT_TRUE(testing::wait_process_gone(pid, 10s));
}

TEST_F(WebViews, IosReturnsThePortOfTheUrlAndRecordsNothing) {
  // On a simulator, forward makes no adb call and takes the port from the URL.
  scenario(rules({fixture::ios_listing(kSimulator)}));
  select(kSimulator);
  auto made = forward("ws://127.0.0.1:9222/devtools/page/1");
  EXPECT_TRUE(made.success());
  EXPECT_EQ(made.local_port(), 9222u);
  // Port 0 parses, but it is refused as a forward result.
  auto bad = forward("ws://h:0/x");
  EXPECT_FALSE(bad.success());
  EXPECT_EQ(bad.local_port(), 0u);
  EXPECT_EQ(bad.error_message(), "Failed to extract port from WebSocket URL: ws://h:0/x");
  EXPECT_TRUE(service_->web_view_forwards.read()->empty());
  ListWebViewsResponse listed;
  ASSERT_TRUE(service_->list_web_views(kCall, ListWebViewsRequest(), listed).ok());
  // On iOS, listing is answered in band with an OK status.
  EXPECT_EQ(listed.error_message(), "iOS WebView testing requires macOS");
  EXPECT_TRUE(env_.adb_calls("forward").empty());
  EXPECT_EQ(calls_matching("adb", "shell"), 0u);
}

TEST(WsUrlPort, ReadsThePortBeforeThePath) {
  // Each case pairs a URL with the expected port, or with nullopt where no port can be read.
  struct Case {
    std::string url;
    std::optional<uint16_t> port;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/1", 9222},
      {"wss://[::1]:9229", 9229},
      {"ws://h:0/x", 0},
      {"ws://h:+80/x", 80},
      {"ws://h:65535", 65535},
      {"ws://h:65536", std::nullopt},
      {"ws://localhost/devtools", std::nullopt},
      {"ws://h:/x", std::nullopt},
      {"ws://h:9x/x", std::nullopt},
      {"WS://h:9222", std::nullopt},
      {"http://h:9222", std::nullopt},
      {"ws://a/b:9222", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_port_from_ws_url(c.url), c.port) << c.url;
}

}  // namespace
}  // namespace brevanto::grpc_server
