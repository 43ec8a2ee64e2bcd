#include "support/log_capture.h"

#include <map>

#include "daemon_log_bus/daemon_log_bus.h"

namespace brevanto::testing {

std::optional<std::string> CapturedEvent::field(const std::string& name) const {
  if (const auto* found = find_field(name)) return found->value;
  return std::nullopt;
}

const log::Field* CapturedEvent::find_field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<std::string> CapturedEvent::span_names() const {
  std::vector<std::string> names;
  for (const auto& span : spans) names.push_back(span.name);
  return names;
}

class LogCapture::Sink final : public log::Sink {
 public:
  void on_event(const log::Event& event, const std::vector<const log::SpanFrame*>& spans) override {
    CapturedEvent captured{event.level, std::string(event.target), event.message, event.fields, {}};
    for (const auto* span : spans) captured.spans.push_back(*span);
    std::function<void()> step;
    {
      std::lock_guard lock(mutex);
      if (auto found = steps.find(event.message); found != steps.end()) step = found->second;
    }
    // Outside the lock: the step may log (or make the code under test log) itself.
    if (step) step();
    std::lock_guard lock(mutex);
    events.push_back(std::move(captured));
  }
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;                     // guarded by mutex
  std::map<std::string, std::function<void()>> steps;  // guarded by mutex
};

LogCapture::LogCapture(const std::string& filter) : sink_(std::make_shared<Sink>()) {
  log::install(log::Filter::parse(filter).value(), {sink_});
}

LogCapture::~LogCapture() { log::install(log::Filter::default_for(false), {}); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    log::Event event{e.level, e.target, e.message, e.fields};
    out.push_back(std::string(log::level_name(e.level)) + " " + e.target + ": " +
                  daemon_log_bus::render_message(event));
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<CapturedEvent> LogCapture::with_message(const std::string& message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

bool LogCapture::has_message(const std::string& message) const { return !with_message(message).empty(); }

std::vector<CapturedEvent> LogCapture::at_level(log::Level level) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    if (e.level == level) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> LogCapture::messages(log::Level level) const {
  std::vector<std::string> out;
  for (auto& e : at_level(level)) out.push_back(std::move(e.message));
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
}

void LogCapture::on_message(const std::string& message, std::function<void()> step) {
  std::lock_guard lock(sink_->mutex);
  if (step) {
    sink_->steps[message] = std::move(step);
  } else {
    sink_->steps.erase(message);
  }
}

std::vector<std::string> adb_commands_started(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& event : logs.events()) {
    if (!event.message.starts_with("Running adb")) continue;
    out.push_back(event.field("args").value_or(event.field("command").value_or("")));
  }
  return out;
}

}  // namespace brevanto::testing
