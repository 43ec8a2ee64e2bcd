// The daemon log bus: every event that passes the log filter, flattened into a
// DaemonLogEntry and broadcast to the StreamDaemonLogs subscribers of the moment.
#pragma once

#include <cstdint>
#include <string>

#include "base/broadcast.h"
#include "base/log.h"

namespace brevanto::daemon_log_bus {

struct DaemonLogEntry {
  std::string level;  // "info"
  std::string message;
  std::string target;
  std::string detail;  // always empty
  uint64_t timestamp_ms = 0;
};

constexpr size_t kBusCapacity = 2048;

using DaemonLogBus = Broadcast<DaemonLogEntry>;

// The message text: the event's message, then its fields joined by blanks.
std::string render_message(const log::Event& event);

// Milliseconds since the Unix epoch, truncated; 0 before the epoch.
uint64_t now_ms();

// The logging layer that feeds the bus. With no subscriber an event costs one
// look at the receiver count and nothing else.
class DaemonLogLayer final : public log::Sink {
 public:
  explicit DaemonLogLayer(DaemonLogBus bus) : bus_(std::move(bus)) {}
  void on_event(const log::Event& event, const std::vector<const log::SpanFrame*>& spans) override;

 private:
  DaemonLogBus bus_;
};

}  // namespace brevanto::daemon_log_bus
