// The `xcrun devicectl` wrappers.
#include "ios/devicectl.h"

#include <fmt/format.h>

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "ios/device.h"
#include "ios/validate.h"
#include "ios/xcrun.h"
#include "ios/xctestrun.h"

namespace brevanto::ios::device {

namespace {

// `name` is the command as errors show it ("xcrun devicectl device install app").
Result<process::Output> run_devicectl(std::vector<std::string> args, std::string_view name,
                                      std::chrono::milliseconds timeout) {
  args.insert(args.begin(), "devicectl");
  return run_xcrun(std::move(args), name, timeout);
}

// libplist parses nested containers recursively: how deeply a bundle's
// Info.plist may nest (real ones hold a few levels), and how many containers
// the measure visits (a binary list may share one container among many).
constexpr int kMaxPlistDepth = 32;
constexpr size_t kMaxPlistVisits = 100'000;

// The nesting of <dict> and <array> elements that hold something, counted on
// the text alone; a tag inside a comment can only make it refuse.
bool xml_nesting_within(std::string_view text) {
  int depth = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view tag = text.substr(at + 1);
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    size_t name = tag.starts_with("dict") ? 4 : tag.starts_with("array") ? 5 : 0;
    if (name == 0 || name >= tag.size() || (tag[name] != '>' && tag[name] != '/' && tag[name] != ' ')) continue;
    size_t end = tag.find('>');
    if (end == std::string_view::npos) return false;
    if (closing) {
      --depth;
    } else if (tag[end - 1] != '/' && ++depth > kMaxPlistDepth) {
      return false;
    }
  }
  return true;
}

// A big-endian unsigned number of `size` bytes (1 to 8) at `at`.
uint64_t big_endian(std::string_view bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The nesting of arrays, sets and dictionaries in a binary list ("bplist00"),
// walked through its offset table without recursion; false as well for a
// list whose table or references point outside it.
bool binary_nesting_within(std::string_view bytes) {
  constexpr size_t kTrailer = 32;
  if (bytes.size() < 8 + kTrailer) return false;
  const size_t trailer = bytes.size() - kTrailer;
  const size_t offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  const size_t ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
  const uint64_t objects = big_endian(bytes, trailer + 8, 8);
  const uint64_t top = big_endian(bytes, trailer + 16, 8);
  const uint64_t table = big_endian(bytes, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || table < 8 || table > trailer ||
      objects == 0 || objects > (trailer - table) / offset_size || top >= objects) {
    return false;
  }
  std::vector<std::pair<uint64_t, int>> pending{{top, 1}};  // object, its depth
  size_t visits = 0;
  while (!pending.empty()) {
    auto [object, depth] = pending.back();
    pending.pop_back();
    if (++visits > kMaxPlistVisits) return false;
    const uint64_t start = big_endian(bytes, table + object * offset_size, offset_size);
    if (start < 8 || start >= table) return false;
    const auto marker = static_cast<unsigned char>(bytes[start]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) continue;  // holds no other objects
    uint64_t count = marker & 0x0F;
    size_t refs = start + 1;
    if (count == 0x0F) {  // the count follows as an integer object
      if (refs >= table || (static_cast<unsigned char>(bytes[refs]) >> 4) != 0x1) return false;
      const size_t count_size = size_t{1} << (bytes[refs] & 0x0F);
      if (count_size > 8 || count_size > table - refs - 1) return false;
      count = big_endian(bytes, refs + 1, count_size);
      refs += 1 + count_size;
    }
    const uint64_t references = kind == 0xD ? 2 * count : count;
    if (count > table || references > (table - refs) / ref_size) return false;
    // An empty container nests nothing, as "<array/>" does not.
    if (references > 0 && depth > kMaxPlistDepth) return false;
    for (uint64_t i = 0; i < references; ++i) {
      const uint64_t child = big_endian(bytes, refs + i * ref_size, ref_size);
      if (child >= objects || pending.size() >= kMaxPlistVisits) return false;
      pending.emplace_back(child, depth + 1);
    }
  }
  return true;
}

}  // namespace

Result<std::string> read_bundle_identifier(const std::string& app_path) {
  const std::string info_path = lossy_utf8((std::filesystem::path(app_path) / "Info.plist").native());
  auto bytes = file_io::read_whole_file(info_path, kMaxInfoPlistBytes);
  if (!bytes) return fail(std::move(bytes.error()).context("Failed to read " + info_path));
  const bool binary = bytes->starts_with("bplist00");
  if (!(binary ? binary_nesting_within(*bytes) : xml_nesting_within(*bytes))) {
    return fail(Error(fmt::format("it is malformed or nests deeper than {} levels", kMaxPlistDepth))
                    .context("Failed to read " + info_path));
  }
  plist_t raw_root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &raw_root);
  agent_launch::PlistPtr root(raw_root);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return fail(Error("not a property list dictionary").context("Failed to read " + info_path));
  }
  plist_t value = plist_dict_get_item(root.get(), "CFBundleIdentifier");
  char* raw_id = nullptr;
  if (value && plist_get_node_type(value) == PLIST_STRING) plist_get_string_val(value, &raw_id);
  // libplist hands out the text from malloc.
  std::unique_ptr<char, void (*)(void*)> id(raw_id, &std::free);
  if (!id || *id == '\0') return fail(Error("it has no CFBundleIdentifier").context("Failed to read " + info_path));
  return std::string(id.get());
}

