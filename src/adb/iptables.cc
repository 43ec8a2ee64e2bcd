// Applying, verifying and removing the redirect chain on a device.
#include "adb/iptables.h"

#include <fmt/format.h>

#include <thread>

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
    cleanup_iptables_redirect(serial);
    return false;
  }
  return true;
}

bool verify_iptables_chain(const std::string& serial) {
  const auto interval = timings().iptables_verify_interval;
  const std::string command = fmt::format("iptables -t nat -L OUTPUT -n | grep {}", kIptablesChain);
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

void cleanup_iptables_redirect(const std::string& serial) {
  const auto timeout = timings().iptables_cleanup_timeout;
  for (const char* step : {"-D OUTPUT -j", "-F", "-X"}) {
    (void)shell_with_timeout(serial, fmt::format("iptables -t nat {} {}", step, kIptablesChain), timeout);
  }
}

}  // namespace brevanto::adb
