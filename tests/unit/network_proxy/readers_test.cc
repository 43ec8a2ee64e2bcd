// Reading requests and responses from a stream: framing, pipelining, limits,
// time-outs and read errors, each message also fed split at every byte.
#include "network_proxy/readers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"

namespace brevanto::network_proxy {
namespace {

using namespace std::chrono_literals;
using testing::for_each_split;
using testing::LogCapture;
using testing::ScriptedStream;

// 50 ms read and write limits make stalled cases end quickly; the other timings keep their
// defaults.
const Timings kFast{.read_timeout = 50ms, .write_timeout = 50ms};

TEST(Timings, DefaultsAreTheRealValues) {
  const Timings timings;
  EXPECT_EQ(timings.read_timeout, 30s);
  EXPECT_EQ(timings.write_timeout, 30s);
  EXPECT_EQ(timings.connect_timeout, 30s);
  EXPECT_EQ(timings.handshake_timeout, 30s);
  EXPECT_EQ(timings.handler_timeout, 5min);
  EXPECT_EQ(timings.stop_grace, 2s);
  EXPECT_EQ(timings.response_timeout, 5min);
  EXPECT_EQ(timings.tunnel_idle_timeout, 10min);
  EXPECT_EQ(timings.refusal_linger, 2s);
  EXPECT_EQ(timings.close_linger, 500ms);
  // Lingering on close must end within the stop grace period.
  EXPECT_LT(timings.close_linger, timings.stop_grace);
  EXPECT_EQ(kReadBufferSize, 8192u);
  EXPECT_EQ(kMaxHeadSize, 65536u);
  // 10 MiB, the largest body read whole.
  EXPECT_EQ(kMaxProxyBody, 10485760u);
}

// What one read_request gave, in a form tests compare whole.
struct Got {
  // Status plus the parsed fields; for a non-message result the strings stay empty.
  ReadStatus status;
  std::string method{};
  std::string target{};
  std::string body{};
  std::string raw{};
  // Defaulted equality compares every field, raw too, so a case fails on any byte that differs.
  bool operator==(const Got&) const = default;
};

// Lets gtest print a Got when a comparison fails; the status shows as its number.
std::ostream& operator<<(std::ostream& out, const Got& got) {
  return out << "{" << static_cast<int>(got.status) << " " << got.method << " " << got.target << " body '" << got.body
             << "' raw '" << got.raw << "'}";
}

// Reads requests until one is not a message.
std::vector<Got> read_requests(ByteStream& stream, const Timings& timings = kFast) {
  // One pending buffer is shared across calls, so bytes read past one message become the start of
  // the next. The result always ends with the first non-message status.
  std::vector<Got> got;
  std::string pending;
  while (true) {
    RequestRead read = read_request(stream, pending, "h", timings);
    const ParsedRequest& r = read.request;
    got.push_back({read.status, r.method, r.target, r.body, r.raw});
    if (read.status != ReadStatus::Message) return got;
  }
}

// Only the status is set, so matching these also requires an empty method, target, body and raw.
const Got kClosed{ReadStatus::Closed};
const Got kRefused{ReadStatus::Refused};
const Got kInvalid{ReadStatus::Invalid};

struct RequestCase {
  std::string name;
  std::string bytes;
  std::vector<Got> expected;
};

std::vector<RequestCase> request_cases() {
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  // "4;ext=1" carries a chunk extension and "X: y" is a trailer; the body is just Wiki, while raw
  // keeps every byte.
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n0\r\nX: y\r\n\r\n";
  // Half a head ends Closed, while a body cut short is Refused; 10485761 in the oversized case is
  // one byte over kMaxProxyBody.
  return {
      {"plain", get, {{ReadStatus::Message, "GET", "/a", "", get}, kClosed}},
      // A blank inside the target: which piece of it was meant?
      {"four words", "GET /a HTTP/1.1 x\r\n\r\n", {kInvalid}},
      {"a blank inside the target", "GET /a b HTTP/1.1\r\n\r\n", {kInvalid}},
      {"two words", "GET /a\r\n\r\n", {kInvalid}},
      {"length body", post, {{ReadStatus::Message, "POST", "/p", "hello", post}, kClosed}},
      {"chunked body", chunked, {{ReadStatus::Message, "POST", "/c", "Wiki", chunked}, kClosed}},
      // Bytes after a message are the next request, not part of this one.
      {"pipelined", post + get + chunked + get,
       {{ReadStatus::Message, "POST", "/p", "hello", post},
        {ReadStatus::Message, "GET", "/a", "", get},
        {ReadStatus::Message, "POST", "/c", "Wiki", chunked},
        {ReadStatus::Message, "GET", "/a", "", get},
        kClosed}},
      {"blank lines before a request", "\r\n\n" + get, {{ReadStatus::Message, "GET", "/a", "", get}, kClosed}},
      {"half a head", "GET /a HTTP/1.1\r\nHo", {kClosed}},
      {"length and chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", {kRefused}},
      {"unknown length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", {kRefused}},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {kRefused}},
      // Refused without reading the body; the head is kept for the record.
      {"oversized length", "POST / HTTP/1.1\r\nContent-Length: 10485761\r\n\r\n", {{ReadStatus::TooLarge, "POST", "/"}}},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nG\r\n", {kRefused}},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", {kRefused}},
      {"chunked cut short", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", {kRefused}},
      // Heads an origin that splits lines on CRLF alone would read otherwise.
      {"bare LF ends a header line", "POST / HTTP/1.1\r\nX-A: y\nContent-Length: 5\r\n\r\nhello", {kInvalid}},
      {"bare LF ends the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", {kInvalid}},
      {"bare CR inside a line", "GET / HTTP/1.1\r\nX-A: y\rContent-Length: 5\r\n\r\nhello", {kInvalid}},
      {"white space before the colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", {kInvalid}},
      {"folded header line", "GET / HTTP/1.1\r\nX-A: y\r\n Content-Length: 5\r\n\r\nhello", {kInvalid}},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", {kInvalid}},
      // A head written with bare LFs throughout still ends, and is refused
      // then, not waited on for a CRLF blank line.
      {"a head wholly in bare LFs", "GET / HTTP/1.1\nHost: h\n\nGET / HTTP/1.1\r\n\r\n", {kInvalid}},
      {"a bare-LF blank line after CRLF lines", "GET / HTTP/1.1\r\nHost: h\r\n\n", {kInvalid}},
  };
}

// Each case runs three ways: all bytes in one read, one byte per read, and split in two at every
// offset by for_each_split. All must give the same results, so framing never depends on where
// reads end. ASSERT_EQ inside the lambda returns only from the lambda.
TEST(ReadRequest, TableWholeBytewiseAndAtEverySplit) {
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedStream whole;
    whole.data(c.bytes).end();
    EXPECT_EQ(read_requests(whole), c.expected);
    ScriptedStream bytewise = ScriptedStream::bytewise(c.bytes);
    bytewise.end();
    EXPECT_EQ(read_requests(bytewise), c.expected);
    for_each_split(c.bytes, [&](ScriptedStream& stream, size_t) { ASSERT_EQ(read_requests(stream), c.expected); });
  }
}

