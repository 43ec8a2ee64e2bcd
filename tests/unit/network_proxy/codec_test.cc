// Header blocks, lookups, URL, Host and CONNECT parsing, status lines,
// framing checks, re-encoding and the JSON header form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "support/log_capture.h"

namespace brevanto::network_proxy {
namespace {

using testing::LogCapture;

// Each case gives the raw input, the header pairs expected back and the byte length of the head,
// which skips the first line and counts through the blank line but never the body. For example,
// the first input is the request line (16 bytes), "A: 1\r\n" (6), "B:2\r\n" (5) and "\r\n" (2),
// which gives 29, so "body" lies outside the count. The second input ends its lines with bare
// "\n", giving 16 + 5 + 1 = 22.
TEST(ParseHeaders, BlockEndsAtTheFirstBlankLine) {
  struct Case {
    std::string input;
    HeaderList headers;
    // The offset where the body would begin, or the whole input's size when no blank line is
    // found.
    size_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nA: 1\r\nB:2\r\n\r\nbody", {{"A", "1"}, {"B", "2"}}, 29},
      {"HTTP/1.1 200 OK\nX: y\n\nrest", {{"X", "y"}}, 22},
      // A line without a colon is passed over; the value keeps later colons.
      {"GET / HTTP/1.1\r\nnocolon\r\nX: a:b\r\n\r\n", {{"X", "a:b"}}, 35},
      // No blank line: every line after the first, the whole input.
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2", {{"A", "1"}, {"B", "2"}}, 26},
      // Duplicates keep their order; names and values are trimmed.
      {"X\r\n  Set-Cookie :  a=1 \r\nSet-Cookie: b=2\r\n\r\n", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, 44},
      {"", {}, 0},
      // An empty line inside a block that ends later stops the list.
      {"GET / HTTP/1.1\r\nA: 1\n\nB: 2\r\n\r\n", {{"A", "1"}}, 30},
      // A line of carriage returns is empty too.
      {"HTTP/1.1 200 OK\nA: 1\n\r\r\nB: 2\n\n", {{"A", "1"}}, 30},
  };
  // The raw input is streamed into each failure message, so a failing case shows which input it
  // was.
  for (const Case& c : cases) {
    HeaderBlock block = parse_headers(c.input);
    EXPECT_EQ(block.headers, c.headers) << c.input;
    EXPECT_EQ(block.length, c.length) << c.input;
  }
}

// The byte 0xFF is not valid UTF-8, so the value keeps the readable "a" and gains U+FFFD, encoded
// as the three bytes EF BF BD.
TEST(ParseHeaders, DecodesInvalidUtf8Lossily) {
  HeaderBlock block = parse_headers("GET / HTTP/1.1\r\nX: a\xff\r\n\r\n");
  ASSERT_EQ(block.headers.size(), 1u);
  EXPECT_EQ(block.headers[0].value, "a\xEF\xBF\xBD");
}

// The lookup compares names without regard to ASCII case and returns the first pair that matches,
// so the later "x" is never seen. A name that is absent gives nullopt rather than an empty string.
TEST(GetHeader, FirstMatchIgnoringAsciiCase) {
  HeaderList headers{{"Content-Type", "text/html"}, {"content-type", "x"}};
  EXPECT_EQ(get_header(headers, "content-type"), "text/html");
  EXPECT_EQ(get_header(headers, "CONTENT-TYPE"), "text/html");
  EXPECT_EQ(get_header(headers, "content-length"), std::nullopt);
}

// An absolute target is taken apart into checked pieces only: the scheme,
// the host as canonical_host_name reads it, the port, and what follows as
// the origin-form target.
TEST(ParseAbsoluteTarget, GivesTheOriginAndTheTargetInOriginForm) {
  // Each expected origin is given as host, port and a TLS flag. The target is the path and query
  // that the request line carries once the scheme and authority are gone.
  struct Case {
    std::string method;
    std::string url;
    Origin origin;
    std::string target;
  } cases[] = {
      {"GET", "http://origin", {"origin", 80, false}, "/"},
      {"GET", "https://h:8443/a?b", {"h", 8443, true}, "/a?b"},
      {"GET", "HTTP://FQ.Test/x", {"fq.test", 80, false}, "/x"},
      {"GET", "hTTpS://fq.test./", {"fq.test", 443, true}, "/"},
      {"GET", "http://h?q/x", {"h", 80, false}, "/?q/x"},
      {"GET", "http://bücher.test:8080/p", {"xn--bcher-kva.test", 8080, false}, "/p"},
      {"GET", "http://[::1]:81//evil.test/x", {"[::1]", 81, false}, "//evil.test/x"},
      // OPTIONS of a URL with neither path nor query names the server.
      {"OPTIONS", "http://h:81", {"h", 81, false}, "*"},
      {"OPTIONS", "http://h/", {"h", 80, false}, "/"},
      {"OPTIONS", "http://h?x", {"h", 80, false}, "/?x"},
  };
  // ASSERT ends the case at the first refusal and prints the refusal's reason, so the origin and
  // target checks never touch an empty result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_absolute_target(c.method, c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->origin, c.origin);
    EXPECT_EQ(parsed->target, c.target);
  }
  // The port is left out of the Host value only when it is the scheme's default: 80 without TLS,
  // or 443 with it. The mixed pairs, such as TLS on port 80, keep an explicit ":80".
  EXPECT_EQ((Origin{"h", 80, false}).host_header_value(), "h");
  EXPECT_EQ((Origin{"h", 443, true}).host_header_value(), "h");
  EXPECT_EQ((Origin{"h", 80, true}).host_header_value(), "h:80");
  EXPECT_EQ((Origin{"h", 443, false}).host_header_value(), "h:443");
}

// The reasons are compared as exact strings, so any change to their wording or quoting must be
// made here as well. A backslash in a name is shown doubled inside the quoted host.
TEST(ParseAbsoluteTarget, RefusesWhatNamesNoHostOrHidesAnother) {
  const std::pair<std::string, std::string> cases[] = {
      {"/path", "it is no absolute URL"},
      {"http:/x", "it is no absolute URL"},
      {"ftp://h/", "its scheme \"ftp\" is neither http nor https"},
      {"ws://h/", "its scheme \"ws\" is neither http nor https"},
      {"http://", "it names no host"},
      {"https://?x", "it names no host"},
      {"http://fq.test@evil.test/", "it carries user information"},
      {"http://user:pw@h/", "it carries user information"},
      {"http://h:0/", "its authority \"h:0\" is no host and port 1-65535"},
      {"http://h:+80/", "its authority \"h:+80\" is no host and port 1-65535"},
      {"http://[::1/", "its authority \"[::1\" is no host and port 1-65535"},
      {"http://fq..test/", "the host name \"fq..test\" has an empty label"},
      {"http://a#b/", "the host name \"a#b\" holds U+0023 \"#\", which no name may hold"},
      {"http://a\\b/", "the host name \"a\\\\b\" holds U+005C \"\\\\\", which no name may hold"},
  };
  // The method is always GET here, so none of these refusals depends on the OPTIONS rule for "*".
  for (const auto& [url, reason] : cases) {
    SCOPED_TRACE(url);
    auto parsed = parse_absolute_target("GET", url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), reason);
  }
}

