// One complete HTTP/1.1 exchange with the origin an absolute URL names, on a
// fresh connection (TLS for https), within fixed time and size budgets.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "network_proxy/http_message.h"

namespace brevanto::route_handler {

// The log target of the fetch and of the route interceptor.
inline constexpr std::string_view kLogTarget = "brevanto_core::route_handler";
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

// Nothing when the URL, the connection, the exchange or a budget fails: the
// callers decide what that means (a 502, an abort). The response's headers
// have their framing replaced by one "content-length" of the body, which is
// de-chunked; `raw` is every byte read. Origins are verified against the
// system's trust store.
std::optional<network_proxy::ProxyResponse> fetch_upstream(std::string_view url, std::string_view method,
                                                           const network_proxy::HeaderList& headers,
                                                           std::string_view body);
std::optional<network_proxy::ProxyResponse> fetch_upstream(std::string_view url, std::string_view method,
                                                           const network_proxy::HeaderList& headers,
                                                           std::string_view body, const FetchLimits& limits);

// The fetch with its default limits, as one function callers can hold.
using PlainFetch = std::optional<network_proxy::ProxyResponse> (*)(std::string_view, std::string_view,
                                                                   const network_proxy::HeaderList&, std::string_view);
inline constexpr PlainFetch kFetchUpstream = &fetch_upstream;

}  // namespace brevanto::route_handler
