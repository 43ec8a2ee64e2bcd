// Patching of the runner's .xctestrun file before each launch.
#include "ios/xctestrun.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/file_io.h"
#include "ios/validate.h"

namespace brevanto::ios::agent_launch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "brevanto_core::ios::agent_launch";
constexpr std::string_view kKeyPrefix = "TestConfigurations:0:TestTargets:0";
constexpr const char* kDefaultPlistBuddy = "/usr/libexec/PlistBuddy";

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  size_t from = 0;
  while (true) {
    size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A PlistBuddy run over the patched file: one "-c" argument per command.
Result<process::Output> run_plist_buddy(const std::vector<std::string>& commands, const std::string& path,
                                        const PatchTimings& timings) {
  process::Command command{.program = plist_buddy_path()};
  for (const auto& c : commands) {
    command.args.push_back("-c");
    command.args.push_back(c);
  }
  command.args.push_back(safe_path_argument(path));
  auto output = process::run(command, timings.plist_buddy_timeout);
  if (!output && output.error().kind() == ErrorKind::Timeout) {
    return fail(Error(fmt::format("PlistBuddy did not finish within {}", format_duration(timings.plist_buddy_timeout)),
                      ErrorKind::Timeout));
  }
  return output;
}

}  // namespace

std::string plist_buddy_path() {
  const char* value = std::getenv("BREVANTO_PLISTBUDDY");
  if (value && *value) return value;
  return kDefaultPlistBuddy;
}

std::string strip_patched_suffixes(std::string_view input) {
  std::string_view text = input;
  while (text.size() >= kPatchedSuffix.size() && text.ends_with(kPatchedSuffix)) {
    std::string_view stem = text.substr(0, text.size() - kPatchedSuffix.size());
    size_t port_dot = stem.rfind('.');
    if (port_dot == std::string_view::npos) break;
    std::string_view port = stem.substr(port_dot + 1);
    if (!port.starts_with("port") || !all_digits(port.substr(4))) break;
    if (port_dot == 0) break;
    size_t mode_dot = stem.rfind('.', port_dot - 1);
    if (mode_dot == std::string_view::npos) break;
    std::string_view mode = stem.substr(mode_dot + 1, port_dot - mode_dot - 1);
    if (mode != "launch" && mode != "attach") break;
    if (mode_dot == 0) return "";
    text = text.substr(0, mode_dot);
  }
  return std::string(text);
}

std::string patched_xctestrun_path(std::string_view xctestrun_path, uint16_t agent_port, bool attach) {
  return fmt::format("{}.{}.port{}.patched.xctestrun", strip_patched_suffixes(xctestrun_path),
                     attach ? "attach" : "launch", agent_port);
}

std::vector<PlistSetting> runner_settings(std::string_view target_bundle_id, uint16_t agent_port, bool attach) {
  auto key = [](std::string_view suffix) { return fmt::format(":{}:{}", kKeyPrefix, suffix); };
  std::string bundle = fmt::format("string {}", target_bundle_id);
  std::string port = fmt::format("string {}", agent_port);
  std::vector<PlistSetting> settings = {
      {key("UITargetAppBundleIdentifier"), bundle},
      {key("EnvironmentVariables:BREVANTO_TARGET_BUNDLE_ID"), bundle},
      {key("EnvironmentVariables:BREVANTO_AGENT_PORT"), port},
      {key("TestingEnvironmentVariables:BREVANTO_TARGET_BUNDLE_ID"), bundle},
      {key("TestingEnvironmentVariables:BREVANTO_AGENT_PORT"), port},
  };
  if (attach) {
    settings.push_back({key("EnvironmentVariables:BREVANTO_ATTACH_TO_RUNNING_APP"), "string 1"});
    settings.push_back({key("TestingEnvironmentVariables:BREVANTO_ATTACH_TO_RUNNING_APP"), "string 1"});
  }
  return settings;
}

