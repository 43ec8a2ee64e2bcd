/*
 * Looks up `adb` on PATH via process::which, failing with "adb not found on PATH" otherwise.
 */
#include "adb/find.h"

#include "base/process.h"

namespace brevanto::adb {

Result<std::string> find_adb() { return process::which("adb", "adb not found on PATH"); }

}  // namespace brevanto::adb
