// JSON from outside the daemon (agent replies, tool output): parsed with a
// nesting limit, because copying or walking a value recurses once per level
// and a hostile reply could otherwise exhaust the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace brevanto {

// Far deeper than any real UI tree or tool listing.
inline constexpr size_t kMaxJsonDepth = 1000;

// The deepest nesting of arrays and objects in `text` (brackets inside strings
// do not count); stops counting once `limit` is exceeded.
size_t json_nesting_depth(std::string_view text, size_t limit = kMaxJsonDepth);

// Parses `text`, refusing nesting deeper than `max_depth` with
// "JSON nesting deeper than {max_depth} levels"; parse errors carry the
// library's text.
Result<nlohmann::json> parse_json_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace brevanto
