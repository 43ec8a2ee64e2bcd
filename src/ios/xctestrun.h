// The patched copy of the runner's .xctestrun file: its name beside the given
// file, the __BREVANTO_PKG__ placeholder resolved in string values, and the
// runner's settings written with PlistBuddy.
#pragma once

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::ios::agent_launch {

inline constexpr std::string_view kPkgPlaceholder = "__BREVANTO_PKG__";
inline constexpr std::string_view kPatchedSuffix = ".patched.xctestrun";

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// A property list (XML or binary) parsed from outside bytes. libplist parses
// nested containers recursively, so the nesting is measured first, without
// recursion, and a list nesting deeper than kMaxPlistDepth (or whose binary
// form is malformed) is refused. Null when libplist cannot parse it.
inline constexpr int kMaxPlistDepth = 32;
Result<PlistPtr> parse_plist(std::string_view bytes);

struct PatchTimings {
  // Deadline of each PlistBuddy run.
  std::chrono::milliseconds plist_buddy_timeout{30'000};
};

// The PlistBuddy program: $BREVANTO_PLISTBUDDY when set and not empty, else
// "/usr/libexec/PlistBuddy".
std::string plist_buddy_path();

// Removes trailing ".{launch|attach}.port{digits}.patched.xctestrun" groups.
std::string strip_patched_suffixes(std::string_view text);

// "{base}.{launch|attach}.port{port}.patched.xctestrun".
std::string patched_xctestrun_path(std::string_view xctestrun_path, uint16_t agent_port, bool attach);

// The PlistBuddy commands ("-c" arguments excluded) for both runs, in order.
struct PlistSetting {
  std::string key;
  std::string value;  // "string ..."
};
std::vector<PlistSetting> runner_settings(std::string_view target_bundle_id, uint16_t agent_port, bool attach);

// Replaces every occurrence of `pattern` in the string values below `node`
// (keys untouched); true when any string changed.
bool replace_in_plist_value(plist_t node, std::string_view pattern, std::string_view replacement);

// Rewrites the placeholder in the patched file's string values with the
// directory of the given file. Leaves the file untouched when nothing changes.
Result<void> resolve_pkg_placeholders(const std::string& patched_path, const std::string& xctestrun_path);

// Writes the patched copy and returns its path.
Result<std::string> patch_xctestrun(const std::string& xctestrun_path, const std::string& target_bundle_id,
                                    uint16_t agent_port, bool attach, const PatchTimings& timings = {});

}  // namespace brevanto::ios::agent_launch
