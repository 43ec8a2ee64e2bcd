/*
 * Drives the agent link against an in-process fake agent over real loopback sockets.
 * send_with_persistent_cache keeps one stream per cache and reuses it across calls. The tests set
 * when a failure is retried on a fresh connection and when it is fatal and clears the cache, along
 * with the exact error and warning texts. A retry happens once per call, is shared by connect and
 * exchange, and only follows a probe that finds the agent still accepting. Ping, probe, the line
 * reader's length limit and AgentConnection's forward-then-ping setup are checked the same way,
 * with fast() shortening the timings.
 */
#include "agent_comms/agent_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "agent_comms/request_id.h"
#include "base/json.h"
#include "base/platform/platform.h"
#include "base/socket_io.h"
#include "base/text.h"
#include "support/fake_agent.h"
#include "support/full_backlog.h"
#include "support/log_capture.h"

namespace brevanto::agent_comms {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeReply;
using testing::FullBacklog;
using testing::LogCapture;
using C = AgentCommand;

// Shorter than the defaults so timeouts and retries end quickly; retries_per_call stays at the
// default of one.
Timings fast() {
  return Timings{.connect_timeout = 2s,
                 .reply_grace = 200ms,
                 .default_command_timeout = 30s,
                 .ping_connect_timeout = 2s,
                 .ping_reply_timeout = 300ms,
                 .probe_timeout = 1s,
                 .retries_per_call = 1};
}

// The command most tests send; on the wire its params are {"text":"OK","timeout":1000}.
const AgentCommand kTap = C::Tap{.selector = Json{{"text", "OK"}}, .timeout = 1000};

// A 2s command timeout plus fast()'s 200ms grace gives each reply 2.2s before the call gives up.
Result<AgentResponse> send(const AgentStreamCache& cache, uint16_t port, const AgentCommand& command = kTap,
                           std::chrono::nanoseconds timeout = 2s) {
  return send_with_persistent_cache(cache, port, command, timeout, fast());
}

bool is_uuid_v4(const std::string& id) {
  // Lower case only, version nibble 4 and variant nibble 8, 9, a or b, as the UUID standard sets
  // for random ids.
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, pattern);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Checked once more after the deadline, so a condition that turns true during the last sleep
  // still counts.
  return condition();
}

// Pins the production values, since every other test overrides them through fast().
TEST(AgentLinkTimings, DefaultsAreTheRealValues) {
  Timings t;
  EXPECT_EQ(t.connect_timeout, 5s);
  EXPECT_EQ(t.reply_grace, 5s);
  EXPECT_EQ(t.default_command_timeout, 30s);
  EXPECT_EQ(t.ping_connect_timeout, 3s);
  EXPECT_EQ(t.ping_reply_timeout, 3s);
  EXPECT_EQ(t.probe_timeout, 2s);
  EXPECT_EQ(t.retries_per_call, 1);
  EXPECT_EQ(kDefaultAgentPort, 18700);
  EXPECT_EQ(kAgentDevicePort, 18700);
}

