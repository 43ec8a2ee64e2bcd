#include "device_logs/logcat_dump.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "device_logs/parsers.h"

namespace brevanto::device_logs {

std::string filter_logcat_dump(std::string_view dump, uint64_t since_ms, uint64_t until_ms,
                               const std::vector<std::string>& pids) {
  const bool by_time = since_ms != 0 || until_ms != 0;
  if (!by_time && pids.empty()) return std::string(dump);
  const double earliest = static_cast<double>(since_ms) / 1000.0;
  const double latest =
      static_cast<double>(until_ms == 0 ? std::numeric_limits<uint64_t>::max() : until_ms) / 1000.0;

  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(dump)) {
    std::string_view rest = line;
    std::string_view stamp = take_word(rest);
    if (by_time && !stamp.empty()) {
      auto seconds = parse_decimal(stamp);
      if (seconds && !(earliest <= *seconds && *seconds <= latest)) continue;
    }
    if (!pids.empty()) {
      std::string_view pid = take_word(rest);
      if (pid.empty() || std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
    }
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }
  return kept;
}

}  // namespace brevanto::device_logs
