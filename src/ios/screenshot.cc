// iOS screen capture: simctl writes a PNG file, we read and remove it.
#include "ios/screenshot.h"

#include <uuid/uuid.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "base/process.h"
#include "base/file_io.h"

namespace brevanto::ios::screenshot {

namespace {

// The short PNG test: at least a signature's length and its first half.
bool looks_like_png(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 4) == std::string_view("\x89PNG", 4);
}

}  // namespace

std::string scratch_path() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return fmt::format("/tmp/brevanto_ios_screenshot_{}.png", std::string_view(text, 36));
}

Result<std::string> capture(const std::string& udid, const Timings& timings) {
  log::Span span(log::Level::Info, kLogTarget, "capture", {log::text("udid", udid)});
  const std::string path = scratch_path();
  auto output = process::run(
      process::Command{.program = "xcrun", .args = {"simctl", "io", udid, "screenshot", "--type=png", path}},
      timings.capture_timeout);
  if (!output) return fail(std::move(output.error()).context("Failed to run xcrun simctl io screenshot"));
  if (!output->success()) {
    return fail(fmt::format("Failed to capture screenshot from simulator {}: {}", udid, output->stderr_text()));
  }
  auto bytes = file_io::read_whole_file(path);
  // A file that could not be read is left for inspection.
  if (!bytes) return fail(std::move(bytes.error()).context("Failed to read screenshot file"));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!looks_like_png(*bytes))
    return fail(fmt::format("Screenshot data is not a valid PNG (got {} bytes)", bytes->size()));
  return std::move(*bytes);
}

}  // namespace brevanto::ios::screenshot
