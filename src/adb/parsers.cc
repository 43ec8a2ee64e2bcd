// Parsing of adb and device output; no process is run here.
#include "adb/parsers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace brevanto::adb {

namespace {

// The six ASCII white-space characters, tested without a locale, so no byte of multi-byte UTF-8
// text ever counts as space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of white space, so leading, trailing or repeated spaces give no empty words: "
// a\tb  " gives ["a", "b"]. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // When the text ends in white space, the last pass finds start == i and adds nothing.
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
  // A line within the limit comes back unchanged, with no ellipsis added.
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
    // With no heading, the error quotes the first non-blank line, trimmed and shortened, so the
    // message shows what answered in adb's place.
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
    // Blank lines and banners mixed in among the rows are skipped, not taken as devices.
    if (line.empty() || is_daemon_banner(line)) continue;
    auto words = split_words(line);
    if (words.empty()) continue;
    // With `-l`, the words after the state (product, model, transport) are dropped; a row of one
    // word gets the state "unknown".
    devices.push_back(AdbDevice{.serial = std::string(words[0]),
                                .state = words.size() > 1 ? std::string(words[1]) : std::string("unknown")});
  }
  return devices;
}

int32_t pid_from_socket_name(std::string_view socket_name) {
  // Only the part after the last underscore is read: "webview_devtools_remote_1234" gives 1234,
  // while "chrome_devtools_remote" gives "remote", which is no number, so 0.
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
    // The name is taken as the line's last word, where /proc/net/unix puts a socket's path.
    std::string_view name = words.back();
    while (name.starts_with('@')) name.remove_prefix(1);
    // Lines without the marker are dropped, so the output need not have passed through grep.
    if (name.find("devtools_remote") == std::string_view::npos) continue;
    sockets.push_back(WebViewSocket{.socket_name = std::string(name), .pid = pid_from_socket_name(name)});
  }
  return sockets;
}

// cmdline separates arguments with NUL; only the NULs at both ends are removed, so NULs between
// arguments stay in the result.
std::string parse_process_cmdline(std::string_view output) {
  while (output.starts_with('\0')) output.remove_prefix(1);
  while (output.ends_with('\0')) output.remove_suffix(1);
  return std::string(trim(output));
}

bool package_list_contains(std::string_view output, std::string_view package) {
  for (std::string_view line : split_lines(output)) {
    std::string_view entry = trim(line);
    // "package:" is 8 bytes; the rest is compared whole, so "package:com.example.debug" does not
    // match "com.example".
    if (entry.starts_with("package:") && entry.substr(8) == package) return true;
  }
  return false;
}

std::string describe_installation(const AppInstallation& installation) {
  // The user id is always written; the inode and the time are appended only when non-empty, in
  // that order.
  std::string text = "user " + installation.uid;
  if (!installation.data_inode.empty()) text += ", data directory inode " + installation.data_inode;
  if (!installation.first_installed.empty()) text += ", first installed " + installation.first_installed;
  return text;
}

namespace {

// "YYYY-MM-DD HH:MM:SS" as dumpsys prints it (`sep` ' '), or as the journal
// keeps it (`sep` 'T'): each field its digits.
bool has_time_shape(std::string_view time, char sep) {
  // 'd' stands for a digit and '_' for the separator; every other character must match itself, and
  // the length check first rules out text of any other size.
  static constexpr std::string_view kShape = "dddd-dd-dd_dd:dd:dd";
  if (time.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i] == '_' ? sep : kShape[i];
    if (want == 'd' ? !is_ascii_digit(time[i]) : time[i] != want) return false;
  }
  return true;
}

// The value of `key` among a line's words ("installed=true"), if any.
std::optional<std::string_view> word_value(std::string_view text, std::string_view key) {
  for (std::string_view word : split_words(text)) {
    // A prefix match on each word, so the key must include its '=' to avoid matching a longer key;
    // the first matching word wins.
    if (word.starts_with(key)) return word.substr(key.size());
  }
  return std::nullopt;
}

// Seconds from 0000-03-01 to a time of the journal's shape (days_from_civil).
int64_t seconds_of(std::string_view time) {
  // Reads a fixed-width decimal field with no digit test, so the caller must have checked the
  // shape first.
  auto number = [&](size_t at, size_t digits) {
    int64_t value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + (time[i] - '0');
    return value;
  };
  int64_t year = number(0, 4);
  const int64_t month = number(5, 2), day = number(8, 2);
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before: 2024-02-10 counts as 2023.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = year / 400;
  const int64_t year_of_era = year - era * 400;
  // Days since 1 March of the shifted year: March gives (153*0+2)/5 = 0 and February gives
  // (153*11+2)/5 = 337, plus day - 1.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  // 365 days a year, plus a leap day every fourth year except each hundredth; the 400-year rule
  // comes in through the era.
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 is the number of days in 400 Gregorian years.
  const int64_t days = era * 146097 + day_of_era;
  // Only differences of this value are used, so where it counts from does not matter.
  return days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
}

}  // namespace

