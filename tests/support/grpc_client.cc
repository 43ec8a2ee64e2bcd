#include "support/grpc_client.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>

#include <climits>
#include <future>

namespace brevanto::testing {

GrpcClient::GrpcClient(const std::string& address) {
  // Held for the whole process: grpc++ otherwise stalls for seconds when the
  // last channel goes after large messages.
  static const bool grpc_held = (grpc_init(), true);
  (void)grpc_held;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> slow_reader_channel(const std::string& address) {
  static const bool grpc_held = (grpc_init(), true);
  (void)grpc_held;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

RawReply GrpcClient::call_raw(const std::string& path, const std::optional<std::string>& request,
                              std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::GenericStub stub(channel_);
  RawReply reply;
  if (!request) {
    // A call that half-closes without sending any message.
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&context, path, &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
    call->WritesDone(reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
    grpc::ByteBuffer response;
    call->Read(&response, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    if (ok) {
      std::vector<grpc::Slice> slices;
      response.Dump(&slices);
      for (auto& s : slices) reply.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    call->Finish(&reply.status, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return reply;
  }
  grpc::Slice slice(*request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request_buffer, &response,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  reply.status = done.get_future().get();
  if (reply.status.ok()) {
    std::vector<grpc::Slice> slices;
    response.Dump(&slices);
    for (auto& s : slices) reply.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return reply;
}

RawStream::RawStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                     std::chrono::milliseconds deadline) {
  if (deadline.count() > 0) context_.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::GenericStub stub(channel);
  call_ = stub.PrepareCall(&context_, path, &cq_);
  call_->StartCall(reinterpret_cast<void*>(1));
  step(reinterpret_cast<void*>(1));
}

RawStream::~RawStream() {
  if (!finished_) {
    context_.TryCancel();
    finish();
  }
  cq_.Shutdown();
  void* tag;
  bool ok;
  while (cq_.Next(&tag, &ok)) {
  }
}

bool RawStream::step(void* expected) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq_.Next(&tag, &ok)) return false;
  return ok && tag == expected;
}

bool RawStream::write(const std::string& bytes) {
  grpc::Slice slice(bytes);
  grpc::ByteBuffer buffer(&slice, 1);
  call_->Write(buffer, reinterpret_cast<void*>(2));
  return step(reinterpret_cast<void*>(2));
}

std::optional<std::string> RawStream::read() {
  grpc::ByteBuffer buffer;
  call_->Read(&buffer, reinterpret_cast<void*>(3));
  if (!step(reinterpret_cast<void*>(3))) return std::nullopt;
  std::vector<grpc::Slice> slices;
  buffer.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

bool RawStream::writes_done() {
  call_->WritesDone(reinterpret_cast<void*>(4));
  return step(reinterpret_cast<void*>(4));
}

grpc::Status RawStream::finish() {
  grpc::Status status;
  call_->Finish(&status, reinterpret_cast<void*>(5));
  step(reinterpret_cast<void*>(5));
  finished_ = true;
  return status;
}

}  // namespace brevanto::testing
