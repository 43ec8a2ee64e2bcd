// iOS device listing through simctl and devicectl, and devicectl's scratch
// files and error hints.
#include "ios/device.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/file_io.h"
#include "ios/xcrun.h"

namespace brevanto::ios::device {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns the JSON of simctl and devicectl device listings into IosDevice records, and runs those
// listings. member_at and text_at walk member paths and yield nothing for a missing or mistyped
// step, so the parsers skip or default fields rather than fail. devicectl writes its JSON to a
// file, so each physical listing makes its own ScratchDir, then reads and removes the file.
// list_all_devices runs the physical listing on a second thread while simulators are listed. Any
// physical failure leaves only the simulators, while a simulator failure fails the whole call.
constexpr std::string_view kIosRuntimePrefix = "com.apple.CoreSimulator.SimRuntime.iOS-";

// The value at a path of object members, or null when any step is missing or
// not an object.
const json* member_at(const json& root, std::initializer_list<std::string_view> keys) {
  // With an empty key list, the root itself is returned.
  const json* node = &root;
  for (auto key : keys) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::optional<std::string> text_at(const json& root, std::initializer_list<std::string_view> keys) {
  const json* node = member_at(root, keys);
  // A member of another type, such as a number, counts as missing.
  if (node && node->is_string()) return node->get<std::string>();
  return std::nullopt;
}

std::optional<json> parse_json(std::string_view text, std::string* error) {
  auto parsed = parse_json_bounded(text);
  if (!parsed) {
    // error may be null when the caller needs only success or failure.
    if (error) *error = parsed.error().outer();
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string os_version_of_runtime(std::string_view key) {
  // Runtime keys of other platforms give an empty version, and their devices are still listed.
  if (!key.starts_with(kIosRuntimePrefix)) return "";
  std::string version(key.substr(kIosRuntimePrefix.size()));
  // Dashes become dots, so a key ending in "iOS-17-2" gives "17.2".
  for (char& c : version) {
    if (c == '-') c = '.';
  }
  return version;
}

}  // namespace

// ---- parsers -------------------------------------------------------------------

Result<std::vector<IosDevice>> parse_simctl_devices(std::string_view json_text) {
  std::string error;
  auto root = parse_json(json_text, &error);
  if (!root) return fail(Error(error).context("Failed to parse simctl JSON output"));
  std::vector<IosDevice> devices;
  const json* runtimes = member_at(*root, {"devices"});
  // A missing or mistyped "devices" member gives an empty list, not an error.
  if (!runtimes || !runtimes->is_object()) return devices;
  // nlohmann's object keeps its members in byte order of the keys.
  for (const auto& [runtime, entries] : runtimes->items()) {
    if (!entries.is_array()) continue;
    std::string os_version = os_version_of_runtime(runtime);
    for (const auto& entry : entries) {
      std::string udid = text_at(entry, {"udid"}).value_or("");
      const json* available = member_at(entry, {"isAvailable"});
      // Only entries whose isAvailable is the boolean true and that have a UDID are kept; a string
      // "true" does not count.
      if (!available || !available->is_boolean() || !available->get<bool>() || udid.empty()) continue;
      devices.push_back(IosDevice{.udid = std::move(udid),
                                  .name = text_at(entry, {"name"}).value_or(""),
                                  .state = text_at(entry, {"state"}).value_or("Shutdown"),
                                  .os_version = os_version,
                                  .is_simulator = true,
                                  .is_paired = true,
                                  .ddi_services_available = true});
    }
  }
  return devices;
}

Result<std::vector<IosDevice>> parse_devicectl_devices(std::string_view json_text) {
  std::string error;
  auto root = parse_json(json_text, &error);
  if (!root) return fail(Error(error).context("Failed to parse devicectl JSON output"));
  std::vector<IosDevice> devices;
  const json* elements = member_at(*root, {"result", "devices"});
  if (!elements || !elements->is_array()) return devices;
  for (const auto& element : *elements) {
    // An element without a platform compares unequal to "iOS" and is skipped.
    if (text_at(element, {"hardwareProperties", "platform"}) != "iOS") continue;
    std::string udid = text_at(element, {"hardwareProperties", "udid"}).value_or("");
    if (udid.empty()) continue;
    // The name falls back from deviceProperties.name to a top-level name, then to empty.
    std::string name = text_at(element, {"deviceProperties", "name"}).value_or(text_at(element, {"name"}).value_or(""));
    const json* ddi = member_at(element, {"deviceProperties", "ddiServicesAvailable"});
    devices.push_back(
        IosDevice{.udid = std::move(udid),
                  .name = std::move(name),
                  .state = text_at(element, {"deviceProperties", "bootState"}) == "booted" ? "Booted" : "Shutdown",
                  .os_version = text_at(element, {"deviceProperties", "osVersionNumber"}).value_or(""),
                  .is_simulator = false,
                  .is_paired = text_at(element, {"connectionProperties", "pairingState"}) == "paired",
                  .ddi_services_available = ddi && ddi->is_boolean() && ddi->get<bool>()});
  }
  return devices;
}

std::optional<std::string> extract_devicectl_error_hint(const std::optional<std::string>& json_text) {
  if (!json_text) return std::nullopt;
  auto root = parse_json(*json_text, nullptr);
  if (!root) return std::nullopt;
  // Three paths are tried in order and the first string found wins. The description is accepted
  // whether it is wrapped in an object with a "string" member or is itself a string.
  for (auto keys :
       {std::initializer_list<std::string_view>{"error", "userInfo", "NSLocalizedDescription", "string"},
        std::initializer_list<std::string_view>{"error", "userInfo", "NSLocalizedDescription"},
        std::initializer_list<std::string_view>{"error", "userInfo", "NSLocalizedRecoverySuggestion", "string"}}) {
    if (auto hint = text_at(*root, keys)) return hint;
  }
  return std::nullopt;
}

// ---- scratch files ---------------------------------------------------------------

std::string scratch_json_name(std::string_view tag) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch is clamped to 0, so the name never holds a minus sign.
  if (nanos < 0) nanos = 0;
  return fmt::format("brevanto-devicectl-{}-{}-{}.json", tag, getpid(), nanos);
}

Result<ScratchJsonFile> scratch_json_path(std::string_view tag) {
  // A new directory for each call keeps concurrent listings apart; the file is named inside it.
  auto dir = ScratchDir::create("brevanto-devicectl-");
  if (!dir) return fail(dir.error());
  fs::path file = dir->path() / scratch_json_name(tag);
  // The ScratchDir moves into the result with the path, so the directory lives as long as the
  // ScratchJsonFile.
  return ScratchJsonFile(std::move(*dir), std::move(file));
}

Result<std::string> ScratchJsonFile::read_text() const { return file_io::read_utf8_file(path_.native()); }

// ---- listings ----------------------------------------------------------------------

Result<std::vector<IosDevice>> list_simulators(const Timings& timings) {
  log::Span span(log::Level::Info, kLogTarget, "list_simulators");
  auto output = run_xcrun({"simctl", "list", "devices", "--json"}, "xcrun simctl list devices", timings.listing_timeout);
  if (!output) return fail(std::move(output.error()));
  // A run that completed but failed is reported with its stderr.
  if (!output->success()) return fail("xcrun simctl list devices failed: " + output->stderr_text());
  auto devices = parse_simctl_devices(output->stdout_text());
  if (!devices) return devices;
  BLOG_DEBUG(kLogTarget, "Listed iOS simulators", log::number("count", devices->size()));
  return devices;
}

Result<std::vector<IosDevice>> list_physical_devices(const Timings& timings) {
  // Each listing writes into a directory of its own, so a registry refresh and
  // another caller's lookup never share a file.
  auto scratch = scratch_json_path("list");
  if (!scratch) {
    BLOG_DEBUG(kLogTarget, "devicectl output directory could not be created, skipping physical device listing: " +
                               scratch.error().outer());
    // Physical devices are optional: each failure before parsing is logged at debug level and
    // yields an empty list.
    return std::vector<IosDevice>{};
  }
  auto output = process::run(
      process::Command{.program = "xcrun",
                       .args = {"devicectl", "list", "devices", "--json-output", lossy_utf8(scratch->path().native())}},
      timings.listing_timeout);
  // A timeout is told apart only to give a clearer log message.
  if (!output && output.error().kind() == ErrorKind::Timeout) {
    BLOG_DEBUG(kLogTarget, fmt::format("devicectl list devices timed out after {}, skipping physical device listing",
                                       format_duration(timings.listing_timeout)));
    return std::vector<IosDevice>{};
  }
  if (!output) {
    BLOG_DEBUG(kLogTarget, "devicectl not available, skipping physical device listing: " + output.error().outer());
    return std::vector<IosDevice>{};
  }
  // devicectl's exit status is not checked; whether the JSON file can be read decides the outcome.
  auto text = scratch->read_text();
  // The file is removed before the read result is checked, so it goes in both outcomes.
  scratch->remove();
  if (!text) {
    BLOG_DEBUG(kLogTarget, "devicectl JSON file not readable: " + text.error().outer());
    return std::vector<IosDevice>{};
  }
  // A parse error is the only failure returned from here.
  return parse_devicectl_devices(*text);
}

Result<std::vector<IosDevice>> list_all_devices(const Timings& timings) {
  Result<std::vector<IosDevice>> physical = std::vector<IosDevice>{};
  // The thread writes physical by reference, and physical is read only after join.
  std::thread physical_listing([&] { physical = list_physical_devices(timings); });
  auto simulators = list_simulators(timings);
  physical_listing.join();
  // A simulator failure discards any physical result.
  if (!simulators) return simulators;
  // A physical failure leaves the simulators alone; physical devices are appended after the
  // simulators.
  if (physical) simulators->insert(simulators->end(), physical->begin(), physical->end());
  return simulators;
}

}  // namespace brevanto::ios::device
