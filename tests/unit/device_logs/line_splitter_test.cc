#include "device_logs/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanto::device_logs {
namespace {

// Feeds `output` in chunks of `chunk` bytes and collects every line.
std::vector<std::string> split(std::string_view output, size_t chunk, size_t max_line = kMaxLogLineBytes) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  for (size_t at = 0; at < output.size(); at += chunk) splitter.feed(output.substr(at, chunk), keep);
  splitter.finish(keep);
  return lines;
}

TEST(LineSplitter, SameLinesWhereverTheChunksBreak) {
  const std::string output = "a\r\nbb\n\nccc\r\n\rd\n last";
  const std::vector<std::string> expected = {"a", "bb", "", "ccc", "\rd", " last"};
  for (size_t chunk = 1; chunk <= output.size(); ++chunk) EXPECT_EQ(split(output, chunk), expected) << chunk;
}

TEST(LineSplitter, CutsLongLinesAndKeepsGoing) {
  // The fifth byte onward of a long line is dropped, up to its line end.
  EXPECT_EQ(split("0123456789\nab\n0123\r\n012345\r", 3, 4),
            (std::vector<std::string>{"0123", "ab", "0123", "0123"}));
  // By default a line is cut at 64 KiB.
  std::string endless(1 << 20, 'x');
  auto lines = split(endless + "\nnext\n", 8192);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(64 * 1024, 'x'));
  EXPECT_EQ(lines[1], "next");
}

TEST(LineSplitter, StopsWhenTheConsumerDoes) {
  LineSplitter splitter;
  int seen = 0;
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(LineSplitter, NoLineForOutputEndingAtALineEnd) {
  EXPECT_EQ(split("a\n", 1), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(split("", 1).empty());
}

}  // namespace
}  // namespace brevanto::device_logs
