// The optional timing log: "[TIMING] pid={pid} {message}" lines appended to the
// file that BREVANTO_TIMING_LOG names. Every failure is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevanto::timing {

// Read once per process; callers skip building a message when it is empty.
const std::optional<std::string>& timing_path();

void log(std::string_view message);

}  // namespace brevanto::timing
