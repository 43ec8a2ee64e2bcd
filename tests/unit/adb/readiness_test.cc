// The device readiness wait: the four checks of a cycle, the texts of the last
// failure, and the deadline.
#include "adb/readiness.h"

#include "adb_test_support.h"

#include <future>
#include <mutex>

namespace brevanto::adb::test {
namespace {

constexpr const char* kSerial = "R58M123ABC";

class Readiness : public AdbFixture {};

TEST_F(Readiness, ZeroTimeoutFailsWithoutRunningAdb) {
  auto r = wait_for_device_ready(kSerial, 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "Android device R58M123ABC was not ready after 0ns: device was not ready");
  EXPECT_EQ(r.error().texts().size(), 1u);
  EXPECT_TRUE(adb_calls().empty());
}

TEST_F(Readiness, ReadyDeviceTakesExactlyFourCommandsInOneSpan) {
  json rules = ready_rules(kSerial);
  rules[1]["stdout"] = "device\r\n";  // CRLF from older adb clients is trimmed away
  scenario(rules, json{{"exit", 1}, {"stderr", "unexpected\n"}});
  auto started = std::chrono::steady_clock::now();
  auto r = wait_for_device_ready(kSerial, 45s);
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(adb_calls(), ready_calls(kSerial));
  auto events = logs_.with_message("Running adb command");
  ASSERT_EQ(events.size(), 4u);
  ASSERT_EQ(events[0].span_names(), (std::vector<std::string>{"wait_for_device_ready"}));
  const auto& fields = events[0].spans[0].fields;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].value, kSerial);
  EXPECT_EQ(fields[1].name, "timeout");
  EXPECT_EQ(fields[1].value, "45s");
}

// A wait that finds the device ready tells the hook (what was left on it is
// tried again); one that gives up does not.
TEST_F(Readiness, AWaitThatFindsTheDeviceReadyTellsTheHook) {
  std::vector<std::string> told;
  std::mutex told_mutex;
  on_device_ready([&](const std::string& serial) {
    std::lock_guard lock(told_mutex);
    told.push_back(serial);
  });
  scenario(ready_rules(kSerial), json{{"exit", 1}, {"stderr", "error: device offline\n"}});
  ASSERT_TRUE(wait_for_device_ready(kSerial, 45s));
  EXPECT_FALSE(wait_for_device_ready("emulator-5556", 0s));
  on_device_ready([](const std::string&) {});
  EXPECT_EQ(told, std::vector<std::string>{kSerial});
}

TEST_F(Readiness, LastFailedStepNamesTheReason) {
  // A pause longer than the budget makes each wait exactly one full cycle, so
  // the reason is never a step cut short by the deadline; the pause passes at
  // once.
  VirtualTime time;
  Timings t = fast_timings();
  t.ready_pause = 120s;
  ScopedTimings one_cycle(t);
  struct Case {
    const char* label;
    int rule;  // which ready rule to replace
    json answer;
    std::string reason;
  } cases[] = {
      {"offline", 1, {{"stdout", "offline\n"}}, "adb get-state returned \"offline\""},
      {"longer word", 1, {{"stdout", "devices\n"}}, "adb get-state returned \"devices\""},
      {"capital", 1, {{"stdout", "Device\n"}}, "adb get-state returned \"Device\""},
      {"state fails", 1, {{"stderr", "error: device unauthorized.\n"}, {"exit", 1}},
       "adb command failed (exit exit status: 1): error: device unauthorized.\n"},
      {"booting", 2, {{"stdout", "0\n"}}, "sys.boot_completed=\"0\""},
      {"boot empty", 2, {{"stdout", "\n"}}, "sys.boot_completed=\"\""},
      {"pm down", 3, {{"stderr", "cmd: Can't find service: package\n"}, {"exit", 20}},
       "adb command failed (exit exit status: 20): cmd: Can't find service: package\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json rules = ready_rules(kSerial);
    json replaced = c.answer;
    replaced["args"] = rules[c.rule]["args"];
    rules[c.rule] = replaced;
    scenario(rules);
    auto started = time.now();
    auto r = wait_for_device_ready(kSerial, 60s);
    ASSERT_FALSE(r);
    EXPECT_GE(time.now() - started, 60s);
    EXPECT_EQ(r.error().outer(), "Android device R58M123ABC was not ready after 60s: " + c.reason);
  }
}

TEST_F(Readiness, EveryCycleStartsAgainFromWaitForDevice) {
  VirtualTime time;
  json rules = ready_rules(kSerial);
  json booting = rules[2];
  booting["stdout"] = "0\n";
  booting["times"] = 2;
  rules.insert(rules.begin() + 2, booting);
  scenario(rules);
  auto r = wait_for_device_ready(kSerial, 60s);
  ASSERT_TRUE(r) << r.error().outer();
  // Two cycles that stop at the boot check, then one that passes.
  std::vector<Argv> expected;
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (size_t step = 0; step < 3; ++step) expected.push_back(ready_calls(kSerial)[step]);
  }
  for (const auto& call : ready_calls(kSerial)) expected.push_back(call);
  EXPECT_EQ(adb_calls(), expected);
  EXPECT_EQ(time.pauses().size(), 2u);
}

TEST_F(Readiness, LastPauseIsTheTimeLeftAtTheStartOfItsCycle) {
  VirtualTime time;
  Timings t = fast_timings();
  t.ready_pause = 120s;
  ScopedTimings long_pause(t);
  json rules = ready_rules(kSerial);
  rules[1]["stdout"] = "offline\n";
  rules[1]["delay_ms"] = 300;
  scenario(rules);
  ASSERT_FALSE(wait_for_device_ready(kSerial, 60s));
  // One cycle (at least the 300 ms of get-state), then a pause of the whole
  // budget measured before the steps, not of what was left after them.
  auto pauses = time.pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GT(pauses[0], 60s - 200ms);
  EXPECT_LE(pauses[0], 60s);
  EXPECT_EQ(adb_calls().size(), 2u);
}

TEST_F(Readiness, OnlyWaitForDeviceIsCutToTheTimeLeft) {
  // The budget runs out while get-state runs: the later steps run to their
  // own ends, and the device is ready within the one cycle.
  VirtualTime time;
  json rules = ready_rules(kSerial);
  rules[1]["hold_until_released"] = "get-state";
  scenario(rules);
  auto waiting = std::async(std::launch::async, [] { return wait_for_device_ready(kSerial, 60s); });
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back() == "get-state"; }));
  time.advance(61s);
  env_.release("get-state");
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_EQ(adb_calls(), ready_calls(kSerial));
}

TEST_F(Readiness, HangingWaitForDeviceIsCutToItsStepDeadline) {
  Timings t = fast_timings();
  t.ready_attach_timeout = 300ms;
  ScopedTimings shorter(t);
  json rules = ready_rules(kSerial);
  rules[0]["delay_ms"] = 20000;
  scenario(rules);
  auto started = std::chrono::steady_clock::now();
  auto r = wait_for_device_ready(kSerial, 1s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().outer().starts_with(
      "Android device R58M123ABC was not ready after 1s: adb command timed out after "))
      << r.error().outer();
  EXPECT_LT(elapsed, 5s);
  for (int pid : adb_pids()) EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace brevanto::adb::test
