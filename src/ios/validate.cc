// Validation of UDIDs and bundle ids before they reach patterns, commands or paths.
#include "ios/validate.h"

#include <string>

#include "base/text.h"

namespace brevanto::ios {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > 128) return false;
  for (char c : udid) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

Result<void> check_udid(std::string_view udid) {
  if (is_valid_udid(udid)) return ok();
  return fail("Invalid iOS device UDID " + debug_quote(udid) + ": only letters, digits and '-' are allowed");
}

bool is_valid_bundle_id(std::string_view bundle_id) {
  if (bundle_id.empty() || bundle_id.size() > 255) return false;
  for (char c : bundle_id) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

Result<void> check_bundle_id(std::string_view bundle_id) {
  if (is_valid_bundle_id(bundle_id)) return ok();
  return fail("Invalid bundle id " + debug_quote(bundle_id) + ": only letters, digits, '.', '-' and '_' are allowed");
}

std::string safe_path_argument(std::string_view path) {
  if (path.starts_with("-")) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace brevanto::ios
