/*
 * Keeps the process logger as one immutable snapshot of a filter and its sinks, which install
 * swaps in atomically and which enabled and emit read without a lock. Each thread keeps a stack of
 * its live spans, which emit hands to every sink together with the event. Filter::parse turns
 * "target=level" text into directives, and the longest matching target decides whether an event
 * passes. Text from outside is escaped before any sink sees it. gRPC's own log is bridged in under
 * the target "grpc", at a verbosity taken from the filter.
 */
#include "base/log.h"

#include <grpc/support/log.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace brevanto::log {

namespace {

struct Logger {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Never destroyed: threads that outlive main (runner output pumps, gRPC's own
// threads) may still log while the process exits.
std::atomic<std::shared_ptr<const Logger>>& current_logger() {
  static auto* logger = new std::atomic<std::shared_ptr<const Logger>>();
  return *logger;
}

// Frames owned by this thread's live Span objects, outermost first; each active Span pushes its
// frame on construction and removes it on destruction.
thread_local std::vector<const SpanFrame*> t_spans;
// Count of live QuietGrpcErrors on this thread; while it is above zero, gRPC errors are
// downgraded.
thread_local int t_quiet_grpc_errors = 0;

// A level name, or "off" (Level::Error + 1); -1 when the text is no level.
int parse_level(std::string_view text) {
  // The index of a name is its Level value ("warn" gives 3), and "off" gets 5; the match ignores
  // case, so "WARN" also gives 3.
  std::string lower = to_lower_ascii(text);
  static constexpr const char* kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (lower == kNames[i]) return i;
  }
  return -1;
}

std::optional<Level> level_or_off(int parsed) {
  // Turns 5 ("off") into nullopt, which a Directive reads as off.
  if (parsed > static_cast<int>(Level::Error)) return std::nullopt;
  return static_cast<Level>(parsed);
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "brevanto_core" matches itself and "brevanto_core::adb", not "brevanto_core2".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  // "brevanto_core2" starts with "brevanto_core", but its rest "2" does not begin with "::", so it
  // fails; an empty directive matches every target.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Host names, header values, paths and tools' output reach messages and
// fields as they came: written with their controls escaped, none of their
// bytes can start a log line of its own (a forged event) or steer the
// terminal of whoever reads the log. Text of printable ASCII alone, as most
// is, is left untouched.
void escape_outside_text(std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (!plain) text = escape_controls(text);
}

// A text field holding a blank or a quote is written in quotes by
// debug_quote, which escapes its controls itself.
bool written_quoted(const Field& field) {
  return field.is_text && field.value.find_first_of(" \"") != std::string::npos;
}

void escape_outside_text(std::vector<Field>& fields) {
  for (Field& field : fields) {
    // Quoted fields are left as they are, because render_field passes them through debug_quote,
    // which escapes their controls.
    if (!written_quoted(field)) escape_outside_text(field.value);
  }
}

void grpc_log_bridge(gpr_log_func_args* args) {
  Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? Level::Error
                : args->severity == GPR_LOG_SEVERITY_INFO ? Level::Info
                                                          : Level::Debug;
  // A downgraded error is then logged only if the filter enables debug for "grpc".
  if (level == Level::Error && t_quiet_grpc_errors > 0) level = Level::Debug;
  if (!enabled(level, "grpc")) return;
  // A null message becomes "" and a null file becomes "?".
  emit(Event{level, "grpc", args->message ? args->message : "",
             {display("file", fmt::format("{}:{}", args->file ? args->file : "?", args->line))}});
}

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

  void on_event(const Event& event, const std::vector<const SpanFrame*>& spans) override {
    // Builds the whole line first: a timestamp, the level, each span as name{fields}, then
    // "target:", the message and the fields.
    std::string line = timestamp();
    line += ' ';
    line += level_text(event.level);
    line += ' ';
    for (const SpanFrame* span : spans) {
      line += colour_ ? "\x1b[1m" + span->name + "\x1b[0m" : span->name;
      if (!span->fields.empty()) {
        line += '{';
        for (size_t i = 0; i < span->fields.size(); ++i) {
          if (i) line += ' ';
          line += render_field(span->fields[i]);
        }
        line += '}';
      }
      line += ": ";
    }
    line += colour_ ? "\x1b[2m" + std::string(event.target) + ":\x1b[0m" : std::string(event.target) + ":";
    if (!event.message.empty()) {
      line += ' ';
      line += event.message;
    }
    for (const Field& field : event.fields) {
      line += ' ';
      line += render_field(field);
    }
    line += '\n';
    // The lock covers only the write, so lines from threads that log at once do not interleave.
    std::lock_guard lock(mutex_);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }

 private:
  static std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(micros / 1'000'000);
    tm utc{};
    gmtime_r(&secs, &utc);
    // The microseconds left over after whole seconds fill the six-digit fraction.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
  }