TEST(AgentLinkTimings, ReplyDeadlineText) {
  // reply_deadline adds the default 5s grace, so 30s gives 35s and 500ms gives 5.5s. seconds_text
  // drops trailing zeros but keeps nanosecond precision, as the 1ns row shows. The max row shows
  // the sum saturates instead of overflowing.
  EXPECT_EQ(seconds_text(reply_deadline(30s)), "35s");
  EXPECT_EQ(seconds_text(reply_deadline(500ms)), "5.5s");
  EXPECT_EQ(seconds_text(reply_deadline(1500ms)), "6.5s");
  EXPECT_EQ(seconds_text(reply_deadline(1ns)), "5.000000001s");
  EXPECT_EQ(seconds_text(250ms), "0.25s");
  EXPECT_EQ(seconds_text(0ns), "0s");
  EXPECT_EQ(reply_deadline(std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
}

TEST(RequestId, FreshLowerCaseUuidV4) {
  std::string a = new_request_id();
  std::string b = new_request_id();
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_NE(a, b);
  // A non-empty id passes through unchanged; only the empty string gets a fresh one.
  EXPECT_EQ(request_id_or_new("mine"), "mine");
  EXPECT_TRUE(is_uuid_v4(request_id_or_new("")));
}

TEST(PersistentStream, OneConnectionCarriesSuccessiveCommandsWithFreshIds) {
  FakeAgent agent;
  agent.on("getUiHierarchy", FakeReply::success({{"hierarchy", "<root/>"}}));
  auto cache = new_agent_stream_cache();

  auto first = send(cache, agent.port());
  ASSERT_TRUE(first) << first.error().outer();
  EXPECT_TRUE(first->success);
  auto second = send(cache, agent.port(), C::GetUiHierarchy{});
  ASSERT_TRUE(second) << second.error().outer();
  EXPECT_EQ(second->result, Json({{"hierarchy", "<root/>"}}));

  // Both calls went over one accepted connection, so the cache kept the stream between them, while
  // each request got its own id.
  EXPECT_EQ(agent.connections_accepted(), 1);
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_TRUE(is_uuid_v4(requests[0].id())) << requests[0].raw;
  EXPECT_NE(requests[0].id(), requests[1].id());
  // On the wire: exactly the envelope's compact text.
  EXPECT_EQ(requests[0].raw,
            R"({"id":")" + requests[0].id() + R"(","method":"tap","params":{"text":"OK","timeout":1000}})");
  EXPECT_EQ(requests[1].raw, R"({"id":")" + requests[1].id() + R"(","method":"getUiHierarchy","params":{}})");
  // A successful exchange leaves the stream cached for the next call.
  EXPECT_TRUE(cache->lock()->has_value());
}

TEST(PersistentStream, AgentErrorReplyIsASuccessfulExchange) {
  FakeAgent agent;
  agent.on("tap", FakeReply::failure("Element not found", "ELEMENT_NOT_FOUND"));
  auto cache = new_agent_stream_cache();
  auto reply = send(cache, agent.port());
  // An error reply still completes an exchange: the call succeeds, the agent's failure is carried
  // in the response, and the stream is kept.
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->message, "Element not found");
  EXPECT_EQ(reply->error_type, "ELEMENT_NOT_FOUND");
  EXPECT_TRUE(cache->lock()->has_value());
}

TEST(PersistentStream, ReconnectsOnceWhenTheAgentClosedTheIdleConnection) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, agent.port()));
  // The agent closes its end while the stream sits idle in the cache, so the next read sees end of
  // stream.
  ASSERT_TRUE(agent.drop_connections());

  auto reply = send(cache, agent.port());
  ASSERT_TRUE(reply) << reply.error().outer();
  EXPECT_TRUE(reply->success);
  // The first stream, the probe, and the fresh stream.
  EXPECT_EQ(agent.connections_accepted(), 3);
  // One warning only, carrying the failure text that caused the reconnect.
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{
                "Persistent stream failed, reconnecting: Agent connection dropped (empty response); reconnecting"});
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Connection 2 was the probe, which sends nothing, so the resent request arrives on connection
  // 3.
  EXPECT_EQ(requests[1].connection, 3);
}

TEST(PersistentStream, ResetDuringReadIsRetriedWhileTheAgentAccepts) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  // Only the first tap is reset, so the resent request on a fresh stream gets an ordinary reply.
  agent.once("tap", FakeReply::reset_connection());
  auto cache = new_agent_stream_cache();
  auto reply = send(cache, agent.port());
  ASSERT_TRUE(reply) << reply.error().outer();
  EXPECT_EQ(agent.connections_accepted(), 3);  // with the probe
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"Persistent stream failed, reconnecting: Agent connection lost during read"});
}

TEST(PersistentStream, BlankOrWhiteSpaceLineCountsAsADroppedConnection) {
  // An empty line and one of only white space, which trims to empty, both count as the agent
  // dropping the connection.
  for (std::string blank : {"", "   \r"}) {
    SCOPED_TRACE(debug_quote(blank));
    FakeAgent agent;
    // The blank arrives first, so the exchange fails and is retried on a new stream; the success
    // written behind the blank stays on the abandoned connection.
    agent.once("tap", FakeReply::success().preceded_by(blank));
    auto cache = new_agent_stream_cache();
    auto reply = send(cache, agent.port());
    ASSERT_TRUE(reply) << reply.error().outer();
    EXPECT_EQ(agent.connections_accepted(), 3);  // with the probe

    // Every attempt blank: the one retry is used up and the error returned.
    agent.on("tap", FakeReply::raw_line(blank));
    auto failed = send(cache, agent.port());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().texts(),
              (std::vector<std::string>{"Agent connection dropped (empty response); reconnecting",
                                        "Agent returned empty response"}));
    // A failure with the retry used up leaves no stream cached.
    EXPECT_FALSE(cache->lock()->has_value());
  }
}

