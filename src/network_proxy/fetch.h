// The upstream fetch: one complete HTTP/1.1 exchange with the origin an
// absolute URL names, on a fresh connection (TLS for https), within fixed
// time and size budgets. The proxy's flows use it when an interceptor moves a
// request to another origin, and the route interceptor for a test's fetch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network_proxy/http_message.h"

namespace brevanto::network_proxy {

class ConnectionSockets;

// The fetch's own log lines keep the target users know them under: a test's
// route.fetch() is where they come from most often.
inline constexpr std::string_view kFetchLogTarget = "brevanto_core::route_handler";
// The most response bytes read; the read that crosses it is kept whole.
inline constexpr size_t kFetchResponseCap = 10485760;

struct FetchLimits {
  // Name resolution and the TCP connect together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // The request's head and body together.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Each single read of the response.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // All reads of the response together.
  std::chrono::milliseconds read_budget{std::chrono::seconds(60)};
};

// Fails, with the reason, when the URL, the connection or the exchange fails
// or nothing arrives: the callers decide what that means (a 502, an abort)
// and name the reason in their own log line. The response's headers have
// their framing replaced by one "content-length" of the body, which is
// de-chunked (a response without a body, HEAD's included, keeps its headers
// as they came); `raw` is every byte read. A response that ended short of
// its framing (the origin closed or failed, a budget or the cap stopped the
// read) has `cut` saying so: it is what arrived, not a whole message.
// Origins are verified against the system's trust store.
// With `connections`, the fetch's connection is one of them: their end (the
// capture's stop) ends it, and the fetch fails.
Result<ProxyResponse> fetch_upstream(std::string_view url, std::string_view method, const HeaderList& headers,
                                     std::string_view body);
Result<ProxyResponse> fetch_upstream(std::string_view url, std::string_view method, const HeaderList& headers,
                                     std::string_view body, const FetchLimits& limits,
                                     ConnectionSockets* connections = nullptr);

// The head the fetch writes for this request (see fetch_upstream), for a
// caller that sends the request on a connection of its own; none for a URL
// without a host.
std::optional<std::string> fetch_request_head(std::string_view url, std::string_view method,
                                              const HeaderList& headers, std::string_view body);

// The fetch with its default limits, its connection one of `connections`
// when given, as one function callers can hold.
Result<ProxyResponse> fetch_upstream_among(std::string_view url, std::string_view method, const HeaderList& headers,
                                           std::string_view body, ConnectionSockets* connections);
using PlainFetch = Result<ProxyResponse> (*)(std::string_view, std::string_view, const HeaderList&, std::string_view,
                                             ConnectionSockets*);
inline constexpr PlainFetch kFetchUpstream = &fetch_upstream_among;

}  // namespace brevanto::network_proxy
