// The adb device operations: their argument lists, DEBUG events and spans,
// the parsing of device list, package list and web view sockets, screen
// capture checks and the screen-recording child.
#include "adb/operations.h"

#include <sys/wait.h>

#include <functional>
#include <thread>

#include "adb_test_support.h"

namespace brevanto::adb::test {
namespace {

constexpr const char* kSerial = "emulator-5554";

// Adds nothing to AdbFixture; the tests use its scenario(), adb_calls(), logs_ and process_gone().
class Operations : public AdbFixture {};

// The scripted answer succeeds only for the exact argv of the case, and any other argv gets the
// fallback exit 1, so ASSERT_TRUE on the result also checks the argument list. A local path
// starting with '-' is passed as "./-app.apk", while the event still reports it as given
// ("--sync").
TEST_F(Operations, EachOperationRunsItsArgumentListAndLogsItsEvent) {
  struct Case {
    const char* span;
    std::function<Result<void>()> run;
    Argv argv;
    const char* event;  // after success; empty when none
    // Compared with the event's fields index by index, so the order of the pairs is part of the
    // expectation.
    std::vector<std::pair<std::string, std::string>> event_fields;
  } cases[] = {
      {"install_apk", [] { return install_apk(kSerial, "/tmp/app.apk"); },
       {"-s", kSerial, "install", "-r", "/tmp/app.apk"}, "", {}},
      {"install_apk", [] { return install_apk(kSerial, "-app.apk"); },
       {"-s", kSerial, "install", "-r", "./-app.apk"}, "", {}},
      {"forward_port", [] { return forward_port(kSerial, 18700, 18700); },
       {"-s", kSerial, "forward", "tcp:18700", "tcp:18700"}, "Port forwarding established",
       {{"host_port", "18700"}, {"device_port", "18700"}}},
      {"remove_forward", [] { return remove_forward(kSerial, 18700); },
       {"-s", kSerial, "forward", "--remove", "tcp:18700"}, "", {}},
      {"remove_forward_with_timeout", [] { return remove_forward_with_timeout(kSerial, 9222, 5s); },
       {"-s", kSerial, "forward", "--remove", "tcp:9222"}, "", {}},
      {"forward_abstract_socket_with_timeout",
       [] { return forward_abstract_socket_with_timeout(kSerial, 9222, "webview_devtools_remote_4321", 5s); },
       {"-s", kSerial, "forward", "tcp:9222", "localabstract:webview_devtools_remote_4321"},
       "Abstract socket forwarding established",
       {{"host_port", "9222"}, {"socket_name", "webview_devtools_remote_4321"}}},
      {"reverse_port", [] { return reverse_port(kSerial, 8080, 43210); },
       {"-s", kSerial, "reverse", "tcp:8080", "tcp:43210"}, "Reverse port forwarding established",
       {{"device_port", "8080"}, {"host_port", "43210"}}},
      {"remove_reverse_with_timeout", [] { return remove_reverse_with_timeout(kSerial, 8080, 5s); },
       {"-s", kSerial, "reverse", "--remove", "tcp:8080"}, "", {}},
      {"push_file", [] { return push_file(kSerial, "/tmp/ca.pem", "/sdcard/ca.pem"); },
       {"-s", kSerial, "push", "/tmp/ca.pem", "/sdcard/ca.pem"}, "File pushed to device",
       {{"local_path", "/tmp/ca.pem"}, {"remote_path", "/sdcard/ca.pem"}}},
      {"push_file", [] { return push_file(kSerial, "--sync", "/sdcard/x"); },
       {"-s", kSerial, "push", "./--sync", "/sdcard/x"}, "File pushed to device",
       {{"local_path", "--sync"}, {"remote_path", "/sdcard/x"}}},
      {"pull_file", [] { return pull_file(kSerial, "/sdcard/clip.mp4", "/tmp/clip.mp4"); },
       {"-s", kSerial, "pull", "/sdcard/clip.mp4", "/tmp/clip.mp4"}, "File pulled from device",
       {{"remote_path", "/sdcard/clip.mp4"}, {"local_path", "/tmp/clip.mp4"}}},
      {"pull_file", [] { return pull_file(kSerial, "/sdcard/a", "-a"); },
       {"-s", kSerial, "pull", "/sdcard/a", "./-a"}, "File pulled from device",
       {{"remote_path", "/sdcard/a"}, {"local_path", "-a"}}},
  };
  for (const auto& c : cases) {
    // Several cases share a span name, so the last argument identifies the failing case instead.
    SCOPED_TRACE(c.argv.back());
    scenario(json::array({{{"args", c.argv}, {"stdout", "whatever\n"}}}), json{{"exit", 1}, {"stderr", "wrong argv\n"}});
    // Cleared per case so that the counts below cover only this case's call.
    logs_.clear();
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().outer();
    EXPECT_EQ(adb_calls().back(), c.argv);
    auto run = logs_.with_message("Running adb command");
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].spans.front().name, c.span);
    auto debug = logs_.at_level(log::Level::Debug);
    // With no event, exactly one DEBUG record is expected; with one, the event must be the second
    // DEBUG record and carry exactly the listed fields.
    if (std::string(c.event).empty()) {
      EXPECT_EQ(debug.size(), 1u);
      continue;
    }
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1].message, c.event);
    ASSERT_EQ(debug[1].fields.size(), c.event_fields.size());
    for (size_t i = 0; i < c.event_fields.size(); ++i) {
      EXPECT_EQ(debug[1].fields[i].name, c.event_fields[i].first);
      EXPECT_EQ(debug[1].fields[i].value, c.event_fields[i].second);
    }
  }
}