TEST(PersistentStream, DroppedConnectionWithTheAgentGoneIsFatal) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, agent.port()));
  // The listener is stopped before the drop, so the probe is refused and the dropped stream is
  // fatal, with no retry and no warning.
  agent.stop_listening();
  ASSERT_TRUE(agent.drop_connections());

  auto reply = send(cache, agent.port());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().outer(), "Agent connection dropped (empty response) and agent is unreachable");
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST(PersistentStream, ReplyDeadlineIsFatalAndLeavesTheCacheEmpty) {
  FakeAgent agent;
  agent.once("tap", FakeReply::silent());
  auto cache = new_agent_stream_cache();
  auto started = std::chrono::steady_clock::now();
  auto reply = send(cache, agent.port(), kTap, 100ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  // The 100ms command timeout plus fast()'s 200ms grace gives the 0.3s in the text.
  EXPECT_EQ(reply.error().outer(), "Agent command timed out after 0.3s");
  EXPECT_EQ(reply.error().kind(), ErrorKind::Timeout);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_EQ(agent.requests().size(), 1u) << "a timed-out reply is not retried";
  EXPECT_FALSE(cache->lock()->has_value());

  // The timed-out stream is not reused: the next call opens connection 2 and succeeds, since the
  // silent reply was one-time.
  ASSERT_TRUE(send(cache, agent.port()));
  EXPECT_EQ(agent.connections_accepted(), 2);
}

TEST(PersistentStream, ReplyIdChecks) {
  FakeAgent agent;
  auto cache = new_agent_stream_cache();

  agent.once("tap", FakeReply::success().with_id("someone-else"));
  auto mismatch = send(cache, agent.port());
  ASSERT_FALSE(mismatch);
  auto sent = agent.requests().back().id();
  // A different string id is fatal, is not retried, and empties the cache.
  EXPECT_EQ(mismatch.error().outer(), "Response ID mismatch: expected '" + sent + "', got 'someone-else'");
  EXPECT_EQ(agent.requests().size(), 1u) << "a mismatch is not retried";
  EXPECT_FALSE(cache->lock()->has_value());

  // Only a string id is compared; a reply with no id, a number or null passes.
  agent.once("tap", FakeReply::success().without_id());
  EXPECT_TRUE(send(cache, agent.port()));
  agent.once("tap", FakeReply::success().with_id(7));
  EXPECT_TRUE(send(cache, agent.port()));
  agent.once("tap", FakeReply::success().with_id(nullptr));
  EXPECT_TRUE(send(cache, agent.port()));
}

TEST(PersistentStream, ExtraReplyLineFailsTheNextExchangeOnTheSameStream) {
  FakeAgent agent;
  // twice() writes the reply line two times, so after the first exchange the second copy still
  // waits in the stream.
  agent.once("tap", FakeReply::success(1).twice());
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, agent.port()));
  // This call reads that stale line, whose id is the first request's, and fails on the mismatch.
  auto next = send(cache, agent.port());
  ASSERT_FALSE(next);
  // Waiting makes sure the fake has recorded the second request before its id is read.
  ASSERT_TRUE(agent.wait_for_requests(2, 5s));
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(next.error().outer(),
            "Response ID mismatch: expected '" + requests[1].id() + "', got '" + requests[0].id() + "'");
}

