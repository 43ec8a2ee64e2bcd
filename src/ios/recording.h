// The iOS screen recorders: the simulator's own `simctl io recordVideo`, and
// ffmpeg's AVFoundation input for a physical device (found by matching the
// device's name against ffmpeg's device catalogue), and how each is asked to
// finish its file before it is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace brevanto::ios::recording {

inline constexpr std::string_view kLogTarget = "brevanto_core::ios::recording";

// `xcrun simctl io {udid} recordVideo --codec h264 {path}`, standard streams
// discarded. The child is killed with its process group when dropped.
Result<process::Child> recordvideo_sim_spawn(const std::string& udid, const std::string& local_path);

// ffmpeg recording the device's screen (found in the catalogue by name) into
// the path, 30 fps H.264, standard input piped for the "q" that stops it.
Result<process::Child> recordvideo_physical_spawn(const std::string& device_name, const std::string& local_path,
                                                  std::chrono::milliseconds catalogue_timeout);

// Whether `which ffmpeg` finds it.
bool is_ffmpeg_available();

struct CatalogueEntry {
  uint64_t index = 0;
  std::string name{};

  bool operator==(const CatalogueEntry&) const = default;
};

// The video devices of `ffmpeg -f avfoundation -list_devices true -i ""`
// (its standard error), in printed order.
std::vector<CatalogueEntry> parse_avfoundation_catalogue(std::string_view listing);

// The entry whose name equals the device's name (case ignored), else the
// first of those whose name contains it or is contained in it; logs the choice.
std::optional<CatalogueEntry> match_avfoundation_device(const std::vector<CatalogueEntry>& catalogue,
                                                        std::string_view device_name);

// Lists the catalogue (within the timeout) and matches the name.
Result<std::optional<uint64_t>> resolve_avfoundation_index(const std::string& device_name,
                                                           std::chrono::milliseconds timeout);

// SIGINT, then up to `grace` for the exit, then SIGKILL. Leaves the child
// reaped. A wait that fails is "waiting for simctl recordVideo to exit" over
// the OS error.
Result<void> stop_simctl_recording(process::Child& child, std::chrono::milliseconds grace);
// "q\n" on ffmpeg's standard input, then up to `grace`, then SIGKILL. Leaves
// the child reaped. A wait that fails is "waiting for ffmpeg to exit" over the
// OS error.
Result<void> stop_ffmpeg_recording(process::Child& child, std::chrono::milliseconds grace);

}  // namespace brevanto::ios::recording
