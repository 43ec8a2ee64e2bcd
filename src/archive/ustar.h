// The ustar header layout, shared by the reader and the writer: field
// offsets, numbers in octal (and GNU's base-256 for large ones), and the
// header checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brevanto::archive::ustar {

constexpr size_t kBlock = 512;

struct Field {
  size_t offset;
  size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeOffset = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 8};  // magic and version
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};

constexpr std::string_view kPosixMagic{"ustar\0" "00", 8};
constexpr std::string_view kGnuMagic{"ustar  \0", 8};

inline std::string_view raw_field(const char* block, Field f) { return {block + f.offset, f.length}; }
// A text field ends at its first NUL.
inline std::string_view text_field(const char* block, Field f) {
  std::string_view raw = raw_field(block, f);
  return raw.substr(0, std::min(raw.find('\0'), raw.size()));
}

// Octal digits, optionally led by blanks and ended by NULs or blanks.
std::optional<uint64_t> parse_octal(std::string_view field);
// Octal, or GNU's base-256 form for large values (first byte 0x80; negative
// values, first byte 0xff, are refused).
std::optional<uint64_t> parse_number(std::string_view field);

// The largest value `width` bytes hold as zero-padded octal ending in NUL.
constexpr uint64_t max_octal(size_t width) { return (uint64_t{1} << (3 * (width - 1))) - 1; }
// Writes `value` (at most max_octal(f.length)) into `block` as zero-padded
// octal ending in NUL.
void put_octal(char* block, Field f, uint64_t value);

// The unsigned sum of the header's bytes with the checksum field as blanks,
// and the signed sum old tars wrote.
uint64_t unsigned_checksum(const char* block);
int64_t signed_checksum(const char* block);

bool all_zero(std::string_view bytes);

}  // namespace brevanto::archive::ustar
