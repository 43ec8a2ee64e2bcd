// The three device log line parsers as tables of real-looking tool output,
// with the decimal, whole-number and timestamp readers they share.
#include "device_logs/parsers.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "entry_printer.h"

#include <cmath>
#include <limits>

namespace brevanto::device_logs {
namespace {

// The current time passed to the iOS parsers. It must differ from kJan15 so the cases can show
// whether the line's own date was read or this fallback was used.
constexpr uint64_t kNow = 1'700'000'000'000;
// 2024-01-15 18:30:45.123 UTC
constexpr uint64_t kJan15 = 1'705'343'445'123;

// expect_entry compares only these five fields of a ParsedLogEntry.
struct Expected {
  std::string_view level;
  std::string tag;
  std::string message;
  uint64_t timestamp_ms;
  int32_t pid;
};

// ASSERT_TRUE returns only from this helper, so a missing entry fails the case and the caller's
// loop goes on to the next one.
void expect_entry(const std::optional<ParsedLogEntry>& entry, const Expected& e) {
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->level, e.level);
  EXPECT_EQ(entry->tag, e.tag);
  EXPECT_EQ(entry->message, e.message);
  EXPECT_EQ(entry->timestamp_ms, e.timestamp_ms);
  EXPECT_EQ(entry->pid, e.pid);
}

// Each line holds seconds, pid, tid, a priority letter, then a tag and message split at the first
// colon, with spaces trimmed. Seconds become milliseconds cut toward zero: 0.123 gives 123.
// Negative values and NaN give 0, while infinite and overflowing values give the largest uint64_t.
// Only upper-case I, W, E, D, V and F map to named levels, with V counted as debug and F as error.
// A, S and lower case fall to kLevelLog.
TEST(LogcatLine, ParsesEpochFormat) {
  struct Case {
    std::string line;
    Expected expected;
  } cases[] = {
      {"0.123  99  100 I AppTag: started 42", {kLevelInfo, "AppTag", "started 42", 123, 99}},
      {"0.5 99 100 W web: [w:1] boom", {kLevelWarn, "web", "[w:1] boom", 500, 99}},
      {"0.5 99 100 E no colon here", {kLevelError, "", "no colon here", 500, 99}},
      {"0.5 99 100 A t: m", {kLevelLog, "t", "m", 500, 99}},
      {"0.5 99 100 S t: m", {kLevelLog, "t", "m", 500, 99}},
      {"0.5 99 100 i t: m", {kLevelLog, "t", "m", 500, 99}},
      {"0.5 99 100 V t: m", {kLevelDebug, "t", "m", 500, 99}},
      {"0.5 99 100 F t: m", {kLevelError, "t", "m", 500, 99}},
      {"  1700000001.456  4242  4251 D OkHttp  : --> GET https://api.example.com/v1/items",
       {kLevelDebug, "OkHttp", "--> GET https://api.example.com/v1/items", 1700000001456, 4242}},
      {"1700000002.000  1234  1240 I ActivityManager: Start proc 4242:com.example.app/u0a123",
       {kLevelInfo, "ActivityManager", "Start proc 4242:com.example.app/u0a123", 1700000002000, 1234}},
      // the priority word is looked up from the start of the ids
      {"0.5 1 7 1 t: m", {kLevelLog, "7 1 t", "m", 500, 1}},
      {"0.5 -7 100 I t:", {kLevelInfo, "t", "", 500, -7}},
      {"0.5 99 100 I", {kLevelInfo, "", "", 500, 99}},
      {"-1.5 99 100 I t: m", {kLevelInfo, "t", "m", 0, 99}},
      {"nan 99 100 I t: m", {kLevelInfo, "t", "m", 0, 99}},
      {"inf 99 100 I t: m", {kLevelInfo, "t", "m", std::numeric_limits<uint64_t>::max(), 99}},
      {"1e400 99 100 I t: m", {kLevelInfo, "t", "m", std::numeric_limits<uint64_t>::max(), 99}},
      {"5e-1\xc2\xa0" "99 100 I t: m", {kLevelInfo, "t", "m", 500, 99}},
      // a carriage return is white space to the parser
      {"0.5 99 100 I t: m\r", {kLevelInfo, "t", "m\r", 500, 99}},
      // invalid bytes pass through as text
      {"0.5 99 100 I t\xff: m\xfe", {kLevelInfo, "t\xff", "m\xfe", 500, 99}},
  };
  // SCOPED_TRACE names the input line in every failure raised inside expect_entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_entry(parse_logcat_line(c.line), c.expected);
  }
}

