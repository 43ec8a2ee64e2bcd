/*
 * Reads and writes the numeric fields of a ustar header and sums the header for its checksum. A
 * number is read as octal text, or as base-256 when its first byte is exactly 0x80. Both checksums
 * count the checksum field's bytes as blanks, so the same sum comes out before and after that
 * field is filled in.
 */
#include "archive/ustar.h"

#include <algorithm>
#include <cstring>

namespace brevanto::archive::ustar {

std::optional<uint64_t> parse_octal(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  // Leading blanks have been skipped by now; for example "  17\0" yields 15.
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    // Above UINT64_MAX >> 3, one more octal digit would carry the value past 64 bits.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  // A field holding only blanks or NULs is refused rather than read as zero.
  if (digits == 0) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> parse_number(std::string_view f) {
  auto first = static_cast<unsigned char>(f[0]);
  if (first == 0x80) {
    uint64_t value = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      // The bytes after the marker byte are read big-endian; the marker byte's other bits add
      // nothing.
      value = (value << 8) | static_cast<unsigned char>(f[i]);
    }
    return value;
  }
  if (first & 0x80) return std::nullopt;
  return parse_octal(f);
}

void put_octal(char* block, Field f, uint64_t value) {
  char* out = block + f.offset;
  out[f.length - 1] = '\0';
  // Digits are filled from the right, starting one before the closing NUL; for example, 8 in an
  // 8-byte field becomes "0000010" followed by NUL.
  for (size_t i = f.length - 1; i-- > 0;) {
    out[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

namespace {
bool in_checksum(size_t i) { return i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length; }
}  // namespace

uint64_t unsigned_checksum(const char* block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += in_checksum(i) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum;
}

int64_t signed_checksum(const char* block) {
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += in_checksum(i) ? ' ' : static_cast<signed char>(block[i]);
  return sum;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

}  // namespace brevanto::archive::ustar