bool replace_in_plist_value(plist_t node, std::string_view pattern, std::string_view replacement) {
  if (!node || pattern.empty()) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* value = plist_get_string_ptr(node, &length);
      if (!value) return false;
      std::string_view text(value, static_cast<size_t>(length));
      if (text.find(pattern) == std::string_view::npos) return false;
      std::string replaced = replace_all(text, pattern, replacement);
      plist_set_string_val(node, replaced.c_str());
      return true;
    }
    case PLIST_DICT: {
      bool changed = false;
      plist_dict_iter raw_iter = nullptr;
      plist_dict_new_iter(node, &raw_iter);
      std::unique_ptr<void, FreeDeleter> iter(raw_iter);
      while (iter) {
        plist_t value = nullptr;
        plist_dict_next_item(node, raw_iter, nullptr, &value);
        if (!value) break;
        // Every value is visited, also after a change.
        changed = replace_in_plist_value(value, pattern, replacement) || changed;
      }
      return changed;
    }
    case PLIST_ARRAY: {
      bool changed = false;
      uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) {
        changed = replace_in_plist_value(plist_array_get_item(node, i), pattern, replacement) || changed;
      }
      return changed;
    }
    default:
      return false;
  }
}

Result<void> resolve_pkg_placeholders(const std::string& patched_path, const std::string& xctestrun_path) {
  auto text = file_io::read_utf8_file(patched_path);
  if (!text) return fail(std::move(text.error()).context("Failed to read patched xctestrun"));
  if (text->find(kPkgPlaceholder) == std::string::npos) return ok();

  std::string replacement = lossy_utf8(fs::path(xctestrun_path).parent_path().native());

  plist_t raw_root = nullptr;
  if (text->size() <= UINT32_MAX) plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &raw_root);
  PlistPtr root(raw_root);
  if (!root) return fail(Error("not a valid property list").context("Failed to parse xctestrun plist"));

  if (!replace_in_plist_value(root.get(), kPkgPlaceholder, replacement)) return ok();

  char* raw_xml = nullptr;
  uint32_t xml_length = 0;
  plist_to_xml(root.get(), &raw_xml, &xml_length);
  std::unique_ptr<char, decltype(&plist_to_xml_free)> xml(raw_xml, &plist_to_xml_free);
  if (!xml) return fail(Error("the property list writer produced nothing").context("Failed to serialize plist"));

  if (auto written = file_io::write_whole_file(patched_path, std::string_view(xml.get(), xml_length)); !written) {
    return fail(std::move(written.error()).context("Failed to write resolved xctestrun"));
  }
  BLOG_INFO(kLogTarget, fmt::format("Resolved __BREVANTO_PKG__ → {}", replacement));
  return ok();
}

Result<std::string> patch_xctestrun(const std::string& xctestrun_path, const std::string& target_bundle_id,
                                    uint16_t agent_port, bool attach, const PatchTimings& timings) {
  // The bundle id goes into a PlistBuddy command, whose own parser
  // splits on blanks and reads quotes.
  if (auto valid = check_bundle_id(target_bundle_id); !valid) return fail(valid.error());

  std::string patched_path = patched_xctestrun_path(xctestrun_path, agent_port, attach);

  std::error_code ec;
  // Given an already patched file of the same mode and port, source and copy
  // are one file: copying would empty it, and the Delete run below resets the
  // settings anyway.
  bool same_file = fs::equivalent(xctestrun_path, patched_path, ec);
  if (!same_file) {
    ec.clear();
    fs::copy_file(xctestrun_path, patched_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error(os_error_text(ec.value())).context("Failed to copy xctestrun file"));
  }

  if (auto resolved = resolve_pkg_placeholders(patched_path, xctestrun_path); !resolved) return fail(resolved.error());

  auto settings = runner_settings(target_bundle_id, agent_port, attach);
  std::vector<std::string> deletes, adds;
  for (const auto& s : settings) {
    deletes.push_back(fmt::format("Delete {}", s.key));
    adds.push_back(fmt::format("Add {} {}", s.key, s.value));
  }

  // Keys that do not exist yet make this run fail; that is expected.
  (void)run_plist_buddy(deletes, patched_path, timings);

  auto added = run_plist_buddy(adds, patched_path, timings);
  if (!added) return fail(std::move(added.error()).context("Failed to run PlistBuddy"));
  if (!added->success()) return fail(fmt::format("PlistBuddy failed to patch xctestrun: {}", added->stderr_text()));

  BLOG_INFO(kLogTarget, fmt::format("Patched xctestrun at {}", patched_path));
  return patched_path;
}

}  // namespace brevanto::ios::agent_launch
