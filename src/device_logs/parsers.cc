// The logcat and compact-style line readers and the number readers they share.
#include "device_logs/parsers.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace brevanto::device_logs {

namespace {

// Seconds to whole milliseconds, cut toward zero and held to the u64 range.
uint64_t seconds_to_ms(double seconds) {
  double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

// "Tag: message" -> tag and message; without a colon the whole body is the message.
void split_tag(std::string_view body, ParsedLogEntry& entry) {
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) {
    entry.message = std::string(body);
    return;
  }
  entry.tag = std::string(trim(body.substr(0, colon)));
  entry.message = std::string(trim_start(body.substr(colon + 1)));
}

std::string_view logcat_level(char priority) {
  switch (priority) {
    case 'I':
      return kLevelInfo;
    case 'W':
      return kLevelWarn;
    case 'D':
    case 'V':
      return kLevelDebug;
    case 'E':
    case 'F':
      return kLevelError;
    default:
      return kLevelLog;
  }
}

std::string_view compact_level(std::string_view code) {
  if (code == "If") return kLevelInfo;
  if (code == "Db") return kLevelDebug;
  if (code == "Ef" || code == "Ft") return kLevelError;
  return kLevelLog;
}

}  // namespace

std::string debug_text(const ParsedLogEntry& entry) {
  return fmt::format("{{{}, {}, {}, {}, {}}}", entry.level, debug_quote(entry.tag), debug_quote(entry.message),
                     entry.timestamp_ms, entry.pid);
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity") ||
      equals_ignoring_ascii_case(body, "nan")) {
    // strtod knows these words too.
  } else {
    size_t i = 0;
    size_t integer_digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++integer_digits;
    size_t fraction_digits = 0;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_ascii_digit(body[i])) ++i, ++fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exponent_digits = 0;
      while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exponent_digits;
      if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // The grammar is checked above, so strtod reads the whole text; the daemon
  // never changes the C locale's decimal point.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<ParsedLogEntry> parse_logcat_line(std::string_view line) {
  std::string_view text = trim_start(line);
  auto space = find_white_space(text);
  if (!space) return std::nullopt;
  auto seconds = parse_decimal(text.substr(0, space->offset));
  if (!seconds) return std::nullopt;
  std::string_view rest = trim_start(text.substr(space->offset + space->length));

  std::string_view words = rest;
  auto pid = parse_int32(take_word(words));
  if (!pid) return std::nullopt;
  if (take_word(words).empty()) return std::nullopt;  // thread id
  std::string_view priority = take_word(words);
  if (priority.empty()) return std::nullopt;

  ParsedLogEntry entry;
  entry.level = logcat_level(priority[0]);
  entry.pid = *pid;
  entry.timestamp_ms = seconds_to_ms(*seconds);
  // The first occurrence, as the priority word may also appear in the ids.
  split_tag(trim_start(rest.substr(rest.find(priority) + priority.size())), entry);
  return entry;
}

std::optional<ParsedLogEntry> parse_ios_compact_line(std::string_view line, uint64_t now_ms) {
  // The timestamp column is 24 bytes wide; the type code follows it.
  constexpr size_t kTimestampWidth = 24;
  constexpr size_t kMinimumLine = 26;
  if (line.size() < kMinimumLine || line.starts_with("Filtering") || line.starts_with("Timestamp")) return std::nullopt;
  if (!is_char_boundary(line, kTimestampWidth)) return std::nullopt;
  std::string_view rest = trim_start(line.substr(kTimestampWidth));
  if (rest.size() < 2 || !is_char_boundary(rest, 2)) return std::nullopt;

  ParsedLogEntry entry;
  entry.timestamp_ms = now_ms;
  entry.level = compact_level(rest.substr(0, 2));
  std::string_view body = trim_start(rest.substr(2));
  if (size_t open = body.find('['); open != std::string_view::npos) {
    size_t colon = body.find(':', open + 1);
    if (colon != std::string_view::npos) entry.pid = parse_int32(body.substr(open + 1, colon - open - 1)).value_or(0);
  }
  if (size_t close = body.find(']'); close != std::string_view::npos) body = trim_start(body.substr(close + 1));
  split_tag(body, entry);
  return entry;
}

}  // namespace brevanto::device_logs
