// The iOS unified log's ndjson lines and their timestamps. Apart from the
// other line readers because it needs the JSON reader.
#include <chrono>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "device_logs/parsers.h"

namespace brevanto::device_logs {

namespace {

// A log line is flat JSON; nothing real nests deeper.
constexpr size_t kMaxNdjsonDepth = 32;

std::string_view ndjson_level(std::string_view message_type) {
  if (message_type == "Info") return kLevelInfo;
  if (message_type == "Debug") return kLevelDebug;
  if (message_type == "Error" || message_type == "Fault") return kLevelError;
  return kLevelLog;
}

// Exactly `count` digits at `at`, as a number; advances `at`.
std::optional<int> fixed_digits(std::string_view text, size_t& at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (!is_ascii_digit(c)) return std::nullopt;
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
  while (at < text.size() && is_ascii_digit(text[at])) {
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

}  // namespace brevanto::device_logs
