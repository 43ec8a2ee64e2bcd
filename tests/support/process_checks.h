// Checks that a child process of a fake tool has ended and been reaped.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace brevanto::testing {

// The process ended and was reaped (a zombie still counts as there).
bool process_gone(pid_t pid);
// Polls process_gone until the deadline.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);
// No child of this process is running or waiting to be reaped: what a test
// checks after a deadline, whether or not the child got as far as telling
// anyone its pid.
bool no_child_left();

}  // namespace brevanto::testing
