// The proxy auto-configuration script and its replies.
#include "network_proxy/pac.h"

#include <fmt/format.h>

namespace brevanto::network_proxy {

std::string escape_js_string(std::string_view text) {
  std::string escaped;
  // Escaping only lengthens text, so the input size is a lower bound for the result.
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string generate_pac_script(std::string_view proxy_host, uint16_t proxy_port,
                                const std::vector<std::string>& hosts) {
  std::string directive = escape_js_string(fmt::format("PROXY {}:{}; DIRECT", proxy_host, proxy_port));
  if (hosts.empty()) {
    // Literal braces are doubled because fmt reads single ones as replacement fields.
    return fmt::format(
        "// Brevanto auto-generated PAC (catch-all \u2014 no trace.networkHosts configured)\n"
        "function FindProxyForURL(url, host) {{\n"
        "  return \"{}\";\n"
        "}}\n",
        directive);
  }
  std::string script =
      "// Brevanto auto-generated PAC \u2014 filters to trace.networkHosts allowlist\n"
      "function FindProxyForURL(url, host) {\n"
      "  var h = host.toLowerCase();\n";
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Hosts {"a.com", "*.b.com"} build if (shExpMatch(h, "a.com") || shExpMatch(h, "*.b.com")),
    // tested against the lower-cased host.
    script += fmt::format("{}shExpMatch(h, \"{}\")", i == 0 ? "  if (" : " || ", escape_js_string(hosts[i]));
  }
  script += fmt::format(") {{\n    return \"{}\";\n  }}\n", directive);
  // Hosts matching no pattern bypass the proxy.
  script += "  return \"DIRECT\";\n}\n";
  return script;
}

std::string pac_reply_head(std::size_t script_length) {
  // Content-Length is the script's byte length as the caller passes it; no-store keeps clients
  // from caching a stale script.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
      script_length);
}

}  // namespace brevanto::network_proxy