// Span fields name the device, ports, socket and timeout, but push_file's span carries only the
// serial and none of its paths.
TEST_F(Operations, SpansCarryIdentifyingFieldsButNoPaths) {
  scenario(json::array({{{"args", Argv{"-s", kSerial, "forward", "tcp:9222", "localabstract:chrome_devtools_remote"}}},
                        {{"args", Argv{"-s", kSerial, "forward", "--remove", "tcp:9222"}}},
                        {{"args", Argv{"-s", kSerial, "push", "/tmp/a", "/sdcard/a"}}}}));
  ASSERT_TRUE(forward_abstract_socket_with_timeout(kSerial, 9222, "chrome_devtools_remote", 5s));
  ASSERT_TRUE(remove_forward(kSerial, 9222));
  ASSERT_TRUE(push_file(kSerial, "/tmp/a", "/sdcard/a"));
  auto run = logs_.with_message("Running adb command");
  ASSERT_EQ(run.size(), 3u);
  // Joins the span name and each field rendered by log::render_field with single spaces, so a
  // whole frame is compared as one string.
  auto render = [](const log::SpanFrame& frame) {
    std::string out = frame.name;
    for (const auto& f : frame.fields) out += " " + log::render_field(f);
    return out;
  };
  EXPECT_EQ(render(run[0].spans[0]),
            "forward_abstract_socket_with_timeout serial=emulator-5554 host_port=9222 "
            "socket_name=chrome_devtools_remote timeout=5s");
  // remove_forward runs inside remove_forward_with_timeout, so its record has two frames,
  // outermost first, and the inner one shows the 10s it passes on.
  ASSERT_EQ(run[1].spans.size(), 2u);
  EXPECT_EQ(render(run[1].spans[0]), "remove_forward serial=emulator-5554 host_port=9222");
  EXPECT_EQ(render(run[1].spans[1]), "remove_forward_with_timeout serial=emulator-5554 host_port=9222 timeout=10s");
  EXPECT_EQ(render(run[2].spans[0]), "push_file serial=emulator-5554");
}

