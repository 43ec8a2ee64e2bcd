// Fuzz target for what the daemon reads from device log tools and the agent's
// images: the first byte picks the reader (logcat, ndjson, compact, all three
// behind the line splitter, strict Base64, GetLogcat's dump filter), the rest
// is its input. Nothing may crash; an entry's level is always one of five;
// Base64 that decodes must encode back to the same text.
//
// The clang build (scripts/fuzz.sh) defines BREVANTO_FUZZ_WITHOUT_EXPECTED:
// clang 14 cannot use libstdc++ 12's std::expected, which the ndjson reader
// and the Base64 decoder return through; those two then run only in the seed
// corpus test, built with g++.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device_logs/line_splitter.h"
#include "device_logs/logcat_dump.h"
#include "device_logs/parsers.h"
#if !defined(BREVANTO_FUZZ_WITHOUT_EXPECTED)
#include "base/base64.h"
#define BREVANTO_FUZZ_RESULT_READERS 1
#endif

namespace {

using namespace brevanto::device_logs;

void check(const std::optional<ParsedLogEntry>& entry) {
  if (!entry) return;
  for (auto level : {kLevelInfo, kLevelWarn, kLevelDebug, kLevelError, kLevelLog}) {
    if (entry->level == level) return;
  }
  std::abort();
}

void ndjson(std::string_view line) {
#if defined(BREVANTO_FUZZ_RESULT_READERS)
  check(parse_ios_ndjson_line(line, 1));
#else
  (void)line;
#endif
}

void all_parsers(std::string_view line) {
  check(parse_logcat_line(line));
  ndjson(line);
  check(parse_ios_compact_line(line, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0] % 6;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (choice) {
    case 0:
      check(parse_logcat_line(input));
      break;
    case 1:
      ndjson(input);
      break;
    case 2:
      check(parse_ios_compact_line(input, 1));
      break;
    case 3: {
      // Chunks as a pipe would deliver them, lines cut short at 64 bytes.
      LineSplitter splitter(64);
      auto on_line = [](std::string_view line) {
        if (line.size() > 64) std::abort();
        all_parsers(line);
        return true;
      };
      for (size_t at = 0; at < input.size(); at += 7) splitter.feed(input.substr(at, 7), on_line);
      splitter.finish(on_line);
      break;
    }
    case 4: {
#if defined(BREVANTO_FUZZ_RESULT_READERS)
      auto decoded = brevanto::base64::decode(input);
      if (decoded && brevanto::base64::encode(*decoded) != input) std::abort();
#endif
      break;
    }
    case 5: {
      uint64_t since = input.empty() ? 0 : static_cast<uint8_t>(input[0]) * 10;
      std::vector<std::string> pids = {"42", "7"};
      std::string kept = filter_logcat_dump(input, since, since * 2, pids);
      if (kept.size() > input.size()) std::abort();
      break;
    }
  }
  return 0;
}
