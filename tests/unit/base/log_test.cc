/*
 * Tests for the log filter's defaults, directive parsing and precedence, for the environment
 * variables that pick a filter and colours, and for the installed logger's path to sinks.
 * RecordingSink keeps each event twice: once as span names, target and message, and once as span
 * fields, message and event fields rendered the way a sink writes them. Each logger test installs
 * its own filter with the sink, then reinstalls the quiet default with no sinks so that later
 * tests record nothing.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace brevanto::log {
namespace {

TEST(Filter, DefaultsShowOwnTargetsAndFrameworkWarnings) {
  Filter quiet = Filter::default_for(false);
  EXPECT_TRUE(quiet.enabled(Level::Info, "brevanto_core"));
  EXPECT_TRUE(quiet.enabled(Level::Info, "brevanto_core::adb"));
  EXPECT_FALSE(quiet.enabled(Level::Debug, "brevanto_core::adb"));
  EXPECT_TRUE(quiet.enabled(Level::Warn, "grpc"));
  EXPECT_FALSE(quiet.enabled(Level::Info, "grpc"));
  EXPECT_FALSE(quiet.enabled(Level::Error, "xcodebuild"));
  EXPECT_FALSE(quiet.enabled(Level::Error, "xcodebuild::stderr"));
  // Only a shared text prefix with brevanto_core does not make a child target, since targets match
  // by whole "::" segments. The quiet default enables nothing for such a target, not even Error.
  EXPECT_FALSE(quiet.enabled(Level::Error, "brevanto_core_other"));

  Filter verbose = Filter::default_for(true);
  EXPECT_TRUE(verbose.enabled(Level::Debug, "brevanto_core::device"));
  EXPECT_FALSE(verbose.enabled(Level::Trace, "brevanto_core::device"));
  EXPECT_TRUE(verbose.enabled(Level::Info, "grpc"));
  EXPECT_FALSE(verbose.enabled(Level::Debug, "grpc"));
}

// A bare level, target=level pairs, comma lists with blanks after the commas, and a capitalised
// level all parse. An unknown level, an empty target, a blank inside a target, empty text and span
// brackets fail.
TEST(Filter, ParsesDirectivesAndRejectsInvalidText) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"debug", true},
      {"brevanto_core=debug", true},
      {"brevanto_core::adb=trace,warn", true},
      {"xcodebuild=info, grpc=off", true},
      {"INFO", true},
      {"brevanto_core=loud", false},
      {"=info", false},
      {"a b=info", false},
      {"", false},
      {"brevanto_core[span]=info", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.text).has_value(), c.valid) << c.text;
}

TEST(Filter, MostSpecificDirectiveWins) {
  // "brevanto_core::adb::shell" inherits adb's debug, device falls back to brevanto_core=info,
  // xcodebuild falls back to the bare warn, and grpc=off refuses even Error.
  Filter f = *Filter::parse("warn,brevanto_core=info,brevanto_core::adb=debug,grpc=off");
  EXPECT_TRUE(f.enabled(Level::Debug, "brevanto_core::adb"));
  EXPECT_TRUE(f.enabled(Level::Debug, "brevanto_core::adb::shell"));
  EXPECT_FALSE(f.enabled(Level::Debug, "brevanto_core::device"));
  EXPECT_TRUE(f.enabled(Level::Warn, "xcodebuild"));
  EXPECT_FALSE(f.enabled(Level::Info, "xcodebuild"));
  EXPECT_FALSE(f.enabled(Level::Error, "grpc"));
}

TEST(Filter, EnvironmentReplacesDefaultOnlyWhenValid) {
  setenv("BREVANTO_LOG", "xcodebuild=debug", 1);
  Filter chosen = filter_from_environment(true);
  EXPECT_TRUE(chosen.enabled(Level::Debug, "xcodebuild"));
  EXPECT_FALSE(chosen.enabled(Level::Info, "brevanto_core"));  // replaced, not merged
  setenv("BREVANTO_LOG", "not a filter!", 1);
  // An invalid value is ignored and the quiet default is used, which still enables Info for
  // brevanto_core.
  EXPECT_TRUE(filter_from_environment(false).enabled(Level::Info, "brevanto_core"));
  unsetenv("BREVANTO_LOG");
  // With the variable unset, the verbose default applies, so Debug passes for brevanto_core.
  EXPECT_TRUE(filter_from_environment(true).enabled(Level::Debug, "brevanto_core"));
}

TEST(Colour, NoColorNonEmptyTurnsColoursOff) {
  unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_from_environment());
  setenv("NO_COLOR", "", 1);
  // An empty NO_COLOR counts as unset; only a non-empty value turns colours off.
  EXPECT_TRUE(colour_from_environment());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_from_environment());
  unsetenv("NO_COLOR");
}

class RecordingSink : public Sink {
 public:
  // Spans arrive outermost first, so their names and fields lead the recorded text.
  void on_event(const Event& event, const std::vector<const SpanFrame*>& spans) override {
    std::string line;
    for (auto* s : spans) line += s->name + ": ";
    line += std::string(event.target) + " " + event.message;
    lines.push_back(line);
    std::string rendered;
    for (auto* s : spans) {
      for (const Field& field : s->fields) rendered += render_field(field) + " ";
    }
    rendered += event.message;
    for (const Field& field : event.fields) rendered += " " + render_field(field);
    whole.push_back(rendered);
  }
  std::vector<std::string> lines;
  // Span fields, message and fields as a sink writes them.
  std::vector<std::string> whole;
};

// Text from outside (a server name, a header, a tool's output) in a
// message, a field of any kind or a span's field reaches every sink with
// its controls escaped: one event, one line, whatever bytes it carried.
TEST(Logger, ControlsFromOutsideReachNoSinkAsThemselves) {
  auto sink = std::make_shared<RecordingSink>();
  install(*Filter::parse("trace"), {sink});
  {
    Span span(Level::Info, "brevanto_core", "flow", {text("host", "a\nb")});
    BLOG_WARN("brevanto_core", "sni shop.test\n2026-01-01T00:00:00Z  WARN brevanto_core: injected",
              text("header", "x\r\ny"), text("said", "a \"b\"\nc"), display("path", "/\x1b[2J"),
              debug_text("quoted", "q\n"));
  }
  // Installing the default with no sinks leaves later tests without this recording sink.
  install(Filter::default_for(false), {});
  ASSERT_EQ(sink->whole.size(), 1u);
  EXPECT_EQ(sink->whole[0],
            "host=a\\nb sni shop.test\\n2026-01-01T00:00:00Z  WARN brevanto_core: injected header=x\\r\\ny "
            "said=\"a \\\"b\\\"\\nc\" path=/\\u{1b}[2J quoted=\"q\\n\"");
}

TEST(Logger, OnlyEventsPassingTheFilterReachSinksWithTheirSpans) {
  auto sink = std::make_shared<RecordingSink>();
  install(*Filter::parse("brevanto_core=info"), {sink});
  int formatted = 0;
  auto expensive = [&] {
    ++formatted;
    return std::string("costly");
  };
  BLOG_DEBUG("brevanto_core", expensive());
  EXPECT_EQ(formatted, 0);  // a filtered event's message is never built
  {
    Span span(Level::Info, "brevanto_core::adb", "install_apk", {text("serial", "emulator-5554")});
    BLOG_INFO("brevanto_core::adb", "installing");
  }
  BLOG_WARN("brevanto_core", "after");
  // The debug event was dropped. The span had closed before "after", so that line carries no span
  // prefix.
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "install_apk: brevanto_core::adb installing");
  EXPECT_EQ(sink->lines[1], "brevanto_core after");
  install(Filter::default_for(false), {});
}

}  // namespace
}  // namespace brevanto::log
