/*
 * Turns each log event into a DaemonLogEntry and sends it on the bus only while someone is
 * listening.
 */
#include "daemon_log_bus/daemon_log_bus.h"

#include "base/clock.h"
#include "base/text.h"

namespace brevanto::daemon_log_bus {

std::string render_message(const log::Event& event) {
  std::string text = event.message;
  for (size_t i = 0; i < event.fields.size(); ++i) {
    // An event with no message text starts with its first field, with no leading blank.
    if (!text.empty()) text += ' ';
    text += log::render_field(event.fields[i]);
  }
  return text;
}

uint64_t now_ms() { return unix_time_ms(); }

void DaemonLogLayer::on_event(const log::Event& event, const std::vector<const log::SpanFrame*>&) {
  if (bus_.receiver_count() == 0) return;
  bus_.send(DaemonLogEntry{to_lower_ascii(log::level_name(event.level)), render_message(event),
                           std::string(event.target), "", now_ms()});
}

}  // namespace brevanto::daemon_log_bus
