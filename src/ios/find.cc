#include "ios/find.h"

#include "base/process.h"

namespace brevanto::ios::device {

Result<std::string> find_xcrun() {
  return process::which("xcrun", "xcrun not found on PATH. Xcode Command Line Tools are required for iOS support.");
}

}  // namespace brevanto::ios::device
