// Loopback port helpers for tests that choose or probe a port.
#pragma once

#include <cstdint>

namespace brevanto::testing {

// A loopback port with nothing listening on it (bound once, then released);
// throws when no socket can be bound.
uint16_t free_port();
// True once a TCP connection to 127.0.0.1:port succeeds.
bool port_answers(uint16_t port);

}  // namespace brevanto::testing
