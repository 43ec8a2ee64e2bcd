// The USB tunnel handle and the stray-tunnel clean-up against a fake iproxy and pkill.
#include "ios/iproxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/process_checks.h"

namespace brevanto::ios {
namespace {

using brevanto::testing::FakeEnv;
using namespace std::chrono_literals;
using brevanto::testing::LogCapture;
using brevanto::testing::process_gone;

// Short enough for tests, long enough that a held fake is surely still alive.
iproxy::Timings fast_settle() { return {.settle = 250ms, .command_timeout = 10s, .stderr_read_limit = 2s}; }
// A tunnel that exits ends the wait at once, so a long window costs nothing.
iproxy::Timings patient_settle() { return {.settle = 20s, .command_timeout = 10s, .stderr_read_limit = 2s}; }

// Only pkill is faked, so iproxy is missing from PATH; start must fail with the install hint and
// run no tool at all, pkill included, as the empty invocations() shows.
TEST(IproxyStart, WithoutIproxyOnPathFailsAndSpawnsNothing) {
  FakeEnv env({"pkill"});
  FakeEnv::Activation active(env);
  auto handle = IproxyHandle::start("00008030-001A35E11E88802E", 18700, 18700);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().outer(),
            "iproxy not found on PATH. Install libimobiledevice:\n  brew install libimobiledevice\nThen re-run "
            "`brevanto setup-ios-device` to verify.");
  EXPECT_TRUE(env.invocations().empty());
}

TEST(IproxyStart, TunnelThatExitsAtOnceGivesItsStatusAndStderr) {
  // Each case pairs the fake's stderr with the part of the error that quotes it: lines lose their
  // \r and are indented by two spaces, and an empty stderr leaves nothing between the port list
  // and the causes.
  struct Case {
    const char* stderr_text;
    const char* stderr_part;
  } cases[] = {
      {"", ""},
      {"first problem\r\nsecond problem\n", "iproxy stderr:\n  first problem\n  second problem"},
      {"no newline", "iproxy stderr:\n  no newline"},
  };
  for (const auto& c : cases) {
    FakeEnv env({"iproxy"});
    FakeEnv::Activation active(env);
    env.set_scenario({{"rules", {{{"tool", "iproxy"}, {"exit", 3}, {"stderr", c.stderr_text}}}}});
    // Host and device ports differ here (18700, 18701) so the message shows which is which; only
    // the host port is named as possibly in use.
    auto handle = IproxyHandle::start("UDID-1", 18700, 18701, patient_settle());
    ASSERT_FALSE(handle);
    EXPECT_EQ(
        handle.error().outer(),
        std::string("iproxy exited immediately with exit status: 3 for device UDID-1 (host=18700, device=18701). ") +
            c.stderr_part +
            "\n  Common causes: the device is not plugged in, the UDID is wrong, the device is locked, or another "
            "iproxy is already using host port 18700");
    // Exactly one iproxy was started, and it is already reaped when start returns its error.
    auto pids = env.pids_of("iproxy");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(process_gone(pids[0]));
  }
}

TEST(IproxyStart, LiveTunnelIsReturnedAndKilledAndReapedOnDestruction) {
  FakeEnv env({"iproxy"});
  FakeEnv::Activation active(env);
  // The fake holds for 60 s, far past fast_settle's 250 ms, so the tunnel is alive when start
  // checks and only the handle's destructor ends it.
  env.set_scenario({{"rules", {{{"tool", "iproxy"}, {"hold_ms", 60000}, {"stdout", "Creating listening port\n"}}}}});
  LogCapture logs;
  pid_t pid = 0;
  {
    auto handle = IproxyHandle::start("UDID-1", 18700, 18700, fast_settle());
    ASSERT_TRUE(handle) << handle.error().outer();
    // The fake writes its call down once Python has started, which on a loaded
    // machine can be after the settle window.
    ASSERT_TRUE(env.wait_for_call("iproxy", [](const auto&) { return true; }));
    // iproxy is run as --udid <udid> <host>:<device>.
    EXPECT_EQ(env.argv_of("iproxy"), (std::vector<std::vector<std::string>>{{"--udid", "UDID-1", "18700:18700"}}));
    EXPECT_EQ(handle->udid(), "UDID-1");
    EXPECT_EQ(handle->host_port(), 18700);
    pid = handle->pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(logs.has_message("Starting iproxy USB tunnel"));
    EXPECT_TRUE(logs.has_message("iproxy alive after settle window"));

    // Moving keeps the one tunnel alive; the moved-from handle owns nothing.
    IproxyHandle moved = std::move(*handle);
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(handle->pid(), 0);
    // A second move, into an optional, checks that move construction also keeps the process
    // running and logs no teardown.
    std::optional<IproxyHandle> slot;
    slot.emplace(std::move(moved));
    EXPECT_FALSE(process_gone(pid));
    EXPECT_FALSE(logs.has_message("iproxy tunnel torn down"));
  }
  EXPECT_TRUE(process_gone(pid));  // killed and reaped before the destructor returned
  auto torn_down = logs.with_message("iproxy tunnel torn down");
  // Exactly one teardown event across three handle objects, so the moved-from handles log nothing
  // when destroyed.
  ASSERT_EQ(torn_down.size(), 1u);
  EXPECT_EQ(torn_down[0].field("udid"), "UDID-1");
  EXPECT_EQ(torn_down[0].field("host_port"), "18700");
  EXPECT_EQ(torn_down[0].field("device_port"), "18700");
}

TEST(KillStrayIproxy, LogsOnlyWhenSomethingWasKilledOrPkillFailed) {
  FakeEnv env({"pkill"});
  FakeEnv::Activation active(env);
  {
    LogCapture logs;
    // pkill exits 1 when nothing matched; that case must log nothing under kLogTarget.
    env.set_scenario({{"rules", {{{"tool", "pkill"}, {"exit", 1}}}}});
    iproxy::kill_stray_iproxy("UDID-1", 18700, 18701);
    // The -f pattern is the command line start runs, built from the UDID and both ports.
    EXPECT_EQ(env.argv_of("pkill"),
              (std::vector<std::vector<std::string>>{{"-f", "iproxy --udid UDID-1 18700:18701"}}));
    for (const auto& e : logs.events()) EXPECT_NE(e.target, iproxy::kLogTarget) << e.message;
  }
  {
    LogCapture logs;
    // Exit 0 means a process was killed, reported once as a warning carrying the host port.
    env.set_scenario({{"rules", {{{"tool", "pkill"}, {"exit", 0}}}}});
    iproxy::kill_stray_iproxy("UDID-1", 18700, 18701);
    auto warned = logs.with_message("Killed stray iproxy tunnel");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("host_port"), "18700");
  }
  {
    // An odd UDID never goes into a pattern.
    LogCapture logs;
    // calls is the count of pkill runs so far, so an unchanged count shows the invalid UDID
    // skipped pkill entirely.
    size_t calls = env.argv_of("pkill").size();
    iproxy::kill_stray_iproxy("x|.*", 18700, 18700);
    EXPECT_EQ(env.argv_of("pkill").size(), calls);
  }
  // An empty FakeEnv leaves pkill off PATH, so the spawn fails with ENOENT and that text lands in
  // the failure event's error field.
  FakeEnv without_pkill(std::vector<std::string>{});
  FakeEnv::Activation bare(without_pkill);
  LogCapture logs;
  iproxy::kill_stray_iproxy("UDID-1", 18700, 18700);
  auto failed = logs.with_message("pkill for stray iproxy failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "No such file or directory (os error 2)");
}

// fast_settle and patient_settle override command_timeout to 10 s; these are the values when
// nothing is given.
TEST(IproxyTimings, Defaults) {
  iproxy::Timings t;
  EXPECT_EQ(t.settle, 250ms);
  EXPECT_EQ(t.command_timeout, 30s);
  EXPECT_EQ(t.stderr_read_limit, 2s);
}

}  // namespace
}  // namespace brevanto::ios
