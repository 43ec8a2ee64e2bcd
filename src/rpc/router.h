// BrevantoServiceServer: receives every call of the gRPC server as raw bytes
// and routes it by its path.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

#include "grpc_server/service_state.h"

namespace brevanto::rpc {

class BrevantoServiceServer final : public grpc::CallbackGenericService {
 public:
  explicit BrevantoServiceServer(std::shared_ptr<grpc_server::BrevantoServiceImpl> service)
      : service_(std::move(service)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<grpc_server::BrevantoServiceImpl> service_;
};

}  // namespace brevanto::rpc