// No end is scripted: the message completes within the one step, and the next request's partial
// line is left in pending unparsed.
TEST(ReadRequest, KeepsHeadersAndLeavesTheNextRequestPending) {
  ScriptedStream stream;
  stream.data("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n");
  std::string pending;
  RequestRead read = read_request(stream, pending, "h", kFast);
  ASSERT_EQ(read.status, ReadStatus::Message);
  // Headers keep their order and their case as sent.
  EXPECT_EQ(read.request.headers, (HeaderList{{"Host", "h"}, {"Content-Length", "2"}}));
  EXPECT_FALSE(read.request.override_origin);
  EXPECT_EQ(pending, "GET / HTTP/1.1\r\n");
  // The single scripted step was consumed.
  EXPECT_EQ(stream.steps_left(), 0u);
}

// Every refusal logs exactly one debug line naming the host passed in, here h.
TEST(ReadRequest, RefusalsAreLoggedWithTheHost) {
  struct Case {
    std::string bytes;
    std::string log;
    // Answered 400 (Invalid), or the connection just ended (Refused).
    ReadStatus status = ReadStatus::Refused;
  } cases[] = {
      {"GET /a\r\n\r\n", "Invalid MITM HTTP request line: GET /a", ReadStatus::Invalid},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       "MITM rejecting request with both Transfer-Encoding and Content-Length for h (RFC 7230 §3.3.3)"},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "MITM rejecting request with invalid Content-Length for h: abc"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "MITM rejecting request with unsupported Transfer-Encoding for h: gzip"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nG\r\n",
       "MITM chunked request body read failed for h: invalid chunk size"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXY",
       "MITM chunked request body read failed for h: chunk data not terminated by CRLF"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi",
       "MITM chunked request body read failed for h: client closed mid-chunked-body"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\nX:",
       "MITM chunked request body read failed for h: client closed mid-chunked-control-line"},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello",
       "MITM reading request body for h: stream ended before the whole body"},
  };
  // A fresh capture per case, so each comparison sees only that case's line.
  for (const Case& c : cases) {
    LogCapture logs("brevanto_core=debug");
    ScriptedStream stream;
    stream.data(c.bytes).end();
    std::string pending;
    EXPECT_EQ(read_request(stream, pending, "h", kFast).status, c.status) << c.bytes;
    EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{c.log}) << c.bytes;
    ASSERT_FALSE(logs.events().empty());
    EXPECT_EQ(logs.events()[0].target, "brevanto_core::network_proxy");
  }
}

