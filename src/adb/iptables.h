// The nat-table chain BREVANTO_REDIRECT that sends a device's web traffic to
// the capture proxy: running the caller's set-up commands, checking the jump
// from OUTPUT, and tearing the chain down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::adb {

inline constexpr const char* kIptablesChain = "BREVANTO_REDIRECT";
inline constexpr int kIptablesVerifyAttempts = 3;

// Runs one set-up command with adb::shell. A set-up command prints nothing
// when it works: output that is iptables's own error text (adb on Android 6
// and older passes no exit status back) fails it as an exit status would.
Result<void> run_iptables_command(const std::string& serial, const std::string& command);

// Runs each command with run_iptables_command in order. At the first failure
// logs WARN "iptables command failed: {e}", removes the chain and returns
// false; later commands do not run. True when all succeeded (also for no
// commands).
bool apply_iptables_commands(const std::string& serial, const std::vector<std::string>& commands);

// How a set-up of the redirect ended: in place; refused by the device's
// own tool before anything was made (see iptables_cannot_run); or failed,
// possibly part-way.
enum class RedirectSetup : uint8_t { Configured, Refused, Failed };

// Whether a text (an error, or output printed with exit 0) holds a complaint
// of iptables itself ("iptables v1.8.7 (legacy): ...", "iptables: ...") or
// of the shell about running it ("/system/bin/sh: iptables: ..."): the tool
// answered, whatever its exit status. adb's own errors ("error: device
// offline", "error: closed") and timeouts are never such a text.
bool is_iptables_refusal(std::string_view text);
// Whether such a complaint says iptables cannot work on the nat table of
// this device at all, whatever the command: a shell that is not root
// ("Permission denied (you must be root)"), a kernel without the table
// ("can't initialize iptables table `nat': Table does not exist"), a shell
// that cannot run the binary ("can't execute: Permission denied", "not
// found"). A command so refused made no change, and a listing so refused
// shows that no jump is there for this daemon to have made. Anything else
// (the xtables lock busy, an unknown option) proves neither.
bool iptables_cannot_run(std::string_view text);

// Whether such a complaint is iptables's own refusal for want of root
// ("Permission denied (you must be root)"): it proves nothing about a
// redirect that a root shell made. A shell that cannot run the binary at
// all ("can't execute: Permission denied", "not found", "inaccessible") is
// not: no redirect can be there, whoever asks.
bool iptables_needs_root(std::string_view text);

// `adb root` again, as the capture's set-up ran it, then the wait for adbd
// to come back, each within `timeout`: Root once adbd runs as root; Never
// when adbd cannot run as root at all (a production build), so that no
// command of the daemon ever ran as root there; Failed otherwise.
struct RootRegained {
  enum Outcome : uint8_t { Root, Never, Failed };
  Outcome outcome;
  std::string answer;  // what adb said, or why it failed
};
RootRegained regain_adb_root(const std::string& serial, std::chrono::nanoseconds timeout);

// True once `iptables -t nat -L OUTPUT -n` shows the chain, within three tries.
bool verify_iptables_chain(const std::string& serial);

// Removes the jump, flushes and deletes the chain (5 s each); every failure is
// ignored, so it is safe on a device without the chain. For the set-up, whose
// own verification follows.
void remove_iptables_chain(const std::string& serial);

// Undoes a redirect that was set up, its rules redirecting to `device_port`
// (0: a journal line an earlier version wrote does not say). First it lists
// the whole nat table (`iptables -t nat -S`, 5 s) and judges the chain as the
// device shows it: a device without the chain (it rebooted, say) is done;
// a chain that is not the capture's own (rule_not_the_captures) stays, and
// so does its jump, with an INFO naming what the device has, and is done
// too: it is another's; where the device port is not known the chain stays
// with a WARN saying how to remove it by hand. A listing that cannot be
// had removes nothing and is "may still", naming why; one refused as below
// is handled as below. Only then does it remove the chain as
// remove_iptables_chain does (a step that prints anything, iptables's own
// complaint say, failed, whatever exit status adb passed back), and lists
// the nat table once more, looking for the chain and the jump to it. A jump
// still there means the device still sends its web traffic to a proxy that
// is gone: that is logged at WARN with the serial and the command that
// failed, and the error says so and how to remove the redirect by hand. A
// chain left without its jump redirects nothing but is no more undone: a
// WARN and an error name it and how to remove it. A listing that cannot be
// had (a device gone offline), or that is not the listing asked for, leaves
// that open, and is reported the same way, naming why. A listing that
// iptables_cannot_run for want of the table or the binary is no error:
// there iptables can never have made the chain. A listing refused for want
// of root proves nothing of a redirect set up as root: the daemon regains
// root (regain_adb_root) and reads again (after the removal: runs the
// removal and the listing again); only where adbd can never be root is the
// refusal taken as the chain's absence, and where root cannot be regained
// the redirect "may still" be there.
Result<void> cleanup_iptables_redirect(const std::string& serial, uint16_t device_port);
// The first line of `iptables -t nat -S` output that is not the capture's
// own where the capture's chain is, trimmed; none when the chain holds, in
// order, the first of the capture's own rules as iptables prints them ("-A
// BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN", then for ports 80 and 443 "-A
// BREVANTO_REDIRECT -p tcp -m tcp --dport {port} -j REDIRECT --to-ports
// {device_port}"; all three, or fewer where a set-up was cut short) and
// nothing jumps to it but OUTPUT's "-A OUTPUT -j BREVANTO_REDIRECT".
std::optional<std::string> rule_not_the_captures(std::string_view rules, uint16_t device_port);
// The longest cleanup_iptables_redirect takes: the reading before the
// removal, each removal command and the check after it within its deadline,
// and `adb root` before each reading.
std::chrono::nanoseconds iptables_cleanup_bound();
// Whether `iptables -S` output holds a rule that jumps to the chain.
bool rules_jump_to_chain(std::string_view rules);
// Whether it holds the chain itself ("-N BREVANTO_REDIRECT", a rule of it),
// or a jump to it.
bool rules_hold_chain(std::string_view rules);
// How many rules of the chain it lists.
size_t chain_rules(std::string_view rules);
// Whether `iptables -t nat -S` output is that listing: it prints OUTPUT's
// policy line "-P OUTPUT {policy}". An error text (where adb does not pass
// the exit status back), or nothing, is not.
bool is_output_listing(std::string_view rules);
// The shell line that removes the redirect by hand.
std::string iptables_removal_by_hand(const std::string& serial);

}  // namespace brevanto::adb
