// The single active video recording.
#pragma once

#include <string>

namespace brevanto::video {

struct RecordingHandle {
  std::string host_path;
};

}  // namespace brevanto::video
