// The Android bridge's long waits in one place, so tests can shrink them.
#pragma once

#include <chrono>

namespace brevanto::adb {

using Duration = std::chrono::nanoseconds;

struct Timings {
  // Fixed deadline of the runners and operations that take no timeout of their
  // own: lenient runs, shell, device list, forwards, reversals, push, getprop.
  Duration command_timeout{std::chrono::seconds(30)};
  Duration install_timeout{std::chrono::seconds(120)};  // per attempt
  Duration pull_timeout{std::chrono::seconds(300)};
  Duration screencap_timeout{std::chrono::seconds(15)};
  Duration webview_list_timeout{std::chrono::seconds(5)};
  Duration webview_cmdline_timeout{std::chrono::seconds(2)};  // per process lookup
  // Readiness wait between two attempts of a command that hit a transport error.
  Duration recovery_ready_timeout{std::chrono::seconds(45)};
  // One readiness cycle: wait-for-device (cut to the time left), get-state,
  // sys.boot_completed, package manager; then the pause before the next cycle.
  Duration ready_attach_timeout{std::chrono::seconds(10)};
  Duration ready_state_timeout{std::chrono::seconds(5)};
  Duration ready_boot_timeout{std::chrono::seconds(5)};
  Duration ready_package_manager_timeout{std::chrono::seconds(10)};
  Duration ready_pause{std::chrono::seconds(2)};
  Duration iptables_verify_interval{std::chrono::milliseconds(200)};
  Duration iptables_cleanup_timeout{std::chrono::seconds(5)};
  // Network capture set-up: after "adb root", its wait-for-device, the
  // readiness wait after "adb remount", the pauses of the iptables set-up.
  Duration root_settle{std::chrono::seconds(2)};
  Duration root_wait_for_device{std::chrono::seconds(30)};
  Duration remount_ready_timeout{std::chrono::seconds(30)};
  Duration iptables_retry_pause{std::chrono::milliseconds(500)};
  Duration iptables_settle{std::chrono::milliseconds(100)};
  // The trust-store overlay of Android 14 and later: each step, and its undo.
  Duration ca_overlay_timeout{std::chrono::seconds(30)};
  // Each command that undoes a change an earlier run left (the redirect and
  // the overlay have their own deadlines above).
  Duration journal_undo_timeout{std::chrono::seconds(5)};
  // How often a daemon that holds a device looks that its hold file is still
  // in the hold directory (a cleaner of temporary files may remove it).
  Duration hold_check_interval{std::chrono::seconds(1)};
};

// The values every adb call reads at its start.
Timings timings();
void set_timings(const Timings& timings);

// Installs timings for its lifetime and restores the previous ones (tests).
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& timings);
  ~ScopedTimings();
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  Timings previous_;
};

}  // namespace brevanto::adb
