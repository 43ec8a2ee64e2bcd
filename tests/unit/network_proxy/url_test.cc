// The absolute-URL parser: what it keeps, what it cleans, what it refuses.
#include "network_proxy/url.h"

#include <gtest/gtest.h>

namespace brevanto::network_proxy {

// Found by gtest through argument-dependent lookup, so it has to sit in the type's own namespace.
// "-" marks an absent port or query, which keeps an empty query ("") apart from none.
void PrintTo(const ParsedUrl& url, std::ostream* out) {
  *out << "{" << url.scheme << " | " << url.host << " | " << (url.port ? std::to_string(*url.port) : "-") << " | "
       << url.path << " | " << (url.query ? *url.query : "-") << "}";
}

namespace {

TEST(ParseUrl, Table) {
  struct Case {
    std::string text;
    ParsedUrl expected;
  } cases[] = {
      {"http://h/a?b=1#frag", {"http", "h", std::nullopt, "/a", "b=1"}},
      {"HTTPS://User:P@ss@Example.COM:8443/p", {"https", "example.com", 8443, "/p", std::nullopt}},
      {"http://[::1]:8080/x", {"http", "[::1]", 8080, "/x", std::nullopt}},
      {"https://[FE80::1]", {"https", "[fe80::1]", std::nullopt, "/", std::nullopt, true}},
      {"http://h", {"http", "h", std::nullopt, "/", std::nullopt, true}},
      {"http://h?", {"http", "h", std::nullopt, "/", "", true}},
      {"http://h:/", {"http", "h", std::nullopt, "/", std::nullopt}},
      {"http://h:0080/", {"http", "h", 80, "/", std::nullopt}},
      {"http:\\\\h\\a\\b", {"http", "h", std::nullopt, "/a/b", std::nullopt}},
      {"  http://h/a b\r\n\tc  ", {"http", "h", std::nullopt, "/a%20bc", std::nullopt}},
      {"http://h/\xc3\xa9\"<>`{}?q=\"'<> \x01x", {"http", "h", std::nullopt, "/%C3%A9%22%3C%3E%60%7B%7D", "q=%22%27%3C%3E%20%01x"}},
      // Special schemes take any number of slashes before the host.
      {"http:///x", {"http", "x", std::nullopt, "/", std::nullopt, true}},
      {"http:h/x", {"http", "h", std::nullopt, "/x", std::nullopt}},
      {"ws://127.0.0.1:9/s", {"ws", "127.0.0.1", 9, "/s", std::nullopt}},
      {"foo://h/x?y", {"foo", "h", std::nullopt, "/x", "y"}},
      {"mailto:a@b", {"mailto", "", std::nullopt, "a@b", std::nullopt}},
  };
  for (const Case& c : cases) {
    // Tags every failure in this iteration with the input text.
    SCOPED_TRACE(c.text);
    std::optional<ParsedUrl> parsed = parse_url(c.text);
    // A refusal stops this case here, since the lines below dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.expected);
    // Written back out, it reads the same.
    EXPECT_EQ(parse_url(parsed->serialize()), parsed) << parsed->serialize();
  }
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrlOrHasABadHostOrPort) {
  // The explicit length keeps the embedded NUL, where the const char* constructor would stop at
  // it.
  EXPECT_EQ(parse_url(std::string("http://[::\0" "1]/x", 14)), std::nullopt);
  // Covers a missing or malformed scheme, an empty host, ports past 65535, non-digit or doubled
  // ports, broken brackets, and hosts with a space, a percent sign, non-ASCII bytes, "<" or
  // userinfo but no name.
  for (const char* bad : {"", "/relative", "h/x", "1http://h", "ht tp://h", ":x", "http://", "http://:80/",
                          "http://h:65536/", "http://h:8a/", "http://h:1:2/", "http://[::1/", "http://[zz]/",
                          "http://[::1]x/", "http://h h/", "http://h%20/", "http://ex\xc3\xa4mple/", "http://a<b/",
                          "http://u@/"}) {
    EXPECT_EQ(parse_url(bad), std::nullopt) << bad;
  }
}

// target() is the path plus "?query" whenever a query exists, even an empty one. effective_port()
// takes the explicit port first, then the scheme's default, and gives none for an unknown scheme.
TEST(ParseUrl, TargetsPortsAndParts) {
  ParsedUrl url = *parse_url("https://h/p?q");
  EXPECT_EQ(url.target(), "/p?q");
  EXPECT_EQ(url.effective_port(), 443);
  EXPECT_EQ(url.serialize(), "https://h/p?q");
  EXPECT_EQ(parse_url("http://h/p?")->target(), "/p?");
  EXPECT_EQ(parse_url("ftp://h")->effective_port(), 21);
  EXPECT_EQ(parse_url("wss://h:1")->effective_port(), 1);
  EXPECT_EQ(parse_url("foo://h")->effective_port(), std::nullopt);
  // The origin keeps the lowercased host and the explicit port, with true for https; a URL with no
  // host, as mailto, yields none.
  EXPECT_EQ(Origin::from_parsed_url(parse_url("https://API:8443/x")->parts()),
            (Origin{"api", 8443, true}));
  EXPECT_EQ(Origin::from_parsed_url(parse_url("mailto:x")->parts()), std::nullopt);
  // OPTIONS of a URL with neither path nor query asks about the server as
  // a whole; any other method, or a URL with a path or query, asks about
  // the resource.
  EXPECT_EQ(parse_url("http://h:81")->request_target("OPTIONS"), "*");
  EXPECT_EQ(parse_url("http://h:81")->request_target("GET"), "/");
  EXPECT_EQ(parse_url("http://h/")->request_target("OPTIONS"), "/");
  EXPECT_EQ(parse_url("http://h?")->request_target("OPTIONS"), "/?");
  // Origin::url writes the port even when it is the scheme's default, as 443 for https shows, and
  // "*" adds no path.
  EXPECT_EQ((Origin{"h", 81, false}).url("*"), "http://h:81");
  EXPECT_EQ((Origin{"h", 443, true}).url("/p"), "https://h:443/p");
}

}  // namespace
}  // namespace brevanto::network_proxy
