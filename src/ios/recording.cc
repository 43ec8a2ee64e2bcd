#include "ios/recording.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/signal.h"
#include "base/text.h"
#include "ios/validate.h"

namespace brevanto::ios::recording {

namespace {

constexpr std::string_view kVideoSectionMarker = "AVFoundation video devices";
constexpr std::string_view kAudioSectionMarker = "AVFoundation audio devices";
// What ffmpeg reads on its standard input to finish the file and exit.
constexpr std::string_view kFfmpegQuit = "q\n";

Result<void> require_utf8_path(const std::string& path) {
  if (!is_valid_utf8(path)) return fail("recording path must be valid UTF-8");
  return ok();
}

// An unsigned decimal with an optional "+", within 64 bits.
std::optional<uint64_t> parse_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<process::Child> recordvideo_sim_spawn(const std::string& udid, const std::string& local_path) {
  log::Span span(log::Level::Info, kLogTarget, "recordvideo_sim_spawn",
                 {log::text("udid", udid), log::text("local_path", local_path)});
  if (auto valid = require_utf8_path(local_path); !valid) return fail(std::move(valid.error()));
  process::Command command{
      .program = "xcrun",
      .args = {"simctl", "io", udid, "recordVideo", "--codec", "h264", safe_path_argument(local_path)}};
  BLOG_DEBUG(kLogTarget, "Spawning xcrun simctl io recordVideo", log::text("udid", udid),
             log::text("path", local_path));
  auto child = process::Child::spawn(command, process::SpawnOptions{.stdin_mode = process::Stdio::Null,
                                                                     .stdout_mode = process::Stdio::Null,
                                                                     .stderr_mode = process::Stdio::Null});
  if (!child) return fail(std::move(child.error()).context("Failed to spawn xcrun simctl io recordVideo"));
  return child;
}

Result<process::Child> recordvideo_physical_spawn(const std::string& device_name, const std::string& local_path,
                                                  std::chrono::milliseconds catalogue_timeout) {
  log::Span span(log::Level::Info, kLogTarget, "recordvideo_physical_spawn",
                 {log::text("device_name", device_name), log::text("local_path", local_path)});
  if (!is_ffmpeg_available()) {
    return fail(
        "ffmpeg not found on PATH. Physical iOS recording uses ffmpeg's AVFoundation backend. Install with:\n"
        "  brew install ffmpeg\nThen re-run with `--video on` to verify.");
  }
  auto index = resolve_avfoundation_index(device_name, catalogue_timeout);
  if (!index) return fail(std::move(index.error()));
  if (!*index) {
    return fail(fmt::format(
        "Could not find an AVFoundation video device matching iPhone name '{}'. Make sure the device is plugged in "
        "over USB, paired in Xcode, and that you have accepted the 'Trust This Computer' prompt on the device.",
        device_name));
  }
  if (auto valid = require_utf8_path(local_path); !valid) return fail(std::move(valid.error()));
  process::Command command{.program = "ffmpeg",
                           .args = {"-y", "-f", "avfoundation", "-framerate", "30", "-i",
                                    fmt::format("{}:none", **index), "-c:v", "libx264", "-preset", "ultrafast",
                                    "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                                    safe_path_argument(local_path)}};
  BLOG_INFO(kLogTarget, "Spawning ffmpeg for physical iOS recording", log::text("device_name", device_name),
            log::number("index", **index), log::text("path", local_path));
  auto child = process::Child::spawn(command, process::SpawnOptions{.stdin_mode = process::Stdio::Pipe,
                                                                     .stdout_mode = process::Stdio::Null,
                                                                     .stderr_mode = process::Stdio::Null});
  if (!child) return fail(std::move(child.error()).context("Failed to spawn ffmpeg for AVFoundation recording"));
  return child;
}

bool is_ffmpeg_available() { return process::which("ffmpeg", "ffmpeg not found").has_value(); }

std::vector<CatalogueEntry> parse_avfoundation_catalogue(std::string_view listing) {
  std::vector<CatalogueEntry> catalogue;
  bool in_video = false;
  const std::string text = lossy_utf8(listing);
  for (std::string_view line : split_lines(text)) {
    if (line.find(kVideoSectionMarker) != std::string_view::npos) {
      in_video = true;
      continue;
    }
    if (line.find(kAudioSectionMarker) != std::string_view::npos) {
      in_video = false;
      continue;
    }
    if (!in_video) continue;
    // "[AVFoundation indev @ 0x7f…] [2] Joe's iPhone"
    size_t open = line.find("] [");
    if (open == std::string_view::npos) continue;
    std::string_view after = line.substr(open + 3);
    size_t close = after.find("] ");
    if (close == std::string_view::npos) continue;
    auto index = parse_index(trim(after.substr(0, close)));
    if (!index) continue;
    catalogue.push_back(CatalogueEntry{*index, std::string(trim(after.substr(close + 2)))});
  }
  return catalogue;
}

std::optional<CatalogueEntry> match_avfoundation_device(const std::vector<CatalogueEntry>& catalogue,
                                                        std::string_view device_name) {
  const std::string wanted = to_lower_unicode(device_name);
  std::optional<CatalogueEntry> answer;
  for (const auto& entry : catalogue) {
    if (to_lower_unicode(entry.name) == wanted) {
      answer = entry;
      break;
    }
  }
  if (!answer) {
    std::vector<const CatalogueEntry*> partial;
    for (const auto& entry : catalogue) {
      std::string name = to_lower_unicode(entry.name);
      if (name.find(wanted) != std::string::npos || wanted.find(name) != std::string::npos) partial.push_back(&entry);
    }
    if (partial.empty()) {
      BLOG_DEBUG(kLogTarget, "No matching AVFoundation video device found in catalog",
                 log::text("device_name", device_name));
      return std::nullopt;
    }
    if (partial.size() > 1) {
      std::vector<std::string> names;
      for (const auto* entry : partial) names.push_back(entry->name);
      BLOG_WARN(kLogTarget,
                "Multiple AVFoundation devices match; using the first. Use the exact device name to avoid ambiguity.",
                log::text("device_name", device_name), log::display("candidates", debug_list(names)));
    }
    answer = *partial.front();
  }
  BLOG_DEBUG(kLogTarget, "Resolved AVFoundation device index", log::text("device_name", device_name),
             log::text("avf_name", answer->name), log::number("index", answer->index));
  return answer;
}

Result<std::optional<uint64_t>> resolve_avfoundation_index(const std::string& device_name,
                                                           std::chrono::milliseconds timeout) {
  log::Span span(log::Level::Info, kLogTarget, "resolve_avfoundation_index", {log::text("device_name", device_name)});
  constexpr std::string_view kContext = "Failed to run ffmpeg to list AVFoundation devices";
  auto child = process::Child::spawn(
      process::Command{.program = "ffmpeg", .args = {"-f", "avfoundation", "-list_devices", "true", "-i", ""}},
      process::SpawnOptions{.stdin_mode = process::Stdio::Null,
                            .stdout_mode = process::Stdio::Null,
                            .stderr_mode = process::Stdio::Pipe});
  if (!child) return fail(std::move(child.error()).context(std::string(kContext)));
  // The exit status says nothing: the listing always ends in an input error.
  auto output = child->collect(process::Clock::now() + timeout);
  if (!output) return fail(std::move(output.error()).context(std::string(kContext)));
  auto entry = match_avfoundation_device(parse_avfoundation_catalogue(output->stderr_bytes), device_name);
  if (!entry) return std::optional<uint64_t>();
  return std::optional<uint64_t>(entry->index);
}

Result<void> stop_simctl_recording(process::Child& child, std::chrono::milliseconds grace) {
  if (auto sent = signal::send_sigint(child); !sent) return sent;
  auto killed = child.wait_or_kill(process::Clock::now() + grace);
  if (!killed) return fail(std::move(killed.error()).context("waiting for simctl recordVideo to exit"));
  if (*killed) BLOG_WARN(kLogTarget, "simctl recordVideo did not exit on SIGINT; escalating to kill");
  return ok();
}

Result<void> stop_ffmpeg_recording(process::Child& child, std::chrono::milliseconds grace) {
  if (child.stdin_pipe()) {
    if (int error = process::write_all_blocking_sigpipe(child.stdin_pipe().get(), kFfmpegQuit); error != 0) {
      BLOG_WARN(kLogTarget, "Failed to write 'q' to ffmpeg stdin; falling back to kill",
                log::display("error", os_error_text(error)));
    }
  }
  auto killed = child.wait_or_kill(process::Clock::now() + grace);
  if (!killed) return fail(std::move(killed.error()).context("waiting for ffmpeg to exit"));
  if (*killed) BLOG_WARN(kLogTarget, "ffmpeg did not exit on 'q'; escalating to kill");
  return ok();
}

}  // namespace brevanto::ios::recording