// The inner scope ends the first capture before the chunked half runs.
TEST(ReadRequest, ABodyOverTheLimitIsRefusedWithItsHeadAndSize) {
  {
    LogCapture logs("brevanto_core=debug");
    ScriptedStream stream;
    // 10485761 is one over kMaxProxyBody; the body comes as a separate step.
    stream.data("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10485761\r\n\r\n").data("never read");
    std::string pending;
    RequestRead read = read_request(stream, pending, "h", kFast);
    EXPECT_EQ(read.status, ReadStatus::TooLarge);
    EXPECT_EQ(read.request.target, "/up");
    // Host and Content-Length are both kept.
    EXPECT_EQ(read.request.headers.size(), 2u);
    EXPECT_EQ(read.body_size, 10485761u);
    EXPECT_FALSE(read.body_size_is_lower_bound);
    // The refusal came from the head alone: the body step is still unread.
    EXPECT_EQ(stream.steps_left(), 1u);
    EXPECT_EQ(logs.messages(log::Level::Debug),
              std::vector<std::string>{"MITM rejecting request with oversized Content-Length for h: 10485761 > 10485760"});
  }
  // Chunked, the size is known only as it grows past the limit.
  ScriptedStream stream;
  // 10485770 bytes in 65536-byte chunks: the reader stops once the running total passes the limit,
  // so body_size is only a lower bound.
  stream.data("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + test::chunk_encoded(std::string(kMaxProxyBody + 10, 'c'), 65536));
  std::string pending;
  RequestRead read = read_request(stream, pending, "h", kFast);
  EXPECT_EQ(read.status, ReadStatus::TooLarge);
  EXPECT_EQ(read.request.method, "POST");
  EXPECT_TRUE(read.body_size_is_lower_bound);
  // At least the limit, not necessarily the full 10485770.
  EXPECT_GE(read.body_size, kMaxProxyBody);
}

// A client that sent Expect: 100-continue and has not yet sent its body gets kContinueReply
// written back once; the header matches regardless of case in both name and value.
TEST(ReadRequest, ABodyThatWaitsForLeaveGetsOneContinue) {
  struct Case {
    std::string head;
    std::string body;
    std::string written;
  } cases[] = {
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", std::string(kContinueReply)},
      {"POST / HTTP/1.1\r\nEXPECT: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n",
       std::string(kContinueReply)},
      // The body came with the head: the client is not waiting.
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "", ""},
      {"GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", ""},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    // Head and body come as separate steps, so the reader sees the head before any body byte.
    stream.data(c.head).data(c.body);
    std::string pending;
    EXPECT_EQ(read_request(stream, pending, "h", kFast).status, ReadStatus::Message) << c.head;
    // written() holds what the reader sent back to the client.
    EXPECT_EQ(stream.written(), c.written) << c.head;
  }
}

TEST(ReadRequest, HeadLimit) {
  // 70,000 bytes without a blank line are refused.
  LogCapture logs("brevanto_core=debug");
  ScriptedStream stream;
  // Over 70000 bytes with no blank line pass kMaxHeadSize (65536).
  stream.data("GET / HTTP/1.1\r\nX: " + std::string(70000, 'a')).end();
  std::string pending;
  EXPECT_EQ(read_request(stream, pending, "h", kFast).status, ReadStatus::Refused);
  EXPECT_TRUE(logs.has_message("MITM request headers too large for h"));

  // A head that completes within the read that crosses the limit is accepted.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(65530, 'a') + "\r\n\r\n";
  // The head is 65553 bytes: 19 for the request line and "X: ", 65530 of value and 4 for the two
  // CRLFs, 17 past kMaxHeadSize, yet it comes in one read that also holds its end.
  ScriptedStream crossing;
  crossing.data(head);
  EXPECT_EQ(read_request(crossing, pending, "h", kFast).status, ReadStatus::Message);
}

// A body of exactly kMaxProxyBody bytes is read: the limit itself is allowed.
TEST(ReadRequest, LargestBodyIsRead) {
  std::string body(kMaxProxyBody, 'b');
  ScriptedStream stream;
  stream.data("PUT / HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n" + body);
  std::string pending;
  RequestRead read = read_request(stream, pending, "h", kFast);
  ASSERT_EQ(read.status, ReadStatus::Message);
  EXPECT_EQ(read.request.body.size(), kMaxProxyBody);
}

