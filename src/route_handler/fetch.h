// One complete HTTP/1.1 exchange with the origin an absolute URL names, on a
// fresh connection (TLS for https), within fixed time and size budgets.
#pragma once

#include <optional>
#include <string_view>

#include "network_proxy/http_message.h"

namespace brevanto::route_handler {

// Nothing when the URL, the connection, the exchange or a budget fails: the
// callers decide what that means (a 502, an abort).
std::optional<network_proxy::ProxyResponse> fetch_upstream(std::string_view url, std::string_view method,
                                                           const network_proxy::HeaderList& headers,
                                                           std::string_view body);

}  // namespace brevanto::route_handler
