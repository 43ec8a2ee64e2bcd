// Applying, verifying and removing the redirect chain on a device.
#include "adb/iptables.h"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "adb/runner.h"
#include "base/log.h"

namespace brevanto::adb {

bool apply_iptables_commands(const std::string& serial, const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    auto result = shell(serial, command);
    if (result) continue;
    BLOG_WARN(kLogTarget, fmt::format("iptables command failed: {}", result.error().outer()),
              log::text("serial", serial), log::text("cmd", command));
    // Whatever the earlier commands built must not keep redirecting traffic.
    remove_iptables_chain(serial);
    return false;
  }
  return true;
}

namespace {

std::string jump_check_command() { return fmt::format("iptables -t nat -L OUTPUT -n | grep {}", kIptablesChain); }

// The removal steps, in order: the jump first, so that traffic stops going
// through the chain before it is emptied.
std::vector<std::string> removal_commands() {
  return {fmt::format("iptables -t nat -D OUTPUT -j {}", kIptablesChain),
          fmt::format("iptables -t nat -F {}", kIptablesChain), fmt::format("iptables -t nat -X {}", kIptablesChain)};
}

// Runs every removal step whatever the others do; the first failure, if any.
std::optional<std::pair<std::string, Error>> run_removal(const std::string& serial) {
  const auto timeout = timings().iptables_cleanup_timeout;
  std::optional<std::pair<std::string, Error>> first_failure;
  for (const auto& command : removal_commands()) {
    auto done = shell_with_timeout(serial, command, timeout);
    if (!done && !first_failure) first_failure.emplace(command, done.error());
  }
  return first_failure;
}

}  // namespace

bool verify_iptables_chain(const std::string& serial) {
  const auto interval = timings().iptables_verify_interval;
  const std::string command = jump_check_command();
  for (int attempt = 1; attempt <= kIptablesVerifyAttempts; ++attempt) {
    auto output = shell(serial, command);
    if (output && output->find(kIptablesChain) != std::string::npos) {
      BLOG_DEBUG(kLogTarget, "iptables chain verified in OUTPUT", log::text("serial", serial),
                 log::number("attempt", attempt));
      return true;
    }
    if (attempt == kIptablesVerifyAttempts) break;
    BLOG_DEBUG(kLogTarget, "iptables chain not yet visible, retrying", log::text("serial", serial),
               log::number("attempt", attempt));
    std::this_thread::sleep_for(interval);
  }
  return false;
}

void remove_iptables_chain(const std::string& serial) { (void)run_removal(serial); }

std::string iptables_removal_by_hand(const std::string& serial) {
  std::string line;
  for (const auto& command : removal_commands()) line += (line.empty() ? "" : "; ") + command;
  return fmt::format("adb -s {} shell '{}'", serial, line);
}

Result<void> cleanup_iptables_redirect(const std::string& serial) {
  auto failure = run_removal(serial);
  // The set-up's own check: a failed step only matters when the jump is left.
  auto listed = shell_with_timeout(serial, jump_check_command(), timings().iptables_cleanup_timeout);
  if (!listed || listed->find(kIptablesChain) == std::string::npos) return ok();
  std::string failed = failure ? fmt::format("`{}` failed: {}", failure->first, failure->second.outer())
                               : "every removal step reported success";
  BLOG_WARN(kLogTarget, "The iptables redirect to the capture proxy could not be removed", log::text("serial", serial),
            log::text("cmd", failure ? failure->first : removal_commands().front()),
            log::text("error", failure ? failure->second.outer() : "the jump is still in OUTPUT"));
  return fail(fmt::format("The device {} still redirects its web traffic (ports 80 and 443) to the capture proxy, "
                          "which has stopped: {}. Remove the redirect by hand: {}",
                          serial, failed, iptables_removal_by_hand(serial)));
}

}  // namespace brevanto::adb
