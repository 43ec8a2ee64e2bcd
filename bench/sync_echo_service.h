// The generated synchronous service answering Tap at once: the bare grpc++
// round trip the benchmarks compare against (handlers on grpc++'s own thread
// pool, the same blocking model as the daemon's worker threads).
#pragma once

#include <grpcpp/grpcpp.h>

#include "brevanto.grpc.pb.h"

namespace brevanto::bench {

class SyncTapEcho final : public brevanto::BrevantoService::Service {
  grpc::Status Tap(grpc::ServerContext*, const brevanto::TapRequest* request, brevanto::ActionResponse* reply) override {
    reply->set_request_id(request->request_id());
    reply->set_success(true);
    return grpc::Status::OK;
  }
};

}  // namespace brevanto::bench
