/*
 * Renders an error chain as the text of a fatal report. The outermost text comes first. A single
 * cause is indented four spaces, while several causes are numbered from 0 in a right-aligned field
 * five wide. Continuation lines of a multi-line text are indented so they line up under its first
 * line.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace brevanto {

namespace {

// Writes one cause, indenting the continuation lines of a multi-line text.
void append_cause(std::string& out, std::string_view prefix, std::string_view indent,
                  std::string_view text) {
  out += prefix;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!first) out += indent;
    out += line;
    out += '\n';
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string Error::render_fatal() const {
  auto all = texts();
  std::string out = "Error: " + all.front() + "\n";
  if (all.size() == 1) return out;
  out += "\nCaused by:\n";
  if (all.size() == 2) {
    append_cause(out, "    ", "    ", all[1]);
    return out;
  }
  for (size_t i = 1; i < all.size(); ++i) {
    // For example, cause 0 gets the prefix "    0: ", which is seven characters, the same width as
    // the continuation indent.
    append_cause(out, fmt::format("{:>5}: ", i - 1), "       ", all[i]);
  }
  return out;
}

}  // namespace brevanto