// A device path starting with '-' is refused before adb runs, unlike a local path, which gets "./"
// in front. Both push's remote path and pull's remote path are checked.
TEST_F(Operations, DevicePathsThatLookLikeOptionsAreRefused) {
  scenario(json::array());
  auto pushed = push_file(kSerial, "/tmp/a", "-sync");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().outer(), "Invalid device path \"-sync\": it must not start with '-'");
  EXPECT_FALSE(pull_file(kSerial, "--help", "/tmp/b"));
  // The empty scenario has no fallback, so an empty call record is what shows that neither
  // operation reached adb.
  EXPECT_TRUE(adb_calls().empty());
}

// The runner's error text comes back exactly as the runner produced it, and the success event is
// not logged.
TEST_F(Operations, RunnerErrorsComeBackUnchanged) {
  scenario(json::array(), json{{"exit", 1}, {"stderr", "error: cannot bind listener: Address already in use\n"}});
  auto r = forward_port(kSerial, 18700, 18700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "adb command failed (exit exit status: 1): error: cannot bind listener: Address already in use\n");
  EXPECT_TRUE(logs_.with_message("Port forwarding established").empty());
  auto removal = remove_reverse_with_timeout(kSerial, 8080, 5s);
  ASSERT_FALSE(removal);
  // Two calls, one per operation, so the failed reverse removal made a single attempt.
  EXPECT_EQ(adb_calls().size(), 2u);
}

// The header line, CRLF endings and blank rows are skipped. The first column becomes the serial
// and the second the state, whatever the state is. Daemon start-up chatter on stderr does not fail
// the listing.
TEST_F(Operations, ListDevicesParsesRowsOfEveryState) {
  scenario(json::array({{{"args", Argv{"devices", "-l"}},
                         {"stdout",
                          "List of devices attached\r\n"
                          "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 "
                          "device:emu64xa transport_id:1\r\n"
                          "R58M123ABC             unauthorized usb:1-1 transport_id:2\r\n"
                          "\r\n"
                          "192.168.1.5:5555       offline transport_id:3\r\n"
                          "\r\n"},
                         {"stderr", "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"}}}));
  auto devices = list_devices();
  ASSERT_TRUE(devices) << devices.error().outer();
  EXPECT_EQ(*devices, (std::vector<AdbDevice>{{"emulator-5554", "device"},
                                              {"R58M123ABC", "unauthorized"},
                                              {"192.168.1.5:5555", "offline"}}));
  auto found = logs_.with_message("Found ADB devices");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field("count"), "3");
  EXPECT_EQ(found[0].span_names(), (std::vector<std::string>{"list_devices"}));
  // The list_devices span has no fields, since the listing takes no serial.
  EXPECT_TRUE(found[0].spans[0].fields.empty());
}

// A header with no rows still logs the event, with count 0.
TEST_F(Operations, ListDevicesWithNoDeviceIsEmpty) {
  scenario(json::array({{{"args", Argv{"devices", "-l"}}, {"stdout", "List of devices attached\n\n"}}}));
  auto devices = list_devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ(logs_.with_message("Found ADB devices").at(0).field("count"), "0");
}

