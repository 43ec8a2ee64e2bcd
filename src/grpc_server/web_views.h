// The web view bridge's pure part: the port a DevTools WebSocket URL names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevanto::grpc_server {

// "ws://127.0.0.1:9222/devtools/page/1" -> 9222. Only "ws://" and "wss://"
// (lower case); the port is the text after the last ":" before the first "/",
// a decimal of at most 65535. 0 is returned as it is.
std::optional<uint16_t> extract_port_from_ws_url(std::string_view url);

}  // namespace brevanto::grpc_server
