// The chunked-coding state machine: where a body ends, what it decodes to and
// why it fails, the same whether the bytes come at once or in pieces.
#include "network_proxy/chunked.h"

#include <gtest/gtest.h>

namespace brevanto::network_proxy {
namespace {

using Status = ChunkedBodyParser::Status;

struct Outcome {
  Status status;
  std::string payload_or_error;
  size_t end = 0;  // Done only
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << static_cast<int>(o.status) << " '" << o.payload_or_error << "' end " << o.end;
}

Outcome outcome_of(const ChunkedBodyParser& parser) {
  switch (parser.status()) {
    case Status::Done: return {Status::Done, parser.payload(), parser.end()};
    case Status::Failed: return {Status::Failed, std::string(parser.error())};
    case Status::NeedMore: return {Status::NeedMore, parser.payload()};
  }
  return {};
}

// The buffer grows by the two parts of the input cut at `split`.
Outcome parse_in_two(std::string_view prefix, std::string_view body, size_t split, size_t limit = kMaxProxyBody) {
  ChunkedBodyParser parser(prefix.size(), limit);
  std::string buffer(prefix);
  buffer += body.substr(0, split);
  if (parser.advance(buffer) == Status::NeedMore) {
    buffer += body.substr(split);
    parser.advance(buffer);
  }
  return outcome_of(parser);
}

TEST(ChunkedBodyParser, TableAtEverySplit) {
  struct Case {
    std::string body;
    Outcome expected;
  } cases[] = {
      {"4\r\nWiki\r\n0\r\n\r\n", {Status::Done, "Wiki", 14}},
      {"4;ext=1\r\nWiki\r\n5 ; a=\"b\"\r\npedia\r\n0\r\n\r\n", {Status::Done, "Wikipedia", 38}},
      {"+a\r\n0123456789\r\n0\r\n\r\n", {Status::Done, "0123456789", 21}},
      {"A\r\n0123456789\r\n00\r\n\r\n", {Status::Done, "0123456789", 21}},
      // Every decimal digit is a hex digit, the last one too.
      {"9\r\n012345678\r\n0\r\n\r\n", {Status::Done, "012345678", 19}},
      {"09\r\n012345678\r\n0\r\n\r\n", {Status::Done, "012345678", 20}},
      // Trailer lines are passed over; the blank line ends the body.
      {"4\r\nWiki\r\n0\r\nX: y\r\nZ: w\r\n\r\n", {Status::Done, "Wiki", 26}},
      // Data that looks like a last chunk is data.
      {"7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", {Status::Done, "\r\n0\r\n\r\n", 17}},
      {"0\r\n\r\nGET / HTTP/1.1\r\n", {Status::Done, "", 5}},
      {"G\r\n", {Status::Failed, "invalid chunk size"}},
      {"\r\n", {Status::Failed, "invalid chunk size"}},
      {"+\r\n", {Status::Failed, "invalid chunk size"}},
      {"-1\r\n", {Status::Failed, "invalid chunk size"}},
      {"5\nhello\r\n", {Status::Failed, "invalid chunk size"}},
      {"10000000000000000\r\n", {Status::Failed, "invalid chunk size"}},
      {"\xff\r\n", {Status::Failed, "non-utf8 chunk size"}},
      {"ffffffffffffffff\r\n", {Status::Failed, "chunk size overflow"}},
      {"a00001\r\n", {Status::Failed, "body too large"}},
      {"4\r\nWikiXY0\r\n\r\n", {Status::Failed, "chunk data not terminated by CRLF"}},
      {"4\r\nWiki\r\n0\r\n", {Status::NeedMore, "Wiki"}},
      {"4\r\nWi", {Status::NeedMore, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Positions count from where the body starts in the buffer.
    Outcome after_head = c.expected;
    if (after_head.status == Status::Done) after_head.end += 8;
    EXPECT_EQ(parse_in_two("HEAD\r\n\r\n", c.body, c.body.size(), 8 + kMaxProxyBody), after_head);
    for (size_t split = 0; split < c.body.size(); ++split) {
      Outcome got = parse_in_two("", c.body, split);
      ASSERT_EQ(got, c.expected) << "split at " << split;
    }
  }
}

TEST(ChunkedBodyParser, ByteAtATime) {
  const std::string body = "3\r\nabc\r\n1;x\r\nd\r\n0\r\nT: 1\r\n\r\nnext";
  ChunkedBodyParser parser(0, kMaxProxyBody);
  std::string buffer;
  for (char c : body) {
    buffer += c;
    if (parser.advance(buffer) != Status::NeedMore) break;
  }
  ASSERT_EQ(parser.status(), Status::Done);
  EXPECT_EQ(parser.payload(), "abcd");
  EXPECT_EQ(parser.end(), body.size() - 4);
}

TEST(ChunkedBodyParser, LimitsControlLinesAndChunks) {
  // The body, framing included, may end exactly at the limit, not beyond it.
  EXPECT_EQ(parse_in_two("", "4\r\nWiki\r\n0\r\n\r\n", 0, 14).status, Status::Done);
  EXPECT_EQ(parse_in_two("", "4\r\nWiki\r\n0\r\n\r\n", 0, 13),
            (Outcome{Status::Failed, "chunked control line too long", 0}));
  EXPECT_EQ(parse_in_two("", "4\r\nWiki\r\n0\r\n\r\n", 0, 8), (Outcome{Status::Failed, "body too large"}));
  // A control line that ends beyond the limit fails, whether it has ended yet or not.
  EXPECT_EQ(parse_in_two("", "1;" + std::string(29, 'x'), 0, 32), (Outcome{Status::NeedMore, ""}));
  EXPECT_EQ(parse_in_two("", "1;" + std::string(30, 'x'), 0, 32), (Outcome{Status::Failed, "chunked control line too long"}));
  EXPECT_EQ(parse_in_two("", "1;" + std::string(29, 'x') + "\r\n", 0, 32),
            (Outcome{Status::Failed, "chunked control line too long"}));
  EXPECT_EQ(parse_in_two("", "0;" + std::string(28, 'x') + "\r\n", 0, 34), (Outcome{Status::NeedMore, ""}));
  EXPECT_EQ(parse_in_two("", "0;" + std::string(28, 'x') + "\r\n\r\n", 0, 34), (Outcome{Status::Done, "", 34}));
  EXPECT_EQ(parse_in_two("", "0\r\nX: " + std::string(40, 'y'), 0, 32),
            (Outcome{Status::Failed, "chunked control line too long"}));
}

TEST(ChunkedBodyParser, KnowsWhetherItWaitsInAControlLine) {
  ChunkedBodyParser parser(0, kMaxProxyBody);
  parser.advance("4");
  EXPECT_TRUE(parser.in_control_line());
  parser.advance("4\r\nWi");
  EXPECT_FALSE(parser.in_control_line());
  parser.advance("4\r\nWiki\r\n0\r\nX");
  EXPECT_TRUE(parser.in_control_line());
}

TEST(ParseChunkSize, HexWithExtensionsAndBlanks) {
  EXPECT_EQ(parse_chunk_size("1a"), 26u);
  EXPECT_EQ(parse_chunk_size(" 1A ; name=value"), 26u);
  EXPECT_EQ(parse_chunk_size("+F"), 15u);
  EXPECT_EQ(parse_chunk_size("9"), 9u);
  EXPECT_EQ(parse_chunk_size("1234567890"), 0x1234567890u);
  EXPECT_EQ(parse_chunk_size("ffffffffffffffff"), UINT64_MAX);
  for (const char* bad : {"", ";x", "+", "-", "0x1", "1 2", "g"}) EXPECT_EQ(parse_chunk_size(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace brevanto::network_proxy
