// The USB tunnel to a physical iOS device: one running `iproxy` owned by an
// IproxyHandle; destroying the handle kills and reaps the tunnel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace brevanto::ios {

namespace iproxy {

inline constexpr std::string_view kLogTarget = "brevanto_core::ios::iproxy";

struct Timings {
  // How long a fresh tunnel must stay up before it counts as started.
  std::chrono::milliseconds settle{250};
  // Deadline of the `which` and `pkill` helpers.
  std::chrono::milliseconds command_timeout{30'000};
  // How long the stderr of a tunnel that exited at once is read for its message.
  std::chrono::milliseconds stderr_read_limit{2'000};
};

// `which iproxy` ran and succeeded.
bool is_iproxy_available(const Timings& timings = {});

// "iproxy stderr:\n  line1\n  line2", or "" when the exited child wrote
// nothing to stderr (or has no stderr pipe). Reads until end of stream or `limit`.
std::string read_tail_stderr(process::Child& child, std::chrono::milliseconds limit);

// Ends a tunnel for this device and these ports left behind by an earlier run.
// Never fails; a UDID that cannot go into a pattern is skipped.
void kill_stray_iproxy(const std::string& udid, uint16_t host_port, uint16_t device_port, const Timings& timings = {});

}  // namespace iproxy

class IproxyHandle {
 public:
  // Spawns `iproxy --udid {udid} {host_port}:{device_port}` and returns once it
  // has survived the settle window.
  static Result<IproxyHandle> start(const std::string& udid, uint16_t host_port, uint16_t device_port,
                                    const iproxy::Timings& timings = {});

  IproxyHandle(IproxyHandle&& other) noexcept;
  IproxyHandle& operator=(IproxyHandle&& other) noexcept;
  IproxyHandle(const IproxyHandle&) = delete;
  IproxyHandle& operator=(const IproxyHandle&) = delete;
  ~IproxyHandle();

  const std::string& udid() const { return udid_; }
  uint16_t host_port() const { return host_port_; }
  uint16_t device_port() const { return device_port_; }
  // The tunnel's process id; 0 once torn down or moved from.
  pid_t pid() const { return child_.pid(); }

 private:
  IproxyHandle(process::Child child, std::string udid, uint16_t host_port, uint16_t device_port);
  void tear_down() noexcept;

  process::Child child_;
  std::string udid_;
  uint16_t host_port_ = 0;
  uint16_t device_port_ = 0;
};

}  // namespace brevanto::ios