// Each output line, with any trailing CR removed, must equal "package:com.example" exactly. A
// prefix, a suffix or an empty output gives false. The last case shows that a nonzero exit is
// ignored when stdout has the line.
TEST_F(Operations, PackageQueryMatchesWholeLinesOnly) {
  struct Case {
    json answer;
    bool installed;
  } cases[] = {
      {{{"stdout", "package:com.example\n"}}, true},
      {{{"stdout", "package:com.example.debug\r\npackage:com.example\r\n"}}, true},
      {{{"stdout", "package:com.example.debug\n"}}, false},  // a longer name is another app
      {{{"stdout", "package:org.com.example\n"}}, false},
      {{{"stdout", ""}}, false},
      {{{"stdout", "package:com.example\n"}, {"exit", 1}, {"stderr", "ignored\n"}}, true},
  };
  for (const auto& c : cases) {
    scenario(json::array(), c.answer);
    auto r = is_package_installed(kSerial, "com.example");
    ASSERT_TRUE(r) << r.error().outer();
    EXPECT_EQ(*r, c.installed) << c.answer.dump();
  }
  // Every case issues the same call, so checking the last one covers all of them. The query goes
  // to the device shell as one string.
  EXPECT_EQ(adb_calls().back(), (Argv{"-s", kSerial, "shell", "pm list packages com.example"}));
  auto spans = logs_.with_message("Running adb shell (lenient)").at(0).span_names();
  // The record nests three spans, showing that the query runs through the lenient shell and its
  // timed variant.
  EXPECT_EQ(spans, (std::vector<std::string>{"is_package_installed", "shell_lenient", "shell_lenient_with_timeout"}));
}

// Names with shell characters, spaces or no characters at all are rejected before any adb call.
TEST_F(Operations, PackageQueryRejectsNamesThatWouldChangeTheCommand) {
  scenario(json::array());
  for (const char* name : {"com.example; reboot", "com.example|sh", "", "com.exa mple", "$(id)"}) {
    auto r = is_package_installed(kSerial, name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().outer().starts_with("Invalid package name ")) << r.error().outer();
  }
  EXPECT_TRUE(adb_calls().empty());
}

// Fewer than 8 decoded bytes fail with the count in the message. Otherwise only the first four
// bytes must match "\x89PNG".
TEST_F(Operations, ScreencapChecksLengthAndPngSignature) {
  struct Case {
    std::string b64;  // standard output
    std::string error;  // empty: success
  } cases[] = {
      {"", "screencap returned too few bytes (0), device may be locked"},
      {"iVBORw0KGg==", "screencap returned too few bytes (7), device may be locked"},  // 7 bytes of the signature
      {"iVBORw0KGgo=", ""},                                                           // the 8-byte signature
      {"iVBOR3h4eHg=", ""},  // only the first four bytes are compared
      {"R0lGODlhAQABAIAAAP///wAAACw=", "screencap output does not appear to be valid PNG data"},  // a GIF
  };
  for (const auto& c : cases) {
    // stdout_b64 lets the scripted adb return binary output byte for byte.
    scenario(json::array({{{"args", Argv{"-s", kSerial, "exec-out", "screencap", "-p"}}, {"stdout_b64", c.b64}}}));
    logs_.clear();
    auto png = screencap(kSerial);
    if (c.error.empty()) {
      ASSERT_TRUE(png) << png.error().outer();
      // Both passing cases decode to exactly 8 bytes, which the "bytes" field of the event also
      // reports.
      EXPECT_EQ(png->size(), 8u);
      EXPECT_TRUE(png->starts_with("\x89PNG"));
      EXPECT_EQ(logs_.with_message("Screenshot captured").at(0).field("bytes"), "8");
    } else {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error().outer(), c.error);
      EXPECT_TRUE(logs_.with_message("Screenshot captured").empty());
    }
  }
}

// The path is always wrapped in single quotes, and each ' inside it becomes '\'' so the shell sees
// one argument. A size adds "--size WxH" before the path.
TEST_F(Operations, ScreenrecordCommandQuotesThePath) {
  EXPECT_EQ(screenrecord_command("/sdcard/clip.mp4", ScreenSize{720, 1280}),
            "screenrecord --size 720x1280 '/sdcard/clip.mp4'");
  EXPECT_EQ(screenrecord_command("/sdcard/clip.mp4", std::nullopt), "screenrecord '/sdcard/clip.mp4'");
  EXPECT_EQ(screenrecord_command("/sdcard/it's; rm -rf /.mp4", std::nullopt),
            "screenrecord '/sdcard/it'\\''s; rm -rf /.mp4'");
}

