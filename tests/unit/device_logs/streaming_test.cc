// Log streams in process over fake adb and xcrun: exact child commands, the
// Android pid filter and its refresh, the iOS predicate and compact fallback,
// lossy lines, and a dropped handle ending the child within a second.
#include "device_logs/streaming.h"

#include <gtest/gtest.h>

#include "entry_printer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/process_checks.h"
#include "support/temp_dir.h"

namespace brevanto::device_logs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Argv = std::vector<std::string>;

const std::string kSerial = "emulator-5554";
const std::string kUdid = "A1B2C3D4-0000-4000-8000-00000000000A";

Timings fast() {
  Timings t;
  t.pid_refresh_interval = 300ms;
  t.reader_wake_interval = 50ms;
  t.lookup_timeout = 10s;
  return t;
}

// Entries until `count` arrived, the stream ended or the time ran out.
std::vector<ParsedLogEntry> take(LogStreamHandle& stream, size_t count, std::chrono::milliseconds limit = 10s) {
  std::vector<ParsedLogEntry> got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    ParsedLogEntry entry;
    if (stream.entries().pop_until(entry, deadline) != PopStatus::Item) break;
    got.push_back(std::move(entry));
  }
  return got;
}

bool ended(LogStreamHandle& stream, std::chrono::milliseconds limit = 10s) {
  ParsedLogEntry entry;
  return stream.entries().pop_until(entry, std::chrono::steady_clock::now() + limit) == PopStatus::Closed;
}

class LogStreams : public ::testing::Test {
 protected:
  explicit LogStreams(std::vector<std::string> tools = {"adb", "xcrun"}) : env_(tools), active_(env_) {}
  void scenario(json rules) { env_.set_scenario({{"rules", std::move(rules)}}); }
  // The fake's pid for that call once it has written the call down (0 when
  // it has not within 30 s).
  pid_t await_pid_of(const std::string& tool, const std::string& word) {
    pid_t pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !pid && std::chrono::steady_clock::now() < deadline;) {
      pid = pid_of(tool, word);
      if (!pid) std::this_thread::sleep_for(10ms);
    }
    return pid;
  }
  // The fake's pid for the first call whose argv contains `word`.
  pid_t pid_of(const std::string& tool, const std::string& word) {
    auto calls = env_.invocations();
    for (const auto& call : calls) {
      if (call.tool != tool) continue;
      for (const auto& arg : call.argv) {
        if (arg == word) return call.pid;
      }
    }
    return 0;
  }

  testing::FakeEnv env_;
  testing::FakeEnv::Activation active_;
  testing::LogCapture logs_{"brevanto_core::device_logs=debug"};
};

TEST_F(LogStreams, AndroidPassesOnlyTheAppsLinesOnceItsPidIsKnown) {
  const Argv pidof = {"-s", kSerial, "shell", "pidof 'com.example.app'"};
  scenario({
      // An earlier process of the app at the start; the first refresh, held
      // until the test lets it go, finds the new ones.
      {{"tool", "adb"}, {"args", pidof}, {"stdout", "1111\n"}, {"times", 1}},
      {{"tool", "adb"}, {"args", pidof}, {"stdout", "4242 4243\n"}, {"times", 1}, {"hold_until_released", "refresh"}},
      {{"tool", "adb"}, {"args", pidof}, {"stdout", "4242 4243\n"}},
      {{"tool", "adb"},
       {"args", {"-s", kSerial, "logcat", "-v", "epoch"}},
       {"lines",
        {{{"stdout", "--------- beginning of main\n1.000  4242  4250 I App: before the refresh\n"
                     "1.500  1111  1112 I App: earlier process\n"}},
         {{"hold_until_released", "refreshed"},
          {"stdout", "2.000  1000  1001 I Other: not ours\r\n2.001  4242  4250 I App: after\r\nnot a line at all\n"}},
         {{"stdout_b64", "Mi4wMDIgIDQyNDMgIDQyNTEgVyBBcHA6IGNhZv8K"}},  // "2.002  4243  4251 W App: caf\xff\n"
         {{"stdout", "2.003  4242  4250 E App: last\n"}}}},
       {"hold_ms", 30000}},
  });
  auto stream = start(kSerial, "com.example.app", device::Platform::Android, fast());
  // The earlier process's line comes after the one of a pid not known yet.
  auto first = take(*stream, 1, 60s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ParsedLogEntry{"earlier process", "App", kLevelInfo, 1500, 1111}));
  env_.release("refresh");
  // Refreshes run one after another: once the second has started, the first
  // one's pids are in use.
  ASSERT_TRUE(env_.wait_for_call("adb", [&](const Argv& argv) { return argv == pidof; }, 3));
  env_.release("refreshed");
  auto entries = take(*stream, 3, 60s);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (ParsedLogEntry{"after", "App", kLevelInfo, 2001, 4242}));
  // 2.002 s is 2001.99… ms in binary floating point, cut toward zero.
  EXPECT_EQ(entries[1], (ParsedLogEntry{"caf\xef\xbf\xbd", "App", kLevelWarn, 2001, 4243}));

  pid_t logcat = pid_of("adb", "logcat");
  ASSERT_GT(logcat, 0);
  stream.reset();
  // Dropping the handle ends and reaps the child before it returns.
  EXPECT_TRUE(testing::process_gone(logcat));
  for (const auto& argv : env_.argv_of("adb")) {
    EXPECT_TRUE(argv == pidof || argv == Argv({"-s", kSerial, "logcat", "-v", "epoch"})) << argv.size();
  }
  EXPECT_GE(env_.argv_of("adb").size(), 3u);
  auto started = logs_.with_message("Starting logcat stream");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("pids"), "[1111]");
}

