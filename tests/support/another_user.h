// The hands of another local user of the machine, for tests run as root: a
// process of that user's that does what the test tells it, one step at a
// time, and keeps what it opened (handles, locks, a thread that swaps
// folders) between steps, as an ordinary user's own program would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/process.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

class AnotherUser {
 public:
  // Starts Python as `uid` (and that group) through setpriv; see
  // another_user_unavailable() for when a test can.
  explicit AnotherUser(uid_t uid);
  // Ends the process (its handles and locks go with it) and reaps it.
  ~AnotherUser();
  AnotherUser(const AnotherUser&) = delete;
  AnotherUser& operator=(const AnotherUser&) = delete;

  // Runs Python statements in the process, with os, fcntl, errno,
  // threading and time at hand and every name a step set kept for the next;
  // waits until they are done. What they left in `result` (str() of it, ""
  // for None), or "error: {exception}" when they raised one.
  std::string run(const std::string& code, std::chrono::milliseconds timeout = std::chrono::minutes(2));

  uid_t uid() const { return uid_; }

 private:
  uid_t uid_;
  TempDir dir_;
  process::Child child_;
  int steps_ = 0;
};

}  // namespace brevanto::testing
