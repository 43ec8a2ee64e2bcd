// GetLogcat's cut of a `logcat -d -v epoch` dump: a time range in
// milliseconds since the epoch and the process ids of one package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::device_logs {

// The dump unchanged when no filter is given (both bounds 0, no pids).
// Otherwise its lines joined by "\n" that pass both filters: the time filter
// (when a bound is set; 0 for `until_ms` is no upper bound) keeps a line whose
// first word, read as seconds, lies within the bounds, and any line whose first
// word is no number; the pid filter (when pids are given) keeps a line whose
// second word is one of them exactly.
std::string filter_logcat_dump(std::string_view dump, uint64_t since_ms, uint64_t until_ms,
                               const std::vector<std::string>& pids);

}  // namespace brevanto::device_logs
