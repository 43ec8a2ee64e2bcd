// Writing HTTP/1.1 messages back out: request and response re-encoding with
// header sanitising, the reason-phrase table, the fixed 502 reply, and header
// lists as JSON for the capture replies.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "network_proxy/http_message.h"

namespace brevanto::network_proxy {

inline constexpr std::string_view kLogTarget = "brevanto_core::network_proxy";

// The standard phrase of a status (RFC 9110's, and a few in wide use); "OK"
// for one the table does not name.
std::string_view reason_phrase(int32_t status);

// Appends the text with CR and LF turned into spaces, so nothing in it can
// start a line of its own.
void append_single_line(std::string& out, std::string_view text);

// Appends "name: value\r\n" with CR and LF in the value turned into spaces; a
// name that is empty or not a token is dropped (DEBUG event).
void write_header_sanitised(std::string& out, std::string_view name, std::string_view value);

// The request line (CR and LF in method and target turned into spaces), the
// sanitised headers and the body. The framing is written for the body as it
// is now: Transfer-Encoding and extra Content-Length headers are left out and
// one Content-Length carries the body's length (in the place of the first
// one, else at the end when the body is not empty or the request declared
// one), so a handler that changed the body cannot leave a stale length behind.
std::string reencode_request(const ParsedRequest& request);

// "HTTP/1.1 {status} {reason}\r\n" (the response's own reason phrase, else
// the standard one), the sanitised headers and the body, framed
// like reencode_request but always with a Content-Length. A response that
// cannot carry a body (to a HEAD request, or 1xx, 204, 304) keeps its headers
// as they stand and is written without one.
std::string reencode_response(const ProxyResponse& response, std::string_view request_method);

// A response the proxy answers itself: `status` with its standard phrase,
// Content-Length 0 and Connection close, raw encoded.
ProxyResponse proxy_error_response(int32_t status);
// proxy_error_response(502).
ProxyResponse bad_gateway_response();
// The 502 without headers: the forward-proxy flow's when its origin or an
// override fetch fails, the transparent HTTP flow's when an override fetch does.
inline constexpr std::string_view kBareBadGatewayReply = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// Keys are the names in lower case, sorted by byte value; repeated names are
// joined with ", " ("\n" for set-cookie).
nlohmann::json headers_to_json_object(const HeaderList& headers);

}  // namespace brevanto::network_proxy