// On a connection for one origin a target is a path, "*" for OPTIONS, or
// an absolute URL of that very origin (given as its path); whatever would
// name another host once written after the connection's is refused.
TEST(OriginFormTarget, IsAPathOfTheConnectionsOriginOrRefused) {
  // The two origins differ in both TLS and port, so a URL can match the host and still be refused
  // for its scheme or its port.
  const Origin tls{"fq.test", 443, true};
  const Origin plain{"fq.test", 8080, false};
  struct Case {
    Origin origin;
    std::string method;
    std::string target;
    // The value is the origin-form target that is kept; the error is the exact reason for the
    // refusal, and both are checked by one comparison.
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {tls, "GET", "/a?b", "/a?b"},
      {tls, "GET", "//evil.test/x", "//evil.test/x"},
      {tls, "OPTIONS", "*", "*"},
      {tls, "GET", "https://FQ.TEST/a", "/a"},
      {tls, "GET", "https://fq.test:443?q", "/?q"},
      {tls, "OPTIONS", "https://fq.test", "*"},
      {plain, "GET", "http://fq.test:8080/p", "/p"},
      {tls, "GET", "*", std::unexpected("\"*\" is the target of OPTIONS alone")},
      {tls, "GET", "@evil.test/t-at", std::unexpected("it is neither a path, \"*\" nor an absolute URL")},
      {tls, "GET", ".evil.test/t-dot", std::unexpected("it is neither a path, \"*\" nor an absolute URL")},
      {tls, "GET", ":8443/t-port", std::unexpected("it is neither a path, \"*\" nor an absolute URL")},
      {tls, "GET", "evil.test/x", std::unexpected("it is neither a path, \"*\" nor an absolute URL")},
      {tls, "GET", "http://evil.test/x",
       std::unexpected("it names http://evil.test:80, not https://fq.test:443, the origin of its connection")},
      {tls, "GET", "http://fq.test:443/x",
       std::unexpected("it names http://fq.test:443, not https://fq.test:443, the origin of its connection")},
      {tls, "GET", "https://fq.test:8443/x",
       std::unexpected("it names https://fq.test:8443, not https://fq.test:443, the origin of its connection")},
      {plain, "GET", "http://fq.test/x",
       std::unexpected("it names http://fq.test:80, not http://fq.test:8080, the origin of its connection")},
      {tls, "GET", "https://fq.test@evil.test/x", std::unexpected("it carries user information")},
  };
  // std::expected compares equal only when both hold a value or both hold an error, and those
  // contents are equal, so the refusal text is checked too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(origin_form_target(c.method, c.target, c.origin), c.expected);
  }
}

