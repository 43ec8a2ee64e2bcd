// Applying, verifying and removing the redirect chain on a device.
#include "adb/iptables.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "adb/runner.h"
#include "base/log.h"
#include "base/text.h"

namespace brevanto::adb {

namespace {

// The lines of a text in which iptables, or the shell about iptables,
// complains: "iptables" as a word, then ": " or " v{version...}: ".
std::vector<std::string_view> iptables_complaints(std::string_view text) {
  constexpr std::string_view kTool = "iptables";
  std::vector<std::string_view> complaints;
  for (std::string_view line : split_lines(text)) {
    for (size_t at = line.find(kTool); at != std::string_view::npos; at = line.find(kTool, at + 1)) {
      if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ':' && line[at - 1] != '/') continue;
      std::string_view rest = line.substr(at + kTool.size());
      const bool versioned = rest.size() > 2 && rest.starts_with(" v") && is_ascii_digit(rest[2]) &&
                             rest.find(": ") != std::string_view::npos;
      if (rest.starts_with(": ") || versioned) {
        complaints.push_back(line);
        break;
      }
    }
  }
  return complaints;
}

}  // namespace

bool is_iptables_refusal(std::string_view text) { return !iptables_complaints(text).empty(); }

bool iptables_cannot_run(std::string_view text) {
  for (std::string_view complaint : iptables_complaints(text)) {
    for (std::string_view cause : {"Permission denied", "can't initialize iptables table", "Table does not exist",
                                   "can't execute", "not found"}) {
      if (complaint.find(cause) != std::string_view::npos) return true;
    }
  }
  return false;
}

Result<void> run_iptables_command(const std::string& serial, const std::string& command) {
  auto done = shell(serial, command);
  if (!done) return fail(std::move(done.error()));
  if (is_iptables_refusal(*done)) return fail(fmt::format("it exited 0 but printed: {}", trim(*done)));
  return ok();
}

