// iOS device listing: simulators through `xcrun simctl`, physical devices
// through `xcrun devicectl`, and the scratch files and error hints of
// devicectl's JSON output.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/scratch_dir.h"

namespace brevanto::ios::device {

inline constexpr std::string_view kLogTarget = "brevanto_core::ios::device";

struct IosDevice {
  std::string udid{};        // never empty
  std::string name{};        // possibly empty
  std::string state{};       // simulators: simctl's word ("Shutdown" when none); devices: "Booted" / "Shutdown"
  std::string os_version{};  // possibly empty
  bool is_simulator = false;
  bool is_paired = false;               // always true for simulators
  bool ddi_services_available = false;  // always true for simulators

  bool operator==(const IosDevice&) const = default;
};

// Every simctl and devicectl run ends by its deadline: a wedged tool is killed
// and reaped, and the caller gets a timeout error instead of waiting for ever.
struct Timings {
  // The registry lists under its write lock, so a wedged simctl or devicectl
  // must not hold it for ever.
  std::chrono::milliseconds listing_timeout{60'000};
  // The simctl runs that take seconds: launch, terminate, the container
  // lookup, the clipboard, the appearance, privacy and the keychain.
  std::chrono::milliseconds simctl_timeout{30'000};
  // devicectl on a physical device: an uninstall, and the runs that move a
  // whole app bundle or data container over the cable.
  std::chrono::milliseconds uninstall_timeout{120'000};
  std::chrono::milliseconds install_timeout{600'000};
  std::chrono::milliseconds container_copy_timeout{600'000};
};

// Simulators followed by physical devices; fails only when the simulator
// listing fails.
Result<std::vector<IosDevice>> list_all_devices(const Timings& timings = {});
Result<std::vector<IosDevice>> list_simulators(const Timings& timings = {});
// Never fails for a missing devicectl or a missing output file (empty list);
// fails for an output file that is not JSON.
Result<std::vector<IosDevice>> list_physical_devices(const Timings& timings = {});

// Pure parsers of the tools' JSON.
Result<std::vector<IosDevice>> parse_simctl_devices(std::string_view json_text);
Result<std::vector<IosDevice>> parse_devicectl_devices(std::string_view json_text);

// The first text among the error's localized description (plain or under
// "string") and its recovery suggestion; nothing for no text or not JSON.
std::optional<std::string> extract_devicectl_error_hint(const std::optional<std::string>& json_text);

// "brevanto-devicectl-{tag}-{pid}-{nanos since the epoch}.json"
std::string scratch_json_name(std::string_view tag);

// A file name for devicectl's JSON output inside a private directory made
// with mkdtemp (the file itself is not created). The directory and the file
// are removed by remove() or at the latest when the object is destroyed.
class ScratchJsonFile {
 public:
  const std::filesystem::path& path() const { return path_; }
  // The file's text; an error for a missing file or one that is not UTF-8.
  Result<std::string> read_text() const;
  void remove() noexcept { dir_.remove(); }

 private:
  friend Result<ScratchJsonFile> scratch_json_path(std::string_view tag);
  ScratchJsonFile(ScratchDir dir, std::filesystem::path path) : dir_(std::move(dir)), path_(std::move(path)) {}

  ScratchDir dir_;
  std::filesystem::path path_;
};

Result<ScratchJsonFile> scratch_json_path(std::string_view tag);

}  // namespace brevanto::ios::device
