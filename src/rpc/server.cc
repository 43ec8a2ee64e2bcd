#include "rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.h"
#include "base/platform/platform.h"
#include "base/text.h"

namespace brevanto::rpc {

namespace {

// gRPC core's own limit sits above ours so that our size check, with its own
// status and text, is what a client sees for oversized messages.
constexpr int kTransportMessageLimit = 2 * static_cast<int>(kMessageLimit);

// grpc++ reports a failed bind without its cause; a probe bind on the same
// address recovers the OS error for the message.
Error listen_failure(const std::string& address, uint16_t port) {
  Error cause("the listener could not be bound");
  if (auto probe = platform::make_socket(AF_INET, SOCK_STREAM)) {
    int one = 1;
    setsockopt(probe->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(probe->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) cause = Error(os_error_text(errno));
  }
  return std::move(cause).context("error creating server listener on " + address);
}

// How often close_connections looks at the send queues.
constexpr std::chrono::milliseconds kDeliveryCheck{10};

// The sockets of this server's connections: their local port is the
// server's and they have a peer (the listener has none). Each is a copy of
// our own, so that its number cannot come to name another socket while we
// look at it (grpc++ may close a connection meanwhile).
std::vector<UniqueFd> connections_on(uint16_t port) {
  // grpc++ may take IPv4 connections on an IPv6 socket (a v4-mapped address).
  auto local_port = [](const sockaddr_storage& address) -> int {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
  };
  auto is_connection = [&](int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || local_port(address) != port) {
      return false;
    }
    length = sizeof address;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  };
  std::vector<UniqueFd> found;
  for (int fd : platform::open_descriptors()) {
    if (!is_connection(fd)) continue;
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (copy && is_connection(copy.get())) found.push_back(std::move(copy));
  }
  return found;
}

}  // namespace

Result<std::unique_ptr<RunningServer>> start_server(std::shared_ptr<BrevantoService> service, uint16_t port,
                                                    MessageLimits limits, ReplyFreedHook on_large_reply_freed) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  auto running = std::make_unique<RunningServer>();
  running->unary_methods = std::make_unique<UnaryMethods>(service, limits, running->calls, on_large_reply_freed);
  running->router =
      std::make_unique<BrevantoServiceServer>(std::move(service), limits, running->calls, on_large_reply_freed);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &running->port);
  // grpc++ shares ports by default; a second daemon on the same port must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1'000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.SetMaxReceiveMessageSize(kTransportMessageLimit);
  builder.SetMaxSendMessageSize(kTransportMessageLimit);
  // No compression is configured: compressed requests are refused.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(running->unary_methods.get());
  builder.RegisterCallbackGenericService(running->router.get());
  {
    // A failed bind comes back below with its cause; grpc's own report of it
    // would only precede ours with the same news.
    log::QuietGrpcErrors quiet;
    running->server = builder.BuildAndStart();
  }
  if (!running->server || running->port == 0) return fail(listen_failure(address, port));
  return running;
}

bool RunningServer::drain(std::chrono::milliseconds stream_end_grace) {
  // The server keeps its connections until the calls are over: once grpc++'s
  // shutdown has said goodbye, a connection closes with its last call, before
  // the status of a call that end_all_calls() cancelled has been written.
  calls->begin_shutdown();
  if (!calls->wait_endless_ended_until(std::chrono::steady_clock::now() + stream_end_grace)) {
    if (int cut = calls->cancel_endless(); cut > 0) {
      // What was still queued for them is lost.
      BLOG_WARN(kLogTarget, "Streams cut off: their clients did not take what was queued for them in time",
                log::number("streams", cut), log::duration("grace", stream_end_grace));
    }
  }
  if (!calls->wait_idle(kDrainSettle)) {
    // The ended calls' statuses are on their way; a handler blocked in a
    // device command keeps its call counted until it returns.
    calls->wait_none_until(std::chrono::steady_clock::now() + kEndedCallsGrace);
    return false;
  }
  return true;
}

bool RunningServer::close_connections(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<UniqueFd> connections = connections_on(static_cast<uint16_t>(port));
  size_t unsent = 0;
  int waiting = 0;
  bool ended = false;
  for (bool first = true;; first = false) {
    unsent = 0;
    waiting = 0;
    for (const UniqueFd& connection : connections) {
      if (auto queued = platform::unsent_bytes(connection.get()); queued && *queued > 0) {
        unsent += *queued;
        ++waiting;
      }
    }
    if (waiting == 0 || std::chrono::steady_clock::now() >= deadline) break;
    if (first) {
      BLOG_INFO(kLogTarget, "Waiting for replies on their way to reach their clients",
                log::number("connections", waiting), log::number("bytes", unsent), log::duration("limit", limit));
    }
    // No event tells that a send queue has emptied: it is looked at again
    // after a short while, or at once when every call is ended.
    if (calls->wait_ended_for(kDeliveryCheck)) {
      ended = true;
      break;
    }
  }
  connections.clear();
  if (waiting > 0) {
    BLOG_WARN(kLogTarget,
              ended ? "Replies may be cut off: every open call was ended before their clients had taken them"
                    : "Replies may be cut off: their clients did not take them in time",
              log::number("connections", waiting), log::number("bytes", unsent), log::duration("limit", limit));
  }
  // A deadline already past: grpc++ then drops the connections at once
  // rather than wait for each client to close its own, which one that keeps
  // its channel open (or stops answering) can delay for as long as the
  // transport's goodbye handshake allows. Nothing of ours is left in their
  // sockets, so nothing is lost if a client's late frame meets a closed
  // socket and resets the connection.
  server->Shutdown(std::chrono::system_clock::now());
  // A reply whose connection ended before it was taken is no longer in any
  // socket: each was a WARN when its call ended.
  return waiting == 0 && calls->replies_lost() == 0;
}

}  // namespace brevanto::rpc
