/*
 * Tests how the daemon identifies startup files, when a started agent may be reused, and how a raw
 * command reaches the agent. Files come from a TempDir, and utimensat sets their times to exact
 * nanoseconds. A FakeAgent listens on a local port, counts connections and requests, and can
 * reply, fail or stay silent per command. `fast()` shortens the ping and reply waits, so cases
 * with a silent agent finish in well under a second. Fingerprints come from `StartedAgentConfig`.
 * Reuse and dispatch both read the connection through an `RwLocked<AgentConnection>`.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agent_comms/agent_connection.h"
#include "agent_comms/dispatch.h"
#include "brevanto.pb.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto::agent_comms {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeReply;
using testing::LogCapture;
using testing::TempDir;

// The 200 ms reply grace is the amount added to a command's own timeout in the timeout message
// checked below.
Timings fast() {
  return Timings{.reply_grace = 200ms, .ping_reply_timeout = 300ms, .probe_timeout = 1s};
}

// `value()` throws std::bad_optional_access when the time is empty, so this suits only identities
// known to have one.
uint64_t ns_of(const StartupArtifactIdentity& identity) {
  return static_cast<uint64_t>(identity.modified_ns.value());
}

// Both the access time and the modification time are set, and links are followed because the flags
// are 0. An ASSERT failure here returns only from this helper.
void set_mtime(const std::string& path, time_t seconds, long nanos) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StartupArtifactIdentity, FromPath) {
  TempDir dir;
  std::string file = dir.file("agent.apk");
  testing::write_file(file, "12345");
  // 1'700'000'000 s and 123'456'789 ns give 1'700'000'000'123'456'789 ns, as the check on
  // `present` expects.
  set_mtime(file, 1'700'000'000, 123'456'789);

  // An empty path gives no identity at all. A missing file still gives one, keeping its path with
  // both size and time empty.
  EXPECT_EQ(StartupArtifactIdentity::from_path(""), std::nullopt);

  auto missing = StartupArtifactIdentity::from_path(dir.file("missing.apk"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->path, dir.file("missing.apk"));
  EXPECT_EQ(missing->size, std::nullopt);
  EXPECT_FALSE(missing->modified_ns.has_value());

  auto present = StartupArtifactIdentity::from_path(file);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->size, 5u);
  EXPECT_EQ(ns_of(*present), 1'700'000'000'123'456'789u);

  // A link is identified by its target, under the link's own path.
  std::string link = dir.file("link.apk");
  std::filesystem::create_symlink(file, link);
  auto linked = StartupArtifactIdentity::from_path(link);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, link);
  EXPECT_EQ(linked->size, 5u);
  EXPECT_EQ(ns_of(*linked), ns_of(*present));

  // A directory (an .app bundle) has the entry's own length.
  std::filesystem::create_directory(dir.file("Runner.app"));
  struct stat info{};
  ASSERT_EQ(::stat(dir.file("Runner.app").c_str(), &info), 0);
  // Compared against stat's own size instead of a fixed number, because a directory's size depends
  // on the file system.
  EXPECT_EQ(StartupArtifactIdentity::from_path(dir.file("Runner.app"))->size, static_cast<uint64_t>(info.st_size));

  // The path is kept as given, not normalised.
  auto relative = StartupArtifactIdentity::from_path("./no/such/../file");
  // The path does not exist, so this also shows that a missing path still yields an identity.
  EXPECT_EQ(relative->path, "./no/such/../file");
}

TEST(StartupArtifactIdentity, TimeBeforeTheEpochIsAbsent) {
  TempDir dir;
  std::string file = dir.file("old.apk");
  testing::write_file(file, "x");
  timespec times[2] = {{-100, 0}, {-100, 0}};
  // Some file systems reject negative times; the case is skipped there instead of failing.
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) GTEST_SKIP() << "file system refuses old times";
  auto identity = StartupArtifactIdentity::from_path(file);
  EXPECT_EQ(identity->size, 1u);
  // The size is still reported even when the time is dropped.
  EXPECT_FALSE(identity->modified_ns.has_value());
}

StartAgentRequest request_with(const std::string& apk) {
  StartAgentRequest request;
  // The request id is later shown not to affect the fingerprint, so its value here does not
  // matter.
  request.set_request_id("ignored");
  request.set_target_package("com.example.app");
  request.set_agent_apk_path(apk);
  request.set_network_tracing_enabled(false);
  return request;
}

// The fingerprint depends on the serial, the platform, the tracing flag, a test APK path (even one
// whose file is missing) and the APK's size and time. The request id plays no part.
TEST(StartedAgentConfig, FingerprintCoversDeviceRequestAndFiles) {
  TempDir dir;
  std::string apk = dir.file("agent.apk");
  testing::write_file(apk, "v1");
  set_mtime(apk, 1'700'000'000, 0);

  auto base = StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android,
                                                           request_with(apk));
  EXPECT_EQ(base.serial, "emulator-5554");
  EXPECT_EQ(base.target_package, "com.example.app");
  ASSERT_TRUE(base.agent_apk);
  EXPECT_EQ(base.agent_apk->size, 2u);
  EXPECT_EQ(base.agent_test_apk, std::nullopt);
  EXPECT_EQ(base.ios_xctestrun, std::nullopt);
  EXPECT_EQ(base.ios_app, std::nullopt);

  auto other_id = request_with(apk);
  other_id.set_request_id("another");
  EXPECT_EQ(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android, other_id), base);

  auto tracing = request_with(apk);
  tracing.set_network_tracing_enabled(true);
  EXPECT_NE(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android, tracing), base);
  EXPECT_NE(StartedAgentConfig::from_start_agent_request("emulator-5556", device::Platform::Android,
                                                         request_with(apk)),
            base);
  EXPECT_NE(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Ios, request_with(apk)),
            base);
  auto test_apk = request_with(apk);
  test_apk.set_agent_test_apk_path(dir.file("missing-test.apk"));
  EXPECT_NE(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android, test_apk), base);

  // Same contents, new modification time: a different fingerprint.
  set_mtime(apk, 1'700'000'000, 1);
  EXPECT_NE(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android,
                                                         request_with(apk)),
            base);
  set_mtime(apk, 1'700'000'000, 0);
  EXPECT_EQ(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android,
                                                         request_with(apk)),
            base);

  // An unreadable file differs from the readable one.
  std::filesystem::remove(apk);
  EXPECT_NE(StartedAgentConfig::from_start_agent_request("emulator-5554", device::Platform::Android,
                                                         request_with(apk)),
            base);
}

// Only the serial, platform and package are set; every other field keeps its default, so two
// results compare equal when these three do.
StartedAgentConfig fingerprint(const std::string& serial, device::Platform platform) {
  return StartedAgentConfig{.serial = serial, .platform = platform, .target_package = "com.example.app"};
}

TEST(CanReuseStartedAgent, NeedsTheSameFingerprintLinkAndAPing) {
  // The filter lets the debug lines from the reuse check into the capture.
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  RwLocked<std::optional<StartedAgentConfig>> stored;
  RwLocked<AgentConnection> link(AgentConnection{.local_port = agent.port()});
  auto candidate = fingerprint("emulator-5554", device::Platform::Android);

  // Nothing stored: no log line, no ping.
  EXPECT_FALSE(can_reuse_started_agent(stored, link, candidate, fast()));
  *stored.write() = fingerprint("emulator-5556", device::Platform::Android);
  EXPECT_FALSE(can_reuse_started_agent(stored, link, candidate, fast()));
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(agent.connections_accepted(), 0);

  // Same fingerprint, link never connected or connected elsewhere: no ping.
  *stored.write() = candidate;
  // The stored fingerprint now matches, but the connection is still unconnected. This is the first
  // of three skip lines.
  EXPECT_FALSE(can_reuse_started_agent(stored, link, candidate, fast()));
  *link.write() = AgentConnection{.device_serial = "emulator-5554",
                                  .local_port = agent.port(),
                                  .connected = true,
                                  .platform = device::Platform::Ios};
  // Connected, but on iOS, while the candidate is on Android: the second skip.
  EXPECT_FALSE(can_reuse_started_agent(stored, link, candidate, fast()));
  link.write()->platform = device::Platform::Android;
  link.write()->device_serial = "emulator-5556";
  // Right platform, wrong serial: the third skip.
  EXPECT_FALSE(can_reuse_started_agent(stored, link, candidate, fast()));
  auto skipped =
      logs.with_message("StartAgent reuse skipped: cached startup config matched but agent connection did not");
  // The fields come from the candidate, so the first line shows emulator-5554 and android even
  // though the connection differs.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].target, "brevanto_core::grpc_server");
  EXPECT_EQ(skipped[0].level, log::Level::Debug);
  EXPECT_EQ(skipped[0].field("serial"), "emulator-5554");
  EXPECT_EQ(skipped[0].field("platform"), "android");
  EXPECT_EQ(agent.connections_accepted(), 0);

  // Everything matches and the agent answers.
  link.write()->device_serial = "emulator-5554";
  // Only when the fingerprint and the connection both match does the check ping, and one ping is
  // enough.
  EXPECT_TRUE(can_reuse_started_agent(stored, link, candidate, fast()));
  EXPECT_EQ(agent.requests_for(FakeAgent::kPing).size(), 1u);

  // Everything matches but the agent is silent.
  agent.on(FakeAgent::kPing, FakeReply::silent());
  EXPECT_FALSE(can_reuse_started_agent(stored, link, candidate, fast()));
  auto silent = logs.with_message("StartAgent reuse skipped: cached agent did not respond to ping");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].field("host_port"), std::to_string(agent.port()));
  EXPECT_EQ(silent[0].field("error"), "Agent did not respond to ping");
  EXPECT_EQ(silent[0].field("serial"), "emulator-5554");
}

// The `connected` flag is checked before any socket is opened, so a port that would answer still
// sees no connection.
TEST(RawDispatch, NotConnectedIsAPreconditionWithoutAnyConnect) {
  FakeAgent agent;
  RwLocked<AgentConnection> link(AgentConnection{.device_serial = "emulator-5554", .local_port = agent.port()});
  auto cache = new_agent_stream_cache();
  auto reply = send_agent_command_raw(link, cache, AgentCommand::GetUiHierarchy{}, 0, fast());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.error().error_message(), "Not connected to agent. Call StartAgent or connect first.");
  EXPECT_TRUE(reply.error().error_details().empty());
  EXPECT_EQ(agent.connections_accepted(), 0);
}

// An agent-level failure is a transport success: the reply comes back with `success` false and the
// agent's error type, not as a gRPC status.
TEST(RawDispatch, RepliesIncludingAgentErrorsComeBackUnchanged) {
  FakeAgent agent;
  agent.on("tap", FakeReply::failure("Element not found", "ELEMENT_NOT_FOUND"));
  RwLocked<AgentConnection> link(AgentConnection{.local_port = agent.port(), .connected = true});
  auto cache = new_agent_stream_cache();

  auto ok_reply = send_agent_command_raw(link, cache, AgentCommand::GetUiHierarchy{}, 1000, fast());
  ASSERT_TRUE(ok_reply);
  EXPECT_TRUE(ok_reply->success);
  auto agent_error = send_agent_command_raw(link, cache, AgentCommand::Tap{}, 1000, fast());
  ASSERT_TRUE(agent_error);
  EXPECT_FALSE(agent_error->success);
  EXPECT_EQ(agent_error->error_type, "ELEMENT_NOT_FOUND");
}

TEST(RawDispatch, TransportFailuresAreInternalWithTheOutermostMessage) {
  {
    // A port with nothing listening fails at connect time, and only the outermost message is
    // reported.
    RwLocked<AgentConnection> link(AgentConnection{.local_port = FakeAgent::unused_port(), .connected = true});
    auto reply = send_agent_command_raw(link, new_agent_stream_cache(), AgentCommand::Screenshot{}, 0, fast());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.error().error_message(), "Failed to connect to agent socket");
  }
  {
    FakeAgent agent;
    agent.on("screenshot", FakeReply::silent());
    RwLocked<AgentConnection> link(AgentConnection{.local_port = agent.port(), .connected = true});
    // The reply wait is the command timeout plus the reply grace: 150 ms + 200 ms gives the 0.35s
    // in the message.
    auto reply = send_agent_command_raw(link, new_agent_stream_cache(), AgentCommand::Screenshot{}, 150, fast());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.error().error_message(), "Agent command timed out after 0.35s");
  }
}

TEST(RawDispatch, TimeoutOfZeroMeansTheDefault) {
  // 0 selects the default timeout, 30 s unless the timings say otherwise; other values are
  // milliseconds.
  EXPECT_EQ(command_timeout(0), 30s);
  EXPECT_EQ(command_timeout(1500), 1500ms);
  // With default timings, `reply_deadline` adds 5 s: 30 s gives 35s, 1500 ms gives 6.5s and 500 ms
  // gives 5.5s.
  EXPECT_EQ(seconds_text(reply_deadline(command_timeout(0))), "35s");
  EXPECT_EQ(seconds_text(reply_deadline(command_timeout(1500))), "6.5s");
  EXPECT_EQ(seconds_text(reply_deadline(command_timeout(500))), "5.5s");
  EXPECT_EQ(command_timeout(0, Timings{.default_command_timeout = 2s}), 2s);
  // A timeout too large to express in nanoseconds saturates at the maximum duration.
  EXPECT_EQ(command_timeout(UINT64_MAX), std::chrono::nanoseconds::max());
}

TEST(RawDispatch, TheLinkLockIsNotHeldDuringTheExchange) {
  FakeAgent agent;
  // `once` makes only the first waitForIdle silent, so the later reconnect is answered.
  agent.once("waitForIdle", FakeReply::silent());  // held until the test lets go
  RwLocked<AgentConnection> link(AgentConnection{.local_port = agent.port(), .connected = true});
  auto cache = new_agent_stream_cache();
  auto exchange = std::async(std::launch::async, [&] {
    return send_agent_command_raw(link, cache, AgentCommand::WaitForIdle{}, 60'000, fast());
  });
  // Waits until the request has reached the agent, so the exchange is really in progress before
  // the lock is tested.
  ASSERT_TRUE(agent.wait_for_requests(1, 5s));
  // A connect takes the write lock; it gets it while the reply is still held.
  auto writer = std::async(std::launch::async, [&] { (void)link.write(); });
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
  // Dropping the held connection ends the exchange: the reconnect is answered.
  agent.drop_connections(0ms);
  EXPECT_TRUE(exchange.get());
}

}  // namespace
}  // namespace brevanto::agent_comms
