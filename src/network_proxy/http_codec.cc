// HTTP/1.1 re-encoding and the shared reply records.
#include "network_proxy/http_codec.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "network_proxy/http_parse.h"

namespace brevanto::network_proxy {

namespace {

// The headers, with the framing the body now needs (see reencode_request).
// `always_length`: write a Content-Length even where nothing declared a body.
void write_framed_headers(std::string& out, const HeaderList& headers, size_t body_size, bool always_length) {
  // Rewrites the message's framing to fit `body_size`: every Transfer-Encoding is dropped, the
  // first Content-Length is given the real size in place, and later Content-Length headers are
  // dropped, so a chunked message with 12 bytes of de-chunked body leaves with one
  // "Content-Length: 12". `declared` records that the message named any framing header at all.
  bool declared = false;
  bool length_written = false;
  for (const Header& header : headers) {
    if (equals_ignoring_ascii_case(header.name, "transfer-encoding")) {
      declared = true;
      continue;
    }
    if (equals_ignoring_ascii_case(header.name, "content-length")) {
      declared = true;
      if (!length_written) write_header_sanitised(out, header.name, std::to_string(body_size));
      length_written = true;
      continue;
    }
    write_header_sanitised(out, header.name, header.value);
  }
  // A length is added at the end only when none was rewritten: a bodiless GET with no framing
  // headers gets none, while a response (`always_length`) with an empty body gets "Content-Length:
  // 0".
  if (!length_written && (always_length || declared || body_size > 0)) {
    write_header_sanitised(out, "Content-Length", std::to_string(body_size));
  }
}

// Only reserves capacity, at least 256 bytes or the size of the bytes read: the re-encoding is
// about as large as `raw`, and a handler's copy has an empty `raw`.
std::string start_buffer(const std::string& raw) {
  std::string out;
  out.reserve(std::max<size_t>(256, raw.size()));
  return out;
}

}  // namespace

// Gives the phrase for a status the origin gave no phrase for; any status not listed here gets
// "OK".
std::string_view reason_phrase(int32_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "OK";
  }
}

// CR and LF become spaces, so a method, target, header value or reason phrase can never end its
// line early and start a new header or message line.
void append_single_line(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void write_header_sanitised(std::string& out, std::string_view name, std::string_view value) {
  // A name that is not a token is dropped along with its value, and only logged at debug level.
  if (!is_token(name)) {
    BLOG_DEBUG(kLogTarget, "dropping header with invalid name characters", log::text("name", name));
    return;
  }
  out += name;
  out += ": ";
  append_single_line(out, value);
  out += "\r\n";
}

// The version is always written as HTTP/1.1, whatever the client sent; the body follows the head
// unchanged, its length set by write_framed_headers.
std::string reencode_request(const ParsedRequest& request) {
  std::string out = start_buffer(request.raw);
  append_single_line(out, request.method);
  out += ' ';
  append_single_line(out, request.target);
  out += " HTTP/1.1\r\n";
  write_framed_headers(out, request.headers, request.body.size(), false);
  out += "\r\n";
  out += request.body;
  return out;
}

std::string reencode_response(const ProxyResponse& response, std::string_view request_method) {
  std::string out = start_buffer(response.raw);
  out += fmt::format("HTTP/1.1 {} ", response.status);
  // The origin's own phrase where it gave one (a client may show it).
  append_single_line(out, response.reason.empty() ? reason_phrase(response.status) : response.reason);
  out += "\r\n";
  // A response to HEAD, or one whose status has no body, keeps its headers exactly and sends no
  // body: its Content-Length describes a body that is never sent, so rewriting it to 0 would
  // change its meaning.
  if (request_method == "HEAD" || is_bodiless_status(response.status)) {
    for (const Header& header : response.headers) write_header_sanitised(out, header.name, header.value);
    out += "\r\n";
    return out;
  }
  // Always framed, so the client never has to wait for the connection to end.
  write_framed_headers(out, response.headers, response.body.size(), true);
  out += "\r\n";
  out += response.body;
  return out;
}

// The method is empty, so it never takes the HEAD path; the empty body makes the framing pass keep
// "Content-Length: 0". For 502 the result is "HTTP/1.1 502 Bad Gateway", then those two headers
// and an empty line.
ProxyResponse proxy_error_response(int32_t status) {
  ProxyResponse response;
  response.status = status;
  response.headers = {{"Content-Length", "0"}, {"Connection", "close"}};
  response.raw = reencode_response(response, "");
  return response;
}

ProxyResponse bad_gateway_response() { return proxy_error_response(502); }

// Keys are lowercased and repeats are joined into one value: two Accept headers become "a, b",
// while Set-Cookie values are joined with a newline, since a cookie's value may itself contain
// commas.
nlohmann::json headers_to_json_object(const HeaderList& headers) {
  nlohmann::json object = nlohmann::json::object();
  for (const Header& header : headers) {
    std::string key = to_lower_ascii(header.name);
    auto found = object.find(key);
    if (found == object.end()) {
      object[key] = header.value;
      continue;
    }
    std::string joined = found->get<std::string>();
    joined += key == "set-cookie" ? "\n" : ", ";
    joined += header.value;
    *found = std::move(joined);
  }
  return object;
}

// No host gives no origin. Only the "https" scheme sets `tls`. An explicit port wins; otherwise
// the scheme picks one, and an unlisted scheme gets 80, since `tls` is false for it.
std::optional<Origin> Origin::from_parsed_url(const UrlParts& url) {
  if (url.host.empty()) return std::nullopt;
  Origin origin;
  origin.host = url.host;
  origin.tls = url.scheme == "https";
  if (url.port) {
    origin.port = *url.port;
  } else if (url.scheme == "http" || url.scheme == "ws") {
    origin.port = 80;
  } else if (url.scheme == "https" || url.scheme == "wss") {
    origin.port = 443;
  } else if (url.scheme == "ftp") {
    origin.port = 21;
  } else {
    origin.port = origin.tls ? 443 : 80;
  }
  return origin;
}

// The default port of the scheme is left out: TLS on 443 gives "a.test", plain on 8080 gives
// "a.test:8080".
std::string Origin::host_header_value() const {
  if (port == (tls ? 443 : 80)) return host;
  return fmt::format("{}:{}", host, port);
}

std::string Origin::url(std::string_view path) const {
  // "*" (OPTIONS of the server as a whole) is the URL with no path.
  return fmt::format("{}://{}:{}{}", tls ? "https" : "http", host, port, path == "*" ? "" : path);
}

}  // namespace brevanto::network_proxy