TEST(PersistentStream, UnreadableRepliesAreFatal) {
  struct Case {
    std::string line;
    std::string outer;
  };
  // Text that is not JSON and a truncated object fail in parsing, while a raw 0xFF byte, not valid
  // UTF-8, is refused earlier when the line is read. Each gives the outer text plus one cause, is
  // not retried and clears the cache.
  for (const auto& c : std::vector<Case>{{"not json", "Failed to parse agent response as JSON"},
                                         {R"({"id":"x","result":)", "Failed to parse agent response as JSON"},
                                         {"{\"result\":\"\xFF\"}", "Failed to read from agent socket"}}) {
    FakeAgent agent;
    agent.on("tap", FakeReply::raw_line(c.line));
    auto cache = new_agent_stream_cache();
    auto reply = send(cache, agent.port());
    ASSERT_FALSE(reply) << c.line;
    EXPECT_EQ(reply.error().outer(), c.outer);
    EXPECT_EQ(reply.error().texts().size(), 2u);
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_FALSE(cache->lock()->has_value());
  }
}

TEST(PersistentStream, ReplyWithSurroundingWhiteSpaceIsTrimmed) {
  FakeAgent agent;
  // The leading spaces and tab and the trailing carriage return are trimmed before parsing.
  agent.on("tap", FakeReply::raw_line("  \t{\"result\":{\"ok\":true}}\r"));
  auto cache = new_agent_stream_cache();
  auto reply = send(cache, agent.port());
  ASSERT_TRUE(reply) << reply.error().outer();
  EXPECT_EQ(reply->result, Json({{"ok", true}}));
}

TEST(PersistentStream, LongReplyLineIsReadWhole) {
  FakeAgent agent;
  // The 100,000-byte reply must come back whole, not cut at any read size.
  std::string big(100'000, 'x');
  agent.on("getUiHierarchy", FakeReply::success({{"hierarchy", big}}));
  auto cache = new_agent_stream_cache();
  auto reply = send(cache, agent.port(), C::GetUiHierarchy{});
  ASSERT_TRUE(reply) << reply.error().outer();
  EXPECT_EQ(reply->result["hierarchy"], big);
}

TEST(PersistentStream, NestingBeyondTheLimitIsAParseErrorNotACrash) {
  auto nested = [](size_t levels) {
    return R"({"result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  FakeAgent agent;
  // One-time replies are used in order: two over the limit, then one under it. 200,000 levels
  // checks that extreme depth is refused as a parse error, and kMaxJsonDepth + 1 is the first
  // depth refused.
  agent.once("tap", FakeReply::raw_line(nested(200'000)));
  agent.once("tap", FakeReply::raw_line(nested(kMaxJsonDepth + 1)));
  agent.once("tap", FakeReply::raw_line(nested(kMaxJsonDepth - 1)));
  auto cache = new_agent_stream_cache();
  for (int i = 0; i < 2; ++i) {
    auto reply = send(cache, agent.port());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().texts(), (std::vector<std::string>{"Failed to parse agent response as JSON",
                                                               "JSON nesting deeper than 1000 levels"}));
    EXPECT_FALSE(cache->lock()->has_value());
  }
  // The outer object is one level, so this reply is exactly at the limit.
  auto deepest = send(cache, agent.port());
  ASSERT_TRUE(deepest) << deepest.error().outer();
  EXPECT_TRUE(deepest->result.is_array());
  // Each refused reply dropped its stream, so the third reply came on a third connection.
  EXPECT_EQ(agent.connections_accepted(), 3);
}

TEST(PersistentStream, OverlongLineIsRefusedAndTheStreamDropped) {
  FakeAgent agent;
  agent.once("tap", FakeReply::raw_line(std::string(net::kMaxLineBytes + 1, 'x')));
  auto cache = new_agent_stream_cache();
  auto reply = send(cache, agent.port(), kTap, 300s);  // time enough to send 64 MiB on a busy machine
  ASSERT_FALSE(reply);
  // 67108864 bytes is net::kMaxLineBytes, 64 MiB; after the refusal the stream is dropped and the
  // next call reconnects.
  EXPECT_EQ(reply.error().texts(), (std::vector<std::string>{"Failed to read from agent socket",
                                                             "line longer than the limit of 67108864 bytes"}));
  EXPECT_FALSE(cache->lock()->has_value());
  ASSERT_TRUE(send(cache, agent.port()));
  EXPECT_EQ(agent.connections_accepted(), 2);
}

TEST(LineReader, LimitCountsTheLineWithoutItsNewline) {
  struct Case {
    std::string sent;
    bool close_after;
    std::optional<std::string> line;  // nullopt: refused for its length
  } cases[] = {
      {"abcd\nrest", false, "abcd\n"},
      {"abcde\n", false, std::nullopt},
      {"abcdef", false, std::nullopt},  // no newline yet, already too long
      {"abcd", true, "abcd"},           // the peer closed after a whole short line
  };
  // With a limit of 4, a 4-byte line comes back with its newline and the rest stays buffered. Five
  // bytes are refused even with a newline, and six bytes with no newline are refused before one
  // arrives. Four bytes followed by a close come back without a newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    int fds[2];
    // A connected Unix socket pair gives exact control of the bytes sent and of the close.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd ours(fds[0]), theirs(fds[1]);
    ASSERT_EQ(::write(theirs.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.close_after) theirs.reset();
    std::string buffered;
    // buffered carries any bytes read past the newline between calls; the deadline is 2s out and
    // the limit is 4 bytes.
    auto line = net::read_line(ours.get(), buffered, std::chrono::steady_clock::now() + 2s, 4);
    if (c.line) {
      ASSERT_TRUE(line) << line.error().text();
      EXPECT_EQ(*line, *c.line);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().text(), "line longer than the limit of 4 bytes");
    }
  }
}

TEST(Ping, OverlongReplyLineIsNotAnAnswer) {
  FakeAgent agent;
  // A ping counts as alive on any line, but an overlong one fails in the reader, and that reader
  // error is returned as the ping error.
  agent.on(FakeAgent::kPing, FakeReply::raw_line(std::string(net::kMaxLineBytes + 1, 'p')));
  Timings timings = fast();
  timings.ping_reply_timeout = 300s;  // time enough to send 64 MiB on a busy machine
  auto ping = ping_agent_port(agent.port(), timings);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().outer(), "line longer than the limit of 67108864 bytes");
}

TEST(PersistentStream, PortChangeDropsTheCachedStream) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent first;
  FakeAgent second;
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, first.port()));
  // The cache stores the port with the stream, so a call for another port closes the old stream
  // and opens one to the new port.
  ASSERT_TRUE(send(cache, second.port()));
  EXPECT_EQ(logs.with_message("Agent port changed, dropping cached stream").size(), 1u);
  EXPECT_EQ(second.connections_accepted(), 1);
  // The first agent sees its connection closed once the old stream is dropped.
  EXPECT_TRUE(eventually([&] { return first.open_connections() == 0; }));
  EXPECT_EQ((*cache->lock())->port, second.port());
}