// Only the second word of the request line changes: the HTTP/1.0 version, the other headers and
// the bytes after the head are kept as they were.
TEST(WithRequestTarget, ReplacesTheTargetAloneAndHostHeadersAreCounted) {
  EXPECT_EQ(with_request_target("GET https://h/a?b HTTP/1.0\r\nHost: h\r\n\r\nbody", "/a?b"),
            "GET /a?b HTTP/1.0\r\nHost: h\r\n\r\nbody");
  // Only headers named exactly Host, in any ASCII case, are counted, so X-Host is not a second
  // one. Two Host headers count as several even when their values are equal.
  EXPECT_FALSE(has_several_hosts({{"Host", "a"}, {"X-Host", "b"}}));
  EXPECT_TRUE(has_several_hosts({{"Host", "a"}, {"hOST", "a"}}));
}

// Whitespace around the value is trimmed and the port falls back to 80. A bracketed IPv6 literal
// keeps its brackets in the host; a value that is blank or has a bad port gives nullopt.
TEST(ParseHostHeader, PortRules) {
  struct Case {
    std::string value;
    std::optional<HostAndPort> result;
  } cases[] = {
      {" origin ", HostAndPort{"origin", 80}},
      {"h:65535", HostAndPort{"h", 65535}},
      {"[::1]:8080", HostAndPort{"[::1]", 8080}},
      {"[::1]", HostAndPort{"[::1]", 80}},
      {"h:65536", std::nullopt},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:abc", std::nullopt},
      {"[::1", std::nullopt},
      {"  ", std::nullopt},
  };
  // Each case's raw value is printed when it fails; spaces matter here, so watch for them.
  for (const Case& c : cases) EXPECT_EQ(parse_host_header(c.value), c.result) << c.value;
}

// Unlike the Host header, a CONNECT target with no port falls back to 443.
TEST(ParseConnectTarget, FallsBackTo443AndRefusesMalformedTargets) {
  EXPECT_EQ(parse_connect_target("origin:8443"), (HostAndPort{"origin", 8443}));
  EXPECT_EQ(parse_connect_target("origin"), (HostAndPort{"origin", 443}));
  EXPECT_EQ(parse_connect_target("[::1]:8443"), (HostAndPort{"[::1]", 8443}));
  EXPECT_EQ(parse_connect_target("[::1]"), (HostAndPort{"[::1]", 443}));
  EXPECT_EQ(parse_connect_target("o:1"), (HostAndPort{"o", 1}));
  EXPECT_EQ(parse_connect_target("o:65535"), (HostAndPort{"o", 65535}));
  // The host in its canonical form: no trailing dot, an international name in ASCII.
  EXPECT_EQ(parse_connect_target("origin.:8443"), (HostAndPort{"origin", 8443}));
  EXPECT_EQ(parse_connect_target("bücher.example"), (HostAndPort{"xn--bcher-kva.example", 443}));
  // Each refused target is paired with the exact reason the parser must return.
  struct Case {
    std::string_view target;
    std::string_view reason;
  } refused[] = {
      {"127.0.0.1:99999", "its port '99999' is not 1-65535"},
      {"127.0.0.1:65536", "its port '65536' is not 1-65535"},
      {"127.0.0.1:0", "its port '0' is not 1-65535"},
      {"127.0.0.1:-1", "its port '-1' is not 1-65535"},
      {"origin:x", "its port 'x' is not 1-65535"},
      {"origin:", "its port '' is not 1-65535"},
      {"a:1:2", "its port '1:2' is not 1-65535"},
      {"[::1", "its IPv6 host has no closing \"]\""},
      {"[::1]x", "its host is followed by something other than a port"},
      {":443", "it names no host"},
      {"[]:443", "it names no host"},
      {"::1:443", "it names no host"},
      {"", "it names no host"},
      {"b\xFC" "cher:443", "the host name \"b\uFFFDcher\" is not valid UTF-8"},
  };
  // ASSERT_FALSE guards the error() call below, which may be read only from a result that holds an
  // error.
  for (const Case& c : refused) {
    auto parsed = parse_connect_target(c.target);
    ASSERT_FALSE(parsed) << c.target;
    EXPECT_EQ(parsed.error(), c.reason) << c.target;
  }
}

