// The gRPC server of the daemon: one loopback listener, the router as its only
// service, and the transport settings every caller of it shares.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/router.h"

namespace brevanto::rpc {

struct RunningServer {
  // Both services outlive the server.
  std::unique_ptr<UnaryMethods> unary_methods;
  std::unique_ptr<BrevantoServiceServer> router;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  ~RunningServer() {
    server.reset();
    router.reset();
    unary_methods.reset();
  }
};

// Binds "127.0.0.1:{port}" and starts serving; port 0 lets the OS choose.
// A failed bind gives "error creating server listener on {address}" over the
// OS error.
Result<std::unique_ptr<RunningServer>> start_server(std::shared_ptr<BrevantoService> service, uint16_t port,
                                                    MessageLimits limits = MessageLimits());

}  // namespace brevanto::rpc
