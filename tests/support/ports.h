// Loopback port helpers for tests that choose or probe a port.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/fd.h"

namespace brevanto::testing {

// A loopback port with nothing listening on it (bound once, then released);
// throws when no socket can be bound.
uint16_t free_port();
// True once a TCP connection to 127.0.0.1:port succeeds.
bool port_answers(uint16_t port);

// A blocking socket listening on a free loopback port, and its address;
// throws when none can be made.
struct LoopbackListener {
  UniqueFd socket;
  sockaddr_in address{};
};
LoopbackListener listen_on_loopback();

}  // namespace brevanto::testing
