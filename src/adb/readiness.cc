// The readiness cycle and its deadline.
#include "adb/readiness.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "adb/runner.h"
#include "base/log.h"
#include "base/text.h"

namespace brevanto::adb {

namespace {

using Clock = std::chrono::steady_clock;

// One cycle of checks; nullopt when the device is ready, else the reason.
std::optional<std::string> check_once(const std::string& serial, Duration remaining, const Timings& t) {
  // The attach wait is capped by what is left of the whole budget as well as by its own timeout;
  // the later steps use only their own timeouts, so a cycle can end past the deadline.
  if (auto attached = run_adb(serial, {"wait-for-device"}, std::min(remaining, t.ready_attach_timeout)); !attached) {
    return attached.error().outer();
  }
  auto state = run_adb(serial, {"get-state"}, t.ready_state_timeout);
  if (!state) return state.error().outer();
  std::string state_text = lossy_utf8(*state);
  // Any state but "device", such as "offline" or "unauthorized", becomes the reason, quoted.
  if (trim(state_text) != "device") return fmt::format("adb get-state returned {}", debug_quote(trim(state_text)));

  auto boot = run_adb(serial, {"shell", "getprop sys.boot_completed"}, t.ready_boot_timeout);
  if (!boot) return boot.error().outer();
  std::string boot_text = lossy_utf8(*boot);
  // The property reads "1" once boot has finished; an empty answer during boot is quoted in the
  // reason.
  if (trim(boot_text) != "1") return fmt::format("sys.boot_completed={}", debug_quote(trim(boot_text)));

  // The list itself is thrown away; a zero exit shows that the package manager answers.
  auto packages = run_adb(serial, {"shell", "cmd package list packages >/dev/null"}, t.ready_package_manager_timeout);
  if (!packages) return packages.error().outer();
  return std::nullopt;
}

// A function-local static, so the default exists before the first call; the atomic shared_ptr lets
// a test swap clocks while another thread still holds the old one.
std::atomic<std::shared_ptr<const ReadinessClock>>& current_clock() {
  static std::atomic<std::shared_ptr<const ReadinessClock>> clock{std::make_shared<const ReadinessClock>(
      ReadinessClock{[] { return Clock::now(); }, [](Duration pause) { std::this_thread::sleep_for(pause); }})};
  return clock;
}

using ReadyHook = std::function<void(const std::string&)>;

std::atomic<std::shared_ptr<const ReadyHook>>& ready_hook() {
  // Empty until on_device_ready is called; a null pointer means no hook runs.
  static std::atomic<std::shared_ptr<const ReadyHook>> hook;
  return hook;
}

}  // namespace

// Keeps the clock that was installed so the destructor can put it back; nested scopes must end in
// reverse order.
ScopedReadinessClock::ScopedReadinessClock(ReadinessClock clock) : previous_(current_clock().load()) {
  current_clock().store(std::make_shared<const ReadinessClock>(std::move(clock)));
}

ScopedReadinessClock::~ScopedReadinessClock() { current_clock().store(previous_); }

void on_device_ready(std::function<void(const std::string&)> hook) {
  ready_hook().store(std::make_shared<const ReadyHook>(std::move(hook)));
}

Result<void> wait_for_device_ready(const std::string& serial, Duration timeout) {
  log::Span span(log::Level::Info, kLogTarget, "wait_for_device_ready",
                 {log::text("serial", serial), log::duration("timeout", timeout)});
  const Timings t = timings();
  // Loaded once, so a swap during the wait does not affect this call.
  const auto clock = current_clock().load();
  const auto start = clock->now();
  // A negative timeout counts as zero, so the first check fails before any cycle runs.
  const auto clamped = std::max(timeout, Duration::zero());
  // Adding a huge timeout could overflow the time point, so it saturates to the maximum, which
  // means no deadline.
  const auto deadline = clamped >= Clock::time_point::max() - start ? Clock::time_point::max()
                                                                     : start + std::chrono::duration_cast<Clock::duration>(clamped);
  // The reason reported when the deadline passes before any cycle has run.
  std::string last_error = "device was not ready";
  while (true) {
    auto now = clock->now();
    if (now >= deadline) {
      return fail(fmt::format("Android device {} was not ready after {}: {}", serial, format_duration(timeout),
                              last_error));
    }
    // Once the shutdown has ended device calls, every cycle would fail at once.
    if (device_calls_ended()) return fail(fmt::format("Android device {} was not waited for: {}", serial, last_error));
    Duration remaining = deadline - now;
    auto reason = check_once(serial, remaining, t);
    if (!reason) {
      if (auto hook = ready_hook().load()) (*hook)(serial);
      return ok();
    }
    // Only the latest reason is kept, so the error tells why the last cycle failed.
    last_error = std::move(*reason);
    // The pause uses the time measured at the start of this cycle.
    clock->pause(std::min(remaining, t.ready_pause));
  }
}

}  // namespace brevanto::adb
