// The proxy auto-configuration script served at /brevanto.pac and the two
// replies of that request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::network_proxy {

inline constexpr std::string_view kPacPath = "/brevanto.pac";
// The reply to a PAC request whose Host header is missing or unusable.
inline constexpr std::string_view kPacBadRequestReply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// Text made safe inside a double-quoted JavaScript string: `"`, `\`, line
// feed and carriage return are escaped, everything else is kept.
std::string escape_js_string(std::string_view text);

// A FindProxyForURL that sends everything to proxy_host:proxy_port (no
// hosts), or only hosts matching one of the shExpMatch patterns.
std::string generate_pac_script(std::string_view proxy_host, uint16_t proxy_port,
                                const std::vector<std::string>& hosts);

// The head of the reply that carries a script of `script_length` bytes.
std::string pac_reply_head(std::size_t script_length);

}  // namespace brevanto::network_proxy