// A stall or a read error while reading the head, a length body, a chunk's control line or a
// chunk's data each has its own log line, and all end Refused.
TEST(ReadRequest, TimeOutsAndReadErrors) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked_head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::function<void(ScriptedStream&)> script;
    std::string log;
  } cases[] = {
      {[](ScriptedStream& s) { s.data("GET / HT").stall(); }, "MITM client header read timed out for h"},
      {[](ScriptedStream& s) { s.data("GET / HT").error("boom"); }, "MITM read from client for h: boom"},
      {[&](ScriptedStream& s) { s.data(head + "he").stall(); }, "MITM client body read timed out for h"},
      {[&](ScriptedStream& s) { s.data(head + "he").error("boom"); }, "MITM reading request body for h: boom"},
      {[&](ScriptedStream& s) { s.data(chunked_head + "4\r").stall(); },
       "MITM chunked request body read failed for h: chunked control line read timed out"},
      {[&](ScriptedStream& s) { s.data(chunked_head + "4\r\nW").stall(); },
       "MITM chunked request body read failed for h: chunked body read timed out"},
      {[&](ScriptedStream& s) { s.data(chunked_head + "4\r").error("boom"); },
       "MITM chunked request body read failed for h: read error mid-chunked-control-line"},
      {[&](ScriptedStream& s) { s.data(chunked_head + "4\r\nW").error("boom"); },
       "MITM chunked request body read failed for h: read error mid-chunked-body"},
  };
  for (const Case& c : cases) {
    LogCapture logs("brevanto_core=debug");
    ScriptedStream stream;
    c.script(stream);
    std::string pending;
    // With kFast's 50 ms, a stall ends long before the 5 s bound.
    auto started = Clock::now();
    EXPECT_EQ(read_request(stream, pending, "h", kFast).status, ReadStatus::Refused) << c.log;
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{c.log});
  }
}

// An upload on a slow link goes on as long as each read brings something,
// however long the whole body takes.
TEST(ReadRequest, EveryBodyReadHasADeadlineOfItsOwn) {
  // Each read may wait up to 1 s: the two 600 ms pauses add up to 1.2 s, over that, but each alone
  // is under it.
  const Timings timings{.read_timeout = 1000ms};
  for (std::string head : {"POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    bool chunked = head.find("chunked") != std::string::npos;
    // In chunked form each piece gets its own hex size line, so "ab" becomes "2\r\nab\r\n".
    auto piece = [&](std::string bytes) { return chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : bytes; };
    ScriptedStream stream;
    stream.data(head).data(piece("ab")).pause(600ms).data(piece("cd")).pause(600ms).data(piece("ef"));
    // The last chunk, with no trailers, ends the chunked body.
    if (chunked) stream.data("0\r\n\r\n");
    std::string pending;
    RequestRead read = read_request(stream, pending, "h", timings);
    ASSERT_EQ(read.status, ReadStatus::Message) << head;
    EXPECT_EQ(read.request.body, "abcdef");
  }
}

// Chunked bytes are appended to what buffer already holds and stop at the body's final CRLF; bytes
// read beyond it go to excess.
TEST(ReadChunkedBody, LeavesTheBufferAtTheBodysEnd) {
  ScriptedStream stream;
  stream.data("4\r\nWiki\r\n0\r\n\r\nNEXT");
  std::string buffer = "HEAD";
  std::string excess;
  auto payload = read_chunked_body(stream, buffer, 4, "h", excess, kFast);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "Wiki");
  EXPECT_EQ(buffer, "HEAD4\r\nWiki\r\n0\r\n\r\n");
  EXPECT_EQ(excess, "NEXT");
}

// Each limit gives its own error text and its own debug line.
TEST(ReadChunkedBody, LimitsAreLogged) {
  {
    LogCapture logs("brevanto_core=debug");
    ScriptedStream stream;
    // a00001 in hex is 10485761, one more than kMaxProxyBody, so the size line alone refuses the
    // body.
    stream.data("a00001\r\n");
    std::string buffer, excess;
    EXPECT_EQ(read_chunked_body(stream, buffer, 0, "h", excess, kFast).error(), "body too large");
    EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{"chunked body exceeds MAX_PROXY_BODY for h"});
  }
  {
    LogCapture logs("brevanto_core=debug");
    ScriptedStream stream;
    // A 10 MiB control line with no CRLF is refused as too long before any chunk data.
    stream.data("1;" + std::string(kMaxProxyBody, 'x'));
    std::string buffer, excess;
    EXPECT_EQ(read_chunked_body(stream, buffer, 0, "h", excess, kFast).error(), "chunked control line too long");
    EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{"chunked control line too long for h"});
  }
}

