// Collects the log events of the test while it lives: each event whole (level,
// target, message, fields, enclosing spans) and as the daemon log bus renders it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace brevanto::testing {

struct CapturedEvent {
  log::Level level = log::Level::Info;
  std::string target{};
  std::string message{};
  std::vector<log::Field> fields{};
  std::vector<log::SpanFrame> spans{};  // outermost first

  // The value of the first field with the name.
  std::optional<std::string> field(const std::string& name) const;
  const log::Field* find_field(const std::string& name) const;
  std::vector<std::string> span_names() const;
};

class LogCapture {
 public:
  // `filter` in the BREVANTO_LOG form; only the events it passes are kept.
  explicit LogCapture(const std::string& filter = "trace");
  ~LogCapture();
  // A copy's destructor would uninstall the capture under the original.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL target: message field=value ..." per event.
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> with_message(const std::string& message) const;
  bool has_message(const std::string& message) const;
  std::vector<CapturedEvent> at_level(log::Level level) const;
  // The messages of the events at the level, in order.
  std::vector<std::string> messages(log::Level level) const;
  // Forgets the events kept so far.
  void clear();
  // From now on, each event with this message first runs `step` on the
  // thread that logs it, before that thread goes on: a test acts in the
  // moment the code under test says it has reached (another process taking
  // the file it is about to replace). One step per message; an empty one
  // removes it.
  void on_message(const std::string& message, std::function<void()> step);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// The adb commands the runner started, as it logged them (its debug events):
// the argument list after the serial, or the shell line of a lenient shell
// command. Unlike the fake's own record, a command is there even when a
// deadline ended the fake before it wrote anything.
std::vector<std::string> adb_commands_started(const LogCapture& logs);

}  // namespace brevanto::testing