TEST_F(LogStreams, AndroidEndsWhenLogcatEnds) {
  scenario({
      {{"tool", "adb"}, {"args_contains", {"pidof 'com.example.app'"}}, {"stdout", "7\n"}},
      {{"tool", "adb"}, {"args_contains", {"logcat"}}, {"stdout", "1.0 7 7 I A: one\n1.1 7 7 I A: two\n"}},
  });
  auto stream = start(kSerial, "com.example.app", device::Platform::Android, fast());
  auto entries = take(*stream, 3);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].message, "two");
  EXPECT_TRUE(ended(*stream));
}

TEST_F(LogStreams, PackageReachesTheShellQuoted) {
  scenario({{{"tool", "adb"}, {"args_contains", {"logcat"}}}});
  auto stream = start(kSerial, "it's", device::Platform::Android, fast());
  EXPECT_TRUE(ended(*stream));
  EXPECT_EQ(env_.argv_of("adb").front(), (Argv{"-s", kSerial, "shell", "pidof 'it'\\''s'"}));
}

TEST_F(LogStreams, IosFallsBackToTheCompactStyleWhenNdjsonEnds) {
  const std::string predicate = R"(process == "MyApp" OR subsystem BEGINSWITH "com.example.app")";
  const std::string ndjson =
      "Filtering the log data using \"" + predicate + "\"\n" +
      R"({"messageType":"Info","eventMessage":"from ndjson","processID":42,"subsystem":"com.example.app",)"
      R"("timestamp":"2024-01-15 10:30:45.123456-0800"})" "\n";
  scenario({
      {{"tool", "xcrun"},
       {"args", {"simctl", "get_app_container", kUdid, "com.example.app"}},
       {"stdout", "/Users/ada/Library/Developer/CoreSimulator/Devices/X/data/Containers/Bundle/Application/Y/MyApp.app\n"}},
      {{"tool", "xcrun"},
       {"args", {"simctl", "spawn", kUdid, "log", "stream", "--style", "ndjson", "--predicate", predicate}},
       {"stdout", ndjson}},
      {{"tool", "xcrun"},
       {"args", {"simctl", "spawn", kUdid, "log", "stream", "--style", "compact", "--predicate", predicate}},
       {"stdout", "Timestamp               Ty Process[PID:TID]\n"
                  "2024-01-15 10:30:46.000 Ef MyApp[42:7] Net: from compact\n"}},
  });
  auto stream = start(kUdid, "com.example.app", device::Platform::Ios, fast());
  auto entries = take(*stream, 3);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (ParsedLogEntry{"from ndjson", "com.example.app", kLevelInfo, 1705343445123, 42}));
  EXPECT_EQ(entries[1].message, "from compact");
  EXPECT_EQ(entries[1].tag, "Net");
  EXPECT_EQ(entries[1].level, kLevelError);
  EXPECT_TRUE(ended(*stream));
  EXPECT_EQ(env_.argv_of("xcrun").size(), 3u);
  EXPECT_FALSE(logs_.has_message("Could not resolve iOS app binary name, using bundle ID as fallback"));
}

TEST_F(LogStreams, IosWithoutAContainerFiltersByTheBundleIdAndADroppedHandleEndsTheChild) {
  scenario({
      {{"tool", "xcrun"}, {"args_contains", {"get_app_container"}}, {"stdout", ""}, {"exit", 2}},
      {{"tool", "xcrun"}, {"args_contains", {"ndjson"}}, {"hold_ms", 30000}},
  });
  auto stream = start(kUdid, "com.example.app", device::Platform::Ios, fast());
  pid_t child = await_pid_of("xcrun", "ndjson");
  ASSERT_GT(child, 0);
  stream.reset();
  EXPECT_TRUE(testing::wait_process_gone(child, 1s));
  auto calls = env_.argv_of("xcrun");
  ASSERT_EQ(calls.size(), 2u);  // no fallback after a stop
  EXPECT_EQ(calls[1].back(), R"(processImagePath CONTAINS "com.example.app" OR subsystem BEGINSWITH "com.example.app")");
  EXPECT_TRUE(logs_.has_message("Could not resolve iOS app binary name, using bundle ID as fallback"));
}

