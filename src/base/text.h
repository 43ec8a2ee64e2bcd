// Text helpers shared by every module: compact durations, debug quoting,
// child exit statuses, OS error texts and lossy UTF-8 decoding.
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

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)"
// from a wait status as waitpid() returns it.
std::string exit_status_text(int wait_status);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// White space (ASCII and Unicode) removed at both ends.
std::string_view trim(std::string_view text);

// The runs of text between white space (ASCII and Unicode); none for blank text.
std::vector<std::string_view> split_white_space(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// A signed 32-bit decimal number with an optional leading "+" or "-"; none for
// anything else, an empty text or a value out of range.
std::optional<int32_t> parse_int32(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace brevanto
