// Member names and link targets as paths: their components, the spelling a
// case-folding file system compares, and how errors show them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::archive {

// Path components without "" and ".".
std::vector<std::string_view> components(std::string_view path);
// The first `count` components joined by "/".
std::string join(const std::vector<std::string_view>& parts, size_t count);
bool has_dot_dot(std::string_view path);
bool is_ascii(std::string_view text);

// Names as a case-insensitive, normalisation-insensitive file system (macOS)
// compares them, as far as ASCII goes: ASCII letters folded, and the few
// other characters that fold or decompose to ASCII replaced by it.
std::string fold_name(std::string_view name);
// A name as the target file system compares it: byte for byte where it
// tells names apart so (Android's ext4 and f2fs), else folded.
std::string name_key(std::string_view name, bool exact_names);
// A path as the symbolic-link checks compare it: its components joined by
// "/", without "" and "." components; as they are where the file system
// compares names byte for byte, else folded, and then each component that
// keeps a non-ASCII byte after folding stands for every such component
// (case and normalisation rules beyond ASCII are more than folding covers),
// so that a path never meets a link under a spelling the checks miss.
std::string link_key(std::string_view path, bool exact_names);

// A name for messages: quoted, and cut when long.
std::string shown(std::string_view name);
std::unexpected<Error> member_error(std::string_view name, std::string_view reason);

}  // namespace brevanto::archive