// CONNECT targets, forward URLs' authorities and Host headers read a port
// by one rule: decimal digits only, 1-65535.
TEST(PortRule, OneRuleForConnectTargetsUrlsAndHostHeaders) {
  // A value of nullopt means all three parsers must refuse that port. "08080" is taken as 8080
  // because leading zeros are allowed, but "00" is refused because its value is 0.
  struct Case {
    std::string_view port;
    std::optional<uint16_t> value;
  } cases[] = {
      {"1", 1},           {"443", 443},         {"65535", 65535},     {"08080", 8080},
      {"0", std::nullopt}, {"00", std::nullopt}, {"+443", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt},  {" 443", std::nullopt}, {"65536", std::nullopt},
      {"4a3", std::nullopt}, {"0x1bb", std::nullopt}, {"123456", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every authority has a colon, so the default port given to split_authority is never the one
    // used, and "origin:" checks the empty port.
    const std::string authority = fmt::format("origin:{}", c.port);
    SCOPED_TRACE(authority);
    // The expected pair is built once, so all three parsers are held to the same host and port.
    const std::optional<HostAndPort> expected =
        c.value ? std::optional<HostAndPort>(HostAndPort{"origin", *c.value}) : std::nullopt;
    auto target = parse_connect_target(authority);
    // The expected result from parse_connect_target is turned into an optional, which drops its
    // error text, so only whether it was accepted and what it gave are compared.
    EXPECT_EQ(target ? std::optional<HostAndPort>(*target) : std::nullopt, expected);
    EXPECT_EQ(split_authority(authority, 80), expected);
    EXPECT_EQ(parse_host_header(authority), expected);
  }
}

// The second argument is the port used when the authority names none.
TEST(SplitAuthority, HostsPortsAndIpv6Literals) {
  EXPECT_EQ(split_authority("h", 80), (HostAndPort{"h", 80}));
  EXPECT_EQ(split_authority("h:8080", 443), (HostAndPort{"h", 8080}));
  EXPECT_EQ(split_authority("[::1]", 443), (HostAndPort{"[::1]", 443}));
  EXPECT_EQ(split_authority("[::1]:81", 80), (HostAndPort{"[::1]", 81}));
  // An authority that is empty, has no host, has an empty or out-of-range port, has a second colon
  // or has a broken bracket is refused, whatever the default port.
  for (const char* bad : {"", ":80", "h:", "h:99999", "h:1:2", "[::1", "[::1]x", "[::1]:"}) {
    EXPECT_EQ(split_authority(bad, 80), std::nullopt) << bad;
  }
  // host_without_port never refuses. An unclosed bracket comes back unchanged rather than being
  // cut at its last colon.
  EXPECT_EQ(host_without_port("origin:8080"), "origin");
  EXPECT_EQ(host_without_port("origin"), "origin");
  EXPECT_EQ(host_without_port("[::1]:8080"), "[::1]");
  EXPECT_EQ(host_without_port("[::1"), "[::1");
}

// The result is a signed 32-bit number, and 0 stands for anything unreadable. A sign is allowed,
// INT32_MIN is kept, and a value one past INT32_MAX gives 0.
TEST(ParseStatusCode, SecondWordOfTheFirstLine) {
  EXPECT_EQ(parse_status_code("HTTP/1.1 404 Not Found\r\n"), 404);
  EXPECT_EQ(parse_status_code("HTTP/1.1 +200\r\n"), 200);
  EXPECT_EQ(parse_status_code("HTTP/1.1 -7 X\n"), -7);
  EXPECT_EQ(parse_status_code("HTTP/1.1 -2147483648\n"), INT32_MIN);
  EXPECT_EQ(parse_status_code("HTTP/1.1 2147483648\n"), 0);
  EXPECT_EQ(parse_status_code("HTTP/1.1\r\n"), 0);
  EXPECT_EQ(parse_status_code("garbage"), 0);
  EXPECT_EQ(parse_status_code("HTTP/1.1 2x0 OK\r\n"), 0);
  // Only the first 256 bytes are looked at.
  EXPECT_EQ(parse_status_code(std::string(250, ' ') + "HTTP/1.1 200 OK\r\n"), 0);
  // With 240 spaces the digits sit at offsets 249 to 251, inside the window. This also shows that
  // leading blanks before the first word are skipped.
  EXPECT_EQ(parse_status_code(std::string(240, ' ') + "HTTP/1.1 200 OK\r\n"), 200);
}

// The parser is unsigned 64-bit and allows one leading plus sign, but no minus, blanks or hex
// prefix. Anything past UINT64_MAX is nullopt rather than wrapping.
TEST(ParseDecimal, PlusSignAndOverflow) {
  EXPECT_EQ(parse_decimal("0"), 0u);
  EXPECT_EQ(parse_decimal("+5"), 5u);
  EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal("18446744073709551616"), std::nullopt);
  for (const char* bad : {"", "+", "-", "-1", " 5", "5 ", "++5", "0x5", "abc"}) {
    EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
  }
}

