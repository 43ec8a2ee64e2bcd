// Patching of the runner's .xctestrun file before each launch.
#include "ios/xctestrun.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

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

namespace {

// How many containers the measure visits: a binary list may share one
// container among many.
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

Result<PlistPtr> parse_plist(std::string_view bytes) {
  const bool binary = bytes.starts_with("bplist00");
  if (!(binary ? binary_nesting_within(bytes) : xml_nesting_within(bytes))) {
    return fail(fmt::format("it is malformed or nests deeper than {} levels", kMaxPlistDepth));
  }
  plist_t raw_root = nullptr;
  if (bytes.size() <= UINT32_MAX) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw_root);
  return PlistPtr(raw_root);
}

Result<void> resolve_pkg_placeholders(const std::string& patched_path, const std::string& xctestrun_path) {
  auto text = file_io::read_utf8_file(patched_path);
  if (!text) return fail(std::move(text.error()).context("Failed to read patched xctestrun"));
  if (text->find(kPkgPlaceholder) == std::string::npos) return ok();

  std::string replacement = lossy_utf8(fs::path(xctestrun_path).parent_path().native());

  auto root = parse_plist(*text);
  if (root && !*root) root = fail("not a valid property list");
  if (!root) return fail(std::move(root.error()).context("Failed to parse xctestrun plist"));

  if (!replace_in_plist_value(root->get(), kPkgPlaceholder, replacement)) return ok();

  char* raw_xml = nullptr;
  uint32_t xml_length = 0;
  plist_to_xml(root->get(), &raw_xml, &xml_length);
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
