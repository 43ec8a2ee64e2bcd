// A loopback listener whose accept queue is full: further SYNs are dropped,
// so a connect to it hangs until its own deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"

namespace brevanto::testing {

class FullBacklog {
 public:
  // On 127.0.0.1 at a port the system chooses, or on another loopback
  // address ("::1", or another of 127/8, which Linux answers) at a given
  // port; full() is false when that port cannot be had there.
  FullBacklog(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  // False when this kernel accepted every queued connect (the test then
  // cannot make a connect hang and should skip).
  bool full() const { return full_; }
  uint16_t port() const { return port_; }
  // Takes every connection the queue holds now (freeing its room) and
  // closes it; how many there were.
  size_t take_queued();

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> held_;
  uint16_t port_ = 0;
  bool full_ = false;
};

}  // namespace brevanto::testing
