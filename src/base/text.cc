/*
 * Most helpers here are built on decode_utf8, which checks one code point at a time. lossy_utf8,
 * trimming, word splitting, quoting and lower-casing all step through text with it and treat a
 * zero length as an invalid byte. debug_quote and to_lower_unicode run lossy_utf8 first, so their
 * own decoding loops never meet an invalid sequence. The rest formats durations without rounding,
 * names signals and wait statuses, wraps strerror_r, and parses 32-bit integers and compares ASCII
 * case. The only shared state is the UTF-8 locale, which is made on first use and kept for the
 * life of the process.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <locale.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <wctype.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cstdint>

namespace brevanto {

namespace {

// Integer part, then fractional digits of `fraction / (divisor * 10)` until
// the remainder is zero (at most nine digits): no rounding, no trailing zeros.
void append_decimal(std::string& out, uint64_t integer, uint32_t fraction, uint32_t divisor) {
  out += std::to_string(integer);
  if (fraction == 0) return;
  out += '.';
  // Each pass writes the next digit and divides the divisor by ten. For 1.5 s (integer 1, fraction
  // 500000000, divisor 100000000) the first digit is '5', the remainder is zero and the result is
  // "1.5". Digits stop after nine or when the divisor reaches zero, so the fraction is cut off,
  // never rounded.
  for (int digits = 0; fraction > 0 && digits < 9 && divisor > 0; ++digits) {
    out += static_cast<char>('0' + fraction / divisor);
    fraction %= divisor;
    divisor /= 10;
  }
}

// Decodes one code point at `i`; returns its length, or 0 when the bytes there
// are not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Callers must pass i < s.size(); every loop here checks that before it calls.
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  // Lead bytes C0, C1 and F5–FF are refused at once because they can only start overlong or
  // out-of-range sequences. The lead byte's payload bits seed cp.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    // Count how many continuation bytes are valid so lossy decoding can
    // replace the maximal invalid prefix with a single U+FFFD.
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This catches what the lead byte alone cannot. E0 80 80 decodes to 0, which is below the 0x800
  // minimum, and ED A0 80 decodes to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the maximal prefix of an invalid sequence at `i` (at least 1), so
// that one U+FFFD replaces it, as the WHATWG/Unicode "maximal subpart" rule says.
size_t invalid_prefix_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t need;
  // lo and hi limit only the second byte, to the range in which a valid sequence can go on from
  // this lead byte. Later bytes only need to be continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    need = 2;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // A byte that cannot start a sequence (a stray continuation byte, C0, C1, F5–FF) is replaced
    // on its own.
    return 1;
  }
  size_t k = 1;
  // The loop stops at the first byte that cannot continue the sequence, or at the end of the text.
  // For E2 82 41 it returns 2, so E2 82 becomes one U+FFFD and 41 is decoded next as 'A'.
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
  }
  return k;
}

bool is_printable(char32_t cp) {
  // C0 controls, DEL and C1 controls.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  switch (cp) {
    // Soft hyphen, Arabic letter mark, Mongolian vowel separator and byte order mark are invisible
    // format characters.
    case 0xAD: case 0x061C: case 0x180E: case 0xFEFF:
      return false;
    default:
      break;
  }
  // These are all escaped: zero-width and directional marks, line and paragraph separators, word
  // joiner and invisible operators, the interlinear annotation specials, the BMP private use area,
  // everything from plane 15 on, and the noncharacters ending in FFFE or FFFF in every plane.
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
      (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

// Returns nullptr for a number not listed, so callers print only the number.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT  // not every system has it
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  // Negative durations count as zero and print as "0ns".
  uint64_t total = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  uint64_t secs = total / 1'000'000'000;
  auto nanos = static_cast<uint32_t>(total % 1'000'000'000);
  std::string out;
  // The largest unit with a count of at least one is chosen. 12500 ns fails the seconds and
  // milliseconds tests, so it prints as 12 with fraction 500 over divisor 100: "12.5µs".
  if (secs > 0) {
    append_decimal(out, secs, nanos, 100'000'000);
    out += "s";
  } else if (nanos >= 1'000'000) {
    append_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 100'000);
    out += "ms";
  } else if (nanos >= 1'000) {
    append_decimal(out, nanos / 1'000, nanos % 1'000, 100);
    out += "µs";
  } else {
    // Below a microsecond there is no fraction, so the divisor of 1 is never used.
    append_decimal(out, nanos, 0, 1);
    out += "ns";
  }
  return out;
}

namespace {

// A code point that may not stand as itself in a line, as its escape.
void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  // Decoding lossily first means decode_utf8 below always returns a nonzero length, so the loop
  // always moves on. Invalid bytes appear as U+FFFD, which is printable.
  std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(valid, i, cp);
    // Quote and backslash are escaped, so a quote inside the text cannot end the quoted form
    // early.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      out.append(valid, i, len);
    } else {
      append_escaped(out, cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    // An invalid byte is escaped alone and decoding starts again at the next byte, so F0 9F
    // followed by 'a' prints as \x{f0}\x{9f}a.
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // This test is narrower than is_printable: other format characters pass through unchanged, and
    // quotes and backslashes are not escaped.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
    if (control) {
      append_escaped(out, cp);
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a CR before an LF is dropped. A last line with no LF keeps its trailing CR, and
    // "a\n\nb" gives "a", "", "b".
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // After a final LF, start equals text.size() and the loop ends without an empty line. An empty
    // text gives an empty vector.
    start = end + 1;
  }
  return lines;
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string out = fmt::format("signal: {}", sig);
    if (const char* name = signal_name(sig)) out += fmt::format(" ({})", name);
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(wait_status)) {
    int sig = WSTOPSIG(wait_status);
    std::string out = fmt::format("stopped (not terminated) by signal: {}", sig);
    if (const char* name = signal_name(sig)) out += fmt::format(" ({})", name);
    return out;
  }
  // Reached for a status that none of the macros above recognise, such as one from a continued
  // child; it is printed in decimal and hex.
  return fmt::format("unrecognized wait status: {} {:#x}", wait_status, wait_status);
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The returned pointer is used instead of buffer, because this form of strerror_r may return a
  // static message without writing into buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the whole maximal invalid prefix means a sequence cut off at the end, such as a
      // final F0 9F, becomes one U+FFFD, not two.
      i += invalid_prefix_length(bytes, i);
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {
// Unicode's White_Space set: tab through carriage return, space, NEL, the no-break spaces, the
// Ogham space mark, the general punctuation spaces, the line and paragraph separators and the
// ideographic space. Zero-width space U+200B is not in it.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}
}  // namespace

std::string_view trim_start(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t len = decode_utf8(text, begin, cp);
    // An invalid byte stops the trim just as a non-space does, so it and everything after it are
    // kept.
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t len = decode_utf8(text, start, cp);
    // The last code point must be valid and must end exactly at end. For "x" followed by a stray
    // A0, the step back reaches 'x', which decodes to one byte that stops short of end, so
    // trimming stops and A0 is kept.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::optional<WhiteSpaceAt> find_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      ++i;  // an invalid byte is no white space
      continue;
    }
    if (is_white_space(cp)) return WhiteSpaceAt{i, len};
    i += len;
  }
  return std::nullopt;
}

std::string_view take_word(std::string_view& rest) {
  rest = trim_start(rest);
  auto space = find_white_space(rest);
  // After trim_start, rest starts with a non-space or is empty. So the word is empty only when
  // rest held nothing but white space, and rest is then empty too.
  size_t end = space ? space->offset : rest.size();
  std::string_view word = rest.substr(0, end);
  rest = rest.substr(end);
  return word;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // An empty word means the text is used up, so the loop never stops early.
  for (std::string_view word = take_word(text); !word.empty(); word = take_word(text)) words.push_back(word);
  return words;
}

bool is_char_boundary(std::string_view text, size_t offset) {
  // Offsets past the end are not boundaries; the end itself is.
  if (offset >= text.size()) return offset == text.size();
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The system's UTF-8 locale for case mapping, made once; none when the system
// has no such locale.
locale_t utf8_ctype_locale() {
  // The static is set up once, even when the first calls come at the same time, and the locale is
  // never freed. Names are tried in order, and (locale_t)0 means none was found.
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return made;
    }
    return static_cast<locale_t>(0);
  }();
  return locale;
}

void append_utf8(std::string& out, char32_t cp) {
  // Expects a scalar value of at most 0x10FFFF. For U+00E9 the two-byte branch writes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  locale_t locale = utf8_ctype_locale();
  // With no UTF-8 locale only A–Z change; invalid bytes are already U+FFFD at this point.
  if (locale == static_cast<locale_t>(0)) return to_lower_ascii(valid);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(valid, i, cp);
    // valid holds only well-formed UTF-8, so len is never zero. With a UTF-8 locale, É (U+00C9)
    // maps to é (U+00E9).
    auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    // A mapping that leaves the Unicode range would not encode.
    append_utf8(out, lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF) ? lower : cp);
    i += len;
  }
  return out;
}

std::optional<int32_t> parse_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  // Leading zeros are accepted and white space is not: "007" gives 7, and " 7" gives none.
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // One past the largest magnitude is allowed for -2147483648.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // "2147483648" passes the loop, because -2147483648 needs that magnitude, and is refused here;
  // "-2147483648" negates to INT32_MIN. The bound in the loop keeps value far from int64 overflow.
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A–Z are folded; every other byte, including UTF-8 bytes, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace brevanto
