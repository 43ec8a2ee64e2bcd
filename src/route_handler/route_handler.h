// The interceptor of the open NetworkRoute stream.
#pragma once

#include "network_proxy/proxy_state.h"

namespace brevanto::route_handler {

class RouteInterceptHandler : public network_proxy::NetworkHandler {};

}  // namespace brevanto::route_handler
