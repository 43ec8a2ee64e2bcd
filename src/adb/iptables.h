// The nat-table chain BREVANTO_REDIRECT that sends a device's web traffic to
// the capture proxy: running the caller's set-up commands, checking the jump
// from OUTPUT, and tearing the chain down.
#pragma once

#include <string>
#include <vector>

namespace brevanto::adb {

inline constexpr const char* kIptablesChain = "BREVANTO_REDIRECT";
inline constexpr int kIptablesVerifyAttempts = 3;

// Runs each command with adb::shell in order. At the first failure logs WARN
// "iptables command failed: {e}", removes the chain and returns false; later
// commands do not run. True when all succeeded (also for no commands).
bool apply_iptables_commands(const std::string& serial, const std::vector<std::string>& commands);

// True once `iptables -t nat -L OUTPUT -n` shows the chain, within three tries.
bool verify_iptables_chain(const std::string& serial);

// Removes the jump, flushes and deletes the chain (5 s each); every failure is
// ignored, so it is safe on a device without the chain.
void cleanup_iptables_redirect(const std::string& serial);

}  // namespace brevanto::adb
