// The one road of the simctl and devicectl wrappers to `xcrun`: output
// captured, and a deadline at which a wedged tool is killed with its process
// group and reaped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace brevanto::ios::device {

// Runs `xcrun {args}`. `name` is the command as errors show it ("xcrun simctl
// terminate"). Errors: a child that cannot start is its OS error under
// `start_context` (kind Spawn; "Failed to run {name}" when empty); a child
// still running at the deadline is "{name} timed out after {timeout}" (kind
// Timeout). An exit status other than zero is no error here.
Result<process::Output> run_xcrun(std::vector<std::string> args, std::string_view name,
                                  std::chrono::milliseconds timeout, std::string_view start_context = {});

// The error of a run that passed its deadline.
Error xcrun_timeout(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace brevanto::ios::device
