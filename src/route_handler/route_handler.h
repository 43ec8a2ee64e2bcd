// The interceptor of the open NetworkRoute stream.
#pragma once

namespace brevanto::route_handler {

class RouteInterceptHandler {};

}  // namespace brevanto::route_handler
