// Running xcrun with a deadline.
#include "ios/xcrun.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brevanto::ios::device {

Error xcrun_timeout(std::string_view name, std::chrono::milliseconds timeout) {
  return Error(fmt::format("{} timed out after {}", name, format_duration(timeout)), ErrorKind::Timeout);
}

Result<process::Output> run_xcrun(std::vector<std::string> args, std::string_view name,
                                  std::chrono::milliseconds timeout, std::string_view start_context) {
  auto output = process::run(process::Command{.program = "xcrun", .args = std::move(args)}, timeout);
  if (output) return output;
  if (output.error().kind() == ErrorKind::Timeout) return fail(xcrun_timeout(name, timeout));
  std::string context = start_context.empty() ? fmt::format("Failed to run {}", name) : std::string(start_context);
  return fail(std::move(output.error()).context(std::move(context)));
}

}  // namespace brevanto::ios::device
