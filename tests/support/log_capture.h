// Collects the log events of the test (message and fields rendered as the
// daemon log bus renders them) while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace brevanto::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "trace");
  ~LogCapture();

  // "LEVEL target: message field=value ..." per event.
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace brevanto::testing