// What one read_response gave.
struct GotResponse {
  ReadStatus status;
  int32_t code = 0;
  std::string body{};
  std::string raw{};
  // read_responses goes on to the next response only while this is true.
  bool reusable = false;
  bool cut = false;  // ended short of its framing
  bool operator==(const GotResponse&) const = default;
};

std::ostream& operator<<(std::ostream& out, const GotResponse& got) {
  return out << "{" << static_cast<int>(got.status) << " " << got.code << " body '" << got.body << "' raw '"
             << got.raw << "' reusable " << got.reusable << " cut " << got.cut << "}";
}

// Reads one response per method given, stopping after one that is not a
// reusable message.
std::vector<GotResponse> read_responses(ByteStream& stream, std::vector<std::string> methods) {
  // One pending buffer across reads; a non-message or a non-reusable response stops the loop, so
  // later methods go unread.
  std::vector<GotResponse> got;
  std::string pending;
  for (const std::string& method : methods) {
    // The method matters because a response to HEAD has no body whatever its length says.
    ResponseRead read = read_response(stream, pending, "h", method, kFast);
    got.push_back({read.status, read.response.status, read.response.body, read.response.raw, read.reusable,
                   !read.response.cut.empty()});
    if (read.status != ReadStatus::Message || !read.reusable) break;
  }
  return got;
}

struct ResponseCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> methods;
  std::vector<GotResponse> expected;
};

std::vector<ResponseCase> response_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The chunk's 7 data bytes are CRLF, "0", CRLF, CRLF, the same bytes as a last chunk.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n";
  // Content-Length 1234 but answered to HEAD, so no body follows and ok is the next response.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  // After a 101 the bytes that follow are not read as a body.
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // No length and no chunking: the body runs until the stream ends, so the connection is not
  // reusable.
  const std::string unframed = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it";
  using S = ReadStatus;
  // Two equal lengths are accepted and differing ones are Invalid; a partial head still counts as
  // a cut message carrying its status, 404.
  return {
      {"length", ok + ok, {"GET", "GET"}, {{S::Message, 200, "hello", ok, true}, {S::Message, 200, "hello", ok, true}}},
      // Chunk data holding a last-chunk pattern does not end the body early.
      {"chunked", chunked + ok, {"GET", "GET"},
       {{S::Message, 200, "\r\n0\r\n\r\n", chunked, true}, {S::Message, 200, "hello", ok, true}}},
      // Interim responses are passed over; raw keeps them for a faithful relay.
      {"interim", interim + ok, {"POST"}, {{S::Message, 200, "hello", interim + ok, true}}},
      {"head", head + ok, {"HEAD", "GET"}, {{S::Message, 200, "", head, true}, {S::Message, 200, "hello", ok, true}}},
      {"no content", no_content + ok, {"GET", "GET"},
       {{S::Message, 204, "", no_content, true}, {S::Message, 200, "hello", ok, true}}},
      {"switching protocols", upgrade + "\x81\x00", {"GET"}, {{S::Message, 101, "", upgrade, true}}},
      {"until close", unframed, {"GET"}, {{S::Message, 200, "all of it", unframed, false}}},
      // What arrived of a message cut short, marked as cut.
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", {"GET"},
       {{S::Message, 200, "hello", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, true}}},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n3\r\nab", {"GET"},
       {{S::Message, 200, "Wiki", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n3\r\nab", false,
         true}}},
      {"partial head", "HTTP/1.1 404 Not Found\r\nX: y", {"GET"},
       {{S::Message, 404, "", "HTTP/1.1 404 Not Found\r\nX: y", false, true}}},
      {"a head wholly in bare LFs", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", {"GET"}, {{S::Invalid}}},
      {"only an interim response", "HTTP/1.1 100 Continue\r\n\r\n", {"GET"}, {{S::Closed}}},
      {"nothing", "", {"GET"}, {{S::Closed}}},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", {"GET"},
       {{S::Refused}}},
      // A fault in the body: the bytes up to it, as a message cut short.
      {"malformed chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst;\r\nzz\r\nafter", {"GET"},
       {{S::Message, 200, "first;", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst;\r\nzz\r\n", false,
         true}}},
      {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {"GET"},
       {{S::Message, 200, "hello", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", true}}},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {"GET"},
       {{S::Invalid}}},
      {"length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", {"GET"}, {{S::Invalid}}},
      {"bare LF in the head", "HTTP/1.1 200 OK\r\nX: y\nContent-Length: 5\r\n\r\nhello", {"GET"}, {{S::Invalid}}},
      {"white space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", {"GET"},
       {{S::Invalid}}},
      {"folded line in an interim head", "HTTP/1.1 100 Continue\r\n X: y\r\n\r\n" + ok, {"GET"}, {{S::Invalid}}},
  };
}

