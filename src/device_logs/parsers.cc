#include "device_logs/parsers.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace brevanto::device_logs {

namespace {

// A log line is flat JSON; nothing real nests deeper.
constexpr size_t kMaxNdjsonDepth = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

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

std::string_view ndjson_level(std::string_view message_type) {
  if (message_type == "Info") return kLevelInfo;
  if (message_type == "Debug") return kLevelDebug;
  if (message_type == "Error" || message_type == "Fault") return kLevelError;
  return kLevelLog;
}

std::string_view compact_level(std::string_view code) {
  if (code == "If") return kLevelInfo;
  if (code == "Db") return kLevelDebug;
  if (code == "Ef" || code == "Ft") return kLevelError;
  return kLevelLog;
}

// Exactly `count` digits at `at`, as a number; advances `at`.
std::optional<int> fixed_digits(std::string_view text, size_t& at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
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
    while (i < body.size() && is_digit(body[i])) ++i, ++integer_digits;
    size_t fraction_digits = 0;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exponent_digits = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
      if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // The grammar is checked above, so strtod reads the whole text; the daemon
  // never changes the C locale's decimal point.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<int32_t> parse_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<uint64_t> parse_ios_timestamp_ms(std::string_view text) {
  using namespace std::chrono;
  size_t at = 0;
  int year_sign = 1;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) year_sign = text[at++] == '-' ? -1 : 1;
  auto year = fixed_digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  auto month = fixed_digits(text, at, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  auto day = fixed_digits(text, at, 2);
  if (!day || !expect(text, at, ' ')) return std::nullopt;
  auto hour = fixed_digits(text, at, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  auto minute = fixed_digits(text, at, 2);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  auto second = fixed_digits(text, at, 2);
  if (!second || !expect(text, at, '.')) return std::nullopt;
  int64_t nanos = 0;
  size_t fraction_digits = 0;
  while (at < text.size() && is_digit(text[at])) {
    // Digits past the ninth are below a nanosecond.
    if (fraction_digits < 9) nanos = nanos * 10 + (text[at] - '0');
    ++fraction_digits;
    ++at;
  }
  if (fraction_digits == 0) return std::nullopt;
  for (size_t i = fraction_digits; i < 9; ++i) nanos *= 10;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  int offset_sign = text[at++] == '-' ? -1 : 1;
  auto offset_hours = fixed_digits(text, at, 2);
  if (!offset_hours) return std::nullopt;
  auto offset_minutes = fixed_digits(text, at, 2);
  if (!offset_minutes || at != text.size()) return std::nullopt;

  // A leap second (:60) is allowed, as the log tool may print one.
  if (*hour > 23 || *minute > 59 || *second > 60 || *offset_minutes > 59) return std::nullopt;
  year_month_day date{std::chrono::year(year_sign * *year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  int64_t local_seconds = int64_t{sys_days(date).time_since_epoch().count()} * 86400 + int64_t{*hour} * 3600 +
                          int64_t{*minute} * 60 + *second;
  int64_t utc_seconds = local_seconds - offset_sign * (int64_t{*offset_hours} * 3600 + int64_t{*offset_minutes} * 60);
  if (utc_seconds < 0) return 0;
  return static_cast<uint64_t>(utc_seconds) * 1000 + static_cast<uint64_t>(nanos / 1'000'000);
}

std::optional<ParsedLogEntry> parse_logcat_line(std::string_view line) {
  std::string_view text = trim_start(line);
  auto space = find_white_space(text);
  if (!space) return std::nullopt;
  auto seconds = parse_decimal(text.substr(0, space->offset));
  if (!seconds) return std::nullopt;
  std::string_view rest = trim_start(text.substr(space->offset + space->length));

  std::string_view words = rest;
  auto pid = parse_whole_number(take_word(words));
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

std::optional<ParsedLogEntry> parse_ios_ndjson_line(std::string_view line, uint64_t now_ms) {
  auto parsed = parse_json_bounded(line, kMaxNdjsonDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& object = *parsed;
  auto type = object.find("messageType");
  auto message = object.find("eventMessage");
  if (type == object.end() || !type->is_string() || message == object.end()) return std::nullopt;

  ParsedLogEntry entry;
  if (message->is_string()) entry.message = message->get<std::string>();
  if (auto pid = object.find("processID"); pid != object.end()) {
    // A whole number within the signed 64-bit range, kept as its low 32 bits.
    if (pid->is_number_integer() && !pid->is_number_unsigned()) {
      entry.pid = static_cast<int32_t>(static_cast<uint32_t>(pid->get<int64_t>()));
    } else if (pid->is_number_unsigned() && pid->get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      entry.pid = static_cast<int32_t>(static_cast<uint32_t>(pid->get<uint64_t>()));
    }
  }
  if (auto subsystem = object.find("subsystem"); subsystem != object.end() && subsystem->is_string()) {
    entry.tag = subsystem->get<std::string>();
  }
  entry.timestamp_ms = now_ms;
  if (auto stamp = object.find("timestamp"); stamp != object.end() && stamp->is_string()) {
    if (auto ms = parse_ios_timestamp_ms(stamp->get_ref<const std::string&>())) entry.timestamp_ms = *ms;
  }
  entry.level = ndjson_level(type->get_ref<const std::string&>());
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
    if (colon != std::string_view::npos) entry.pid = parse_whole_number(body.substr(open + 1, colon - open - 1)).value_or(0);
  }
  if (size_t close = body.find(']'); close != std::string_view::npos) body = trim_start(body.substr(close + 1));
  split_tag(body, entry);
  return entry;
}

}  // namespace brevanto::device_logs
