// Asking a child to stop so that it can finish its work (a recorder closing its file).
#pragma once

#include "base/error.h"
#include "base/process.h"

namespace brevanto::signal {

// SIGINT to the child unless it has already exited; does not wait for it.
Result<void> send_sigint(process::Child& child);

}  // namespace brevanto::signal
