// The upstream fetch; not built yet, so every fetch gives no response.
#include "route_handler/fetch.h"

namespace brevanto::route_handler {

std::optional<network_proxy::ProxyResponse> fetch_upstream(std::string_view, std::string_view,
                                                           const network_proxy::HeaderList&, std::string_view) {
  return std::nullopt;
}

}  // namespace brevanto::route_handler
