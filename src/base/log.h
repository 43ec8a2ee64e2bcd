// Structured logging: events with a level, a target, a message and typed
// fields, one process-wide filter, and sinks (console, daemon log bus) that see
// exactly the events that pass it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brevanto::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "INFO"

// A field is either text (record_str: quoted where it holds a blank or a quote)
// or an already rendered value (numbers, display and debug forms).
struct Field {
  std::string name;
  std::string value;
  bool is_text = false;
};

inline Field text(std::string name, std::string_view value) { return {std::move(name), std::string(value), true}; }
inline Field display(std::string name, std::string_view value) {
  return {std::move(name), std::string(value), false};
}
template <class T>
  requires std::is_arithmetic_v<T>
Field number(std::string name, T value) {
  if constexpr (std::is_same_v<T, bool>) return {std::move(name), value ? "true" : "false", false};
  return {std::move(name), fmt::format("{}", value), false};
}
Field debug_text(std::string name, std::string_view value);  // "quoted" debug form
Field duration(std::string name, std::chrono::nanoseconds value);  // 1.5s

// Renders "name=value" with the text-field quoting rule.
std::string render_field(const Field& field);

struct Event {
  Level level;
  std::string_view target;
  std::string message;  // empty when the event has none
  std::vector<Field> fields;
};

struct SpanFrame {
  std::string name;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the emitting thread; `spans` lists the enclosing spans, outermost first.
  virtual void on_event(const Event& event, const std::vector<const SpanFrame*>& spans) = 0;
};

// "target=level,..." directives and a bare level for every other target.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_for(bool verbose);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables for targets starting with `target`.
  std::optional<Level> max_level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

// Chooses the filter from BREVANTO_LOG (when set and valid) or the default.
Filter filter_from_environment(bool verbose);

// Installs the filter and sinks as the process's logger (replacing any other).
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
bool enabled(Level level, std::string_view target);
// Hands the event to every sink, its message and field values (and those of
// spans) with their control characters escaped (escape_controls), but for
// the text fields render_field writes quoted, whose controls debug_quote
// escapes: what came from outside never starts a line of the log.
void emit(Event event);

// One line per event on stdout, coloured unless NO_COLOR holds a value.
std::shared_ptr<Sink> make_console_sink(bool colour);
bool colour_from_environment();

// Routes gRPC's own log into ours under the target "grpc".
void route_grpc_log();

// While it lives, gRPC's own errors on this thread are logged at debug level:
// the caller reports the failure in its own words (a port already in use).
class QuietGrpcErrors {
 public:
  QuietGrpcErrors();
  ~QuietGrpcErrors();
  QuietGrpcErrors(const QuietGrpcErrors&) = delete;
  QuietGrpcErrors& operator=(const QuietGrpcErrors&) = delete;
};

// A span: while it lives, the events of this thread show it as their context.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool active_ = false;
  SpanFrame frame_;
};

}  // namespace brevanto::log

// An event whose level the filter drops is not built: its message and fields
// are not evaluated at all. So an argument never carries what the program must
// do (a wait, a read or write, a counter, a move of something used later):
// that runs as a statement of its own, and the log line takes its result.
#define BLOG(level, target, message, ...)                                                           \
  do {                                                                                              \
    if (::brevanto::log::enabled(level, target))                                                    \
      ::brevanto::log::emit(::brevanto::log::Event{level, target, message, {__VA_ARGS__}});         \
  } while (0)
#define BLOG_ERROR(target, message, ...) BLOG(::brevanto::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define BLOG_WARN(target, message, ...) BLOG(::brevanto::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define BLOG_INFO(target, message, ...) BLOG(::brevanto::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define BLOG_DEBUG(target, message, ...) BLOG(::brevanto::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define BLOG_TRACE(target, message, ...) BLOG(::brevanto::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
