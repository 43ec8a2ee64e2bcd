// OpenDeepLink on Android, iOS simulators and physical iOS devices, with fake
// adb and xcrun and a fake agent, waits shrunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "service_fixture.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"
#include "support/process_checks.h"

namespace brevanto::grpc_server {
namespace {

using ::brevanto::testing::FakeReply;
using fixture::Argv;
using fixture::json;
using fixture::rules;
using namespace std::chrono_literals;

using fixture::kEmulator;
using fixture::kSimulator;
using fixture::kPhysical;
const std::string kIntent = "am start -a android.intent.action.VIEW -d 'myapp://item/7'";

// The service with a fake agent connected, with every deep-link wait shrunk so that the watch,
// probe and retry loops finish in milliseconds.
class DeepLinks : public fixture::AgentServiceTest {
 protected:
  DeepLinks() {
    // These timings are set before connect(), so every test in this fixture and its subclass
    // starts with them.
    auto& t = service_->timings;
    t.deep_link_snapshot_pause = 10ms;
    t.deep_link_change_deadline = 300ms;
    t.deep_link_after_terminate = 0ms;
    // The open deadline stays long on purpose; AnOpenThatNeverReturnsIsEndedAtItsDeadline lowers
    // it to 300 ms itself.
    t.deep_link_open_deadline = 60s;  // the fake simctl's to finish; the deadline's own test shrinks it
    t.deep_link_first_probe = 50ms;
    t.deep_link_later_probe = 100ms;
    t.deep_link_before_verify = 0ms;
    t.deep_link_after_transient = 0ms;
    connect();
  }

  // The listings of all three devices, screen captures, then `extra` first.
  void devices(json extra = json::array()) {
    // A test's own rules go ahead of the shared listings and screenshot rules, so its answers come
    // before the general ones.
    scenario(rules({extra, fixture::android_listing({kEmulator}), fixture::ios_listing(kSimulator, {kPhysical}),
                    fixture::screenshot_rules()}));
  }
  // Gives the iOS agent a target bundle. Without it a simulator open fails with
  // FAILED_PRECONDITION before anything runs, and physical opens send this bundle id as bundleId.
  void configure() {
    *service_->ios_agent_config.write() =
        agent_comms::IosAgentConfig{.xctestrun_path = "/runs/a.xctestrun", .target_bundle_id = "com.example.app"};
  }
  // Calls the handler directly with an empty context and a fixed request id "dl-1". Request errors
  // come back in the gRPC status, while device failures come back in-band in the reply with ok
  // status.
  std::pair<grpc::Status, ActionResponse> open(const std::string& uri) {
    OpenDeepLinkRequest request;
    request.set_request_id("dl-1");
    request.set_uri(uri);
    ActionResponse reply;
    auto status = service_->open_deep_link({}, request, reply);
    return {status, reply};
  }
  // Keeps only `simctl openurl` runs among the xcrun calls; their count is the number of delivery
  // attempts.
  std::vector<Argv> openurl_calls() const {
    std::vector<Argv> found;
    for (const auto& argv : env_.argv_of("xcrun")) {
      if (argv.size() > 1 && argv[1] == "openurl") found.push_back(argv);
    }
    return found;
  }