bool apply_iptables_commands(const std::string& serial, const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    auto result = run_iptables_command(serial, command);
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

// The removal's check lists the whole nat table and looks for the chain and
// the jump to it: grep's "no match" and a listing that never ran (a device
// gone offline) both end with a non-zero status, and only the first means
// they are gone. A chain left without its jump redirects nothing, but stays
// on the device with its rules until someone removes it.
constexpr std::string_view kNatRules = "iptables -t nat -S";

// The removal steps, in order: the jump first, so that traffic stops going
// through the chain before it is emptied.
std::vector<std::string> removal_commands() {
  return {fmt::format("iptables -t nat -D OUTPUT -j {}", kIptablesChain),
          fmt::format("iptables -t nat -F {}", kIptablesChain), fmt::format("iptables -t nat -X {}", kIptablesChain)};
}

// Runs every removal step whatever the others do; the first failure, if any.
// A step prints nothing when it works: one that printed something (iptables's
// own complaint, the xtables lock's) failed, whatever the exit status adb
// passed back (Android 6 and older pass none).
std::optional<std::pair<std::string, Error>> run_removal(const std::string& serial) {
  const auto timeout = timings().iptables_cleanup_timeout;
  std::optional<std::pair<std::string, Error>> first_failure;
  for (const auto& command : removal_commands()) {
    auto done = shell_with_timeout(serial, command, timeout);
    if (first_failure) continue;
    if (!done) {
      first_failure.emplace(command, done.error());
    } else if (!trim(*done).empty()) {
      first_failure.emplace(command, Error(fmt::format("it exited 0 but printed: {}", trim(*done))));
    }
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

std::chrono::nanoseconds iptables_cleanup_bound() {
  // The read before the removal, then the removal and its check; before
  // each of the two readings, where the shell lost root, `adb root`, its
  // settling pause and wait, and the reading once more.
  const Timings t = timings();
  const auto regain = 2 * t.iptables_cleanup_timeout + t.root_settle;
  const auto once = static_cast<int64_t>(removal_commands().size() + 1) * t.iptables_cleanup_timeout;
  return 2 * t.iptables_cleanup_timeout + regain + 2 * once + regain;
}

bool iptables_needs_root(std::string_view text) {
  for (std::string_view complaint : iptables_complaints(text)) {
    // iptables's own "Permission denied (you must be root)". The shell's
    // "can't execute: Permission denied" says the binary cannot run at all,
    // as root too: no redirect can be there.
    if (complaint.find("you must be root") != std::string_view::npos) return true;
  }
  return false;
}

RootRegained regain_adb_root(const std::string& serial, Duration timeout) {
  constexpr std::string_view kNoRoot = "cannot run as root";
  auto root = run_adb(serial, {"root"}, timeout);
  const std::string answer(trim(root ? *root : root.error().outer()));
  if (answer.find(kNoRoot) != std::string::npos) return {RootRegained::Never, answer};
  if (!root) return {RootRegained::Failed, answer};
  // adbd restarts as root: the device goes away for a moment.
  std::this_thread::sleep_for(timings().root_settle);
  if (auto back = run_adb(serial, {"wait-for-device"}, timeout); !back) {
    return {RootRegained::Failed, "`adb wait-for-device` after `adb root` failed: " + back.error().outer()};
  }
  return {RootRegained::Root, answer};
}

bool is_output_listing(std::string_view rules) {
  for (std::string_view line : split_lines(rules)) {
    auto words = split_white_space(line);
    if (words.size() == 3 && words[0] == "-P" && words[1] == "OUTPUT") return true;
  }
  return false;
}

size_t chain_rules(std::string_view rules) {
  size_t count = 0;
  for (std::string_view line : split_lines(rules)) {
    auto words = split_white_space(line);
    if (words.size() >= 2 && words[0] == "-A" && words[1] == kIptablesChain) ++count;
  }
  return count;
}

bool rules_hold_chain(std::string_view rules) {
  for (std::string_view line : split_lines(rules)) {
    auto words = split_white_space(line);
    if (words.size() >= 2 && (words[0] == "-N" || words[0] == "-A") && words[1] == kIptablesChain) return true;
  }
  return rules_jump_to_chain(rules);
}

bool rules_jump_to_chain(std::string_view rules) {
  for (std::string_view line : split_lines(rules)) {
    auto words = split_white_space(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if ((words[i] == "-j" || words[i] == "--jump") && words[i + 1] == kIptablesChain) return true;
    }
  }
  return false;
}

namespace {

// The listing's answer where iptables refused it as one that cannot work on
// the nat table here at all (iptables_cannot_run), whatever its exit status:
// adb on Android 6 and older prints the complaint and exits 0.
std::optional<std::string> refusal_of(const Result<std::string>& listed) {
  if (listed && is_output_listing(*listed)) return std::nullopt;
  std::string answer = listed ? std::string(trim(*listed)) : listed.error().outer();
  if (!iptables_cannot_run(answer)) return std::nullopt;
  return answer;
}

// The nat table can be read only as root, and root could not be regained.
Error root_not_regained(const std::string& serial, std::string_view warning, const std::string& refused,
                        const RootRegained& root) {
  BLOG_WARN(kLogTarget, std::string(warning), log::text("serial", serial), log::text("cmd", "adb root"),
            log::text("error", root.answer));
  return Error(fmt::format("The device {} may still redirect its web traffic (ports 80 and 443) to the capture "
                           "proxy, which has stopped: the nat table's rules can be read only as root (`{}` answered "
                           "{}), and root could not be regained (`adb root`: {}). Remove the redirect by hand: adb -s "
                           "{} root; {}",
                           serial, kNatRules, debug_quote(iptables_complaints(refused).front()), root.answer, serial,
                           iptables_removal_by_hand(serial)));
}

// A reading of the nat table as the clean-up takes it.
struct NatReading {
  Result<std::string> listed;
  // iptables cannot work on the nat table of this device at all: no
  // redirect can be there.
  bool cannot_run = false;
};

// Reads the nat table. A reading refused for want of root proves nothing of
// a redirect set up as root: a shell that lost root (adbd restarted
// unrooted) is refused whether or not the jump is there, and only where
// adbd can never be root could the daemon never have made it. Elsewhere the
// set-up ran as root, and so does the reading: root is regained
// (regain_adb_root), `as_root` runs (what the reading is to judge, done
// again as root), and the table is read once more; refused as root too, it
// proves nothing. Where root cannot be regained, the error says the
// redirect "may still" be there, and `unread` is the WARN that says so.
Result<NatReading> read_nat_table(const std::string& serial, std::string_view unread,
                                  const std::function<void()>& as_root = {}) {
  const Duration timeout = timings().iptables_cleanup_timeout;
  auto listed = shell_with_timeout(serial, std::string(kNatRules), timeout);
  std::optional<std::string> refused = refusal_of(listed);
  if (refused && iptables_needs_root(*refused)) {
    const RootRegained root = regain_adb_root(serial, timeout);
    if (root.outcome == RootRegained::Failed) return fail(root_not_regained(serial, unread, *refused, root));
    if (root.outcome == RootRegained::Root) {
      if (as_root) as_root();
      listed = shell_with_timeout(serial, std::string(kNatRules), timeout);
      refused = refusal_of(listed);
      if (refused && iptables_needs_root(*refused)) refused.reset();
    }
  }
  if (refused) {
    BLOG_DEBUG(kLogTarget, "iptables cannot work on the nat table of this device: the redirect cannot be there",
               log::text("serial", serial), log::text("answer", *refused));
  }
  return NatReading{.listed = std::move(listed), .cannot_run = refused.has_value()};
}

// Why a reading is not the nat table's rules: `error` for the WARN's field,
// `why` for the error's text, which names the listing where it did not run.
struct NotTheRules {
  std::string error;
  std::string why;
};
NotTheRules not_the_rules(const Result<std::string>& listed) {
  if (!listed) return {listed.error().outer(), fmt::format("`{}` failed: {}", kNatRules, listed.error().outer())};
  std::string error = fmt::format("it answered {}, not the nat table's rules", debug_quote(trim(*listed)));
  return {error, error};
}

// The capture's own rules of the chain in the order its set-up adds them,
// each as `iptables -S` prints it (the `-m tcp` match added, `--to-ports`).
std::vector<std::vector<std::string>> own_chain_rules(uint16_t device_port) {
  const std::string chain = kIptablesChain;
  const std::string port = std::to_string(device_port);
  return {{"-A", chain, "-d", "127.0.0.0/8", "-j", "RETURN"},
          {"-A", chain, "-p", "tcp", "-m", "tcp", "--dport", "80", "-j", "REDIRECT", "--to-ports", port},
          {"-A", chain, "-p", "tcp", "-m", "tcp", "--dport", "443", "-j", "REDIRECT", "--to-ports", port}};
}

bool same_words(const std::vector<std::string_view>& words, const std::vector<std::string>& rule) {
  return std::equal(words.begin(), words.end(), rule.begin(), rule.end());
}

// Removes the chain and its jump, then checks the nat table for what is left.
Result<void> remove_redirect(const std::string& serial);

}  // namespace

std::optional<std::string> rule_not_the_captures(std::string_view rules, uint16_t device_port) {
  const auto own = own_chain_rules(device_port);
  const std::vector<std::string> own_jump = {"-A", "OUTPUT", "-j", kIptablesChain};
  size_t next = 0;
  for (std::string_view line : split_lines(rules)) {
    const auto words = split_white_space(line);
    if (words.size() >= 2 && words[0] == "-A" && words[1] == kIptablesChain) {
      // A set-up cut short leaves the first of its rules only.
      if (next < own.size() && same_words(words, own[next])) {
        ++next;
        continue;
      }
      return std::string(trim(line));
    }
    if (rules_jump_to_chain(line) && !same_words(words, own_jump)) return std::string(trim(line));
  }
  return std::nullopt;
}

Result<void> cleanup_iptables_redirect(const std::string& serial, uint16_t device_port) {
  // The chain is read before anything is removed: only a chain of the
  // capture's own rules is the capture's to remove.
  auto reading = read_nat_table(serial, "Could not read the iptables chain to the capture proxy before removing it");
  if (!reading) return fail(std::move(reading.error()));
  if (reading->cannot_run) return ok();
  const Result<std::string>& listed = reading->listed;
  if (!listed || !is_output_listing(*listed)) {
    const auto [error, why] = not_the_rules(listed);
    BLOG_WARN(kLogTarget, "Could not read the iptables chain to the capture proxy before removing it",
              log::text("serial", serial), log::text("cmd", std::string(kNatRules)), log::text("error", error));
    return fail(fmt::format("The device {} may still redirect its web traffic (ports 80 and 443) to the capture "
                            "proxy, which has stopped: whether the chain {} holds only the capture's own rules could "
                            "not be checked ({}), so nothing was removed. Remove the redirect by hand: {}",
                            serial, kIptablesChain, why, iptables_removal_by_hand(serial)));
  }
  if (!rules_hold_chain(*listed)) return ok();
  const std::string jump = rules_jump_to_chain(*listed) ? "OUTPUT jumps to it" : "nothing jumps to it";
  if (device_port == 0) {
    BLOG_WARN(kLogTarget,
              fmt::format("The device {} may still have the iptables redirect ({}): the journal's line for it, "
                          "written by an earlier version, does not say which device port the capture redirected to, "
                          "and the device has the chain ({} rules in it; {}), so it is left as it is. If it is the "
                          "capture's, remove it by hand: {}",
                          serial, kIptablesChain, chain_rules(*listed), jump, iptables_removal_by_hand(serial)),
              log::text("serial", serial));
    return ok();
  }
  if (const auto other = rule_not_the_captures(*listed, device_port)) {
    BLOG_INFO(kLogTarget,
              fmt::format("The device's iptables chain {} is not the capture's own: the nat table has {}, where "
                          "the capture's chain holds only a RETURN of loopback traffic and ports 80 and 443 "
                          "redirected to device port {} (the chain has {} rules; {}): it is left as it is",
                          kIptablesChain, debug_quote(lossy_utf8(*other)), device_port, chain_rules(*listed), jump),
              log::text("serial", serial));
    return ok();
  }
  return remove_redirect(serial);
}

namespace {

Result<void> remove_redirect(const std::string& serial) {
  auto failure = run_removal(serial);
  auto reading = read_nat_table(serial, "Could not check that the iptables redirect to the capture proxy was removed",
                                [&] { failure = run_removal(serial); });
  if (!reading) return fail(std::move(reading.error()));
  if (reading->cannot_run) return ok();
  const Result<std::string>& listed = reading->listed;
  // A failed step only matters when the chain or its jump is left, or may be.
  if (listed && is_output_listing(*listed) && !rules_hold_chain(*listed)) return ok();
  std::string failed = failure ? fmt::format("`{}` failed: {}", failure->first, failure->second.outer())
                               : "every removal step reported success";
  if (!listed || !is_output_listing(*listed)) {
    const auto [error, why] = not_the_rules(listed);
    BLOG_WARN(kLogTarget, "Could not check that the iptables redirect to the capture proxy was removed",
              log::text("serial", serial), log::text("cmd", std::string(kNatRules)), log::text("error", error),
              log::text("removal", failed));
    return fail(fmt::format("The device {} may still redirect its web traffic (ports 80 and 443) to the capture "
                            "proxy, which has stopped: whether the chain {} or OUTPUT's jump to it is gone could not "
                            "be checked ({}), and {}. Remove the redirect by hand: {}",
                            serial, kIptablesChain, why, failed, iptables_removal_by_hand(serial)));
  }
  if (!rules_jump_to_chain(*listed)) {
    // The jump went, so no traffic goes through the chain; the chain stays.
    BLOG_WARN(kLogTarget, fmt::format("The iptables chain {} could not be removed", kIptablesChain),
              log::text("serial", serial), log::text("cmd", failure ? failure->first : removal_commands().back()),
              log::text("error", failure ? failure->second.outer()
                                         : fmt::format("the nat table still has the chain {}", kIptablesChain)));
    return fail(fmt::format("The device {} still has the iptables chain {} ({} rules in it; OUTPUT no longer jumps to "
                            "it, so no traffic goes through it): {}. Remove it by hand: {}",
                            serial, kIptablesChain, chain_rules(*listed), failed, iptables_removal_by_hand(serial)));
  }
  BLOG_WARN(kLogTarget, "The iptables redirect to the capture proxy could not be removed", log::text("serial", serial),
            log::text("cmd", failure ? failure->first : removal_commands().front()),
            log::text("error", failure ? failure->second.outer() : "the jump is still in OUTPUT"));
  return fail(fmt::format("The device {} still redirects its web traffic (ports 80 and 443) to the capture proxy, "
                          "which has stopped: {}. Remove the redirect by hand: {}",
                          serial, failed, iptables_removal_by_hand(serial)));
}

}  // namespace

}  // namespace brevanto::adb