  std::string level_text(Level level) const {
    static constexpr const char* kColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    std::string name = fmt::format("{:>5}", level_name(level));
    if (!colour_) return name;
    // kColours is indexed by the Level value, one entry for each of Trace through Error.
    return kColours[static_cast<int>(level)] + name + "\x1b[0m";
  }

  bool colour_;
  std::mutex mutex_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a Level value outside the five named ones.
  return "INFO";
}

Field debug_text(std::string name, std::string_view value) { return {std::move(name), debug_quote(value), false}; }
Field duration(std::string name, std::chrono::nanoseconds value) {
  return {std::move(name), format_duration(value), false};
}

std::string render_field(const Field& field) {
  return field.name + "=" + (written_quoted(field) ? debug_quote(field.value) : field.value);
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  size_t start = 0;
  bool any = false;
  // The "<=" also visits the empty part after a trailing comma ("info," gives "info" and "");
  // setting start to size + 1 ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == text.npos ? text.npos : comma - start));
    start = comma == text.npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == part.npos) {
      // A level is tried first, so a bare "debug" sets the level for every target; any other valid
      // word enables that target at Trace.
      if (int level = parse_level(part); level >= 0) {
        filter.directives_.push_back({"", level_or_off(level)});
      } else if (valid_target(part)) {
        filter.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      int level = parse_level(trim(part.substr(eq + 1)));
      if (level < 0 || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), level_or_off(level)});
    }
    any = true;
  }
  // Text made only of commas and blanks yields no directive and is refused.
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::default_for(bool verbose) {
  // Both literals parse, so the optional always holds a value.
  return *parse(verbose ? "brevanto_core=debug,grpc=info" : "brevanto_core=info,grpc=warn");
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // The most specific directive wins; among equals, the later one.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // No matching directive, or a winning "off", disables the target.
  if (!best || !best->level) return false;
  return level >= *best->level;
}

std::optional<Level> Filter::max_level_for(std::string_view target) const {
  std::optional<Level> most;
  for (const Directive& d : directives_) {
    if (!d.level || !target_matches(d.target, target)) continue;
    // A lower Level is more verbose; specificity is ignored here, so "grpc=off,debug" gives Debug
    // for "grpc" even though enabled refuses it.
    if (!most || *d.level < *most) most = d.level;
  }
  return most;
}

Filter filter_from_environment(bool verbose) {
  const char* value = std::getenv("BREVANTO_LOG");
  // A value that is not UTF-8 or does not parse falls back to the default without any message.
  if (value && is_valid_utf8(value)) {
    if (auto filter = Filter::parse(value)) return *filter;
  }
  return Filter::default_for(verbose);
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  // Threads holding the previous snapshot keep it alive through their shared_ptr until they finish
  // with it.
  current_logger().store(std::make_shared<const Logger>(Logger{std::move(filter), std::move(sinks)}));
}

bool enabled(Level level, std::string_view target) {
  auto logger = current_logger().load();
  // Before install, or with no sinks, nothing is enabled, so BLOG never builds the event.
  return logger && !logger->sinks.empty() && logger->filter.enabled(level, target);
}

void emit(Event event) {
  auto logger = current_logger().load();
  if (!logger) return;
  // The event is taken by value, so escaping changes only this copy.
  escape_outside_text(event.message);
  escape_outside_text(event.fields);
  for (const auto& sink : logger->sinks) sink->on_event(event, t_spans);
}

std::shared_ptr<Sink> make_console_sink(bool colour) { return std::make_shared<ConsoleSink>(colour); }

bool colour_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  // An empty NO_COLOR, or one that is not UTF-8, leaves colour on.
  return !(value && *value && is_valid_utf8(value));
}

void route_grpc_log() {
  // The verbosity is read from the logger installed when this runs; a later install does not
  // change it.
  gpr_set_log_function(grpc_log_bridge);
  auto logger = current_logger().load();
  std::optional<Level> most = logger ? logger->filter.max_level_for("grpc") : std::nullopt;
  gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
  // Without a logger or a matching directive, gRPC reports errors only.
  if (most && *most <= Level::Debug) {
    verbosity = GPR_LOG_SEVERITY_DEBUG;
  } else if (most && *most <= Level::Info) {
    verbosity = GPR_LOG_SEVERITY_INFO;
  }
  gpr_set_log_verbosity(verbosity);
}

QuietGrpcErrors::QuietGrpcErrors() { ++t_quiet_grpc_errors; }

QuietGrpcErrors::~QuietGrpcErrors() { --t_quiet_grpc_errors; }

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields)
    : active_(enabled(level, target)), frame_{std::move(name), std::move(fields)} {
  if (!active_) return;
  escape_outside_text(frame_.fields);
  t_spans.push_back(&frame_);
}

Span::~Span() {
  // Only an active span pushed a frame, so only an active span pops one.
  if (active_ && !t_spans.empty() && t_spans.back() == &frame_) t_spans.pop_back();
}

}  // namespace brevanto::log
