#include "support/log_capture.h"

#include "daemon_log_bus/daemon_log_bus.h"

namespace brevanto::testing {

class LogCapture::Sink final : public log::Sink {
 public:
  void on_event(const log::Event& event, const std::vector<const log::SpanFrame*>&) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log::level_name(event.level)) + " " + std::string(event.target) + ": " +
                    daemon_log_bus::render_message(event));
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(const std::string& filter) : sink_(std::make_shared<Sink>()) {
  log::install(*log::Filter::parse(filter), {sink_});
}

LogCapture::~LogCapture() { log::install(log::Filter::default_for(false), {}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace brevanto::testing
