// Readable entries in test failures.
#pragma once

#include <ostream>

#include "device_logs/parsers.h"

namespace brevanto::device_logs {

inline void PrintTo(const ParsedLogEntry& entry, std::ostream* out) { *out << debug_text(entry); }

}  // namespace brevanto::device_logs
