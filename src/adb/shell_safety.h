// Checks and quoting for values that travel into a device shell command line
// or into adb's argv, so a request value can never change what a command does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::adb {

// Letters, digits, "." and "_", at least one character.
bool is_valid_package_name(std::string_view name);
// As a package name, plus "$" (nested classes).
bool is_valid_activity_name(std::string_view name);
// As a package name (android.permission.CAMERA).
bool is_valid_permission_name(std::string_view name);

// Errors name the rejected value in quoted form:
// Invalid package name "a;b": only letters, digits, '.' and '_' are allowed
Result<void> validate_package_name(std::string_view name);
Result<void> validate_activity_name(std::string_view name);
Result<void> validate_permission_name(std::string_view name);

// One shell word: 'value', every ' inside written as '\''.
std::string shell_quote(std::string_view value);

// Device paths are absolute; one that starts with "-" would be read by adb as
// an option and is refused: Invalid device path "-x": it must not start with '-'
Result<void> check_remote_path(std::string_view path);

// A host path that starts with "-" gets "./" before it, so adb never reads it
// as an option.
std::string safe_host_path(std::string_view path);

}  // namespace brevanto::adb
