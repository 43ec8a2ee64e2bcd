/*
 * Splits member names and link targets into path components, rebuilds them, and derives the keys
 * under which names are compared: byte for byte, or folded so ASCII letters lose case and a few
 * non-ASCII characters become ASCII. link_key builds on components and name_key, and also merges
 * every component that stays non-ASCII after folding. shown and member_error put names into error
 * messages.
 */
#include "archive/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace brevanto::archive {

namespace {
// Names longer than this are cut in messages.
constexpr size_t kShownNameBytes = 200;
}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using <= also visits the piece after a trailing '/', so "a//./b/" yields "a" and "b": the
  // empty and "." pieces are dropped, and the loop ends once start passes the end.
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// count must not exceed parts.size(); a count of 0 gives "".
std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool has_dot_dot(std::string_view path) {
  auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string fold_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kToAscii[] = {
      {"\u212A", "k"},  {"\u017F", "s"},  {"\u00DF", "ss"}, {"\u1E9E", "ss"}, {"\uFB00", "ff"},
      {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"}, {"\uFB04", "ffl"}, {"\uFB05", "st"},
      {"\uFB06", "st"}, {"\u037E", ";"},  {"\u1FEF", "`"},
  };
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // Only 'A' to 'Z' are lowered; every other ASCII byte is copied unchanged.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& [from, to] : kToAscii) {
      if (name.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // A byte that starts no table entry is copied as is, and the scan goes on at the next byte.
    if (!replaced) out += name[i++];
  }
  return out;
}

std::string name_key(std::string_view name, bool exact_names) {
  return exact_names ? std::string(name) : fold_name(name);
}

std::string link_key(std::string_view path, bool exact_names) {
  // No ASCII component folds to this.
  constexpr std::string_view kBeyondAscii = "\x80";
  std::string key;
  for (std::string_view part : components(path)) {
    if (!key.empty()) key += '/';
    std::string folded = name_key(part, exact_names);
    // In folding mode "é/x" and "ü/x" both become "\x80/x", so a link under either spelling
    // matches the other.
    key += exact_names || is_ascii(folded) ? std::string_view(folded) : kBeyondAscii;
  }
  return key;
}

std::string shown(std::string_view name) {
  if (name.size() <= kShownNameBytes) return debug_quote(name);
  // The 200-byte cut can fall inside a multi-byte character, and the ellipsis goes after the
  // closing quote.
  return debug_quote(name.substr(0, kShownNameBytes)) + "\u2026";
}

std::unexpected<Error> member_error(std::string_view name, std::string_view reason) {
  return fail(fmt::format("member {} {}", shown(name), reason));
}

}  // namespace brevanto::archive