TEST(PersistentStream, RefusedConnectRetriesOnceThenFails) {
  LogCapture logs("brevanto_core=debug");
  auto cache = new_agent_stream_cache();
  // Nothing listens on this port, so the first connect and its one retry are both refused.
  auto reply = send(cache, FakeAgent::unused_port());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().outer(), "Failed to connect to agent socket");
  EXPECT_EQ(reply.error().texts().at(1), "Connection refused (os error 111)");
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"Agent connect failed, retrying: Failed to connect to agent socket"});
  EXPECT_FALSE(cache->lock()->has_value());
}

TEST(PersistentStream, ConnectAndExchangeShareTheOneRetry) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, agent.port()));
  // The cached stream can no longer be written (EPIPE), and the agent is gone:
  // the failed write takes the call's retry, so the refused reconnect is final.
  agent.stop_listening();
  // Shut down through the cached socket itself, so the cache still holds the stream when the call
  // begins.
  ASSERT_EQ(::shutdown((*cache->lock())->socket.get(), SHUT_WR), 0);
  auto reply = send(cache, agent.port());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().outer(), "Failed to connect to agent socket");
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"Persistent stream failed, reconnecting: Failed to write to agent socket"});
  EXPECT_FALSE(cache->lock()->has_value());
}

TEST(PersistentStream, ResetWithTheAgentGoneIsFatal) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, agent.port()));
  // The agent stops listening while it holds the request, then aborts the connection.
  agent.once("tap", FakeReply::reset_connection().after(300ms));
  // Listening stops only once the second request has arrived, so the exchange starts on a live
  // stream and the probe after the delayed reset is refused.
  std::thread closer([&] {
    agent.wait_for_requests(2, 5s);
    agent.stop_listening();
  });
  auto reply = send(cache, agent.port());
  closer.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().texts(), (std::vector<std::string>{"Agent connection lost and agent is unreachable",
                                                             "Connection reset by peer (os error 104)"}));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST(PersistentStream, ConnectTimeoutHasItsOwnText) {
  FullBacklog backlog;
  // Whether connects beyond a full backlog hang depends on the kernel, so the test is skipped when
  // none is left pending.
  if (!backlog.full()) GTEST_SKIP() << "this kernel accepted every queued connect";
  LogCapture logs("brevanto_core=debug");
  auto cache = new_agent_stream_cache();
  Timings t = fast();
  t.connect_timeout = 150ms;
  // With a 150ms connect timeout, the call's retry also times out, giving one warning and this
  // error.
  auto reply = send_with_persistent_cache(cache, backlog.port(), kTap, 1s, t);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().outer(), "Timed out connecting to agent socket");
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"Agent connect failed, retrying: Timed out connecting to agent socket"});

  // Ping has its own text for the same timeout; the other timing fields keep their defaults.
  auto ping = ping_agent_port(backlog.port(), Timings{.ping_connect_timeout = 150ms});
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().outer(), "Timed out connecting to agent");
}

