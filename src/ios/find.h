// Start-up discovery of xcrun; it only logs what it finds, every use runs `xcrun` by name.
#pragma once

#include <string>

#include "base/error.h"

namespace brevanto::ios::device {

Result<std::string> find_xcrun();

}  // namespace brevanto::ios::device
