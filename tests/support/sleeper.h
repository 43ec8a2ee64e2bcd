// A sleeping process of this test's own, started as the daemon starts its
// children (a process group of its own) or into a given group, and as
// another user when asked: what a test names in a run's records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace brevanto::testing {

class Sleeper {
 public:
  // `/bin/sleep 600`, led in by `wrapper` (setpriv and its options, ending
  // in "--", which execs it: the pid stays the sleeper's), in a new group
  // (`group` 0) or in `group`. pid() is -1 when it could not be started.
  explicit Sleeper(std::vector<std::string> wrapper = {}, pid_t group = 0);
  // Ends and reaps it, unless end() did.
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  // When it was started, to the second either way.
  int64_t started_after() const { return started_after_; }
  int64_t started_before() const { return started_before_; }
  // Neither ended nor waiting to be reaped.
  bool runs() const;
  // Whether it has ended (and waits to be reaped), without reaping it.
  bool ended() const;
  // Polls ended() until the limit.
  bool wait_until_ended(std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
  // SIGKILL, then reaped; its wait status.
  int end();
  // Reaps it once it has ended (a signal from elsewhere); its wait status.
  int reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int64_t started_after_ = 0;
  int64_t started_before_ = 0;
};

}  // namespace brevanto::testing
