// The capture proxy's waits in one place, so tests can shrink them.
#pragma once

#include <chrono>

namespace brevanto::network_proxy {

struct Timings {
  // Each single read from a client or an upstream; also the whole remaining
  // Content-Length body of a request.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Each whole write to a client or an upstream.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

}  // namespace brevanto::network_proxy