TEST(PersistentStream, ConcurrentCommandsNeverInterleave) {
  FakeAgent agent;
  // Each reply takes 50ms, so four overlapping calls would mix on one stream unless each exchange
  // holds it alone. All four succeed over a single connection, so they ran one after another.
  agent.on("tap", FakeReply::success().after(50ms));
  auto cache = new_agent_stream_cache();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // 3s leaves room to wait behind the other three 50ms exchanges.
      if (send(cache, agent.port(), kTap, 3s)) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 4);
  EXPECT_EQ(agent.connections_accepted(), 1);
  EXPECT_EQ(agent.requests().size(), 4u);
}

TEST(PersistentStream, ClearStreamCacheForcesAFreshConnection) {
  FakeAgent agent;
  auto cache = new_agent_stream_cache();
  ASSERT_TRUE(send(cache, agent.port()));
  clear_stream_cache(cache);
  EXPECT_FALSE(cache->lock()->has_value());
  ASSERT_TRUE(send(cache, agent.port()));
  EXPECT_EQ(agent.connections_accepted(), 2);
  // The cleared stream is closed, leaving only the new one open.
  EXPECT_TRUE(eventually([&] { return agent.open_connections() == 1; }));
}

TEST(Ping, SendsTheFixedLineOnAFreshConnection) {
  FakeAgent agent;
  ASSERT_TRUE(ping_agent_port(agent.port(), fast()));
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The ping line is fixed, with no id or method, unlike a command envelope.
  EXPECT_EQ(requests[0].raw, R"({"command":"ping"})");
  EXPECT_TRUE(requests[0].is_ping());
  // Each ping has its own connection and leaves the stream cache alone.
  ASSERT_TRUE(ping_agent_port(agent.port(), fast()));
  EXPECT_EQ(agent.connections_accepted(), 2);
  EXPECT_TRUE(eventually([&] { return agent.open_connections() == 0; }));
}

TEST(Ping, AnyLineOrACleanCloseCountsAsAlive) {
  // Garbage, an error reply, an empty line and a clean close all show the agent is there.
  for (auto reply : {FakeReply::raw_line("garbage"), FakeReply::failure("no", "NO"), FakeReply::raw_line(""),
                     FakeReply::close_connection()}) {
    FakeAgent agent;
    agent.on(FakeAgent::kPing, reply);
    auto ping = ping_agent_port(agent.port(), fast());
    EXPECT_TRUE(ping) << ping.error().outer();
  }
}

TEST(Ping, Failures) {
  {
    FakeAgent agent;
    // No reply comes within ping_reply_timeout, 300ms in fast().
    agent.on(FakeAgent::kPing, FakeReply::silent());
    auto ping = ping_agent_port(agent.port(), fast());
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().outer(), "Agent did not respond to ping");
  }
  {
    // A refused connect is wrapped in its own context, with the OS error as the cause.
    auto ping = ping_agent_port(FakeAgent::unused_port(), fast());
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().texts(),
              (std::vector<std::string>{"Agent socket not reachable", "Connection refused (os error 111)"}));
  }
  {
    FakeAgent agent;
    agent.on(FakeAgent::kPing, FakeReply::reset_connection());
    auto ping = ping_agent_port(agent.port(), fast());
    ASSERT_FALSE(ping);
    // A reset comes back as the OS error text alone, with no wrapper.
    EXPECT_EQ(ping.error().outer(), "Connection reset by peer (os error 104)");
  }
}