  // Captures logs for the fixture's whole life; tests that loop clear it between cases.
  testing::LogCapture logs_;
};

// Empty URI is checked before the device, then device selection, then the Android quote rule. A
// simulator without config fails on config even with a quote in the URI, and a physical device
// accepts the quote.
TEST_F(DeepLinks, RequestChecksComeFirst) {
  auto [empty, _] = open("");
  EXPECT_EQ(empty.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(empty.error_message(), "uri is required");
  // A catch-all success for any emulator shell call, so that the emptiness check below proves no
  // shell call was made rather than that one failed.
  devices(json::array({{{"tool", "adb"}, {"args_prefix", {"-s", kEmulator, "shell"}}}}));
  auto [no_device, __] = open("myapp://x");
  EXPECT_EQ(no_device.error_message(), "No device selected. Call SetDevice first.");
  select(kEmulator);
  auto [quote, ___] = open("myapp://it's");
  EXPECT_EQ(quote.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(quote.error_message(), "uri contains an invalid character: single quote (') is not allowed");
  EXPECT_TRUE(env_.adb_shell_calls().empty());
  select(kSimulator);
  auto [unconfigured, ____] = open("myapp://it's");
  EXPECT_EQ(unconfigured.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(unconfigured.error_message(),
            "device.openDeepLink requires an active agent session with a target package. Call startAgent first.");
  // The agent is never contacted when the precondition fails.
  EXPECT_TRUE(agent_.requests().empty());
}

TEST_F(DeepLinks, AndroidStopsWatchingAtTheFirstChange) {
  devices(json::array({{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", kIntent}}}}));
  select(kEmulator);
  // Numbers of another kind are another hierarchy.
  agent_.once("getUiHierarchy", FakeReply::success({{"n", 1}}));
  agent_.once("getUiHierarchy", FakeReply::success({{"n", 1.0}}));
  auto [status, reply] = open("myapp://item/7");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.request_id(), "dl-1");
  EXPECT_EQ(env_.adb_shell_calls(), (std::vector<Argv>{{"-s", kEmulator, "shell", kIntent}}));
  // Snapshot before, snapshot after showing the change, then a wait for idle. No third snapshot
  // means watching stopped at the first change.
  EXPECT_EQ(agent_.methods(), (std::vector<std::string>{"getUiHierarchy", "getUiHierarchy", "waitForIdle"}));
  EXPECT_EQ(agent_.requests_for("waitForIdle").at(0).params(), json({{"timeout", 5000}}));
  EXPECT_TRUE(logs_.with_message("Deep link: UI unchanged, retrying intent").empty());
}

TEST_F(DeepLinks, AndroidResendsOnceWhenNothingChangesAndStillSucceeds) {
  devices(json::array({{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", kIntent}}}}));
  select(kEmulator);
  // Every snapshot is identical, so the UI never seems to change: the intent is resent exactly
  // once and the open still counts as a success.
  agent_.on("getUiHierarchy", FakeReply::success({{"hierarchy", "<same/>"}}));
  auto [status, reply] = open("myapp://item/7");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(env_.adb_shell_calls().size(), 2u);
  // The snapshot before, the unchanged one that resends, and at least one more.
  EXPECT_GE(agent_.requests_for("getUiHierarchy").size(), 3u);
  EXPECT_EQ(logs_.with_message("Deep link: UI unchanged, retrying intent").size(), 1u);
}

// A failing intent gives ok status, an in-band ADB_COMMAND_FAILED, and a screenshot from
// screenshot_rules. Only the before-snapshot reached the agent.
TEST_F(DeepLinks, AndroidIntentFailureIsAnInBandAdbFailure) {
  devices(json::array({{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", kIntent}}, {"exit", 1},
                        {"stderr", "Error type 3\n"}}}));
  select(kEmulator);
  auto [status, reply] = open("myapp://item/7");
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error_code(), "ADB_COMMAND_FAILED");
  EXPECT_EQ(reply.screenshot(), fixture::kPng);
  EXPECT_EQ(agent_.methods(), std::vector<std::string>{"getUiHierarchy"});
}

// While an app's data is half-restored (a cut restore whose undo failed),
// a link the device would open in that app is refused as LaunchApp is,
// after one more try to put it right; a link to another app, one a chooser
// would ask about, or one no app takes goes on; and one whose app cannot be
// told is refused, saying why.
TEST_F(DeepLinks, AndroidRefusesALinkThatWouldStartAnAppLeftHalfRestored) {
  // Recording this restore change and leaving it for retry marks com.example.app as half-restored
  // on the emulator.
  const adb::DeviceChange cut = adb::app_state_restore_change(
      "com.example.app", "10123", true, "",
      adb::AppInstallation{.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"});
  ASSERT_TRUE(service_->journal->record(kEmulator, cut));
  service_->journal->leave_for_retry(kEmulator, cut);
  // The newer resolve command is asked first; the pm form is the fallback when it prints nothing.
  const std::string resolve_cmd = "cmd package resolve-activity --brief -a android.intent.action.VIEW -d 'myapp://item/7'";
  const std::string resolve_pm = "pm resolve-activity --brief -a android.intent.action.VIEW -d 'myapp://item/7'";
  auto shell = [](const std::string& line, const std::string& out) {
    return json{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", line}}, {"stdout", out}};
  };
  // The header line resolve-activity prints before the component line; the app is read from the
  // component after it, for example com.example.app out of com.example.app/.DeepLinkActivity.
  const std::string preface = "priority=0 preferredOrder=0 match=0x208000 specificIndex=-1 isDefault=true\n";
  // Putting it right cannot tell which installation the device has.
  const json unready = json::array(
      {shell("pm path 'com.example.app'", "package:/data/app/com.example.app-1/base.apk\n"),
       {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", "dumpsys package 'com.example.app'"}}, {"exit", 1},
        {"stderr", "Can't find service: package\n"}}});
  // One resolve outcome, with the refusal message prefix expected for it, or empty when the link
  // must open.
  struct Case {
    std::string name;
    json resolved;
    std::string refusal;  // empty: opened
  } cases[] = {
      {"the app left half-restored", json::array({shell(resolve_cmd, preface + "com.example.app/.DeepLinkActivity\n")}),
       "The data of the app com.example.app on emulator-5554 is half-restored (an app state restore of it was cut, "
       "and putting it right failed again), so it is not used: "},
      {"another app", json::array({shell(resolve_cmd, preface + "com.other.app/.LinkActivity\n")}), ""},
      {"a chooser", json::array({shell(resolve_cmd, preface + "android/com.android.internal.app.ResolverActivity\n")}),
       ""},
      {"no app takes it", json::array({shell(resolve_cmd, "No activity found\n")}), ""},
      {"the older command tells", json::array({shell(resolve_cmd, ""),
                                               shell(resolve_pm, preface + "com.example.app/.DeepLinkActivity\n")}),
       "The data of the app com.example.app on emulator-5554 is half-restored"},
      {"its app cannot be told",
       json::array({shell(resolve_cmd, ""), shell(resolve_pm, "Error: unknown command 'resolve-activity'\n")}),
       "The deep link is not opened on emulator-5554: the data of com.example.app there is half-restored (an app "
       "state restore of it was cut, and putting it right failed), and which app the link starts could not be told; `" +
           resolve_cmd + "` printed nothing; `" + resolve_pm +
           "` answered \"Error: unknown command 'resolve-activity'\". Restore its state again, or clear its data "
           "(ClearAppData)"},
  };
  // Each case rebuilds the scenario and forgets earlier calls, so the intent count below covers
  // this open only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json extra = c.resolved;
    for (const auto& line : unready) extra.push_back(line);
    extra.push_back({{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", kIntent}}});
    devices(extra);
    select(kEmulator);
    env_.forget_calls();
    auto [status, reply] = open("myapp://item/7");
    const auto calls = env_.adb_shell_calls();
    // A refused link must never send the intent; an opened one sends it at least once, or twice if
    // the UI did not change.
    const size_t intents = std::count(calls.begin(), calls.end(), Argv{"-s", kEmulator, "shell", kIntent});
    if (c.refusal.empty()) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_TRUE(reply.success());
      EXPECT_GE(intents, 1u);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      // Only the prefix is compared, because the message goes on to give the reason.
      EXPECT_TRUE(status.error_message().starts_with(c.refusal)) << status.error_message();
      EXPECT_EQ(intents, 0u);
    }
  }
  // Once it is put right, no link asks which app it starts.
  service_->journal->forget(kEmulator, cut);
  devices(json::array({{{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", kIntent}}}}));
  select(kEmulator);
  env_.forget_calls();
  auto [status, reply] = open("myapp://item/7");
  ASSERT_TRUE(status.ok());
  // The intent, and its one resend where the UI did not change.
  for (const auto& call : env_.adb_shell_calls()) EXPECT_EQ(call, (Argv{"-s", kEmulator, "shell", kIntent}));
}

// A resolve that does not answer within its bound is no answer: the older
// command is asked next.
TEST_F(DeepLinks, AResolveThatDoesNotAnswerLeadsToTheOlderCommand) {
  const adb::DeviceChange cut = adb::app_state_restore_change(
      "com.example.app", "10123", true, "",
      adb::AppInstallation{.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"});
  ASSERT_TRUE(service_->journal->record(kEmulator, cut));
  service_->journal->leave_for_retry(kEmulator, cut);
  const std::string intent = "-a android.intent.action.VIEW -d 'myapp://item/7'";
  // The newer resolve never returns; the older one names the half-restored app with no header
  // line; the repair cannot read the package, so the app stays half-restored.
  devices(json::array({
      {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", "cmd package resolve-activity --brief " + intent}},
       {"hold_until_released", "never"}},
      {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", "pm resolve-activity --brief " + intent}},
       {"stdout", "com.example.app/.DeepLinkActivity\n"}},
      {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", "pm path 'com.example.app'"}}, {"exit", 1},
       {"stderr", "Error: Could not access the Package Manager.  Is the system running?\n"}},
      {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", "dumpsys package 'com.example.app'"}}, {"exit", 1},
       {"stderr", "Can't find service: package\n"}},
      {{"tool", "adb"}, {"args", Argv{"-s", kEmulator, "shell", kIntent}}},
  }));
  select(kEmulator);
  // A default adb::Timings with a 5 s command timeout; the held resolve is cut at that bound and
  // treated as no answer, and pm is asked next.
  adb::Timings timings;
  // Long enough for the older command's answer on a loaded machine.
  timings.command_timeout = 5s;
  adb::ScopedTimings shrunk(timings);
  auto [status, reply] = open("myapp://item/7");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(status.error_message().starts_with("The data of the app com.example.app on emulator-5554 is "
                                                 "half-restored"))
      << status.error_message();
  // The link is refused, so the intent is never sent.
  for (const auto& call : env_.adb_shell_calls()) EXPECT_NE(call, (Argv{"-s", kEmulator, "shell", kIntent}));
}

// A physical device gets the link through the agent alone, with deliverInProcess true and no
// simctl run; a quote in the URI is accepted here.
TEST_F(DeepLinks, PhysicalDeviceDeliversOnceInTheApp) {
  devices();
  select(kPhysical);
  configure();
  auto [status, reply] = open("myapp://it's");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(agent_.methods(), std::vector<std::string>{"openDeepLink"});
  EXPECT_EQ(agent_.requests_for("openDeepLink").at(0).params(),
            json({{"url", "myapp://it's"}, {"bundleId", "com.example.app"}, {"deliverInProcess", true}}));
  EXPECT_TRUE(openurl_calls().empty());
}

// Adds the xcrun tool and the `simctl openurl` prefix to a given answer, then selects and
// configures the simulator, so each test states only the outcome.
class SimulatorDeepLinks : public DeepLinks {
 protected:
  void with_openurl(json answer) {
    answer["tool"] = "xcrun";
    answer["args_prefix"] = Argv{"simctl", "openurl"};
    devices(json::array({answer}));
    select(kSimulator);
    configure();
  }
};

TEST_F(SimulatorDeepLinks, OpensWhileAnsweringThePromptThenVerifies) {
  // The open runs until the prompt has been probed twice.
  with_openurl({{"hold_until_released", "openurl"}});
  agent_.once("acceptOpenInAppDialog", FakeReply::success({{"dismissed", true}}));
  // Polls for up to 12000 × 10 ms = 120 s until the prompt has been probed twice, then releases
  // the held open, so the open is shown to run alongside the probes.
  std::thread release([this] {
    for (int i = 0; i < 12000 && agent_.requests_for("acceptOpenInAppDialog").size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    env_.release("openurl");
  });
  auto [status, reply] = open("myapp://it's");
  release.join();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(reply.success()) << reply.error_message();
  EXPECT_EQ(openurl_calls(), (std::vector<Argv>{{"simctl", "openurl", kSimulator, "myapp://it's"}}));
  auto all = agent_.methods();
  // The app is terminated before the URL opens, and verification through openDeepLink comes last.
  EXPECT_EQ(all.front(), "terminateApp");
  EXPECT_EQ(all.back(), "openDeepLink");
  auto probes = agent_.requests_for("acceptOpenInAppDialog");
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(probes[0].params(), json({{"timeout", 300}}));
  // Only the first probe is answered dismissed; later probes get other replies, so one acceptance
  // is logged.
  EXPECT_EQ(logs_.with_message("Accepted iOS Open-in-app confirmation dialog").size(), 1u);
  EXPECT_EQ(agent_.requests_for("openDeepLink").at(0).params(),
            json({{"url", "myapp://it's"}, {"bundleId", "com.example.app"}, {"deliverInProcess", false}}));
}

// The special __reset URI gets two attempts and others three. For example, three attempts give two
// re-delivery logs and one give-up log whose max_attempts is "3".
TEST_F(SimulatorDeepLinks, TransientFailuresAreRetriedUpToTheLimit) {
  struct Case {
    std::string uri;
    size_t attempts;
  } cases[] = {{"myapp://a", 3}, {"myapp://__reset", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    env_.forget_calls();
    logs_.clear();
    with_openurl({{"exit", 1}, {"stderr", "Error: The operation couldn't be completed. Operation timed out\n"}});
    auto [status, reply] = open(c.uri);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(reply.error_code(), "ACTION_FAILED");
    EXPECT_EQ(reply.error_message(), "Failed to open URL on " + kSimulator +
                                         ": Error: The operation couldn't be completed. Operation timed out\n");
    EXPECT_EQ(openurl_calls().size(), c.attempts);
    EXPECT_EQ(logs_.with_message("simctl openurl hit a transient timeout; re-delivering deep link").size(),
              c.attempts - 1);
    auto gave_up = logs_.with_message("simctl openurl kept hitting a transient timeout; giving up");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0].field("max_attempts"), std::to_string(c.attempts));
  }
}

// A failure that is not a timeout ends after one openurl, with ACTION_FAILED and a screenshot.
TEST_F(SimulatorDeepLinks, OtherOpenFailuresEndAtOnce) {
  with_openurl({{"exit", 1}, {"stderr", "Invalid device state\n"}});
  auto [status, reply] = open("myapp://a");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(reply.error_code(), "ACTION_FAILED");
  EXPECT_EQ(reply.error_message(), "Failed to open URL on " + kSimulator + ": Invalid device state\n");
  EXPECT_EQ(openurl_calls().size(), 1u);
  EXPECT_EQ(reply.screenshot(), fixture::kPng);
}

TEST_F(SimulatorDeepLinks, AFailedVerificationIsRetriedAndTheLastVerificationDecides) {
  with_openurl({});
  // One empty error from verification makes the service re-deliver once, logging a fixed reason,
  // and the next default verification succeeds.
  agent_.once("openDeepLink", FakeReply{.error = json::object()});
  auto [status, reply] = open("myapp://a");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(reply.success());
  auto warned = logs_.with_message("deep link did not reach its destination; re-delivering");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "app did not reach deep-link destination");

  // Two failed verifications, then a transient open failure: the verification answers.
  env_.forget_calls();
  // Two successful opens, then a failing third; each verification fails, and the reply carries the
  // last verification's error rather than the open's.
  devices(json::array({{{"tool", "xcrun"}, {"args_prefix", {"simctl", "openurl"}}, {"times", 2}},
                       {{"tool", "xcrun"}, {"args_prefix", {"simctl", "openurl"}}, {"exit", 1},
                        {"stderr", "NSPOSIXErrorDomain, code=60\n"}}}));
  agent_.on("openDeepLink", FakeReply::failure("not at destination", "DEEP_LINK"));
  auto [again, last] = open("myapp://a");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(last.success());
  EXPECT_EQ(last.error_code(), "DEEP_LINK");
  EXPECT_EQ(last.error_message(), "not at destination");
  EXPECT_EQ(openurl_calls().size(), 3u);
}

// Calls the simulator open directly: a 60 s hold against a 300 ms deadline must yield the timeout
// error, with the child process killed and reaped.
TEST_F(SimulatorDeepLinks, AnOpenThatNeverReturnsIsEndedAtItsDeadline) {
  service_->timings.deep_link_open_deadline = 300ms;
  with_openurl({{"hold_ms", 60000}});
  auto opened = service_->open_ios_simulator_url_with_prompt_handling(kSimulator, "myapp://a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().outer(), "Operation timed out opening URL on " + kSimulator + ": myapp://a");
  // Ended and reaped, whether or not the fake got as far as recording itself.
  EXPECT_TRUE(testing::no_child_left());
}

TEST_F(DeepLinks, TimingDefaultsAreTheRealValues) {
  // A fresh Timings, untouched by the fixture's shrunk copy on the service, so these are its
  // built-in defaults.
  Timings t;
  EXPECT_EQ(t.deep_link_snapshot_pause, 300ms);
  EXPECT_EQ(t.deep_link_change_deadline, 10s);
  EXPECT_EQ(t.deep_link_after_terminate, 200ms);
  EXPECT_EQ(t.deep_link_open_deadline, 28s);
  EXPECT_EQ(t.deep_link_open_grace, 1ms);
  EXPECT_EQ(t.deep_link_first_probe, 50ms);
  EXPECT_EQ(t.deep_link_later_probe, 500ms);
  EXPECT_EQ(t.deep_link_before_verify, 500ms);
  EXPECT_EQ(t.deep_link_after_transient, 500ms);
}

}  // namespace
}  // namespace brevanto::grpc_server
