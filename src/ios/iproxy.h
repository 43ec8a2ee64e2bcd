// The USB tunnel to a physical iOS device; dropping the handle ends the tunnel.
#pragma once

#include "base/process.h"

namespace brevanto::ios {

struct IproxyHandle {
  process::Child child;
};

}  // namespace brevanto::ios
