// A process that can make no new descriptor: its open-files limit brought
// down to the lowest number free, as a daemon that has spent its
// descriptors is, and put back afterwards.
#pragma once

#include <sys/resource.h>

namespace brevanto::testing {

class NoNewDescriptors {
 public:
  NoNewDescriptors();
  ~NoNewDescriptors() { release(); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

  // False when the limit could not be brought down (the test then skips).
  bool held() const { return held_; }
  // Puts the limit back as it was.
  void release();

 private:
  rlimit saved_{};
  bool held_ = false;
};

}  // namespace brevanto::testing
