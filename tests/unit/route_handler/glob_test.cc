// URL globs: their translation, what they match, and the patterns the engine refuses.
#include <gtest/gtest.h>

#include "route_handler/route_handler.h"

namespace brevanto::route_handler {
namespace {

// Traced: "**" becomes ".*", a lone "*" becomes "[^/]*", "?" becomes "[^/]", and a brace group
// becomes a parenthesised alternation whose parts are escaped as plain text. All else goes through
// regex_escape_char, and the whole is anchored with "^" and "$", so "***" reads as "**" then "*".
TEST(GlobToRegex, TranslatesEachGlobElement) {
  struct Case {
    const char* glob;
    const char* regex;
  };
  for (auto [glob, regex] : std::initializer_list<Case>{
           {"**/api/*", "^.*/api/[^/]*$"},
           {"**", "^.*$"},
           {"***", "^.*[^/]*$"},
           {"https://h/?", "^https://h/[^/]$"},
           {"{a,b}.json", "^(a|b)\\.json$"},
           {"{*,?,**}", "^(\\*|\\?|\\*\\*)$"},  // wildcards inside braces are literal
           {"{a,{b}c}", "^(a|\\{b)c\\}$"},      // the first "}" closes; no nesting
           {"{}", "^()$"},
           {"a{b", "^a\\{b$"},  // no "}" later: a literal "{"
           {"[x]", "^\\[x\\]$"},
           {"a.b+c(d)|e^f$g\\h#i&j-k~l", "^a\\.b\\+c\\(d\\)\\|e\\^f\\$g\\\\h\\#i\\&j\\-k\\~l$"},
           {"/ä:=@%,", "^/ä:=@%,$"},
       }) {
    EXPECT_EQ(glob_to_regex_text(glob), regex) << glob;
  }
}

// Matching is RE2::FullMatch over the whole URL text, query included, so a glob must cover scheme
// and host as well as the path.
TEST(GlobToRegex, MatchesWholeUrls) {
  struct Case {
    const char* glob;
    const char* url;
    bool matches;
  };
  for (auto [glob, url, matches] : std::initializer_list<Case>{
           {"**/api/**", "https://h/api/users/1", true},
           {"**/api/**", "https://h/other/api", false},
           {"https://h/api/*", "https://h/api/a", true},
           {"https://h/api/*", "https://h/api/a/b", false},  // "*" stops at "/"
           {"https://h/api/**", "https://h/api/a/b", true},
           {"https://h/?", "https://h/a", true},
           {"https://h/?", "https://h//", false},
           {"https://h/{a,b}.json", "https://h/b.json", true},
           {"https://h/{a,b}.json", "https://h/c.json", false},
           {"https://h/a{b", "https://h/a{b", true},
           {"https://h/[x]", "https://h/[x]", true},
           {"https://h/[x]", "https://h/x", false},
           {"https://h/a.b", "https://h/axb", false},
           {"https://h/x", "https://h/x?y=1", false},  // anchored at the end
           {"h/x", "https://h/x", false},             // and at the start
           {"**", "", true},
       }) {
    // The result holds a pointer-like handle to the compiled RE2, hence the double dereference
    // below.
    auto regex = glob_to_regex(glob);
    ASSERT_TRUE(regex) << glob;
    EXPECT_EQ(RE2::FullMatch(url, **regex), matches) << glob << " " << url;
  }
}

TEST(GlobToRegex, EscapesOnlyMetacharacters) {
  // Each character of the metacharacter set comes back with one backslash before it.
  for (char c : std::string("\\.+*?()|[]{}^$#&-~")) EXPECT_EQ(regex_escape_char(c), std::string({'\\', c})) << c;
  // Letters, digits, URL punctuation, quotes and a non-ASCII byte come back unchanged, one byte
  // each.
  for (char c : std::string("az09/:_=%@,'\"\xc3")) EXPECT_EQ(regex_escape_char(c), std::string(1, c)) << c;
}

// Every character is escaped, so only the engine's size limits can refuse a pattern.
TEST(GlobToRegex, RefusesPatternsBeyondTheEngineLimits) {
  // Each "?" expands to the four characters "[^/]", so with anchors the pattern text runs to
  // 400,002 characters, which RE2 refuses.
  std::string huge(100'000, '?');
  auto regex = glob_to_regex(huge);
  ASSERT_FALSE(regex);
  EXPECT_EQ(regex.error().outer(), "pattern too large - compile failed");

  // register_route passes the compile error on with the glob quoted before it and registers
  // nothing. The request whose path repeats the glob therefore passes straight through and leaves
  // this queue of capacity 4 empty.
  auto messages = std::make_shared<ServerMessages>(4);
  RouteInterceptHandler handler(messages);
  auto registered = handler.register_route("big", huge);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().outer(), "Invalid URL pattern '" + huge + "': pattern too large - compile failed");
  // Fields in order: method, target, headers, body, raw text, origin override.
  network_proxy::ParsedRequest request{"GET", "/" + huge, {}, "", "", std::nullopt};
  EXPECT_TRUE(std::holds_alternative<network_proxy::PassThrough>(handler.on_request(request, "h", false, nullptr)));
  EXPECT_EQ(messages->size(), 0u);
}

}  // namespace
}  // namespace brevanto::route_handler
