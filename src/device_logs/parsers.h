// Pure readers of device log lines: Android `logcat -v epoch`, and the iOS
// unified log's `log stream` output in its ndjson and compact styles. Each
// turns one line into an entry or drops it; none fails otherwise or logs.
// They accept any bytes (invalid UTF-8 never matches a white-space rule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::device_logs {

inline constexpr std::string_view kLogTarget = "brevanto_core::device_logs";

// The levels an entry can carry.
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kLevelLog = "log";

struct ParsedLogEntry {
  std::string message{};
  std::string tag{};           // logcat tag, iOS subsystem, or empty
  std::string_view level{};    // one of the kLevel texts
  uint64_t timestamp_ms = 0;   // since the Unix epoch
  int32_t pid = 0;             // 0 when unknown

  bool operator==(const ParsedLogEntry&) const = default;
};

// {level, tag, message, timestamp_ms, pid} for test failures and debugging.
std::string debug_text(const ParsedLogEntry& entry);

// "1700000000.123  1234  1240 I Tag: message". A line without a number first,
// without pid, thread id and priority, or with a pid that is no number is dropped.
std::optional<ParsedLogEntry> parse_logcat_line(std::string_view line);

// One JSON object of `log stream --style ndjson`; it needs "messageType" (a
// string) and "eventMessage". A "timestamp" that does not read as
// "YYYY-MM-DD HH:MM:SS.fraction±HHMM" gives `now_ms`.
std::optional<ParsedLogEntry> parse_ios_ndjson_line(std::string_view line, uint64_t now_ms);

// One line of `log stream --style compact`: a 24-byte timestamp column (not
// read: the entry gets `now_ms`), a two-letter type, "Process[pid:tid]", text.
// Lines under 26 bytes and the tool's headings are dropped.
std::optional<ParsedLogEntry> parse_ios_compact_line(std::string_view line, uint64_t now_ms);

// A decimal floating-point number as the whole text: optional sign, digits with
// an optional fraction and exponent, or inf / infinity / nan (any case).
// Overflow gives an infinity, underflow zero.
std::optional<double> parse_decimal(std::string_view text);

// "2024-01-15 10:30:45.123456-0800" as milliseconds since the epoch (the
// offset applied, the fraction cut to milliseconds); nothing for another shape
// or an impossible date or time. Instants before 1970 give 0.
std::optional<uint64_t> parse_ios_timestamp_ms(std::string_view text);

}  // namespace brevanto::device_logs
