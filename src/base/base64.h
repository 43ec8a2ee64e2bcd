// Strict Base64 (RFC 4648 standard alphabet, "=" padding required) for the
// images the on-device agent sends as text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::base64 {

// The bytes `text` encodes. Refused, with one of these texts:
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or misplaced "="
//   "Invalid input length: {length}"                a lone symbol after the last whole group
//   "Invalid last symbol {byte}, offset {offset}."  non-zero bits the last symbol cannot carry
//   "Invalid padding"                               a group not padded to four characters
// White space is refused like any other byte; an empty text is no bytes.
Result<std::string> decode(std::string_view text);

// The padded standard encoding.
std::string encode(std::string_view bytes);

}  // namespace brevanto::base64