// A line is refused when its time, pid, tid or priority is missing or does not read. That covers
// hex floats, doubled signs, a bare dot, a cut exponent, nan with a payload and a pid beyond
// int32; a bare nan is still accepted above.
TEST(LogcatLine, DropsWhatIsNotAnEntry) {
  for (std::string line : {"--------- beginning of main", "--------- beginning of crash", "", "   ", "0.5",
                           "0.5 abc 100 I t: m", "0.5 99", "0.5 99 100", "0x1p3 99 100 I t: m", "+-1 99 100 I t: m",
                           "0.5 99999999999 100 I t: m", ". 99 100 I t: m", "1e 99 100 I t: m",
                           "nan(1) 99 100 I t: m"}) {
    EXPECT_FALSE(parse_logcat_line(line)) << line;
  }
}

TEST(NdjsonLine, ParsesLogStreamObjects) {
  // A full object as the log tool writes it. The parser has to skip the many other keys, the
  // nested backtrace and the escaped slashes.
  const std::string real =
      R"({"traceID":2714453376,"eventMessage":"Loaded 12 items","eventType":"logEvent","source":null,)"
      R"("formatString":"Loaded %d items","activityIdentifier":0,"subsystem":"com.example.app","category":"network",)"
      R"("threadID":1146892,"backtrace":{"frames":[{"imageOffset":4242,"imageUUID":"8C0F"}]},)"
      R"("processImagePath":"\/Users\/ada\/Library\/Developer\/CoreSimulator\/Devices\/A1\/data\/MyApp.app\/MyApp",)"
      R"("timestamp":"2024-01-15 10:30:45.123456-0800","machTimestamp":4242,"messageType":"Info",)"
      R"("processImageUUID":"9D1E","processID":4242,"senderProgramCounter":1,"timezoneName":""})";
  // Both messageType and eventMessage keys are required, and messageType must be a string. A
  // non-string eventMessage gives an empty message. Only Info, Debug, Error and Fault are named
  // levels, and case matters. subsystem becomes the tag only when it is a string. processID must
  // be a JSON integer and keeps its low 32 bits, so 4294967297 gives 1; anything else gives 0. A
  // timestamp that is not a readable string falls back to kNow.
  struct Case {
    std::string line;
    Expected expected;
  } cases[] = {
      {real, {kLevelInfo, "com.example.app", "Loaded 12 items", kJan15, 4242}},
      {R"({"messageType":"Fault","eventMessage":"x","processID":12,"subsystem":"com.app","timestamp":"2024-01-15 10:30:45.123456-0800"})",
       {kLevelError, "com.app", "x", kJan15, 12}},
      {R"({"messageType":"Error","eventMessage":"e"})", {kLevelError, "", "e", kNow, 0}},
      {R"({"messageType":"Debug","eventMessage":"d"})", {kLevelDebug, "", "d", kNow, 0}},
      {R"({"messageType":"Default","eventMessage":"d"})", {kLevelLog, "", "d", kNow, 0}},
      {R"({"messageType":"info","eventMessage":"d"})", {kLevelLog, "", "d", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":null})", {kLevelInfo, "", "", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":5,"subsystem":7})", {kLevelInfo, "", "", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","processID":12.5})", {kLevelInfo, "", "m", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","processID":1e2})", {kLevelInfo, "", "m", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","processID":"12"})", {kLevelInfo, "", "m", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","processID":-3})", {kLevelInfo, "", "m", kNow, -3}},
      // the low 32 bits of a 64-bit id
      {R"({"messageType":"Info","eventMessage":"m","processID":4294967297})", {kLevelInfo, "", "m", kNow, 1}},
      {R"({"messageType":"Info","eventMessage":"m","processID":9223372036854775808})", {kLevelInfo, "", "m", kNow, 0}},
      // timestamps that do not read fall back to the current time
      {R"({"messageType":"Info","eventMessage":"m","timestamp":"2024-01-15 10:30:45.123456Z"})",
       {kLevelInfo, "", "m", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","timestamp":"2024-02-30 10:30:45.1+0000"})",
       {kLevelInfo, "", "m", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","timestamp":1705343445})", {kLevelInfo, "", "m", kNow, 0}},
      {R"({"messageType":"Info","eventMessage":"m","timestamp":"2024-01-15 18:30:45.123+0000"})",
       {kLevelInfo, "", "m", kJan15, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_entry(parse_ios_ndjson_line(c.line, kNow), c.expected);
  }
  // Refused lines: objects missing a required key or with a numeric messageType, arrays, cut-off
  // JSON and the plain heading the tool prints before its objects.
  for (std::string line : {R"({"messageType":"Info"})", R"({"messageType":3,"eventMessage":"x"})",
                           R"({"eventMessage":"x"})", R"(["messageType","eventMessage"])", "{", "",
                           "Filtering the log data using \"process == \\\"MyApp\\\"\"",
                           R"({"messageType":"Info","eventMessage":"cut off)"}) {
    EXPECT_FALSE(parse_ios_ndjson_line(line, kNow)) << line;
  }
}

// A line needs at least 26 bytes: 23 of date and time, a space and a two-letter type. The date is
// never read, so every entry carries kNow. Db maps to debug, If to info, Ef and Ft to error, and
// any other type to kLevelLog. A bracketed process word that follows is dropped, and it gives the
// pid only when the part before its colon reads as a number, otherwise 0. The rest splits at its
// first colon into tag and message.
TEST(CompactLine, ParsesColumns) {
  struct Case {
    std::string line;
    Expected expected;
  } cases[] = {
      {"2024-01-15 10:30:45.123 Df MyApp[1234:5678] [com.app:net] request sent",
       {kLevelLog, "[com.app", "net] request sent", kNow, 1234}},
      {"2024-01-15 10:30:45.124 If MyApp[1234:5678] launched", {kLevelInfo, "", "launched", kNow, 1234}},
      {"2024-01-15 10:30:45.125 Db MyApp[1234:5678] (CFNetwork) Task <A1>: done",
       {kLevelDebug, "(CFNetwork) Task <A1>", "done", kNow, 1234}},
      {"2024-01-15 10:30:45.126 Ef MyApp[1234:5678] boom", {kLevelError, "", "boom", kNow, 1234}},
      {"2024-01-15 10:30:45.127 Ft MyApp[1234:5678] fault", {kLevelError, "", "fault", kNow, 1234}},
      {"2024-01-15 10:30:45.128 Zz MyApp[12a:5678] text", {kLevelLog, "", "text", kNow, 0}},
      {"2024-01-15 10:30:45.128 If MyApp[:5678] text", {kLevelInfo, "", "text", kNow, 0}},
      {"2024-01-15 10:30:45.128 If MyApp[1234] text", {kLevelInfo, "", "text", kNow, 0}},
      {"2024-01-15 10:30:45.128 If no brackets: here", {kLevelInfo, "no brackets", "here", kNow, 0}},
      // exactly 26 bytes
      {"2024-01-15 10:30:45.128 Df", {kLevelLog, "", "", kNow, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_entry(parse_ios_compact_line(c.line, kNow), c.expected);
  }
  const std::string heading = "Filtering the log data using \"process == \\\"MyApp\\\" OR subsystem BEGINSWITH \\\"x\\\"\"";
  // Refused: lines under 26 bytes, the tool's heading and column header, and lines whose byte 24
  // or type column falls inside a multi-byte character.
  for (std::string line : {heading, std::string("Timestamp               Ty Process[PID:TID]"),
                           std::string("2024-01-15 10:30:45.128 D"),  // 25 bytes
                           std::string("2024-01-15 10:30:45.123\xc3\xa9 Df x"),  // byte 24 inside a character
                           std::string("2024-01-15 10:30:45.128 D\xc3\xa9 MyApp[1:2] x"),
                           std::string("2024-01-15 10:30:45.128  ")}) {
    EXPECT_FALSE(parse_ios_compact_line(line, kNow)) << line;
  }
}

// Both readers take the whole text or nothing, so surrounding spaces and trailing characters fail.
// parse_decimal accepts a sign, digits with the dot on either side, and an exponent with digits.
// Infinity and NaN spelled out also read, while a partial word does not. Underflow reads as 0.
TEST(Numbers, DecimalsAndWholeNumbersReadTheWholeText) {
  EXPECT_EQ(parse_decimal("0.5"), 0.5);
  EXPECT_EQ(parse_decimal("+.5"), 0.5);
  EXPECT_EQ(parse_decimal("5."), 5.0);
  EXPECT_EQ(parse_decimal("-2E3"), -2000.0);
  EXPECT_TRUE(std::isinf(*parse_decimal("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
  EXPECT_EQ(parse_decimal("1e-400"), 0.0);
  for (auto bad : {"", "+", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1,5", "infinit", "--1"}) {
    EXPECT_FALSE(parse_decimal(bad)) << bad;
  }
  // parse_int32 accepts a leading sign and the exact int32 limits. It refuses anything one past
  // them, and a fraction even when that fraction is zero.
  EXPECT_EQ(parse_int32("+42"), 42);
  EXPECT_EQ(parse_int32("-2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(parse_int32("2147483647"), std::numeric_limits<int32_t>::max());
  for (auto bad : {"", "-", "+", "2147483648", "-2147483649", "1.0", " 1", "1a", "99999999999999999999"}) {
    EXPECT_FALSE(parse_int32(bad)) << bad;
  }
}

// The format is year-month-day hour:minute:second, a fraction and a four-digit ±HHMM offset. The
// offset is subtracted to reach UTC milliseconds, and the fraction is cut rather than rounded.
TEST(IosTimestamp, AppliesTheOffsetAndRefusesImpossibleDates) {
  // 10:30:45 at -08:00 is 18:30:45 UTC, and .123456 keeps 123 ms, which together give kJan15.
  EXPECT_EQ(parse_ios_timestamp_ms("2024-01-15 10:30:45.123456-0800"), kJan15);
  // 00:00:45 at +05:30 is 18:30:45 UTC on the day before, and .1239 cuts to 123 ms, which again
  // gives kJan15.
  EXPECT_EQ(parse_ios_timestamp_ms("2024-01-16 00:00:45.1239+0530"), kJan15);
  // A fraction below one millisecond cuts to 0, however many digits follow.
  EXPECT_EQ(parse_ios_timestamp_ms("1970-01-01 00:00:00.0009999999999+0000"), 0u);
  EXPECT_EQ(parse_ios_timestamp_ms("1970-01-01 00:00:01.5+0000"), 1500u);
  // A leap day reads: 2024-02-29 is 19782 days after the epoch, and 19782 × 86 400 000 ms gives
  // this value.
  EXPECT_EQ(parse_ios_timestamp_ms("2024-02-29 00:00:00.0+0000"), 1'709'164'800'000u);
  // An instant before the epoch clamps to 0 instead of being refused.
  EXPECT_EQ(parse_ios_timestamp_ms("1969-12-31 23:59:59.0+0000"), 0u);
  EXPECT_EQ(parse_ios_timestamp_ms("+2024-01-15 18:30:45.123+0000"), kJan15);
  // Refused: days that do not exist, hour 24, minute 60, a missing or empty fraction, an offset
  // that is not four digits, offset minutes of 60, a trailing space, a T separator, and a year or
  // month of the wrong width.
  for (auto bad : {"2023-02-29 00:00:00.0+0000", "2024-13-01 00:00:00.0+0000", "2024-01-15 24:00:00.0+0000",
                   "2024-01-15 10:60:00.0+0000", "2024-01-15 10:30:45+0000", "2024-01-15 10:30:45.+0000",
                   "2024-01-15 10:30:45.1+00:00", "2024-01-15 10:30:45.1+000", "2024-01-15 10:30:45.1+0000 ",
                   "2024-01-15T10:30:45.1+0000", "24-01-15 10:30:45.1+0000", "2024-1-15 10:30:45.1+0000",
                   "2024-01-15 10:30:45.1+0060", "",
                   // Fixed-width fields hold digits only, whatever number the
                   // other characters would make.
                   "2024-0a-15 10:30:45.1+0000", "2024-01-15 1 :30:45.1+0000", "2024-01-1/ 10:30:45.1+0000",
                   "2024-01-15 10:3/:45.1+0000", "2024-01-15 10:30:4/.1+0000", "202/-01-15 10:30:45.1+0000",
                   "2024-01-15 10:30:45.1+0/00", "2024-01-15 10:30:45.1+00/0"}) {
    EXPECT_FALSE(parse_ios_timestamp_ms(bad)) << bad;
  }
}

}  // namespace
}  // namespace brevanto::device_logs