// An empty input has nothing to split and no bytes to feed one at a time, so only the whole stream
// is read.
TEST(ReadResponse, TableWholeBytewiseAndAtEverySplit) {
  for (const ResponseCase& c : response_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedStream whole;
    whole.data(c.bytes).end();
    if (c.bytes.empty()) {
      EXPECT_EQ(read_responses(whole, c.methods), c.expected);
      continue;
    }
    EXPECT_EQ(read_responses(whole, c.methods), c.expected);
    ScriptedStream bytewise = ScriptedStream::bytewise(c.bytes);
    bytewise.end();
    EXPECT_EQ(read_responses(bytewise, c.methods), c.expected);
    for_each_split(c.bytes, [&](ScriptedStream& stream, size_t) { ASSERT_EQ(read_responses(stream, c.methods), c.expected); });
  }
}

// The interim 100's header is left out; headers, status and reason are the final response's.
TEST(ReadResponse, HeadersOfTheFinalResponse) {
  ScriptedStream stream;
  stream.data("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\nA: b\r\n\r\n");
  std::string pending;
  ResponseRead read = read_response(stream, pending, "h", "POST", kFast);
  ASSERT_EQ(read.status, ReadStatus::Message);
  EXPECT_EQ(read.response.headers, (HeaderList{{"Content-Length", "0"}, {"A", "b"}}));
  EXPECT_EQ(read.response.status, 201);
  EXPECT_EQ(read.response.reason, "Created");
}

// 20000000 is over 10485760: refused after the head, with the body step never read.
TEST(ReadResponse, OversizedLengthIsRefusedOnceTheHeadIsRead) {
  LogCapture logs("brevanto_core=debug");
  ScriptedStream stream;
  stream.data("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n").data("never read");
  std::string pending;
  EXPECT_EQ(read_response(stream, pending, "h", "GET", kFast).status, ReadStatus::Refused);
  EXPECT_EQ(stream.steps_left(), 1u);
  EXPECT_EQ(logs.messages(log::Level::Debug),
            std::vector<std::string>{"MITM rejecting response with oversized Content-Length for h: 20000000 > 10485760"});
}

