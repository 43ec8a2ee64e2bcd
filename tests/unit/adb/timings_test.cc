// The defaults of the bridge's long waits are the real ones.
#include "adb/timings.h"

#include <gtest/gtest.h>

#include "adb/iptables.h"
#include "adb/runner.h"

namespace brevanto::adb {
namespace {

using namespace std::chrono_literals;

// Each default of Timings and both attempt constants are pinned here, so changing any of them must
// change this test too.
TEST(Timings, DefaultsAreTheRealValues) {
  const Timings t;
  EXPECT_EQ(t.command_timeout, 30s);
  EXPECT_EQ(t.install_timeout, 120s);
  EXPECT_EQ(t.pull_timeout, 300s);
  EXPECT_EQ(t.screencap_timeout, 15s);
  EXPECT_EQ(t.webview_list_timeout, 5s);
  EXPECT_EQ(t.webview_cmdline_timeout, 2s);
  EXPECT_EQ(t.recovery_ready_timeout, 45s);
  EXPECT_EQ(t.ready_attach_timeout, 10s);
  EXPECT_EQ(t.ready_state_timeout, 5s);
  EXPECT_EQ(t.ready_boot_timeout, 5s);
  EXPECT_EQ(t.ready_package_manager_timeout, 10s);
  EXPECT_EQ(t.ready_pause, 2s);
  EXPECT_EQ(t.iptables_verify_interval, 200ms);
  EXPECT_EQ(t.iptables_cleanup_timeout, 5s);
  EXPECT_EQ(t.ca_overlay_timeout, 30s);
  EXPECT_EQ(t.journal_undo_timeout, 5s);
  EXPECT_EQ(t.hold_check_interval, 1s);
  EXPECT_EQ(kMaxTransportAttempts, 3u);
  EXPECT_EQ(kIptablesVerifyAttempts, 3);
}

TEST(Timings, ScopedOverrideIsUndone) {
  {
    Timings shorter;
    shorter.ready_pause = 1ms;
    // ScopedTimings replaces the process-wide timings() for its scope and puts the previous value
    // back when destroyed, here the 2s default.
    ScopedTimings scoped(shorter);
    EXPECT_EQ(timings().ready_pause, 1ms);
  }
  EXPECT_EQ(timings().ready_pause, 2s);
}

}  // namespace
}  // namespace brevanto::adb