TEST(Probe, TellsAcceptingFromRefusing) {
  FakeAgent agent;
  // probe_agent_alive takes "host:port" text; given no port it returns false.
  EXPECT_TRUE(probe_agent_alive("127.0.0.1:" + std::to_string(agent.port())));
  EXPECT_FALSE(probe_agent_alive("127.0.0.1:" + std::to_string(FakeAgent::unused_port())));
  EXPECT_FALSE(probe_agent_alive("no port here"));
  // The probe connects without sending a request, so the connection is counted but no request is
  // recorded.
  EXPECT_TRUE(eventually([&] { return agent.connections_accepted() == 1; }));
  EXPECT_TRUE(agent.requests().empty());
}

// Fake adb that records each call. forward_port fails on demand with a two-level error, and
// remove_forward always fails; the tests show that failure changes neither the result nor its
// texts.
struct ForwardingLog {
  std::vector<std::string> calls;
  bool forward_fails = false;

  AdbForwarding adb() {
    return AdbForwarding{
        .forward_port =
            [this](const std::string& serial, uint16_t host, uint16_t device) -> Result<void> {
          calls.push_back("forward " + serial + " " + std::to_string(host) + " " + std::to_string(device));
          if (forward_fails) return fail(Error("error: device offline").context("adb command failed (exit 1): x"));
          return ok();
        },
        .remove_forward =
            [this](const std::string& serial, uint16_t host) -> Result<void> {
          calls.push_back("remove " + serial + " " + std::to_string(host));
          return fail("ignored");
        },
    };
  }
};

TEST(ConnectForPlatform, AndroidForwardsThenPings) {
  LogCapture logs("brevanto_core=debug");
  FakeAgent agent;
  AgentConnection record{.local_port = agent.port()};
  ForwardingLog adb;
  ASSERT_TRUE(record.connect_for_platform("emulator-5554", device::Platform::Android, adb.adb(), fast()));
  EXPECT_TRUE(record.connected);
  EXPECT_EQ(record.device_serial, "emulator-5554");
  EXPECT_EQ(record.platform, device::Platform::Android);
  // The local port is forwarded to the device port 18700 before the ping.
  EXPECT_EQ(adb.calls, std::vector<std::string>{"forward emulator-5554 " + std::to_string(agent.port()) + " 18700"});
  EXPECT_EQ(agent.requests_for(FakeAgent::kPing).size(), 1u);
  auto connected = logs.with_message("Connected to on-device agent");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].level, log::Level::Info);
  EXPECT_EQ(connected[0].field("serial"), "emulator-5554");
  EXPECT_EQ(connected[0].field("platform"), "android");
}

TEST(ConnectForPlatform, AndroidPingFailureRemovesTheForwardAndKeepsTheOldLink) {
  // Starts from an iOS link already connected to another device, with nothing listening on the
  // local port.
  AgentConnection record{.device_serial = "old-serial",
                         .local_port = FakeAgent::unused_port(),
                         .connected = true,
                         .platform = device::Platform::Ios};
  ForwardingLog adb;
  auto result = record.connect_for_platform("emulator-5554", device::Platform::Android, adb.adb(), fast());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(),
            "Agent is not responding on device emulator-5554: Agent socket not reachable. Is the agent app running?");
  // The ping error is folded into the one message text rather than kept as a cause.
  EXPECT_EQ(result.error().texts().size(), 1u);
  std::string port = std::to_string(record.local_port);
  EXPECT_EQ(adb.calls, (std::vector<std::string>{"forward emulator-5554 " + port + " 18700",
                                                 "remove emulator-5554 " + port}));
  // connected and device_serial keep their old values, but platform already holds the new one.
  EXPECT_TRUE(record.connected);
  EXPECT_EQ(record.device_serial, "old-serial");
  EXPECT_EQ(record.platform, device::Platform::Android);
}

