/*
 * Checks filter_logcat_dump against one fixed dump for its time window and pid list, with one
 * table row per case and the exact text each row expects back. With no filter the dump comes back
 * unchanged, including its CRLF line ends. When filtering, the kept lines are joined with plain
 * newlines, and nothing follows the last one.
 */
#include "device_logs/logcat_dump.h"

#include <gtest/gtest.h>

namespace brevanto::device_logs {
namespace {

// Both bounds are inclusive and zero means no bound: since 500 keeps 0.500, and until 750 keeps
// 0.750. Lines whose first word is no number, such as the banner and the empty line, pass the time
// filter but fail any pid filter.
const std::string kDump =
    "--------- beginning of main\r\n"
    "0.499  4242  4250 I App: early\r\n"
    "0.500  4242  4250 I App: at since\r\n"
    "0.750  1000  1001 D Other: at until\n"
    "0.751  4242  4250 W App: late\n"
    "\n"
    "1700000000.000  4242  4250 E App: now\n";

TEST(LogcatDump, FiltersByTimeAndPid) {
  struct Case {
    std::string name;
    uint64_t since_ms;
    uint64_t until_ms;
    std::vector<std::string> pids;
    std::string kept;
  } cases[] = {
      {"no filter: the dump as it is", 0, 0, {}, kDump},
      {"since 500 keeps 0.500 and drops 0.499; words that are no number pass", 500, 0, {},
       "--------- beginning of main\n0.500  4242  4250 I App: at since\n0.750  1000  1001 D Other: at until\n"
       "0.751  4242  4250 W App: late\n\n1700000000.000  4242  4250 E App: now"},
      {"until 750 keeps 0.750 and drops 0.751", 0, 750, {},
       "--------- beginning of main\n0.499  4242  4250 I App: early\n0.500  4242  4250 I App: at since\n"
       "0.750  1000  1001 D Other: at until\n"},
      {"pids: the second word must equal one exactly", 0, 0, {"4242"},
       "0.499  4242  4250 I App: early\n0.500  4242  4250 I App: at since\n0.751  4242  4250 W App: late\n"
       "1700000000.000  4242  4250 E App: now"},
      {"both filters", 500, 751, {"4242", "1000"},
       "0.500  4242  4250 I App: at since\n0.750  1000  1001 D Other: at until\n0.751  4242  4250 W App: late"},
      {"a pid that is a prefix does not match", 0, 0, {"424"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_logcat_dump(kDump, c.since_ms, c.until_ms, c.pids), c.kept) << c.name;
}

}  // namespace
}  // namespace brevanto::device_logs