// cut says how the message ended short and how many body bytes came first.
TEST(ReadResponse, RefusalsAndEndsAreLogged) {
  struct Case {
    std::function<void(ScriptedStream&)> script;
    ReadStatus status;
    std::string log;
    std::string cut{};
  } cases[] = {
      {[](ScriptedStream& s) { s.data("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"); },
       ReadStatus::Refused,
       "MITM rejecting response with both Transfer-Encoding and Content-Length for h (RFC 7230 §3.3.3)"},
      {[](ScriptedStream& s) { s.data("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXY"); },
       ReadStatus::Message, "MITM upstream sent a malformed chunked body for h: chunk data not terminated by CRLF",
       "the origin sent a malformed chunked body: chunk data not terminated by CRLF"},
      // A body that runs until the origin closes is cut when it ends any
      // other way.
      {[](ScriptedStream& s) { s.data("HTTP/1.1 200 OK\r\n\r\npartial").stall(); }, ReadStatus::Message,
       "MITM read from upstream timed out for h", "the origin sent nothing for 50ms after 7 body bytes"},
      {[](ScriptedStream& s) { s.data("HTTP/1.1 200 OK\r\n\r\npartial").error("reset"); }, ReadStatus::Message,
       "MITM read from upstream for h: reset", "reading from the origin failed: reset after 7 body bytes"},
      {[](ScriptedStream& s) { s.data("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npartial").end(); },
       ReadStatus::Message, "", "the origin closed the connection after 7 of 9 body bytes"},
  };
  // Every case here leaves the connection not reusable.
  for (const Case& c : cases) {
    LogCapture logs("brevanto_core=debug");
    ScriptedStream stream;
    c.script(stream);
    std::string pending;
    ResponseRead read = read_response(stream, pending, "h", "GET", kFast);
    EXPECT_EQ(read.status, c.status) << c.log;
    EXPECT_FALSE(read.reusable);
    EXPECT_EQ(read.response.cut, c.cut);
    // An empty log means the early end logs nothing and only sets cut.
    EXPECT_EQ(logs.messages(log::Level::Debug), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// problem says why no response came: an end with nothing read is Closed, a read error after only
// an interim response is Refused.
TEST(ReadResponse, NoAnswerSaysWhy) {
  struct Case {
    std::function<void(ScriptedStream&)> script;
    ReadStatus status;
    std::string problem;
  } cases[] = {
      {[](ScriptedStream& s) { s.end(); }, ReadStatus::Closed, "the origin closed the connection without answering"},
      {[](ScriptedStream& s) { s.data("HTTP/1.1 100 Continue\r\n\r\n").error("reset"); }, ReadStatus::Refused,
       "reading from the origin failed: reset without answering"},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    c.script(stream);
    std::string pending;
    ResponseRead read = read_response(stream, pending, "h", "POST", kFast);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.problem, c.problem);
  }
}

// A response framed by close that passes kMaxProxyBody is refused; the logged 10485780 bytes are
// the 19-byte head plus the 10485761-byte body.
TEST(ReadResponse, BufferLimit) {
  LogCapture logs("brevanto_core=debug");
  ScriptedStream stream;
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  stream.data(head + std::string(kMaxProxyBody + 1, 'x'));
  std::string pending;
  EXPECT_EQ(read_response(stream, pending, "h", "GET", kFast).status, ReadStatus::Refused);
  EXPECT_EQ(logs.messages(log::Level::Debug),
            std::vector<std::string>{"MITM response body exceeded MAX_PROXY_BODY for h (10485780 bytes) — closing upstream"});

  // A length response may fill the whole limit, however its bytes arrive.
  ScriptedStream largest;
  // A Content-Length of exactly the limit, arriving as 10485750 and then 10 bytes, is read whole.
  largest.data("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n")
      .data(std::string(kMaxProxyBody - 10, 'y'))
      .data(std::string(10, 'y'));
  ResponseRead read = read_response(largest, pending, "h", "GET", kFast);
  EXPECT_EQ(read.status, ReadStatus::Message);
  EXPECT_EQ(read.response.body.size(), kMaxProxyBody);
}

}  // namespace
}  // namespace brevanto::network_proxy

