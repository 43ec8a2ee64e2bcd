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

}  // namespace

Result<std::string> read_bundle_identifier(const std::string& app_path) {
  const std::string info_path = lossy_utf8((std::filesystem::path(app_path) / "Info.plist").native());
  auto bytes = file_io::read_whole_file(info_path, kMaxInfoPlistBytes);
  if (!bytes) return fail(std::move(bytes.error()).context("Failed to read " + info_path));
  auto root = agent_launch::parse_plist(*bytes);
  if (!root) return fail(std::move(root.error()).context("Failed to read " + info_path));
  if (!*root || plist_get_node_type(root->get()) != PLIST_DICT) {
    return fail(Error("not a property list dictionary").context("Failed to read " + info_path));
  }
  plist_t value = plist_dict_get_item(root->get(), "CFBundleIdentifier");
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
