#include "rpc/service.h"

namespace brevanto::rpc {

namespace {
grpc::Status not_implemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not implemented yet");
}
}  // namespace

#define BREVANTO_DEFINE_Unary(Method, operation, Request, Reply) \
  grpc::Status BrevantoService::operation(const CallContext&, const ::brevanto::Request&, ::brevanto::Reply&) { \
    return not_implemented(#Method);                                                                          \
  }
#define BREVANTO_DEFINE_ServerStream(Method, operation, Request, Item)                                 \
  grpc::Status BrevantoService::operation(const CallContext&, const ::brevanto::Request&,               \
                                          std::shared_ptr<StreamQueue<::brevanto::Item>>&) {            \
    return not_implemented(#Method);                                                                    \
  }
#define BREVANTO_DEFINE_Bidi(Method, operation, ClientItem, ServerItem)                                 \
  grpc::Status BrevantoService::operation(const CallContext&,                                           \
                                          std::shared_ptr<IncomingStream<::brevanto::ClientItem>>,      \
                                          std::shared_ptr<StreamQueue<::brevanto::ServerItem>>&) {      \
    return not_implemented(#Method);                                                                    \
  }
#define BREVANTO_DEFINE_METHOD(Method, operation, Request, Reply, Kind) \
  BREVANTO_DEFINE_##Kind(Method, operation, Request, Reply)

BREVANTO_METHODS(BREVANTO_DEFINE_METHOD)

}  // namespace brevanto::rpc