// A stream stopped while it still looks up the app's process name never
// starts `log stream` afterwards.
TEST_F(LogStreams, IosStopDuringTheNameLookupStartsNoLogChild) {
  scenario({{{"tool", "xcrun"},
             {"args_contains", {"get_app_container"}},
             {"hold_until_released", "lookup"},
             {"stdout", "/data/Containers/Bundle/Application/Y/MyApp.app\n"}}});
  Timings t = fast();
  t.lookup_timeout = 60s;
  auto stream = start(kUdid, "com.example.app", device::Platform::Ios, t);
  pid_t lookup = await_pid_of("xcrun", "get_app_container");
  ASSERT_GT(lookup, 0);
  // Without xcrun a log child that is started anyway shows as a failed spawn.
  std::filesystem::remove(std::filesystem::path(env_.bin_dir()) / "xcrun");
  EntryQueue& entries = stream->entries();
  std::thread dropper([&] { stream.reset(); });
  // The handle has asked the stream to stop once it closes the entries.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !entries.closed() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  env_.release("lookup");
  dropper.join();
  EXPECT_EQ(env_.argv_of("xcrun").size(), 1u);
  for (const auto& message : logs_.messages(log::Level::Warn)) {
    EXPECT_FALSE(message.starts_with("Failed to spawn iOS log stream")) << message;
  }
}

// A stop wakes the stream at once; it does not wait for the reader's next
// look at its pipe.
TEST_F(LogStreams, ADroppedHandleEndsTheStreamWithoutWaitingForTheReadersWake) {
  scenario({
      {{"tool", "xcrun"}, {"args_contains", {"get_app_container"}}, {"stdout", ""}, {"exit", 2}},
      {{"tool", "xcrun"}, {"args_contains", {"ndjson"}}, {"hold_ms", 60000}},
  });
  Timings t = fast();
  t.reader_wake_interval = 60s;
  auto stream = start(kUdid, "com.example.app", device::Platform::Ios, t);
  pid_t child = await_pid_of("xcrun", "ndjson");
  ASSERT_GT(child, 0);
  auto dropped_at = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 30s);
  EXPECT_TRUE(testing::process_gone(child));
}

class LogStreamsWithoutTools : public LogStreams {
 protected:
  LogStreamsWithoutTools() : LogStreams({}) {}
};

TEST_F(LogStreamsWithoutTools, AChildThatCannotStartEndsTheStream) {
  auto android = start(kSerial, "com.example.app", device::Platform::Android, fast());
  EXPECT_TRUE(ended(*android));
  auto ios = start(kUdid, "com.example.app", device::Platform::Ios, fast());
  EXPECT_TRUE(ended(*ios));
  auto warnings = logs_.messages(log::Level::Warn);
  auto has = [&](std::string_view prefix) {
    return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_TRUE(has("Failed to spawn logcat: "));
  EXPECT_TRUE(has("Failed to spawn iOS log stream: "));
  EXPECT_TRUE(has("Failed to spawn iOS log stream (compact fallback): "));
}

TEST(LogStreamHelpers, PredicateQuotesItsValues) {
  EXPECT_EQ(ios_log_predicate(std::string("My\"App"), "com.x\\y"),
            R"(process == "My\"App" OR subsystem BEGINSWITH "com.x\\y")");
  EXPECT_EQ(ios_log_predicate(std::nullopt, "a\" OR 1 == 1 OR \"b"),
            R"(processImagePath CONTAINS "a\" OR 1 == 1 OR \"b" OR subsystem BEGINSWITH "a\" OR 1 == 1 OR \"b")");
}

TEST(LogStreamHelpers, FileStemAndPidList) {
  EXPECT_EQ(file_stem("/a/b/MyApp.app"), "MyApp");
  EXPECT_EQ(file_stem("/a/b/My.App.app/"), "My.App");
  EXPECT_EQ(file_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(file_stem("Plain"), "Plain");
  EXPECT_FALSE(file_stem(""));
  EXPECT_FALSE(file_stem("/"));
  EXPECT_FALSE(file_stem("/a/.."));
  EXPECT_EQ(parse_pid_list(" 4242  17\n+3 x -1 99999999999\n"), (std::vector<int32_t>{4242, 17, 3, -1}));
}

}  // namespace
}  // namespace brevanto::device_logs