namespace brevanto::network_proxy {
namespace {

using test::chunk_encoded;
using test::patterned;

TEST(RelayResponse, ALargeResponseReachesTheClientWholeAndOnlyItsStartIsKept) {
  // 10785760 bytes, 300000 over kMaxProxyBody, too large to hold, so it is relayed.
  const std::string body = patterned(kMaxProxyBody + 300000);
  struct Case {
    std::string name;
    std::string response;
    bool ends_with_stream;
  } cases[] = {
      {"length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body, false},
      // Chunks that straddle the buffered part and the relayed part.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_encoded(body, 1000003, "Trailer: t\r\n"), false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + body, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next response's first bytes arrive with the end of this one.
    const std::string next = c.ends_with_stream ? "" : "HTTP/1.1 204 No Content\r\n\r\n";
    ScriptedStream upstream;
    // Two steps of about half the response each, so the response crosses a read boundary.
    size_t half = c.response.size() / 2;
    upstream.data(c.response.substr(0, half)).data(c.response.substr(half) + next);
    if (c.ends_with_stream) upstream.end();
    ScriptedStream client;
    std::string pending;
    ResponseRead got = relay_response(upstream, pending, "h", "GET", client, kFast);
    ASSERT_EQ(got.status, ReadStatus::Message);
    EXPECT_TRUE(got.relayed);
    EXPECT_FALSE(got.client_write_failed);
    // Compared with == so a mismatch prints only the sizes, not 10 MiB of text.
    EXPECT_TRUE(client.written() == c.response) << "the client got " << client.written().size() << " bytes of "
                                                << c.response.size();
    EXPECT_EQ(got.response.status, 200);
    // A relayed response keeps no raw copy.
    EXPECT_TRUE(got.response.raw.empty());
    EXPECT_EQ(got.body_size, body.size());
    // Only the first kCapturedBodyLimit bytes of the body are kept, while body_size counts them
    // all.
    EXPECT_TRUE(got.response.body == body.substr(0, kCapturedBodyLimit));
    EXPECT_EQ(got.reusable, !c.ends_with_stream);
    // What arrived after this response stays in pending for the next read.
    EXPECT_EQ(pending, next);
  }
}

// Below the limit nothing is written to the client; the whole response is in raw and the bytes
// after it are in pending.
TEST(RelayResponse, ASmallResponseIsHeldAsReadResponseHoldsIt) {
  ScriptedStream upstream;
  upstream.data("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP");
  ScriptedStream client;
  std::string pending;
  ResponseRead got = relay_response(upstream, pending, "h", "GET", client, kFast);
  ASSERT_EQ(got.status, ReadStatus::Message);
  EXPECT_FALSE(got.relayed);
  EXPECT_EQ(client.write_count(), 0u);
  EXPECT_EQ(got.response.raw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(got.body_size, 2u);
  EXPECT_EQ(pending, "HTTP");
}

TEST(RelayResponse, StopsAtAClientThatFailsOrAMalformedChunk) {
  // The head promises kMaxProxyBody + 1 bytes, too many to hold, so relaying starts right after
  // it.
  const std::string big_head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMaxProxyBody + 1);
  {
    ScriptedStream upstream;
    upstream.data(big_head + "abc");
    ScriptedStream client;
    // Every write to the client fails.
    client.fail_writes("broken pipe");
    std::string pending;
    ResponseRead got = relay_response(upstream, pending, "h", "GET", client, kFast);
    EXPECT_TRUE(got.relayed);
    EXPECT_TRUE(got.client_write_failed);
    EXPECT_FALSE(got.reusable);
    // Nothing more was read once the client was gone.
    EXPECT_EQ(upstream.steps_left(), 0u);
  }
  {
    LogCapture logs("brevanto_core=debug");
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                fmt::format("{:x}\r\n", kMaxProxyBody) + std::string(kMaxProxyBody, 'x');
    ScriptedStream upstream;
    // "XY" sits where the CRLF after the chunk data belongs.
    upstream.data(chunked).data("XY1\r\n");
    ScriptedStream client;
    std::string pending;
    ResponseRead got = relay_response(upstream, pending, "h", "GET", client, kFast);
    EXPECT_TRUE(got.relayed);
    EXPECT_FALSE(got.reusable);
    // The bytes up to the fault went on; nothing after it.
    EXPECT_EQ(client.written(), chunked + "XY");
    EXPECT_TRUE(logs.has_message("MITM upstream sent a malformed chunked body for h: chunk data not terminated by CRLF"));
  }
}

// A client that stops taking a relayed response partway through a write
// (its peer gone, the capture stopped): the body counts what it took of
// that write too, no more and no less, whether the cut falls in the head,
// the first write, a later one, or a chunk's framing. Every payload byte is
// an 'x' and no other byte is, so what the client has of the body is
// counted here without decoding it.
TEST(RelayResponse, ACutWriteCountsWhatTheClientTookOfIt) {
  std::string chunked_body;
  for (int chunk = 0; chunk < 40; ++chunk) chunked_body += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  chunked_body += "0\r\n\r\n";
  struct Framing {
    std::string_view name;
    std::string response;
  } framings[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x')},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
  };
  for (const Framing& framing : framings) {
    // Offset of the first body byte.
    const size_t head = framing.response.find("\r\n\r\n") + 4;
    // In the head; in the first write; inside a later read's write, in a
    // chunk's data and in its size line.
    for (size_t taken : {size_t{10}, head + 500, size_t{12345}, size_t{30003}}) {
      // For the chunked framing a cut at head + 500 leaves 5 framing bytes ("3e8" and CRLF) and
      // 495 payload bytes, so body_size must be 495; a cut at 10 falls in the head, giving 0.
      SCOPED_TRACE(fmt::format("{}, cut after {} bytes", framing.name, taken));
      ScriptedStream upstream;
      // Three reads: the head plus 1000 bytes, then 20000, then the rest, so a cut can fall in any
      // of them.
      upstream.data(framing.response.substr(0, head + 1000))
          .data(framing.response.substr(head + 1000, 20000))
          .data(framing.response.substr(head + 21000))
          .end();
      ScriptedStream client;
      // The client accepts exactly taken bytes, then fails with broken pipe.
      client.take_only(taken, "broken pipe");
      std::string pending;
      ResponseRead got = relay_response(upstream, pending, "h", "GET", client, kFast, Relay::AsItArrives);
      ASSERT_TRUE(got.relayed);
      EXPECT_TRUE(got.client_write_failed);
      ASSERT_EQ(client.written().size(), taken);
      // If the cut falls inside the head, the body view is empty.
      const std::string_view body = std::string_view(client.written()).substr(std::min(head, taken));
      const auto payload = static_cast<uint64_t>(std::count(body.begin(), body.end(), 'x'));
      EXPECT_EQ(got.body_size, payload);
      // The kept body holds exactly the payload bytes the client took.
      EXPECT_EQ(got.response.body, std::string(payload, 'x'));
    }
  }
}

}  // namespace
}  // namespace brevanto::network_proxy