TEST(FramingHeaders, ItemsAndNamesIgnoreAsciiCase) {
  // The value is a comma list whose items are trimmed and compared without case. Every
  // Transfer-Encoding header is searched, not just the first.
  EXPECT_TRUE(is_chunked_transfer_encoding({{"Transfer-Encoding", "gzip, Chunked "}}));
  EXPECT_TRUE(is_chunked_transfer_encoding({{"transfer-encoding", "gzip"}, {"TRANSFER-ENCODING", "chunked"}}));
  EXPECT_FALSE(is_chunked_transfer_encoding({{"Transfer-Encoding", "chunkedx"}}));
  EXPECT_FALSE(is_chunked_transfer_encoding({{"X-Transfer-Encoding", "chunked"}}));
  EXPECT_TRUE(has_connection_close({{"Connection", "keep-alive, CLOSE"}}));
  EXPECT_FALSE(has_connection_close({{"Connection", "keep-alive"}}));
  // has_content_length checks only whether the name is present; the value "abc" is never read.
  EXPECT_TRUE(has_content_length({{"content-LENGTH", "abc"}}));
  EXPECT_FALSE(has_content_length({{"Content-Type", "x"}}));
}

// Kind is what request_framing decides, and length is the declared length it reports.
TEST(RequestFraming, OnlyUnambiguousBodiesAreAccepted) {
  using Kind = RequestFraming::Kind;
  struct Case {
    HeaderList headers;
    Kind kind;
    // The length defaults to 0 for kinds that carry no length, so those cases leave it out.
    uint64_t length = 0;
  } cases[] = {
      {{}, Kind::None},
      {{{"Content-Length", "5"}}, Kind::Length, 5},
      {{{"Content-Length", "+5"}}, Kind::Length, 5},
      {{{"Content-Length", "5"}, {"content-length", "5"}}, Kind::Length, 5},
      {{{"Content-Length", "10485760"}}, Kind::Length, 10485760},
      {{{"Content-Length", "10485761"}}, Kind::LengthTooLarge, 10485761},
      {{{"Transfer-Encoding", "chunked"}}, Kind::Chunked},
      {{{"Transfer-Encoding", "gzip, chunked"}}, Kind::Chunked},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "abc"}}, Kind::LengthAndChunked},
      {{{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}}, Kind::LengthAndChunked},
      {{{"Transfer-Encoding", "chunked, gzip"}}, Kind::UnsupportedTransferEncoding},
      {{{"Transfer-Encoding", "gzip"}}, Kind::UnsupportedTransferEncoding},
      {{{"Content-Length", "abc"}}, Kind::InvalidLength},
      {{{"Content-Length", ""}}, Kind::InvalidLength},
      {{{"Content-Length", "5, 5"}}, Kind::InvalidLength},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, Kind::InvalidLength},
  };
  for (const Case& c : cases) {
    RequestFraming framing = request_framing(c.headers);
    // The message prints the first header's value, or an empty string for the case with no
    // headers.
    EXPECT_EQ(framing.kind, c.kind) << ::testing::PrintToString(c.headers.size() ? c.headers[0].value : "");
    EXPECT_EQ(framing.length, c.length);
  }
}

