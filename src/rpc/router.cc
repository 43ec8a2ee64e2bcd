#include "rpc/router.h"

#include <grpcpp/support/server_callback.h>

namespace brevanto::rpc {

namespace {

// Answers UNIMPLEMENTED with no message and reads nothing.
class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerGenericBidiReactor* BrevantoServiceServer::CreateReactor(grpc::GenericCallbackServerContext*) {
  return new UnimplementedReactor();
}

}  // namespace brevanto::rpc
