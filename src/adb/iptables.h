// The nat-table chain BREVANTO_REDIRECT that sends a device's web traffic to
// the capture proxy: running the caller's set-up commands, checking the jump
// from OUTPUT, and tearing the chain down.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::adb {

inline constexpr const char* kIptablesChain = "BREVANTO_REDIRECT";
inline constexpr int kIptablesVerifyAttempts = 3;

// Runs each command with adb::shell in order. At the first failure logs WARN
// "iptables command failed: {e}", removes the chain and returns false; later
// commands do not run. True when all succeeded (also for no commands).
bool apply_iptables_commands(const std::string& serial, const std::vector<std::string>& commands);

// How a set-up of the redirect ended: in place; refused before anything was
// made (a shell that is not root, where iptables can change nothing); or
// failed, possibly part-way.
enum class RedirectSetup : uint8_t { Configured, Refused, Failed };

// Whether an error text is iptables refusing a shell that is not root
// ("... Permission denied (you must be root)").
bool is_root_refusal(std::string_view error);

// True once `iptables -t nat -L OUTPUT -n` shows the chain, within three tries.
bool verify_iptables_chain(const std::string& serial);

// Removes the jump, flushes and deletes the chain (5 s each); every failure is
// ignored, so it is safe on a device without the chain. For the set-up, whose
// own verification follows.
void remove_iptables_chain(const std::string& serial);

// Undoes a redirect that was set up: removes the chain as above, then lists
// OUTPUT's rules once (`iptables -t nat -S OUTPUT`, 5 s) and looks for the
// jump. When it is there, the device still sends its web traffic to a proxy
// that is gone: that is logged at WARN with the serial and the command that
// failed, and the error says so and how to remove the redirect by hand. A
// listing that cannot be had (a device gone offline), or that is not the
// listing asked for, leaves that open, and is reported the same way, naming
// why. A device without the chain (it rebooted, say) is no error, nor is a
// listing refused because the shell is not root: such a shell can never
// have put the jump in.
Result<void> cleanup_iptables_redirect(const std::string& serial);
// The longest cleanup_iptables_redirect takes: each removal command and the
// check within its deadline.
std::chrono::nanoseconds iptables_cleanup_bound();
// Whether `iptables -S` output holds a rule that jumps to the chain.
bool rules_jump_to_chain(std::string_view rules);
// Whether `iptables -t nat -S OUTPUT` output is that listing: it prints
// OUTPUT's policy line "-P OUTPUT {policy}". An error text (where adb does not
// pass the exit status back), or nothing, is not.
bool is_output_listing(std::string_view rules);
// The shell line that removes the redirect by hand.
std::string iptables_removal_by_hand(const std::string& serial);

}  // namespace brevanto::adb
