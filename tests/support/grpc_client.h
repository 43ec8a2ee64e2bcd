// A small gRPC client for the end-to-end tests: raw unary calls by path, so
// tests can send any bytes (no message, oversized messages, unknown paths).
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brevanto::testing {

// A bound for a call that hangs, not a speed target: a call that runs several
// fake tools takes many seconds on a busy machine.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(300);

struct RawReply {
  grpc::Status status;
  std::string body;
};

// A streaming call with raw message bytes in both directions, driven step by
// step (each step waits for its completion).
class RawStream {
 public:
  // A non-zero `deadline` bounds the whole call, so a test whose message never
  // comes fails instead of waiting forever.
  RawStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
            std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
  ~RawStream();
  bool write(const std::string& bytes);
  std::optional<std::string> read();
  bool writes_done();
  grpc::Status finish();
  grpc::ClientContext& context() { return context_; }

 private:
  bool step(void* tag);
  grpc::ClientContext context_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool finished_ = false;
};

// A channel whose calls take a reply only as the test reads it: without
// window growth a reply larger than 64 KiB waits in the daemon, part sent,
// until RawStream::read() asks for it.
std::shared_ptr<grpc::Channel> slow_reader_channel(const std::string& address);

class GrpcClient {
 public:
  explicit GrpcClient(const std::string& address);

  // One unary call with the request bytes (nullopt: no request message at all).
  RawReply call_raw(const std::string& path, const std::optional<std::string>& request,
                    std::chrono::milliseconds timeout = kCallTimeout);

  template <class Reply, class Request>
  grpc::Status call(const std::string& method, const Request& request, Reply& reply,
                    std::chrono::milliseconds timeout = kCallTimeout) {
    RawReply raw = call_raw("/brevanto.BrevantoService/" + method, request.SerializeAsString(), timeout);
    if (raw.status.ok() && !reply.ParseFromString(raw.body)) {
      return grpc::Status(grpc::StatusCode::DATA_LOSS, "reply did not parse");
    }
    return raw.status;
  }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace brevanto::testing
