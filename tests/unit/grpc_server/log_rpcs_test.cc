// The log RPCs in process: GetLogcat's commands and filters, StreamDeviceLogs
// from its checks to a client that goes away, and the daemon log forwarder
// with its lag entry.
#include <gtest/gtest.h>

#include <thread>

#include "grpc_server/log_streams.h"
#include "service_fixture.h"
#include "support/process_checks.h"

namespace brevanto::grpc_server {
namespace {

using namespace std::chrono_literals;
using fixture::Argv;
using fixture::json;
using fixture::rules;

const std::string& kSerial = fixture::kEmulator;
const std::string kDump = "--------- beginning of main\n0.400  10  11 I A: early\n0.600  20  21 I B: late\n";

class LogRpcs : public fixture::ServiceTest {
 protected:
  LogRpcs() {
    service_->timings.device_logs.reader_wake_interval = 50ms;
    service_->timings.stream_client_check = 50ms;
  }
  GetLogcatResponse logcat(const std::string& package, uint64_t since_ms = 0) {
    GetLogcatRequest request;
    request.set_request_id("g-1");
    request.set_package_name(package);
    request.set_since_ms(since_ms);
    GetLogcatResponse reply;
    EXPECT_TRUE(service_->get_logcat(kCall, request, reply).ok());
    return reply;
  }
  std::vector<Argv> shell_calls() const {
    std::vector<Argv> calls;
    for (auto& argv : env_.adb_shell_calls()) {
      if (!argv[3].starts_with("getprop")) calls.push_back(argv);
    }
    return calls;
  }
};

TEST_F(LogRpcs, GetLogcatDumpsOnceAndFiltersByPidAndTime) {
  scenario(rules({fixture::android_listing({kSerial}),
                  json::array({{{"args", {"-s", kSerial, "shell", "logcat -d -v epoch"}}, {"stdout", kDump}},
                               {{"args", {"-s", kSerial, "shell", "pidof 'com.example.app'"}}, {"stdout", "20\n"}},
                               {{"args", {"-s", kSerial, "shell", "pidof 'com.idle.app'"}}, {"exit", 1}}})}));
  select(kSerial);
  auto all = logcat("");
  EXPECT_EQ(all.request_id(), "g-1");
  EXPECT_EQ(all.logcat(), kDump);
  EXPECT_TRUE(all.error_message().empty());
  EXPECT_EQ(logcat("com.example.app").logcat(), "0.600  20  21 I B: late");
  // Not running: no pid filter at all.
  EXPECT_EQ(logcat("com.idle.app", 500).logcat(), "--------- beginning of main\n0.600  20  21 I B: late");
  EXPECT_EQ(shell_calls(), (std::vector<Argv>{{"-s", kSerial, "shell", "logcat -d -v epoch"},
                                              {"-s", kSerial, "shell", "logcat -d -v epoch"},
                                              {"-s", kSerial, "shell", "pidof 'com.example.app'"},
                                              {"-s", kSerial, "shell", "logcat -d -v epoch"},
                                              {"-s", kSerial, "shell", "pidof 'com.idle.app'"}}));

  GetLogcatRequest bad;
  bad.set_package_name("com.x; reboot");
  GetLogcatResponse reply;
  auto status = service_->get_logcat(kCall, bad, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(shell_calls().size(), 5u);
}

TEST_F(LogRpcs, GetLogcatReportsADumpThatCannotBeTaken) {
  ::brevanto::testing::FakeEnv bare(std::vector<std::string>{});
  scenario(rules({fixture::android_listing({kSerial})}));
  select(kSerial);
  ::brevanto::testing::FakeEnv::Activation without_adb(bare);
  auto reply = logcat("com.example.app");
  EXPECT_EQ(reply.logcat(), "");
  EXPECT_EQ(reply.error_message(), "Failed to get logcat: Failed to execute adb");
}

TEST_F(LogRpcs, DeviceLogStreamChecksFirstAndEndsItsChildWhenTheClientGoes) {
  std::shared_ptr<rpc::StreamQueue<DeviceLogEntry>> stream;
  StreamDeviceLogsRequest request;
  request.set_package_name("com.example.app");
  scenario(json::array());
  auto none = service_->stream_device_logs(kCall, request, stream);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  scenario(rules({fixture::android_listing({kSerial}),
                  json::array({{{"args_contains", {"pidof 'com.example.app'"}}, {"stdout", "42\n"}},
                               {{"args", {"-s", kSerial, "logcat", "-v", "epoch"}},
                                {"stdout", "1.5  42  43 W App: hello\n"},
                                {"hold_ms", 30000}}})}));
  select(kSerial);
  request.set_package_name("com.example.app && reboot");
  auto invalid = service_->stream_device_logs(kCall, request, stream);
  EXPECT_EQ(invalid.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(calls_matching("adb", "logcat"), 0u);

  request.set_package_name("com.example.app");
  ASSERT_TRUE(service_->stream_device_logs(kCall, request, stream).ok());
  rpc::StreamItem<DeviceLogEntry> item;
  ASSERT_EQ(stream->pop_until(item, std::chrono::steady_clock::now() + 10s), PopStatus::Item);
  EXPECT_EQ(std::get<DeviceLogEntry>(item).ShortDebugString(),
            R"(level: "warn" message: "hello" tag: "App" timestamp_ms: 1500 pid: 42)");

  pid_t logcat_pid = 0;
  for (const auto& call : env_.invocations()) {
    if (call.argv.size() > 2 && call.argv[2] == "logcat") logcat_pid = call.pid;
  }
  ASSERT_GT(logcat_pid, 0);
  // What the router does when the client cancels.
  stream->close();
  EXPECT_TRUE(::brevanto::testing::wait_process_gone(logcat_pid, 1s));
}

// At shutdown the stream ends itself, and only after its logcat has been
// killed and reaped: the drain waits for the call, and so for the child,
// which on a quiet device would otherwise run on after the daemon.
TEST_F(LogRpcs, DeviceLogStreamEndsAtShutdownOnlyOnceItsChildIsGone) {
  scenario(rules({fixture::android_listing({kSerial}),
                  json::array({{{"args_contains", {"pidof 'com.example.app'"}}, {"stdout", "42\n"}},
                               {{"args", {"-s", kSerial, "logcat", "-v", "epoch"}},
                                {"stdout", "1.5  42  43 W App: hello\n"},
                                {"hold_until_released", "logcat"}}})}));
  select(kSerial);
  StreamDeviceLogsRequest request;
  request.set_package_name("com.example.app");
  rpc::CallContext context;
  std::shared_ptr<rpc::StreamQueue<DeviceLogEntry>> stream;
  ASSERT_TRUE(service_->stream_device_logs(context, request, stream).ok());
  rpc::StreamItem<DeviceLogEntry> item;
  ASSERT_EQ(stream->pop_until(item, std::chrono::steady_clock::now() + 30s), PopStatus::Item);
  pid_t logcat_pid = 0;
  for (const auto& call : env_.invocations()) {
    if (call.argv.size() > 2 && call.argv[2] == "logcat") logcat_pid = call.pid;
  }
  ASSERT_GT(logcat_pid, 0);

  // What the router does at the first signal: the operation took the ending over.
  ASSERT_TRUE(context.stream_ending->request());
  ASSERT_EQ(stream->pop_until(item, std::chrono::steady_clock::now() + 30s), PopStatus::Item);
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(item));
  EXPECT_EQ(std::get<grpc::Status>(item).error_message(), "daemon shutting down");
  // Reaped before the stream said it ends.
  EXPECT_TRUE(::brevanto::testing::process_gone(logcat_pid));
  EXPECT_EQ(stream->pop_until(item, std::chrono::steady_clock::now() + 30s), PopStatus::Closed);
  env_.release("logcat");
}

TEST(DaemonLogForwarder, ReportsLagThenGoesOnWithTheOldestHeldEvent) {
  daemon_log_bus::DaemonLogBus bus(16);
  auto events = bus.subscribe();
  for (int i = 0; i < 28; ++i) {
    bus.send(daemon_log_bus::DaemonLogEntry{"info", "event " + std::to_string(i), "brevanto_core::adb", "", 7});
  }
  auto reply = std::make_shared<rpc::StreamQueue<DaemonLogEntry>>(rpc::kStreamCapacity);
  std::thread forwarder(forward_daemon_log_events, std::move(events), reply, 20ms);
  auto next = [&] {
    rpc::StreamItem<DaemonLogEntry> item;
    EXPECT_EQ(reply->pop_until(item, std::chrono::steady_clock::now() + 5s), PopStatus::Item);
    return std::get<DaemonLogEntry>(item);
  };
  auto lag = next();
  EXPECT_EQ(lag.level(), "warn");
  EXPECT_EQ(lag.message(), "Daemon log stream lagged; skipped 12 log entries");
  EXPECT_EQ(lag.target(), "brevanto_core::grpc_server");
  EXPECT_TRUE(lag.detail().empty());
  EXPECT_GT(lag.timestamp_ms(), 1'600'000'000'000u);
  EXPECT_EQ(next().ShortDebugString(), R"(level: "info" message: "event 12" target: "brevanto_core::adb" timestamp_ms: 7)");
  for (int i = 13; i < 28; ++i) EXPECT_EQ(next().message(), "event " + std::to_string(i));
  // The client goes away while nothing is sent: the forwarder ends all the same.
  reply->close();
  forwarder.join();
}

TEST(DaemonLogForwarder, EndsWithTheBusAfterWhatItHeld) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "last sender gone");
    auto reply = std::make_shared<rpc::StreamQueue<DaemonLogEntry>>(rpc::kStreamCapacity);
    std::thread forwarder;
    {
      daemon_log_bus::DaemonLogBus bus(4);
      forwarder = std::thread(forward_daemon_log_events, bus.subscribe(), reply, 20ms);
      bus.send(daemon_log_bus::DaemonLogEntry{"warn", "last", "t", "", 1});
      if (closed) bus.close();
    }
    forwarder.join();
    rpc::StreamItem<DaemonLogEntry> item;
    ASSERT_EQ(reply->pop_until(item, std::chrono::steady_clock::now() + 1s), PopStatus::Item);
    EXPECT_EQ(std::get<DaemonLogEntry>(item).message(), "last");
    ASSERT_EQ(reply->pop_until(item, std::chrono::steady_clock::now() + 1s), PopStatus::Item);
    auto* status = std::get_if<grpc::Status>(&item);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status->error_message(), "daemon shutting down");
    EXPECT_EQ(reply->pop_until(item, std::chrono::steady_clock::now() + 1s), PopStatus::Closed);
  }
}

TEST(MediaTimings, DefaultsAreTheRealValues) {
  Timings t;
  EXPECT_EQ(t.stream_client_check, 200ms);
  EXPECT_EQ(t.web_view_forward_timeout, 5s);
  EXPECT_EQ(t.web_view_remove_timeout, 2s);
  EXPECT_EQ(t.device_logs.pid_refresh_interval, 2s);
  EXPECT_EQ(t.device_logs.reader_wake_interval, 200ms);
  EXPECT_EQ(t.device_logs.lookup_timeout, 10s);
  EXPECT_EQ(device_logs::kEntryCapacity, 512u);
  EXPECT_EQ(device_logs::kReadChunkBytes, 8192u);
}

}  // namespace
}  // namespace brevanto::grpc_server
