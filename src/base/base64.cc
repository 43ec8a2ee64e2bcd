/*
 * Decodes and encodes strict standard Base64. Decoding looks each symbol up in a 256-entry table
 * built at compile time from the alphabet and turns each whole four-symbol group into three bytes.
 * The final group is handled apart, where its padding is checked and the unused low bits of its
 * last symbol must be zero. Encoding packs three bytes into 24 bits and emits four symbols,
 * padding a one- or two-byte tail with "=". Every symbol error names the byte's value and its
 * offset in the input.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace brevanto::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  // Every byte outside the alphabet maps to kInvalid, so a single lookup both checks and decodes a
  // symbol.
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

uint8_t value_of(char c) { return kTable[static_cast<uint8_t>(c)]; }

std::unexpected<Error> invalid_symbol(size_t offset, char c) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<uint8_t>(c), offset));
}

}  // namespace

Result<std::string> decode(std::string_view text) {
  const size_t size = text.size();
  const size_t remainder = size % 4;
  // A stray last byte (a newline, say) is named before anything earlier.
  if (remainder == 1 && text.back() != kPad && value_of(text.back()) == kInvalid) {
    return invalid_symbol(size - 1, text.back());
  }
  // The last group may carry padding, so whole groups stop one short of it.
  size_t whole = size - remainder;
  // When the length is a multiple of four, the last full group is held back for the tail loop; for
  // example, 8 characters give whole = 4, and a text of 4 characters gives whole = 0.
  if (remainder == 0) whole = whole >= 4 ? whole - 4 : 0;

  std::string out;
  out.reserve(size / 4 * 3 + 3);
  for (size_t i = 0; i < whole; i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = value_of(text[i + k]);
      if (v == kInvalid) return invalid_symbol(i + k, text[i + k]);
      group = (group << 6) | v;
    }
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
    out.push_back(static_cast<char>(group));
  }

  std::array<uint8_t, 4> morsels{};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  char last_symbol = 0;
  // The tail holds at most four characters; symbols fill morsels in order, and each "=" is only
  // counted once two symbols come before it.
  for (size_t k = 0; whole + k < size; ++k) {
    const char c = text[whole + k];
    if (c == kPad) {
      // Padding needs two symbols before it.
      if (k < 2) return invalid_symbol(whole + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is reported at the offset of the first "=", not at the symbol itself.
    if (pads > 0) return invalid_symbol(whole + first_pad, kPad);
    last_symbol = c;
    uint8_t v = value_of(c);
    if (v == kInvalid) return invalid_symbol(whole + k, c);
    morsels[symbols++] = v;
  }
  // A single symbol cannot make a byte. An empty text passes every check here and returns no
  // bytes.
  if (size > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", whole + symbols));
  if ((pads + symbols) % 4 != 0) return fail("Invalid padding");

  // Two symbols carry 12 bits, which is one byte; three carry 18 bits, two bytes; four carry three
  // bytes.
  const size_t bytes = symbols * 6 / 8;
  const uint32_t bits = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                        (uint32_t{morsels[3]} << 8);
  // Bits below the last whole byte must be zero: only one text encodes the bytes.
  const uint32_t unused = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  // The morsels fill bits 8 to 31. With two symbols (one byte), every bit below bit 24 must be
  // clear, so the low four bits of the second symbol must be zero.
  if ((bits & unused) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(last_symbol),
                            whole + symbols - 1));
  }
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(bits >> (24 - 8 * i)));
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  // The size is rounded up to whole groups; for example, 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                     (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 0x3F]);
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (left == 2) group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    // One leftover byte gives two symbols and "=="; two leftover bytes give three symbols and "=".
    out.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

}  // namespace brevanto::base64