bool is_app_uid(std::string_view text) {
  // Exactly five ASCII digits, so comparing the strings orders them as numbers.
  if (text.size() != 5 || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return false;
  return text >= "10000" && text <= "19999";
}

bool is_install_time(std::string_view text) { return has_time_shape(text, 'T'); }

bool is_inode_number(std::string_view text) {
  // At most 20 digits, as many as the largest 64-bit unsigned value has; a leading '0' rules out 0
  // itself and zero-padded forms.
  return !text.empty() && text.size() <= 20 && text[0] != '0' && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

std::optional<AppInstallation> parse_app_installation(std::string_view output, std::string_view package) {
  // The trailing " (" keeps "com.example" from matching the block of "com.example.debug".
  const std::string heading = fmt::format("Package [{}] (", package);
  auto indent_of = [](std::string_view line) { return line.find_first_not_of(' '); };
  std::optional<size_t> block_indent;
  // The part of one user the lines below a "User N:" line belong to, while
  // they are indented deeper than it.
  std::optional<size_t> user_indent;
  bool in_user_0 = false;
  std::optional<std::string> uid;
  std::string inode;
  std::optional<std::string_view> package_time;
  std::optional<std::string_view> user_0_time;
  for (std::string_view line : split_lines(output)) {
    const std::string_view text = trim(line);
    // Lines before the heading are skipped; the heading's own indent is kept to find where its
    // block ends.
    if (!block_indent) {
      if (text.starts_with(heading)) block_indent = indent_of(line);
      continue;
    }
    if (text.empty()) continue;
    const size_t indent = indent_of(line);
    // The block ends where a line is indented no deeper than its heading.
    if (indent <= *block_indent) break;
    // A line at or above the "User N:" indent leaves that user's part and belongs to the package
    // again.
    if (user_indent && indent <= *user_indent) user_indent.reset();
    if (text.starts_with("User ")) {
      const size_t colon = text.find(':');
      // The number lies between "User " and the first colon: "User 0: ceDataInode=8312
      // installed=true" gives "0", and the text after the colon is searched for keys.
      const std::string_view number = text.substr(5, colon == std::string_view::npos ? 0 : colon - 5);
      // A "User " line whose number is not all digits falls through and is read as an ordinary
      // line.
      if (!number.empty() && std::all_of(number.begin(), number.end(), is_ascii_digit)) {
        user_indent = indent;
        in_user_0 = number == "0";
        if (in_user_0) {
          const std::string_view rest = text.substr(colon + 1);
          // Only an explicit "installed=false" for user 0 means no installation; a missing key
          // does not.
          if (word_value(rest, "installed=") == "false") return std::nullopt;
          if (auto value = word_value(rest, "ceDataInode=");
              value && is_inode_number(*value)) {
            inode = std::string(*value);
          }
        }
        continue;
      }
    }
    constexpr std::string_view kTimeKey = "firstInstallTime=";
    // Inside a user's part, only user 0's first firstInstallTime is taken; other lines there, ids
    // included, are skipped.
    if (user_indent) {
      if (in_user_0 && !user_0_time && text.starts_with(kTimeKey)) user_0_time = text.substr(kTimeKey.size());
      continue;
    }
    // Whichever key appears first fixes the uid, and only its leading digits are kept:
    // "userId=10123 gids=[...]" gives "10123".
    for (std::string_view key : {"userId=", "appId="}) {
      if (!uid && text.starts_with(key)) {
        std::string_view value = text.substr(key.size());
        value = value.substr(0, value.find_first_not_of("0123456789"));
        uid = std::string(value);
      }
    }
    if (!package_time && text.starts_with(kTimeKey)) package_time = text.substr(kTimeKey.size());
  }
  // A missing id, or one outside 10000 to 19999, yields nothing even when the inode is known.
  if (!uid || !is_app_uid(*uid)) return std::nullopt;
  // User 0's own time wins over the package-level one.
  std::string time(user_0_time.value_or(package_time.value_or("")));
  if (has_time_shape(time, ' ')) {
    // The character at index 10 is the separator: "2026-12-16 04:35:53" becomes
    // "2026-12-16T04:35:53", the form is_install_time accepts.
    time[10] = 'T';
  } else {
    // Another form (a locale whose digits are not ASCII): the inode alone tells.
    time.clear();
  }
  if (inode.empty() && time.empty()) return std::nullopt;
  return AppInstallation{.uid = std::move(*uid), .data_inode = std::move(inode), .first_installed = std::move(time)};
}

bool may_be_one_moment(std::string_view first, std::string_view second) {
  // Both must be in stored form; anything else, an empty string included, is never judged one
  // moment.
  if (!is_install_time(first) || !is_install_time(second)) return false;
  constexpr int64_t kQuarterHour = 15 * 60;
  constexpr int64_t kWidestOffsets = 26 * 3600;
  const int64_t apart = std::abs(seconds_of(first) - seconds_of(second));
  // Equal texts give 0 and pass. 10:00:00 and 15:30:00 on one day are 19800 s apart, 22 quarter
  // hours, so they pass; 10:00:00 and 10:07:00 do not.
  return apart % kQuarterHour == 0 && apart <= kWidestOffsets;
}

InstallationMatch match_installation(const AppInstallation& then, const AppInstallation& now) {
  // A differing uid decides at once, before any other field is read.
  if (then.uid != now.uid) return InstallationMatch::Another;
  bool compared = false;
  if (!then.data_inode.empty()) {
    // A recorded inode that can no longer be read can neither confirm nor deny, so the times are
    // not consulted.
    if (now.data_inode.empty()) return InstallationMatch::Untold;
    if (then.data_inode != now.data_inode) return InstallationMatch::Another;
    compared = true;
  }
  // Times are compared only when both sides have one, and they can still turn an inode match into
  // Another, since a removed directory's inode may be given out again.
  if (!then.first_installed.empty() && !now.first_installed.empty()) {
    if (!may_be_one_moment(then.first_installed, now.first_installed)) return InstallationMatch::Another;
    compared = true;
  }
  return compared ? InstallationMatch::Same : InstallationMatch::Untold;
}

}  // namespace brevanto::adb