// A request line must have exactly three words separated by blanks, and the parsed headers come
// back with the method and target.
TEST(ParseRequestHead, NeedsThreeWords) {
  auto head = parse_request_head("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/a");
  EXPECT_EQ(head->headers, (HeaderList{{"Host", "h"}}));
  EXPECT_FALSE(parse_request_head("GET /a\r\n\r\n"));
  // A fourth word: a blank inside the target, or after the version.
  EXPECT_FALSE(parse_request_head("GET /a HTTP/1.1 extra\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(parse_request_head("GET http://a b.test/ HTTP/1.1\r\n\r\n"));
  // request_line_text trims the first line and returns it without checking how many words it has.
  EXPECT_EQ(request_line_text("  GET /a \r\nX: y\r\n\r\n"), "GET /a");
}

// response_complete reports true once the buffer holds a whole final response for the given
// request method.
TEST(ResponseComplete, FramingDecidesTheEnd) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
  struct Case {
    std::string buffer;
    bool complete;
    // The method defaults to GET, and only the HEAD case overrides it.
    std::string method = "GET";
  } cases[] = {
      {chunked_head + "5\r\nhello\r\n0\r\n\r\n", true},
      {chunked_head + "5\r\nhello\r\n0\r\n", false},
      // Chunk data that looks like a last chunk does not end the body.
      {chunked_head + "7\r\n\r\n0\r\n\r\n\r\n", false},
      {chunked_head + "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", true},
      {chunked_head + "0\r\nX-Trailer: 1\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcd", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdef", true},
      // A length that frames the body must be one number; where the status
      // or the method says there is no body, it frames nothing.
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\nContent-Length: 2\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: abc\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\nanything", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, "HEAD"},
      // An interim response is not the answer; the one after it is.
      {"HTTP/1.1 100 Continue\r\n\r\n", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"HTT", false},
  };
  // Each case runs with its own method, so HEAD changes the result while the bytes stay the same.
  for (const Case& c : cases) EXPECT_EQ(response_complete(c.buffer, c.method), c.complete) << c.buffer;
}

// A body runs until its connection ends only where nothing else ends it: no
// length, no chunks, and neither the request's method nor the status says
// there is none.
TEST(ResponseComplete, ABodyRunsUntilTheCloseOnlyWhereNothingElseEndsIt) {
  // Each case has the buffer, whether its body runs until the connection closes, and the request
  // method.
  struct Case {
    std::string buffer;
    bool until_close;
    std::string method = "GET";
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\nanything", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nanything", true},
      {"HTTP/1.1 200 OK\r\n\r\n", false, "HEAD"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      // Until its head is whole, nothing says how its body ends.
      {"HTTP/1.1 200 OK\r\n", false},
  };
  // The method is printed alongside the buffer, since HEAD alone changes the answer for the same
  // bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(response_runs_until_close(c.buffer, c.method), c.until_close) << c.method << " " << c.buffer;
  }
}

// The 103 head is 26 + 12 + 2 = 40 bytes, so the 200 starts at offset 40. The message ends 4 bytes
// short of the input, leaving "NEXT" out of it.
TEST(ResponseFramer, FeedingAGrowingBufferMatchesOneLook) {
  const std::string response =
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nWiki\r\n0\r\n\r\nNEXT";
  // Step sizes 1 to 7 split the input in different places, so each boundary has to work no matter
  // where the bytes are cut.
  for (size_t step = 1; step <= 7; ++step) {
    ResponseFramer framer(false);
    std::string buffer;
    // The loop stops feeding once the status leaves NeedMore, so bytes after the end are added
    // only as far as the last step reaches.
    for (size_t i = 0; i < response.size() && framer.status() == ResponseFramer::Status::NeedMore; i += step) {
      buffer += response.substr(i, step);
      // Each call gets the whole buffer so far, not just the bytes added since the last call.
      framer.advance(buffer);
    }
    ASSERT_EQ(framer.status(), ResponseFramer::Status::Complete) << step;
    EXPECT_EQ(framer.end(), response.size() - 4) << step;
    // The final status code is the 200's, not the interim 103's.
    EXPECT_EQ(framer.status_code(), 200);
    EXPECT_EQ(framer.message_start(), 40u);
    // take_body gives the decoded chunk data without the size lines or the last chunk.
    EXPECT_EQ(framer.take_body(buffer), "Wiki");
  }
}

// The table names the codes listed here; every other code, including 200 and codes out of range,
// gives "OK".
TEST(ReasonPhrase, TableAndOkForTheRest) {
  EXPECT_EQ(reason_phrase(100), "Continue");
  EXPECT_EQ(reason_phrase(101), "Switching Protocols");
  EXPECT_EQ(reason_phrase(201), "Created");
  EXPECT_EQ(reason_phrase(202), "Accepted");
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(301), "Moved Permanently");
  EXPECT_EQ(reason_phrase(302), "Found");
  EXPECT_EQ(reason_phrase(304), "Not Modified");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(206), "Partial Content");
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(504), "Gateway Timeout");
  for (int other : {0, 200, 418, 599, -1}) EXPECT_EQ(reason_phrase(other), "OK") << other;
}

