// The timing path is read once per process, so this binary holds only these tests.
#include "base/timing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace brevanto::timing {
namespace {

TEST(TimingLog, ConcurrentWritersAppendWholeLinesIntoMissingDirectories) {
  testing::TempDir dir;
  std::string path = dir.file("nested/deeper/timing.log");
  setenv("BREVANTO_TIMING_LOG", path.c_str(), 1);
  ASSERT_EQ(timing_path(), path);

  constexpr int kThreads = 8, kLines = 400;
  std::string padding(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log("kind=cmd name=t" + std::to_string(t) + " i=" + std::to_string(i) + " " + padding);
    });
  }
  for (auto& w : writers) w.join();

  std::istringstream in(testing::read_file(path));
  std::string line;
  std::set<std::string> seen;
  std::string prefix = "[TIMING] pid=" + std::to_string(getpid()) + " kind=cmd name=t";
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    ASSERT_TRUE(line.ends_with(padding)) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));

  // The path was fixed on first use.
  setenv("BREVANTO_TIMING_LOG", dir.file("other.log").c_str(), 1);
  log("kind=late");
  EXPECT_EQ(testing::read_file(dir.file("other.log")), "");
  EXPECT_NE(testing::read_file(path).find("kind=late"), std::string::npos);
}

// Runs in a fresh process (the path is read once): with the variable unset
// there is no timing path, and no file appears in the working directory, the
// temporary directory or the home directory.
int log_without_the_variable() {
  ::unsetenv("BREVANTO_TIMING_LOG");
  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  if (::chdir(dir.path().c_str()) != 0) return 2;
  if (timing_path()) return 3;
  log("kind=cmd name=tap dur_ms=1 ok=true");
  return std::filesystem::is_empty(dir.path()) ? 0 : 4;
}

TEST(TimingLogDeathTest, UnsetVariableCreatesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(log_without_the_variable()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevanto::timing
