// The agent link: connecting the record, the persistent stream exchange with
// its one reconnect, the liveness ping and the reachability probe.
#include "agent_comms/agent_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "agent_comms/request_id.h"
#include "base/log.h"
#include "base/socket_io.h"
#include "base/text.h"

namespace brevanto::agent_comms {

namespace {

using net::IoFailure;
using net::connect_address;
using net::connect_loopback;
using net::read_line;
using net::write_all;
using Clock = std::chrono::steady_clock;

// kTarget tags the link's own log lines; kServerTarget tags the StartAgent reuse decisions further
// down.
constexpr std::string_view kTarget = "brevanto_core::agent_comms";
constexpr std::string_view kServerTarget = "brevanto_core::grpc_server";
// ping_agent_port writes this line and its newline as two separate writes under one deadline.
constexpr std::string_view kPingLine = R"({"command":"ping"})";

// Saturating: a huge timeout from a request means "no practical limit", not an overflow.
Clock::time_point after(std::chrono::nanoseconds duration) {
  auto now = Clock::now();
  // The check is made by subtraction so the comparison itself cannot overflow. It matters because
  // reply_deadline can return nanoseconds::max(), and adding that to now directly would run past
  // the clock's range.
  if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

std::string timed_out_text(std::chrono::nanoseconds deadline) {
  // The text reports the whole deadline, grace included: a 5s timeout with a 500ms grace reads
  // "Agent command timed out after 5.5s".
  return "Agent command timed out after " + seconds_text(deadline);
}

// A failed exchange, and whether a fresh connection may fix it.
struct ExchangeFailure {
  Error error;
  // Only send_with_persistent_cache looks at this flag, reconnecting and resending when it is set
  // and retries remain.
  bool retryable = false;
};

std::unexpected<ExchangeFailure> retryable(Error error) {
  return std::unexpected(ExchangeFailure{std::move(error), true});
}
std::unexpected<ExchangeFailure> fatal(Error error) {
  return std::unexpected(ExchangeFailure{std::move(error), false});
}

Result<PersistentStream> connect_persistent(uint16_t port, const Timings& timings) {
  auto connected = connect_loopback(port, timings.connect_timeout);
  if (!connected) {
    // A timeout keeps ErrorKind::Timeout so callers can tell it from a refusal; other failures
    // keep the socket layer's text beneath the context.
    if (connected.error().timed_out) return fail("Timed out connecting to agent socket", ErrorKind::Timeout);
    return fail(Error(connected.error().text()).context("Failed to connect to agent socket"));
  }
  // Commands are single small lines awaited one by one: send them at once.
  int on = 1;
  (void)::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // buffered starts empty and is passed to every read_line on this stream, so whatever it keeps
  // between reads stays with this connection.
  return PersistentStream{.port = port, .socket = std::move(*connected), .buffered = {}};
}

// A read that ended with the connection gone (dropped or empty): whether the
// agent port still accepts tells a stale stream from a dead agent.
std::unexpected<ExchangeFailure> connection_lost(uint16_t port, Error cause, std::string reachable_text,
                                                 std::string unreachable_text, const Timings& timings) {
  // A probe that connects shows the agent still listens, so the old stream was stale and one
  // reconnect is allowed. A refused or timed-out probe makes the failure final. The probe's own
  // probe_timeout adds to the call's time.
  if (probe_agent_alive(fmt::format("127.0.0.1:{}", port), timings)) {
    return retryable(std::move(cause).context(std::move(reachable_text)));
  }
  return fatal(std::move(cause).context(std::move(unreachable_text)));
}

std::expected<AgentResponse, ExchangeFailure> try_send_persistent(PersistentStream& stream,
                                                                  const AgentCommand& command,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const Timings& timings) {
  // Each attempt gets a fresh id, so a resend after reconnecting carries a new id, and the reply
  // is matched against this attempt only.
  std::string id = new_request_id();
  auto line = request_line(command, id);
  if (!line) return fatal(line.error());
  BLOG_DEBUG(kTarget, "Sending command to agent (persistent)",
             log::text("payload", std::string_view(*line).substr(0, line->size() - 1)));

  // The write and the read each get their own after(deadline), so the read's limit starts when the
  // write completes and a call can run longer than timeout plus grace.
  const auto deadline = reply_deadline(timeout, timings);
  // A peer that stops reading would otherwise hold the write (and the cache) forever.
  if (auto written = write_all(stream.socket.get(), *line, after(deadline)); !written) {
    // A timeout is never retried, even with retries left, so a single timed-out attempt ends the
    // call.
    if (written.error().timed_out) return fatal(Error(timed_out_text(deadline), ErrorKind::Timeout));
    // Other write errors are retryable without a probe, unlike drops seen while reading.
    return retryable(Error(written.error().text()).context("Failed to write to agent socket"));
  }

  auto read = read_line(stream.socket.get(), stream.buffered, after(deadline));
  if (!read) {
    const IoFailure& failure = read.error();
    if (failure.timed_out) return fatal(Error(timed_out_text(deadline), ErrorKind::Timeout));
    // A drop during the read is checked with a probe, because a cached stream can be closed by the
    // peer between calls while the agent is still up.
    if (failure.is_connection_drop()) {
      return connection_lost(stream.port, Error(failure.text()), "Agent connection lost during read",
                             "Agent connection lost and agent is unreachable", timings);
    }
    return fatal(Error(failure.text()).context("Failed to read from agent socket"));
  }
  // Invalid UTF-8 is fatal and is checked before trimming or parsing the line.
  if (!is_valid_utf8(*read)) {
    return fatal(Error("stream did not contain valid UTF-8").context("Failed to read from agent socket"));
  }

  std::string_view reply_text = trim(*read);
  // A line holding only whitespace trims to empty. It is handled like a dropped connection, with
  // the same probe deciding between retry and failure.
  if (reply_text.empty()) {
    return connection_lost(stream.port, Error("Agent returned empty response"),
                           "Agent connection dropped (empty response); reconnecting",
                           "Agent connection dropped (empty response) and agent is unreachable", timings);
  }
  BLOG_DEBUG(kTarget, "Received response from agent (persistent)", log::text("response", reply_text));

  auto reply = parse_agent_reply(reply_text, id);
  // JSON errors and id mismatches are fatal, so the caller drops the stream instead of caching it.
  if (!reply) return fatal(std::move(reply.error()));
  return std::move(*reply);
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds duration) {
  // Negative durations print as zero. For example, 1'500'000'000 gives "1.5s", 2'000'000'000 gives
  // "2s" and 1'000'001 gives "0.001000001s".
  int64_t total = duration.count() < 0 ? 0 : duration.count();
  std::string out = std::to_string(total / 1'000'000'000);
  int64_t fraction = total % 1'000'000'000;
  if (fraction != 0) {
    // Padding to nine digits keeps the fraction's leading zeros. Trailing zeros are then cut, and
    // since the fraction is nonzero, find_last_not_of always finds a digit.
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

std::chrono::nanoseconds reply_deadline(std::chrono::nanoseconds timeout, const Timings& timings) {
  // Saturating add: a timeout near the maximum returns nanoseconds::max(), which after() turns
  // into time_point::max().
  if (timeout > std::chrono::nanoseconds::max() - timings.reply_grace) return std::chrono::nanoseconds::max();
  return timeout + timings.reply_grace;
}

// The cache starts empty, so the first send connects.
AgentStreamCache new_agent_stream_cache() { return std::make_shared<Locked<std::optional<PersistentStream>>>(); }

void clear_stream_cache(const AgentStreamCache& cache) {
  // Taking the lock waits for any exchange in progress, since sending holds the lock until its
  // reply arrives. The next send then connects anew.
  auto stream = cache->lock();
  stream->reset();
}

Result<AgentResponse> send_with_persistent_cache(const AgentStreamCache& cache, uint16_t port,
                                                 const AgentCommand& command, std::chrono::nanoseconds timeout,
                                                 const Timings& timings) {
  // Held on every path until the reply is in, so commands never interleave.
  auto cached = cache->lock();
  // A stream to a different port is discarded, not reused.
  if (cached->has_value() && (*cached)->port != port) {
    BLOG_DEBUG(kTarget, "Agent port changed, dropping cached stream");
    cached->reset();
  }

  // One budget covers both connect failures and retryable exchange failures. With retries_per_call
  // at 1, a stale cached stream that fails retryably uses up the retry, and a connect failure
  // after that is returned. With 0, the first failure ends the call.
  int retries_left = timings.retries_per_call;
  while (true) {
    PersistentStream stream;
    if (cached->has_value()) {
      // The stream is moved out and the cache cleared before the exchange, so a failure leaves
      // nothing cached and the next pass connects.
      stream = std::move(**cached);
      cached->reset();
    } else {
      auto connected = connect_persistent(port, timings);
      if (!connected) {
        if (retries_left <= 0) return fail(std::move(connected.error()));
        --retries_left;
        BLOG_WARN(kTarget, fmt::format("Agent connect failed, retrying: {}", connected.error().outer()));
        continue;
      }
      stream = std::move(*connected);
    }

    // timeout applies to each attempt, so retries can stretch the whole call well beyond it.
    auto exchanged = try_send_persistent(stream, command, timeout, timings);
    if (exchanged) {
      *cached = std::move(stream);
      return std::move(*exchanged);
    }
    // The stream is dropped here: a failed exchange never stays cached.
    if (!exchanged.error().retryable || retries_left <= 0) return fail(std::move(exchanged.error().error));
    --retries_left;
    BLOG_WARN(kTarget, fmt::format("Persistent stream failed, reconnecting: {}", exchanged.error().error.outer()));
  }
}

Result<void> ping_agent_port(uint16_t port, const Timings& timings) {
  // Each ping opens its own connection with its own short timeouts, separate from the cached
  // persistent stream.
  auto connected = connect_loopback(port, timings.ping_connect_timeout);
  if (!connected) {
    if (connected.error().timed_out) return fail("Timed out connecting to agent", ErrorKind::Timeout);
    return fail(Error(connected.error().text()).context("Agent socket not reachable"));
  }
  int fd = connected->get();
  // The writes share the reply's limit: a peer that never reads has not answered.
  const auto deadline = after(timings.ping_reply_timeout);
  for (std::string_view part : {kPingLine, std::string_view("\n")}) {
    if (auto written = write_all(fd, part, deadline); !written) {
      if (written.error().timed_out) return fail("Agent did not respond to ping", ErrorKind::Timeout);
      return fail(written.error().text());
    }
  }
  std::string buffered;
  // Any line counts as an answer; its content is never checked, so even an error reply passes.
  auto line = read_line(fd, buffered, deadline);
  if (!line) {
    if (line.error().timed_out) return fail("Agent did not respond to ping", ErrorKind::Timeout);
    return fail(line.error().text());
  }
  BLOG_DEBUG(kTarget, "Agent ping successful");
  return ok();
}

bool probe_agent_alive(std::string_view address, const Timings& timings) {
  // Only connects and sends nothing, bounded by probe_timeout.
  return connect_address(address, timings.probe_timeout).has_value();
}

Result<void> AgentConnection::connect_for_platform(const std::string& serial, device::Platform attempted,
                                                   const AdbForwarding& adb, const Timings& timings) {
  // platform records the last attempt even when connecting fails. connected and device_serial
  // change only on success and are not cleared on failure.
  platform = attempted;
  const bool android = attempted == device::Platform::Android;
  if (android) {
    // Android needs forward_port so the host's local_port reaches kAgentDevicePort on the device
    // before the ping can get through. Without it the call fails before any ping.
    if (!adb.forward_port) {
      return fail(Error("no adb port forwarding was given").context("Failed to set up ADB port forwarding to agent"));
    }
    if (auto forwarded = adb.forward_port(serial, local_port, kAgentDevicePort); !forwarded) {
      return fail(std::move(forwarded.error()).context("Failed to set up ADB port forwarding to agent"));
    }
  }

  auto ping = ping_agent_port(local_port, timings);
  if (ping) {
    connected = true;
    device_serial = serial;
    BLOG_INFO(kTarget, "Connected to on-device agent", log::text("serial", serial),
              log::display("platform", device::platform_text(attempted)));
    return ok();
  }

  // A failed ping removes the forward when a remover was given, ignoring its result, so the ping's
  // error is the one reported. A failed forward returns earlier and removes nothing.
  if (android && adb.remove_forward) (void)adb.remove_forward(serial, local_port);
  return fail(fmt::format("Agent is not responding on device {}: {}. Is the agent app running?", serial,
                          ping.error().outer()));
}

Result<void> AgentConnection::connect_ios(const std::string& serial, const Timings& timings) {
  // The empty AdbForwarding is never used, because only the Android path reads it.
  return connect_for_platform(serial, device::Platform::Ios, AdbForwarding{}, timings);
}

bool can_reuse_started_agent(const RwLocked<std::optional<StartedAgentConfig>>& started_agent_config,
                             const RwLocked<AgentConnection>& agent_connection, const StartedAgentConfig& candidate,
                             const Timings& timings) {
  {
    // Each lock is taken alone and released before the ping, so a slow ping holds neither. A
    // missing or differing stored config rejects reuse without logging.
    auto stored = started_agent_config.read();
    if (!stored->has_value() || **stored != candidate) return false;
  }
  bool qualifies = false;
  uint16_t port = 0;
  {
    auto link = agent_connection.read();
    // The link must be marked connected and be on the same platform and serial as the candidate.
    qualifies = link->connected && link->platform == candidate.platform && link->device_serial.has_value() &&
                *link->device_serial == candidate.serial;
    port = link->local_port;
  }
  auto platform = device::platform_text(candidate.platform);
  if (!qualifies) {
    BLOG_DEBUG(kServerTarget, "StartAgent reuse skipped: cached startup config matched but agent connection did not",
               log::text("serial", candidate.serial), log::display("platform", platform));
    return false;
  }
  // A live ping on the recorded port confirms the agent still answers before it is reused.
  if (auto ping = ping_agent_port(port, timings); !ping) {
    BLOG_DEBUG(kServerTarget, "StartAgent reuse skipped: cached agent did not respond to ping",
               log::text("serial", candidate.serial), log::display("platform", platform),
               log::number("host_port", port), log::text("error", ping.error().outer()));
    return false;
  }
  return true;
}

}  // namespace brevanto::agent_comms
