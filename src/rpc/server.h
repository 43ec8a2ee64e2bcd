// The gRPC server of the daemon: one loopback listener, the router as its only
// service, and the transport settings every caller of it shares.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/router.h"

namespace brevanto::rpc {

// How long no call may be active before the drain takes the server for idle.
inline constexpr std::chrono::milliseconds kDrainSettle{20};

struct RunningServer {
  // Both services outlive the server.
  std::shared_ptr<CallTracker> calls = std::make_shared<CallTracker>();
  std::unique_ptr<UnaryMethods> unary_methods;
  std::unique_ptr<BrevantoServiceServer> router;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Stops accepting connections and calls, waits with no time limit for the
  // calls in progress (open streams included) to end, then closes the
  // connections that carry none: an idle client, even one that never answers
  // the transport's goodbye, cannot hold the shutdown.
  void drain();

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
