// Name checks, shell quoting and option-proof host paths.
#include "adb/shell_safety.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brevanto::adb {

namespace {

// Checks package, activity and permission names against a fixed ASCII set, quotes values as single
// shell words, and keeps paths from being read as adb options. The three name checks share all_of,
// and each validate function wraps its check in an error that quotes the rejected value.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// An empty text always fails, and so does any non-ASCII byte.
bool all_of(std::string_view text, bool allow_dollar) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c) && !(allow_dollar && c == '$')) return false;
  }
  return true;
}

Result<void> check(bool valid, std::string_view what, std::string_view value, std::string_view allowed) {
  if (valid) return ok();
  return fail(fmt::format("Invalid {} {}: only {} are allowed", what, debug_quote(value), allowed));
}

}  // namespace

bool is_valid_package_name(std::string_view name) { return all_of(name, false); }
bool is_valid_activity_name(std::string_view name) { return all_of(name, true); }
bool is_valid_permission_name(std::string_view name) { return all_of(name, false); }

Result<void> validate_package_name(std::string_view name) {
  return check(is_valid_package_name(name), "package name", name, "letters, digits, '.' and '_'");
}

Result<void> validate_activity_name(std::string_view name) {
  return check(is_valid_activity_name(name), "activity name", name, "letters, digits, '.', '_' and '$'");
}

Result<void> validate_permission_name(std::string_view name) {
  return check(is_valid_permission_name(name), "permission name", name, "letters, digits, '.' and '_'");
}

// Only a leading '-' is refused; an empty or relative path passes.
Result<void> check_remote_path(std::string_view path) {
  if (!path.starts_with('-')) return ok();
  return fail(fmt::format("Invalid device path {}: it must not start with '-'", debug_quote(path)));
}

// Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and reopens it,
// so $ and ; stay literal.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Example: "-x" becomes "./-x", the same file in the current directory.
std::string safe_host_path(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace brevanto::adb
