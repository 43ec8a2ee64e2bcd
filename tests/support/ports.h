// Loopback port helpers for tests that choose or probe a port.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/fd.h"

namespace brevanto::testing {

// A loopback port with nothing listening on it (bound once, then released);
// throws when no socket can be bound.
uint16_t free_port();
// A loopback port held bound, without listening, for as long as `socket`
// lives: no other bind to port 0 is given it meanwhile, so that whatever
// answers there is the program told to listen on it. That program binds it
// beside the hold, as a listener that sets SO_REUSEADDR may (gRPC's does).
struct ReservedPort {
  UniqueFd socket;
  uint16_t port = 0;
};
ReservedPort reserve_port();
// A loopback port (0: any) held bound, neither listening nor shared, for as
// long as `socket` lives: nothing can listen there meanwhile, so a connect to
// it is refused. A port of free_port may be given to another test's listener
// by then. Throws when the port cannot be bound.
ReservedPort hold_unanswered_port(uint16_t port = 0);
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
