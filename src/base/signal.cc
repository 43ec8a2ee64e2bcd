/*
 * Asks a child to stop by sending it SIGINT without waiting for it, and turns a missing PID or a
 * refused kill into an error text.
 */
#include "base/signal.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>

#include "base/text.h"

namespace brevanto::signal {

Result<void> send_sigint(process::Child& child) {
  // A child that try_wait finds already exited counts as success, and no signal is sent.
  if (child.try_wait()) return ok();
  if (child.pid() <= 0) return fail("child has no PID; cannot signal");
  if (::kill(child.pid(), SIGINT) != 0) {
    return fail(fmt::format("failed to send SIGINT to child (pid {}): {}", child.pid(), os_error_text(errno)));
  }
  return ok();
}

}  // namespace brevanto::signal
