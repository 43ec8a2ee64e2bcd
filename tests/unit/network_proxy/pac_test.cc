/*
 * Tests the PAC helpers: `escape_js_string`, the two shapes of script `generate_pac_script` emits
 * (catch-all when no host patterns are given, otherwise `shExpMatch` tests joined by `||` with a
 * `DIRECT` fallback), and the fixed reply texts and path for serving it. Outputs are compared byte
 * for byte, so any change to the generated text must be mirrored here.
 */
#include "network_proxy/pac.h"

#include <gtest/gtest.h>

namespace brevanto::network_proxy {
namespace {

TEST(EscapeJsString, EscapesQuoteBackslashLineFeedAndCarriageReturnOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain *.host", "plain *.host"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"\\\"\n", "\\\\\\\"\\n"},
      // Other control characters and the JavaScript line separators stay as they are.
      {"\t\x01\u2028\u2029", "\t\x01\u2028\u2029"},
      {"", ""},
  };
  // Streaming the input into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(escape_js_string(c.input), c.expected) << c.input;
}

TEST(GeneratePacScript, CatchAllSendsEverythingToTheProxy) {
  // An empty pattern list selects the catch-all branch, so every URL goes to the proxy, with
  // `DIRECT` after it in the same directive.
  EXPECT_EQ(generate_pac_script("127.0.0.1", 9000, {}),
            "// Brevanto auto-generated PAC (catch-all \xE2\x80\x94 no trace.networkHosts configured)\n"
            "function FindProxyForURL(url, host) {\n"
            "  return \"PROXY 127.0.0.1:9000; DIRECT\";\n"
            "}\n");
}

TEST(GeneratePacScript, AllowlistProxiesOnlyMatchingHosts) {
  // Port 65535 checks that the largest port prints whole; only `host` is lower-cased in the
  // script, while the patterns are written as given.
  EXPECT_EQ(generate_pac_script("10.0.2.2", 65535, {"*.alpha", "api.beta"}),
            "// Brevanto auto-generated PAC \xE2\x80\x94 filters to trace.networkHosts allowlist\n"
            "function FindProxyForURL(url, host) {\n"
            "  var h = host.toLowerCase();\n"
            "  if (shExpMatch(h, \"*.alpha\") || shExpMatch(h, \"api.beta\")) {\n"
            "    return \"PROXY 10.0.2.2:65535; DIRECT\";\n"
            "  }\n"
            "  return \"DIRECT\";\n"
            "}\n");
}

TEST(GeneratePacScript, OneHostHasNoAlternativeAndPatternsAreEscapedButNotLowerCased) {
  std::string script = generate_pac_script("h", 1, {"Api.\"X\"\\"});
  // Traced: `Api."X"\` becomes `Api.\"X\"\\`, since each quote gains a backslash and the backslash
  // is doubled, and the capital A is kept.
  EXPECT_NE(script.find("  if (shExpMatch(h, \"Api.\\\"X\\\"\\\\\")) {\n"), std::string::npos) << script;
  EXPECT_EQ(script.find("||"), std::string::npos);
}

TEST(GeneratePacScript, ProxyHostIsEscapedInsideTheDirective) {
  // Escaping keeps a newline or quote in the host from ending the JavaScript string literal early.
  EXPECT_NE(generate_pac_script("evil\nhost\"", 80, {}).find("  return \"PROXY evil\\nhost\\\":80; DIRECT\";\n"),
            std::string::npos);
  // The allowlist form is checked too, with its deeper four-space indent inside the `if`.
  EXPECT_NE(generate_pac_script("evil\rhost", 80, {"a"}).find("    return \"PROXY evil\\rhost:80; DIRECT\";\n"),
            std::string::npos);
}

TEST(PacReplies, HeadAndBadRequestAreExact) {
  EXPECT_EQ(pac_reply_head(123),
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: 123\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kPacBadRequestReply, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kPacPath, "/brevanto.pac");
}

}  // namespace
}  // namespace brevanto::network_proxy
