#include "rpc/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/platform/platform.h"
#include "base/text.h"

namespace brevanto::rpc {

namespace {

constexpr const char* kLogTarget = "brevanto_core::rpc";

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

}  // namespace

Result<std::unique_ptr<RunningServer>> start_server(std::shared_ptr<BrevantoService> service, uint16_t port,
                                                    MessageLimits limits) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  auto running = std::make_unique<RunningServer>();
  running->unary_methods = std::make_unique<UnaryMethods>(service, limits, running->calls);
  running->router = std::make_unique<BrevantoServiceServer>(std::move(service), limits, running->calls);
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
  // A deadline already past: grpc++ then drops the connections at once
  // rather than wait for each client to close its own, which one that keeps
  // its channel open (or stops answering) can delay for as long as the
  // transport's goodbye handshake allows.
  server->Shutdown(std::chrono::system_clock::now());
  return true;
}

}  // namespace brevanto::rpc
