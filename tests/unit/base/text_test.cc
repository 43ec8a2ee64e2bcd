/*
 * Unit tests for the text helpers in base: formatting durations, quoting and escaping text for
 * display, checking and repairing UTF-8, splitting and trimming on ASCII and Unicode white space,
 * strict 32-bit integer parsing, ASCII case folding, process status and OS error texts, and how
 * Error chains render. Most tests feed fixed inputs and compare exact output strings, so any
 * change to a format shows up as a failed case. The status test runs real shell children, and the
 * Error tests build chains with context() before rendering or reading them.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/error.h"
#include "base/process.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// The cases fix three rules: seconds are the largest unit (150s stays "150s"), a value of at least
// one unit gets a decimal fraction with trailing zeros dropped (1500ms gives "1.5s"), and no digit
// is rounded away (1,000,000,001ns keeps all nine fraction digits).
TEST(FormatDuration, CompactForms) {
  struct Case {
    std::chrono::nanoseconds value;
    const char* text;
  } cases[] = {
      {45s, "45s"},          {1500ms, "1.5s"},         {500ms, "500ms"},      {0ns, "0ns"},
      {5500ms, "5.5s"},      {30s, "30s"},             {1ns, "1ns"},          {999ns, "999ns"},
      {1500ns, "1.5µs"},     {1'000'001ns, "1.000001ms"}, {1'000'000'001ns, "1.000000001s"},
      {150s, "150s"},        {200ms, "200ms"},         {35s, "35s"},
  };
  // Streaming the raw nanosecond count names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.value), c.text) << c.value.count();
}

TEST(DebugQuote, EscapesAndPassesPrintable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"/tmp/a b", "\"/tmp/a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"it's", "\"it's\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

// Every character that ends a line or steers a terminal (C0, DEL, C1, the
// Unicode line and paragraph separators) and every byte that is not UTF-8
// is escaped; all else, quotes and backslashes too, stays as it is.
TEST(EscapeControls, EscapesWhatCouldEndALineAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \"text\" \\ here", "plain \"text\" \\ here"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"next\u0085line", "next\\u{85}line"},
      {"line\u2028para\u2029", "line\\u{2028}para\\u{2029}"},
      {"b\xFC" "cher", "b\\x{fc}cher"},
      {"bücher \u00A0 例え", "bücher \u00A0 例え"},
  };
  for (const auto& [text, escaped] : cases) {
    // Adds the raw input to any failure below, so the failing case is named.
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_controls(text), escaped);
  }
}

// Real sh children give status_text genuine wait statuses. "kill -9 $$" makes the shell signal
// itself, so it ends by signal rather than by exit, and the text then carries both the number and
// the name.
TEST(ExitStatusText, FromRealChildren) {
  auto exited = process::run({.program = "sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status_text(), "exit status: 3");
  auto killed = process::run({.program = "sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status_text(), "signal: 9 (SIGKILL)");
  auto terminated = process::run({.program = "sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->status_text(), "signal: 15 (SIGTERM)");
}

// The text is the C library's description of errno 2 or 3, followed by the number in parentheses.
TEST(OsErrorText, NamesTheErrorAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(3), "No such process (os error 3)");
}

// The replacement is U+FFFD (EF BF BD). An encoded surrogate is three separate invalid bytes and
// gets three replacements. A valid but truncated prefix gets one. The overlong C0 80 form of NUL
// is rejected, while a four-byte character is accepted.
TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy_utf8("a\xe2\x9c"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

// Any run of ASCII blanks, NBSP or ideographic space counts as one separator. Leading and trailing
// blanks produce no empty words.
TEST(SplitWhiteSpace, RunsBetweenAsciiAndUnicodeBlanks) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("GET  /a\tHTTP/1.1 "), (Words{"GET", "/a", "HTTP/1.1"}));
  EXPECT_EQ(split_white_space("a\xc2\xa0" "b\xe3\x80\x80" "c"), (Words{"a", "b", "c"}));
  // An invalid byte belongs to its word.
  EXPECT_EQ(split_white_space("a\xff b"), (Words{"a\xff", "b"}));
  // Input made only of blanks gives an empty vector, not one empty word.
  EXPECT_EQ(split_white_space(" \r\n"), Words{});
}

// The parser accepts an optional sign and decimal digits only, and checks the range. One past
// either bound fails, as do empty input, a bare sign, an inner space, a hex prefix, and a 20-digit
// value that even 64 bits cannot hold.
TEST(ParseInt32, SignsAndRange) {
  EXPECT_EQ(parse_int32("42"), 42);
  EXPECT_EQ(parse_int32("+42"), 42);
  EXPECT_EQ(parse_int32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_int32("2147483647"), INT32_MAX);
  for (const char* bad : {"2147483648", "-2147483649", "", "+", "-", "4 2", "0x1", "99999999999999999999"}) {
    EXPECT_EQ(parse_int32(bad), std::nullopt) << bad;
  }
}

// Only A–Z and a–z fold, and the lengths must be equal. The two-byte É and é differ in their
// second byte, so they compare unequal.
TEST(EqualsIgnoringAsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equals_ignoring_ascii_case("content-length", "content-lengt"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));  // É and é
}

// In "b\r\r\n" only the CR next to the LF goes, leaving "b\r". A final LF opens no extra empty
// line, so "a\n\n" gives two lines, not three.
TEST(SplitLines, RemovesOneCarriageReturnBeforeEachLineEnd) {
  EXPECT_EQ(split_lines("a\r\nb\r\r\nc"), (std::vector<std::string_view>{"a", "b\r", "c"}));
  EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_TRUE(split_lines("").empty());
  // The last line keeps its "\r": only a line end removes one.
  EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
}

// Trimming works on whole code points: NBSP and ideographic space go, but é ends the string and is
// kept, although its bytes are not ASCII.
TEST(Trim, BothEndsIncludingUnicodeSpace) {
  EXPECT_EQ(trim("  /usr/bin/adb\n"), "/usr/bin/adb");
  EXPECT_EQ(trim("\r\n\t"), "");
  EXPECT_EQ(trim("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Braces, slashes and dots are not separators, which is why the last case keeps
// "ActivityRecord{8e1f2a" and "t42}" whole.
TEST(SplitWhiteSpace, RunsOfAnySpaceSeparateNonEmptyWords) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"one", {"one"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"a\xc2\xa0" "b\xe3\x80\x80\xe2\x80\xa8" "c", {"a", "b", "c"}},
      // a letter outside ASCII and a stray byte stay inside their words
      {"caf\xc3\xa9 x\xff" "y", {"caf\xc3\xa9", "x\xff" "y"}},
      {"ActivityRecord{8e1f2a u0 com.a/.B t42}", {"ActivityRecord{8e1f2a", "u0", "com.a/.B", "t42}"}},
  };
  // Quoting the input keeps blanks and invalid bytes readable in the failure message.
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.words) << debug_quote(c.text);
}

// The first line is "Error: " plus the outermost text, and inner causes follow under "Caused by:",
// indented four spaces. A single cause is unnumbered; several are numbered from 0, outermost
// first. Continuation lines of a multi-line cause line up under the text after "N: ", seven spaces
// in.
TEST(ErrorRendering, FatalFormWithCauses) {
  EXPECT_EQ(Error("alone").render_fatal(), "Error: alone\n");
  EXPECT_EQ(Error("root").context("outer").render_fatal(), "Error: outer\n\nCaused by:\n    root\n");
  EXPECT_EQ(Error("root").context("middle").context("gRPC server failed").render_fatal(),
            "Error: gRPC server failed\n\nCaused by:\n    0: middle\n    1: root\n");
  EXPECT_EQ(Error("line one\nline two").context("outer").render_fatal(),
            "Error: outer\n\nCaused by:\n    line one\n    line two\n");
  EXPECT_EQ(Error("a\nb").context("m").context("o").render_fatal(),
            "Error: o\n\nCaused by:\n    0: m\n    1: a\n       b\n");
}

// Each context() call becomes the new outer() text, while texts() keeps every level, here two.
// with_context adds a context to a failed Result the same way.
TEST(ErrorChain, OuterIsTheLastContext) {
  Error e = Error("No such file or directory (os error 2)").context("Failed to execute adb");
  EXPECT_EQ(e.outer(), "Failed to execute adb");
  EXPECT_EQ(e.texts().size(), 2u);
  Result<int> r = with_context(Result<int>(fail("inner")), "outer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "outer");
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

// take_word skips leading white space, returns the first word and moves rest past it.
// find_white_space reports the byte offset and byte length of the first white-space character:
// U+2028 starts at 2 and takes 3 bytes. Offset 2 in "a\xc3\xa9" falls inside é, so it is not a
// character boundary.
TEST(Words, UnicodeWhiteSpaceSeparatesAndTrims) {
  // U+00A0 and U+3000 are white space; an invalid byte is not.
  std::string_view text = " \t0.5\xc2\xa0" "99\xe3\x80\x80 100 \xff I";
  std::string_view rest = text;
  EXPECT_EQ(take_word(rest), "0.5");
  EXPECT_EQ(take_word(rest), "99");
  EXPECT_EQ(split_white_space(rest), (std::vector<std::string_view>{"100", "\xff", "I"}));
  // Only the start is trimmed: the leading em space goes and the trailing ASCII space stays.
  EXPECT_EQ(trim_start("\xe2\x80\x83x y "), "x y ");
  auto at = find_white_space("ab\xe2\x80\xa8" "c");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->offset, 2u);
  EXPECT_EQ(at->length, 3u);
  EXPECT_FALSE(find_white_space("abc"));
  EXPECT_TRUE(split_white_space("  ").empty());
  EXPECT_TRUE(is_char_boundary("a\xc3\xa9", 1));
  EXPECT_FALSE(is_char_boundary("a\xc3\xa9", 2));
  EXPECT_TRUE(is_char_boundary("a\xc3\xa9", 3));
}

// Lowercasing covers letters beyond ASCII, and an invalid byte becomes U+FFFD, so the output is
// always valid UTF-8.
TEST(LowerCase, UnicodeLettersToo) {
  EXPECT_EQ(to_lower_unicode("Joe's IPHONE"), "joe's iphone");
  EXPECT_EQ(to_lower_unicode("J\xc3\x96RG \xce\xa3"), "j\xc3\xb6rg \xcf\x83");  // ÖΣ -> öσ
  EXPECT_EQ(to_lower_unicode("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace brevanto
