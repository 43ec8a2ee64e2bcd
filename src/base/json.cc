/*
 * Scans the raw text for how deeply arrays and objects nest, without parsing it, so that
 * parse_json_bounded can refuse input nested too deeply before nlohmann's parser ever recurses
 * through it; input that passes is parsed, and any exception the library throws becomes a failure
 * carrying its text.
 */
#include "base/json.h"

#include <fmt/format.h>

namespace brevanto {

size_t json_nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Counting stops here, so the result only shows that the limit was passed: with limit 2,
          // "[[[[" returns 3, not 4.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> parse_json_bounded(std::string_view text, size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) {
    return fail(fmt::format("JSON nesting deeper than {} levels", max_depth));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace brevanto
