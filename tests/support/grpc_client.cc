#include "support/grpc_client.h"

#include <grpcpp/generic/generic_stub.h>

#include <climits>
#include <future>

namespace brevanto::testing {

GrpcClient::GrpcClient(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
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

}  // namespace brevanto::testing
