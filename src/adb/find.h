// Start-up discovery of adb; it only logs what it finds, every use runs `adb` by name.
#pragma once

#include <string>

#include "base/error.h"

namespace brevanto::adb {

Result<std::string> find_adb();

}  // namespace brevanto::adb
