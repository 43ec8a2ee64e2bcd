// The open-files limit the daemon starts with: most systems give a process
// 1,024 descriptors unless it asks for more, which the capture proxy's
// connections (two sockets each, and a lookup's) spend long before its
// connection limit.
#pragma once

#include <cstddef>

#include "network_proxy/network_proxy.h"

namespace brevanto::main {

// Raises the soft open-files limit to the hard one (logged at DEBUG), and
// says at WARN when the limit it ends with is below `needed` (by default
// what the capture proxy's connection limit needs) or could not be raised.
void raise_open_files_limit(
    size_t needed = network_proxy::descriptors_needed(network_proxy::ProxyOptions{}.max_connections));

}  // namespace brevanto::main