TEST(ConnectForPlatform, SilentAgentNamesThePingError) {
  FakeAgent agent;
  agent.on(FakeAgent::kPing, FakeReply::silent());
  AgentConnection record{.local_port = agent.port()};
  auto result = record.connect_ios("SIM-UDID", fast());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(),
            "Agent is not responding on device SIM-UDID: Agent did not respond to ping. Is the agent app running?");
  // A failure with no earlier link leaves the record unconnected with no serial, yet the platform
  // is still recorded.
  EXPECT_FALSE(record.connected);
  EXPECT_EQ(record.device_serial, std::nullopt);
  EXPECT_EQ(record.platform, device::Platform::Ios);
}

TEST(ConnectForPlatform, ForwardFailureStopsBeforeThePing) {
  FakeAgent agent;
  AgentConnection record{.local_port = agent.port()};
  ForwardingLog adb;
  adb.forward_fails = true;
  auto result = record.connect_for_platform("emulator-5554", device::Platform::Android, adb.adb(), fast());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().texts(),
            (std::vector<std::string>{"Failed to set up ADB port forwarding to agent",
                                      "adb command failed (exit 1): x", "error: device offline"}));
  // The forward's own two texts sit below the outer context, and no connection reaches the agent.
  EXPECT_EQ(adb.calls.size(), 1u);
  EXPECT_EQ(agent.connections_accepted(), 0);
  EXPECT_FALSE(record.connected);
}

TEST(ConnectForPlatform, IosRunsNoAdb) {
  FakeAgent agent;
  AgentConnection record{.local_port = agent.port()};
  ForwardingLog adb;
  ASSERT_TRUE(record.connect_for_platform("SIM-UDID", device::Platform::Ios, adb.adb(), fast()));
  // On iOS the fake adb is never called, and the link still connects.
  EXPECT_TRUE(adb.calls.empty());
  EXPECT_TRUE(record.connected);
  EXPECT_EQ(record.device_serial, "SIM-UDID");
  EXPECT_EQ(record.platform, device::Platform::Ios);
}

TEST(FakeAgentSelf, OneTimeRepliesComeBeforeStandingOnesAndDestructionIsPrompt) {
  auto agent = std::make_unique<FakeAgent>();
  agent->on("tap", FakeReply::success(1));
  agent->once("tap", FakeReply::success(2));
  auto cache = new_agent_stream_cache();
  // The one-time reply answers first. Once it is used up the standing reply answers, and a method
  // with no reply set gets an empty-object result.
  EXPECT_EQ(send(cache, agent->port())->result, 2);
  EXPECT_EQ(send(cache, agent->port())->result, 1);
  EXPECT_EQ(send(cache, agent->port())->result, 1);
  EXPECT_EQ(send(cache, agent->port(), C::Screenshot{})->result, Json::object());

  // An open idle connection and a reply still waiting out a long delay do
  // not hold up the destructor.
  agent->on("tap", FakeReply::success().after(60s));
  // This call waits out a 60s reply delay while the fake is destroyed.
  std::thread waiting([&] { (void)send(cache, agent->port(), kTap, 60s); });
  // Five requests: the four above plus this one, so the delayed reply has begun.
  ASSERT_TRUE(agent->wait_for_requests(5, 5s));
  auto started = std::chrono::steady_clock::now();
  agent.reset();
  waiting.join();
  // Destroying the fake must end both the idle stream and the delayed reply well before 60s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(FakeAgentSelf, RefusesAndAcceptsAgainOnTheSamePort) {
  FakeAgent agent;
  uint16_t port = agent.port();
  agent.stop_listening();
  EXPECT_FALSE(probe_agent_alive("127.0.0.1:" + std::to_string(port)));
  agent.resume_listening();
  // The port survives stop and resume, so clients reconnect to the same address.
  EXPECT_EQ(agent.port(), port);
  EXPECT_TRUE(ping_agent_port(port, fast()));

  // Each accepted connection is closed at once, so the send fails before any tap is recorded.
  agent.set_close_on_accept(true);
  auto cache = new_agent_stream_cache();
  EXPECT_FALSE(send(cache, port));
  EXPECT_TRUE(agent.requests_for("tap").empty());
}

}  // namespace
}  // namespace brevanto::agent_comms
