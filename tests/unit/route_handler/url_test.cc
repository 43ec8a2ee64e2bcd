// The URL parse behind continue overrides: the WHATWG parts it keeps and what it refuses.
#include "route_handler/url.h"

#include <gtest/gtest.h>

namespace brevanto::route_handler {
namespace {

struct Expected {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
};

TEST(ParseUrl, KeepsTheWhatwgParts) {
  struct Case {
    std::string input;
    Expected expected;
  };
  // The inputs cover WHATWG clean-up: leading and trailing spaces and inner tabs and newlines
  // removed, backslashes read as slashes for web schemes, "." and ".." segments (also as %2e)
  // resolved, userinfo and fragment dropped, and web hosts lowercased while custom hosts are not.
  std::vector<Case> cases = {
      {"https://api.example.com/v1?x=1#frag", {"https", "api.example.com", std::nullopt, "/v1", "x=1"}},
      {"HTTP://API.Example.COM:8080", {"http", "api.example.com", 8080, "/", std::nullopt}},
      {"http://h:80/x", {"http", "h", std::nullopt, "/x", std::nullopt}},  // the default port is not kept
      {"https://h:80/x", {"https", "h", 80, "/x", std::nullopt}},
      {"wss://h:443", {"wss", "h", std::nullopt, "/", std::nullopt}},
      {"https://user:pw@h/x", {"https", "h", std::nullopt, "/x", std::nullopt}},
      {"http://[::1]:9000/p", {"http", "[::1]", 9000, "/p", std::nullopt}},
      {"http://[FE80::1]/", {"http", "[fe80::1]", std::nullopt, "/", std::nullopt}},
      {"http:///x", {"http", "x", std::nullopt, "/", std::nullopt}},  // web schemes skip extra slashes
      {"http:\\\\h\\a\\b", {"http", "h", std::nullopt, "/a/b", std::nullopt}},
      {"  http://h\t/x\n ", {"http", "h", std::nullopt, "/x", std::nullopt}},
      {"http://h/a/../b/./c/%2e%2E/d", {"http", "h", std::nullopt, "/b/d", std::nullopt}},
      {"http://h/a/..", {"http", "h", std::nullopt, "/", std::nullopt}},
      {"http://h/a b\"<>`{}?q=1 2'\"", {"http", "h", std::nullopt, "/a%20b%22%3C%3E%60%7B%7D", "q=1%202%27%22"}},
      {"http://h/p?", {"http", "h", std::nullopt, "/p", ""}},
      {"http://h/\xc3\xa4", {"http", "h", std::nullopt, "/%C3%A4", std::nullopt}},
      {"http://h:/x", {"http", "h", std::nullopt, "/x", std::nullopt}},
      {"http://%41pi/", {"http", "api", std::nullopt, "/", std::nullopt}},
      {"localhost:8080/x", {"localhost", "", std::nullopt, "8080/x", std::nullopt}},  // a scheme, not a host
      {"mailto:x@y", {"mailto", "", std::nullopt, "x@y", std::nullopt}},
      {"custom://Host:7/p", {"custom", "Host", 7, "/p", std::nullopt}},
      {"file:///etc/hosts", {"file", "", std::nullopt, "/etc/hosts", std::nullopt}},
  };
  // The ASSERT ends the whole test at the first input that does not parse; each EXPECT streams the
  // input so a failure names its case.
  for (const auto& [input, expected] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->parts.scheme, expected.scheme) << input;
    EXPECT_EQ(url->parts.host, expected.host) << input;
    EXPECT_EQ(url->parts.port, expected.port) << input;
    EXPECT_EQ(url->path, expected.path) << input;
    EXPECT_EQ(url->query, expected.query) << input;
  }
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  // Each input lacks an absolute URL's needs: no scheme, a scheme not starting with a letter, an
  // empty host, a port above 65535 or with a non-digit, a forbidden host character (also once %2f
  // is decoded), or a broken IPv6 literal.
  for (const char* input : {"", "/just/a/path", "api.example.com/x", "1http://h/", "http://", "http://user@/x",
                            "http://h:99999/", "http://h:8x/", "http://ex ample/", "http://a<b/", "http://h%2fx/",
                            "http://[::1/", "http://[zz]/", "http://[::1]x/"}) {
    EXPECT_FALSE(parse_url(input)) << input;
  }
}

}  // namespace
}  // namespace brevanto::route_handler
