// The open-files limit at start-up: the soft limit goes up to the hard one,
// and a hard limit below what the proxy's connections need is said.
#include "main/open_files_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace brevanto::main {
namespace {

// This process's limit, put back when the test ends.
class SavedLimit {
 public:
  SavedLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
  ~SavedLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

rlimit current() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

// A soft limit of 1024 below a higher hard one, as most systems start a
// process: raised to the hard limit, said at DEBUG, and no WARN when that
// is enough.
TEST(OpenFilesLimit, TheSoftLimitIsRaisedToTheHardOne) {
  SavedLimit saved;
  ASSERT_TRUE(saved.ok());
  const rlim_t hard = saved.saved().rlim_max;
  if (hard != RLIM_INFINITY && hard <= 1024) GTEST_SKIP() << "the hard limit is " << hard;
  rlimit lowered{1024, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing::LogCapture logs;
  raise_open_files_limit(1024);
  const rlimit after = current();
  EXPECT_EQ(after.rlim_max, hard);
  if (hard == RLIM_INFINITY) {
    // Where an unlimited soft limit is refused, as far as the system goes.
    EXPECT_GT(after.rlim_cur, 1024u);
  } else {
    EXPECT_EQ(after.rlim_cur, hard);
    EXPECT_EQ(logs.messages(log::Level::Debug),
              std::vector<std::string>{fmt::format("Raised the open-files limit from 1024 to {}", hard)});
  }
  EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{});
  // Already at the hard limit: nothing to do, nothing said.
  logs.clear();
  raise_open_files_limit(1024);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

// A hard limit below what the proxy's connections need: the soft limit
// still goes up to it, and a WARN names the limit, the need and the fix.
TEST(OpenFilesLimit, AHardLimitBelowWhatTheConnectionsNeedIsSaid) {
  SavedLimit saved;
  ASSERT_TRUE(saved.ok());
  const rlim_t hard = saved.saved().rlim_max;
  if (hard == RLIM_INFINITY || hard <= 1024) GTEST_SKIP() << "the hard limit is " << hard;
  rlimit lowered{1024, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing::LogCapture logs;
  const size_t needed = static_cast<size_t>(hard) + 1;
  raise_open_files_limit(needed);
  EXPECT_EQ(current().rlim_cur, hard);
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{fmt::format(
                "The open-files limit is {0} (hard limit {0}), below the {1} descriptors the capture proxy's 4096 "
                "connections need: once they are spent, new connections wait and lookups and connects fail with "
                "\"too many open files\". Raise the hard limit (ulimit -Hn, or LimitNOFILE= for a systemd service) "
                "to at least {1}",
                hard, needed)});
}

// In a child: the hard limit lowered to `limit`, then the start-up's raise
// with its default need; exits 0 when it said `expected` at WARN.
[[noreturn]] void start_at_hard_limit(rlim_t limit, const std::vector<std::string>& expected) {
  rlimit lowered{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::_Exit(2);
  testing::LogCapture logs;
  raise_open_files_limit();
  const std::vector<std::string> warnings = logs.messages(log::Level::Warn);
  for (const std::string& line : warnings) fmt::print(stderr, "WARN: {}\n", line);
  std::_Exit(warnings == expected ? 0 : 1);
}

// The limit a daemon starts with by default is what the proxy's 4,096
// connections need: 3 descriptors each and 1,024 beside them, 13,312. A
// hard limit below it, however far above 4,096, is said; one that reaches
// it is not. Each limit is tried in a child of its own: lowering the hard
// limit cannot be taken back without privilege.
TEST(OpenFilesLimit, TheDefaultNeedIsWhatTheProxysConnectionsNeed) {
  const rlim_t hard = current().rlim_max;
  const std::string warning =
      "The open-files limit is {0} (hard limit {0}), below the 13312 descriptors the capture proxy's 4096 "
      "connections need: once they are spent, new connections wait and lookups and connects fail with \"too many "
      "open files\". Raise the hard limit (ulimit -Hn, or LimitNOFILE= for a systemd service) to at least 13312";
  const std::pair<rlim_t, bool> cases[] = {{4096, true}, {8192, true}, {13311, true}, {13312, false}};
  for (const auto& [limit, said] : cases) {
    SCOPED_TRACE(limit);
    if (hard != RLIM_INFINITY && hard < limit) GTEST_SKIP() << "the hard limit is " << hard;
    const std::vector<std::string> expected =
        said ? std::vector<std::string>{fmt::format(fmt::runtime(warning), limit)} : std::vector<std::string>{};
    EXPECT_EXIT(start_at_hard_limit(limit, expected), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace brevanto::main
