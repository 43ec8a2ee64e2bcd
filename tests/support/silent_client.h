// A client that opens an HTTP/2 connection and then never reads, writes or
// closes it: the worst idle peer a shutdown can meet (it never answers the
// server's goodbye).
#pragma once

#include <cstdint>

#include "base/fd.h"

namespace brevanto::testing {

class SilentHttp2Client {
 public:
  // Connects to 127.0.0.1:port and sends the connection preface and an empty
  // SETTINGS frame. valid() is false when the connection failed.
  explicit SilentHttp2Client(uint16_t port);
  bool valid() const { return socket_.valid(); }

 private:
  UniqueFd socket_;
};

}  // namespace brevanto::testing