Result<void> install_app_on_device(const std::string& udid, const std::string& app_path, const Timings& timings) {
  log::Span span(log::Level::Info, kLogTarget, "install_app_on_device", {log::text("udid", udid)});
  auto scratch = scratch_json_path("install-app");
  if (!scratch)
    return fail(std::move(scratch.error()).context("Failed to create a scratch directory for devicectl output"));
  auto output = run_devicectl({"device", "install", "app", "--device", udid, "--json-output",
                               lossy_utf8(scratch->path().native()), safe_path_argument(app_path)},
                              "xcrun devicectl device install app", timings.install_timeout);
  if (!output) return fail(output.error());

  std::optional<std::string> json_text;
  if (auto text = scratch->read_text()) json_text = std::move(*text);
  scratch->remove();

  if (output->success()) {
    BLOG_INFO(kLogTarget, "App installed on physical device", log::text("udid", udid), log::text("app_path", app_path));
    return ok();
  }
  std::string hint;
  if (auto found = extract_devicectl_error_hint(json_text)) hint = fmt::format("\n  hint: {}", *found);
  return fail(fmt::format("Failed to install app on physical device {}: {}{}", udid, output->stderr_text(), hint));
}

Result<void> uninstall_app_on_device(const std::string& udid, const std::string& bundle_id,
                                    const Timings& timings) {
  log::Span span(log::Level::Info, kLogTarget, "uninstall_app_on_device",
                 {log::text("udid", udid), log::text("bundle_id", bundle_id)});
  auto output = run_devicectl({"device", "uninstall", "app", "--device", udid, bundle_id},
                              "xcrun devicectl device uninstall app", timings.uninstall_timeout);
  if (!output) return fail(output.error());
  if (output->success()) {
    BLOG_INFO(kLogTarget, "App uninstalled from physical device", log::text("udid", udid),
              log::text("bundle_id", bundle_id));
    return ok();
  }
  std::string stderr_text = output->stderr_text();
  if (stderr_text.find("not installed") != std::string::npos ||
      stderr_text.find("could not be found") != std::string::npos) {
    BLOG_DEBUG(kLogTarget, "App already not installed", log::text("udid", udid), log::text("bundle_id", bundle_id));
    return ok();
  }
  return fail(fmt::format("Failed to uninstall {} from {}: {}", bundle_id, udid, stderr_text));
}

Result<void> copy_app_container_to_device(const std::string& udid, const std::string& bundle_id,
                                          const std::vector<std::string>& host_paths, const Timings& timings) {
  log::Span span(log::Level::Info, kLogTarget, "copy_app_container_to_device",
                 {log::text("udid", udid), log::text("bundle_id", bundle_id)});
  if (host_paths.empty()) return ok();
  std::vector<std::string> args = {"device",
                                   "copy",
                                   "to",
                                   "--device",
                                   udid,
                                   "--domain-type",
                                   "appDataContainer",
                                   "--domain-identifier",
                                   bundle_id,
                                   "--destination",
                                   "/",
                                   "--remove-existing-content",
                                   "true"};
  for (const auto& path : host_paths) {
    args.push_back("--source");
    args.push_back(safe_path_argument(path));
  }
  auto output =
      run_devicectl(std::move(args), "xcrun devicectl device copy to", timings.container_copy_timeout);
  if (!output) return fail(output.error());
  if (!output->success())
    return fail(fmt::format("Failed to copy app container to {}: {}", udid, output->stderr_text()));
  return ok();
}

Result<void> copy_app_container_from_device(const std::string& udid, const std::string& bundle_id,
                                            const std::string& host_directory, const Timings& timings) {
  log::Span span(log::Level::Info, kLogTarget, "copy_app_container_from_device",
                 {log::text("udid", udid), log::text("bundle_id", bundle_id)});
  auto output = run_devicectl(
      {"device", "copy", "from", "--device", udid, "--domain-type", "appDataContainer", "--domain-identifier",
       bundle_id, "--source", "/", "--destination", safe_path_argument(host_directory)},
      "xcrun devicectl device copy from", timings.container_copy_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) {
    return fail(fmt::format("Failed to copy app container from {}: {}", udid, output->stderr_text()));
  }
  return ok();
}

}  // namespace brevanto::ios::device
