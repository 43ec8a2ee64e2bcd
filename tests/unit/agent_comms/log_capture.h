// Captures the events of the daemon's own targets at debug level while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace brevanto::agent_comms {

// Holds its own copies of an event's level, target, message and fields, so a test can read it
// after the logger has moved on.
struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;

  // Returns the value of the first field with this name, in the order the event carried them.
  std::string field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    // A missing field yields this marker, so a test can compare the result against an expected
    // string without checking for absence first.
    return "<absent>";
  }
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    // From construction on, events from brevanto_core targets at debug level and above reach this
    // capture's sink.
    log::install(*log::Filter::parse("brevanto_core=debug"), {sink_});
  }
  // Reinstalls the default filter with no sinks, so nothing logged after the capture ends is
  // recorded.
  ~LogCapture() { log::install(log::Filter::default_for(false), {}); }

  // Copies the list under the sink's lock, so callers get a snapshot while other threads keep
  // appending.
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  std::vector<CapturedEvent> with_message(const std::string& message) const {
    std::vector<CapturedEvent> found;
    for (auto& e : events()) {
      if (e.message == message) found.push_back(e);
    }
    return found;
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> found;
    for (auto& e : events()) {
      if (e.level == level) found.push_back(e.message);
    }
    return found;
  }

 private:
  struct Sink : log::Sink {
    // Span frames are ignored; only level, target, message and fields are kept.
    void on_event(const log::Event& event, const std::vector<const log::SpanFrame*>&) override {
      std::lock_guard lock(mutex);
      events.push_back({event.level, std::string(event.target), event.message, event.fields});
    }
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace brevanto::agent_comms