TEST_F(Operations, ScreenrecordChildRunsUntilItsHandleGoes) {
  // A 60 s delay keeps the fake adb alive for the whole block, so only the end of the handle can
  // stop it.
  scenario(json::array(), json{{"delay_ms", 60000}});
  int pid = 0;
  {
    auto child = screenrecord_spawn(kSerial, "/sdcard/clip.mp4", ScreenSize{720, 1280});
    ASSERT_TRUE(child) << child.error().outer();
    pid = child->pid();
    ASSERT_GT(pid, 0);
    // The call is recorded only once the spawned process runs, which can be after
    // screenrecord_spawn returns, so the test polls for up to 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (adb_calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "shell", "screenrecord --size 720x1280 '/sdcard/clip.mp4'"}}));
    EXPECT_TRUE(child->running());
    // try_wait reports false while the child has not exited.
    EXPECT_FALSE(child->try_wait());
  }
  // Leaving the block destroys the handle, and process_gone checks that the adb process has ended
  // with it.
  EXPECT_TRUE(process_gone(pid));
  auto spawned = logs_.with_message("Spawning adb shell screenrecord");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].field("remote_path"), "/sdcard/clip.mp4");
  ASSERT_EQ(spawned[0].spans.size(), 1u);
  EXPECT_EQ(spawned[0].spans[0].fields.back().name, "size");
  // The span's last field is the optional size as rendered in the log.
  EXPECT_EQ(spawned[0].spans[0].fields.back().value, "Some((720, 1280))");
}

// The socket name is the last column without its '@'. The pid is what follows
// "webview_devtools_remote_", so "-5" parses to -5 and a name without that prefix gets 0. Only the
// positive pids 4321 and 777 are looked up. A failed lookup leaves the package empty instead of
// failing the list, and results keep the order of the listing.
TEST_F(Operations, WebViewSocketsWithTheirProcessNames) {
  const std::string listing =
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412345 @webview_devtools_remote_4321\r\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412346 @chrome_devtools_remote\r\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412347 @webview_devtools_remote_-5\r\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 2412348 @webview_devtools_remote_777\r\n";
  scenario(json::array({
      {{"args", Argv{"-s", kSerial, "shell", "cat /proc/net/unix 2>/dev/null | grep devtools_remote"}}, {"stdout", listing}},
      {{"args", Argv{"-s", kSerial, "shell", "cat /proc/4321/cmdline"}}, {"stdout", std::string("com.example.app\0", 16)}},
      {{"args", Argv{"-s", kSerial, "shell", "cat /proc/777/cmdline"}},
       {"stderr", "cat: /proc/777/cmdline: No such file or directory\n"},
       {"exit", 1}},
  }));
  auto sockets = list_webview_sockets(kSerial);
  ASSERT_TRUE(sockets) << sockets.error().outer();
  EXPECT_EQ(*sockets, (std::vector<WebViewSocket>{{"webview_devtools_remote_4321", "com.example.app", 4321},
                                                  {"chrome_devtools_remote", "", 0},
                                                  {"webview_devtools_remote_-5", "", -5},
                                                  {"webview_devtools_remote_777", "", 777}}));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "shell", "cat /proc/net/unix 2>/dev/null | grep devtools_remote"},
                                            {"-s", kSerial, "shell", "cat /proc/4321/cmdline"},
                                            {"-s", kSerial, "shell", "cat /proc/777/cmdline"}}));
  EXPECT_EQ(logs_.with_message("Found WebView debug sockets").at(0).field("count"), "4");
}

