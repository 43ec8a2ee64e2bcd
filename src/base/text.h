// Text helpers shared by every module: compact durations, debug quoting,
// child exit statuses, OS error texts, lossy UTF-8 decoding and line splitting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// "45s", "1.5s", "500ms", "12.5µs", "0ns": the number and its unit with no blank,
// fractional digits only as far as they are non-zero.
std::string format_duration(std::chrono::nanoseconds duration);

// Double-quoted form with \" \\ \t \r \n \0 escaped and other non-printable
// characters written as \u{hex}.
std::string debug_quote(std::string_view text);

// The text with each control character (C0, DEL, C1, and Unicode's line
// and paragraph separators) written as \n, \r, \t, \0 or \u{hex}, and each
// byte that is not UTF-8 as \x{hex}; everything else as it is. None of its
// bytes can end a line or steer a terminal: what the log shows of a text
// from outside stays on its own line.
std::string escape_controls(std::string_view text);

// ["a", "b"]: an argument list as the DEBUG events show it.
std::string debug_list(const std::vector<std::string>& items);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)"
// from a wait status as waitpid() returns it.
std::string exit_status_text(int wait_status);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Lines split at "\n", one "\r" removed before each line end; no empty line
// after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// White space (ASCII and Unicode) removed at both ends.
std::string_view trim(std::string_view text);
// White space removed at the front only.
std::string_view trim_start(std::string_view text);
// The next word of `rest` (white space before it skipped), or empty when
// there is none; `rest` keeps what follows the word.
std::string_view take_word(std::string_view& rest);
// The words between runs of white space (ASCII and Unicode), in order; no
// empty words. Bytes that are not UTF-8 count as word characters.
std::vector<std::string_view> split_white_space(std::string_view text);
// Where the first white-space character starts and how many bytes it has.
struct WhiteSpaceAt {
  size_t offset = 0;
  size_t length = 0;
};
std::optional<WhiteSpaceAt> find_white_space(std::string_view text);
// Whether `offset` starts a character (or is the end): not a UTF-8
// continuation byte.
bool is_char_boundary(std::string_view text, size_t offset);

std::string to_lower_ascii(std::string_view text);
// Unicode lower case where the system's UTF-8 locale knows it, ASCII otherwise;
// invalid UTF-8 is replaced first.
std::string to_lower_unicode(std::string_view text);

// A signed 32-bit decimal number with an optional leading "+" or "-"; none for
// anything else, an empty text or a value out of range.
std::optional<int32_t> parse_int32(std::string_view text);
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace brevanto
