// Parsing of adb and device output; no process is run here.
#include "adb/parsers.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/text.h"

namespace brevanto::adb {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_daemon_banner(std::string_view trimmed) { return trimmed.starts_with("* "); }

constexpr std::string_view kDeviceListHeading = "List of devices attached";
// How much of a line that is not adb's an error quotes.
constexpr size_t kQuotedLineLimit = 200;

// The line, cut to kQuotedLineLimit bytes at a character boundary with "…"
// after the cut.
std::string shortened(std::string_view line) {
  if (line.size() <= kQuotedLineLimit) return std::string(line);
  size_t cut = kQuotedLineLimit;
  while (cut > 0 && !is_char_boundary(line, cut)) --cut;
  return std::string(line.substr(0, cut)) + "\u2026";
}

}  // namespace

Result<std::vector<AdbDevice>> parse_device_list(std::string_view output) {
  auto lines = split_lines(output);
  size_t heading = 0;
  while (heading < lines.size() && trim(lines[heading]) != kDeviceListHeading) ++heading;
  if (heading == lines.size()) {
    for (std::string_view line : lines) {
      if (!trim(line).empty()) {
        return fail(fmt::format("adb printed no device list (no \"{}\" line); its first line: {}", kDeviceListHeading,
                                debug_quote(shortened(trim(line)))));
      }
    }
    return fail(fmt::format("adb printed no device list (no \"{}\" line); it printed nothing", kDeviceListHeading));
  }
  std::vector<AdbDevice> devices;
  for (size_t i = heading + 1; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line.empty() || is_daemon_banner(line)) continue;
    auto words = split_words(line);
    if (words.empty()) continue;
    devices.push_back(AdbDevice{.serial = std::string(words[0]),
                                .state = words.size() > 1 ? std::string(words[1]) : std::string("unknown")});
  }
  return devices;
}

int32_t pid_from_socket_name(std::string_view socket_name) {
  size_t underscore = socket_name.rfind('_');
  std::string_view digits = underscore == std::string_view::npos ? socket_name : socket_name.substr(underscore + 1);
  return parse_int32(digits).value_or(0);
}

std::vector<WebViewSocket> parse_webview_sockets(std::string_view output) {
  std::vector<WebViewSocket> sockets;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    auto words = split_words(line);
    if (words.empty()) continue;
    std::string_view name = words.back();
    while (name.starts_with('@')) name.remove_prefix(1);
    if (name.find("devtools_remote") == std::string_view::npos) continue;
    sockets.push_back(WebViewSocket{.socket_name = std::string(name), .pid = pid_from_socket_name(name)});
  }
  return sockets;
}

std::string parse_process_cmdline(std::string_view output) {
  while (output.starts_with('\0')) output.remove_prefix(1);
  while (output.ends_with('\0')) output.remove_suffix(1);
  return std::string(trim(output));
}

bool package_list_contains(std::string_view output, std::string_view package) {
  for (std::string_view line : split_lines(output)) {
    std::string_view entry = trim(line);
    if (entry.starts_with("package:") && entry.substr(8) == package) return true;
  }
  return false;
}

std::string describe_installation(const AppInstallation& installation) {
  return fmt::format("user {}, first installed {}", installation.uid, installation.first_installed);
}

std::optional<AppInstallation> parse_app_installation(std::string_view output, std::string_view package) {
  const std::string heading = fmt::format("Package [{}] (", package);
  auto indent_of = [](std::string_view line) { return line.find_first_not_of(' '); };
  std::optional<size_t> block_indent;
  std::optional<std::string> uid;
  std::optional<std::string> first_installed;
  for (std::string_view line : split_lines(output)) {
    const std::string_view text = trim(line);
    if (!block_indent) {
      if (text.starts_with(heading)) block_indent = indent_of(line);
      continue;
    }
    if (text.empty()) continue;
    // The block ends where a line is indented no deeper than its heading.
    if (indent_of(line) <= *block_indent) break;
    for (std::string_view key : {"userId=", "appId="}) {
      if (!uid && text.starts_with(key)) {
        std::string_view value = text.substr(key.size());
        value = value.substr(0, value.find_first_not_of("0123456789"));
        uid = std::string(value);
      }
    }
    if (!first_installed && text.starts_with("firstInstallTime=")) {
      first_installed = std::string(text.substr(std::string_view("firstInstallTime=").size()));
    }
  }
  if (!uid || !first_installed) return std::nullopt;
  // "YYYY-MM-DD HH:MM:SS", each field its digits.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  std::string& time = *first_installed;
  if (time.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_ascii_digit(time[i]) : time[i] != kShape[i]) return std::nullopt;
  }
  time[10] = 'T';
  if (uid->size() != 5) return std::nullopt;
  const unsigned long value = std::strtoul(uid->c_str(), nullptr, 10);
  if (value < 10'000 || value > 19'999) return std::nullopt;
  return AppInstallation{.uid = std::move(*uid), .first_installed = std::move(time)};
}

}  // namespace brevanto::adb