// Each cmdline lookup is bounded by webview_cmdline_timeout. Here 500 ms runs out against a 20 s
// delay, and the socket is still returned with an empty package.
TEST_F(Operations, WebViewLookupThatTimesOutLeavesThePackageEmpty) {
  Timings t = fast_timings();
  t.webview_cmdline_timeout = 500ms;
  ScopedTimings shorter(t);
  scenario(json::array({
      {{"args_contains", Argv{"cat /proc/net/unix 2>/dev/null | grep devtools_remote"}},
       {"stdout", "00000000: 00000002 00000000 00010000 0001 01 1 @webview_devtools_remote_99\n"}},
      {{"args_contains", Argv{"cat /proc/99/cmdline"}}, {"delay_ms", 20000}},
  }));
  auto sockets = list_webview_sockets(kSerial);
  ASSERT_TRUE(sockets);
  EXPECT_EQ(*sockets, (std::vector<WebViewSocket>{{"webview_devtools_remote_99", "", 99}}));
}

// grep exits 1 when nothing matches. That is read as no sockets, so there is no lookup, no event
// and only the one listing call.
TEST_F(Operations, NoWebViewsMeansNoLookupsAndNoEvent) {
  scenario(json::array(), json{{"exit", 1}});  // grep without a match
  auto sockets = list_webview_sockets(kSerial);
  ASSERT_TRUE(sockets);
  EXPECT_TRUE(sockets->empty());
  EXPECT_EQ(adb_calls().size(), 1u);
  EXPECT_TRUE(logs_.with_message("Found WebView debug sockets").empty());
}

// A timeout of the listing itself, set by webview_list_timeout, fails the whole operation with the
// runner's timeout message.
TEST_F(Operations, WebViewListingFailureIsAnError) {
  Timings t = fast_timings();
  t.webview_list_timeout = 500ms;
  ScopedTimings shorter(t);
  scenario(json::array(), json{{"delay_ms", 20000}});
  auto sockets = list_webview_sockets(kSerial);
  ASSERT_FALSE(sockets);
  EXPECT_EQ(sockets.error().outer(), "adb command timed out after 500ms");
}

// A pull ends at adb's pull deadline, or at the one its caller gives (a
// large file's).
TEST_F(Operations, APullEndsAtItsOwnDeadline) {
  Timings t = fast_timings();
  t.pull_timeout = 500ms;
  ScopedTimings shorter(t);
  scenario(json::array(), json{{"delay_ms", 20000}});
  auto pulled = pull_file(kSerial, "/sdcard/a", "/tmp/a");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().outer(), "adb command timed out after 500ms");
  // An explicit timeout replaces pull_timeout, so this pull stops at 700 ms instead of 500 ms.
  pulled = pull_file_with_timeout(kSerial, "/sdcard/a", "/tmp/a", 700ms);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().outer(), "adb command timed out after 700ms");
}

// Leading and trailing whitespace and CRLF are trimmed, so an output of just "\n" is a successful
// empty value.
TEST_F(Operations, DevicePropertiesAreTrimmed) {
  scenario(json::array({
      {{"args", Argv{"-s", kSerial, "shell", "getprop", "ro.product.model"}}, {"stdout", "  Pixel 7 Pro\r\n"}},
      {{"args", Argv{"-s", kSerial, "shell", "getprop", "ro.build.version.release"}}, {"stdout", "\n"}},
  }));
  auto model = get_device_model(kSerial);
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "Pixel 7 Pro");
  auto version = get_device_os_version(kSerial);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "");
  auto runs = logs_.with_message("Running adb command");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].span_names(), (std::vector<std::string>{"get_device_model"}));
  EXPECT_EQ(runs[1].span_names(), (std::vector<std::string>{"get_device_os_version"}));

  // Calls recorded earlier in the test are kept across this second scenario(), so the total of 3
  // means the failed read made exactly one call.
  scenario(json::array(), json{{"exit", 1}, {"stderr", "error: device 'emulator-5554' not found\n"}});
  auto missing = get_device_model(kSerial);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "adb command failed (exit exit status: 1): error: device 'emulator-5554' not found\n");
  EXPECT_EQ(adb_calls().size(), 3u) << "property reads have no recovery";
}

}  // namespace
}  // namespace brevanto::adb::test