// Names are limited to token characters, and CR and LF in a value each become a space, which turns
// "a\r\nInjected" into "a  Injected" with two spaces on one line.
TEST(WriteHeaderSanitised, DropsBadNamesAndFlattensValues) {
  // The capture filter takes debug-level logs from brevanto_core, where each dropped name is
  // reported.
  LogCapture logs("brevanto_core=debug");
  std::string out;
  write_header_sanitised(out, "X-Ok_1!#$%&'*+.^`|~", "a\r\nInjected: x");
  write_header_sanitised(out, "Bad Name", "v");
  write_header_sanitised(out, "", "v");
  write_header_sanitised(out, "X:y", "v");
  write_header_sanitised(out, "Caf\xc3\xa9", "v");
  EXPECT_EQ(out, "X-Ok_1!#$%&'*+.^`|~: a  Injected: x\r\n");
  auto dropped = logs.with_message("dropping header with invalid name characters");
  // Four names are dropped: the one with a space, the empty one, the one with a colon and the one
  // with a non-ASCII letter. Only the first record's fields are checked.
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[0].level, log::Level::Debug);
  EXPECT_EQ(dropped[0].target, "brevanto_core::network_proxy");
  EXPECT_EQ(dropped[0].field("name"), "Bad Name");
}

// The status line uses reason_phrase, so 418 goes out as "OK". A bad header name is dropped and a
// Content-Length is added for the body.
TEST(ReencodeResponse, StatusLineHeadersAndBody) {
  ProxyResponse teapot{{{"X", "1"}, {"Bad Name", "2"}}, "", "", 418};
  EXPECT_EQ(reencode_response(teapot, "GET"), "HTTP/1.1 418 OK\r\nX: 1\r\nContent-Length: 0\r\n\r\n");
  ProxyResponse ok{{{"Content-Type", "text/plain"}, {"Content-Length", "2"}}, "hi", "", 200};
  EXPECT_EQ(reencode_response(ok, "GET"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
}

// Each case gives the response, the request method and the exact bytes it must re-encode to.
TEST(ReencodeResponse, FramingFollowsTheBodyItCarries) {
  struct Case {
    ProxyResponse response;
    std::string method;
    std::string bytes;
  } cases[] = {
      // A decoded chunked body goes out with its length, not the old coding.
      {{{{"Transfer-Encoding", "chunked"}, {"X", "1"}}, "Wiki", "", 200},
       "GET",
       "HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 4\r\n\r\nWiki"},
      // A stale length is corrected in place; a second one goes.
      {{{{"content-length", "99"}, {"X", "1"}, {"Content-Length", "98"}}, "abc", "", 201},
       "POST",
       "HTTP/1.1 201 Created\r\ncontent-length: 3\r\nX: 1\r\n\r\nabc"},
      // A body without any framing header gets one.
      {{{}, "abc", "", 200}, "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
      {{{}, "", "", 200}, "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {{{{"Transfer-Encoding", "chunked"}}, "", "", 200}, "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      // Responses that carry no body keep their headers and write none.
      {{{{"Content-Length", "1234"}}, "ignored", "", 200},
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
      {{{{"Content-Length", "1234"}}, "", "", 304}, "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n"},
      {{{}, "x", "", 204}, "GET", "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  // The whole byte string is compared, so header order and the case of each name count.
  for (const Case& c : cases) EXPECT_EQ(reencode_response(c.response, c.method), c.bytes);
}

TEST(ReencodeRequest, LineHeadersBodyAndFraming) {
  // CR and LF in the method and target each become a space: "GET\r\nX" becomes "GET  X". The
  // version is always HTTP/1.1, and the bad header name is dropped.
  ParsedRequest request{"GET\r\nX", "/a\nb", {{"Host", "h"}, {"Bad Name", "v"}, {"X", "a\rb"}}, "", "", std::nullopt};
  EXPECT_EQ(reencode_request(request), "GET  X /a b HTTP/1.1\r\nHost: h\r\nX: a b\r\n\r\n");

  // A handler that changed the body cannot leave the old length or coding behind.
  ParsedRequest changed{"POST", "/", {{"Host", "h"}, {"Content-Length", "3"}}, "longer", "", std::nullopt};
  // The stale Content-Length of 3 is replaced with 6, the size of the body that is sent.
  EXPECT_EQ(reencode_request(changed), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nlonger");
  ParsedRequest was_chunked{"POST", "/", {{"Transfer-Encoding", "chunked"}}, "Wiki", "", std::nullopt};
  // A chunked coding is removed and replaced by the decoded body's length.
  EXPECT_EQ(reencode_request(was_chunked), "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nWiki");
  ParsedRequest empty_post{"POST", "/", {{"Content-Length", "0"}}, "", "", std::nullopt};
  EXPECT_EQ(reencode_request(empty_post), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ParsedRequest empty_chunked{"POST", "/", {{"Transfer-Encoding", "chunked"}}, "", "", std::nullopt};
  EXPECT_EQ(reencode_request(empty_chunked), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ParsedRequest no_body{"GET", "/", {}, "", "", std::nullopt};
  // A request with no body and no framing header gets no Content-Length added.
  EXPECT_EQ(reencode_request(no_body), "GET / HTTP/1.1\r\n\r\n");
  ParsedRequest body_added{"POST", "/", {}, "xy", "", std::nullopt};
  // A body that had no framing header gets a Content-Length.
  EXPECT_EQ(reencode_request(body_added), "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy");
}

// The raw bytes must match the status, headers and empty body field for field.
TEST(BadGatewayResponse, FixedReply) {
  ProxyResponse response = bad_gateway_response();
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.headers, (HeaderList{{"Content-Length", "0"}, {"Connection", "close"}}));
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.raw, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Names are lower-cased and the keys come out in byte order, so "_" (0x5F) sorts before "b".
// Repeated values are joined with ", ", except for set-cookie, which joins them with a newline.
TEST(HeadersToJsonObject, LowerCasedSortedAndJoined) {
  nlohmann::json object =
      headers_to_json_object({{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Accept", "x"}, {"ACCEPT", "y"}});
  EXPECT_EQ(object.dump(), R"({"accept":"x, y","set-cookie":"a=1\nb=2"})");
  EXPECT_EQ(headers_to_json_object({}).dump(), "{}");
  EXPECT_EQ(headers_to_json_object({{"b", "1"}, {"Z", "2"}, {"_", "3"}}).dump(), R"({"_":"3","b":"1","z":"2"})");
}

TEST(OverrideOrigin, FromParsedUrlAndItsForms) {
  // The argument is a scheme, a host and an optional port; without a port, the scheme's default is
  // used.
  auto https = Origin::from_parsed_url({"https", "api", std::nullopt});
  ASSERT_TRUE(https);
  EXPECT_EQ(*https, (Origin{"api", 443, true}));
  EXPECT_EQ(https->host_header_value(), "api");
  // url() always writes the port, even when it is the default.
  EXPECT_EQ(https->url("/p"), "https://api:443/p");

  auto http = Origin::from_parsed_url({"http", "api", 8080});
  ASSERT_TRUE(http);
  EXPECT_EQ(*http, (Origin{"api", 8080, false}));
  EXPECT_EQ(http->host_header_value(), "api:8080");
  EXPECT_EQ(http->url("/p?q"), "http://api:8080/p?q");

  // Only https turns TLS on: wss takes port 443 but leaves TLS off. ftp takes 21, and gopher falls
  // back to 80.
  EXPECT_EQ(Origin::from_parsed_url({"wss", "h", std::nullopt})->port, 443);
  EXPECT_FALSE(Origin::from_parsed_url({"wss", "h", std::nullopt})->tls);
  EXPECT_EQ(Origin::from_parsed_url({"ws", "h", std::nullopt})->port, 80);
  EXPECT_EQ(Origin::from_parsed_url({"ftp", "h", std::nullopt})->port, 21);
  EXPECT_EQ(Origin::from_parsed_url({"gopher", "h", std::nullopt})->port, 80);
  EXPECT_EQ(Origin::from_parsed_url({"http", "[::1]", 443})->host_header_value(), "[::1]:443");
  // A file URL with an empty host gives no origin.
  EXPECT_FALSE(Origin::from_parsed_url({"file", "", std::nullopt}));
}

}  // namespace
}  // namespace brevanto::network_proxy
