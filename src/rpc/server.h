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
// How long the endless streams get to write what is queued for them (the
// shutdown's own log line, for one) before they are cut off, which is logged.
inline constexpr std::chrono::milliseconds kStreamEndGrace{2000};
// After end_all_calls(), how long the drain waits for the ended calls to
// leave before it gives up on handlers that are still blocked.
inline constexpr std::chrono::milliseconds kEndedCallsGrace{1000};
// After the drain, how long the replies already written get to leave the
// daemon's sockets for their clients before the connections are closed.
inline constexpr std::chrono::milliseconds kReplyDeliveryLimit{30'000};

struct RunningServer {
  // Both services outlive the server.
  std::shared_ptr<CallTracker> calls = std::make_shared<CallTracker>();
  std::unique_ptr<UnaryMethods> unary_methods;
  std::unique_ptr<BrevantoServiceServer> router;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Ends the endless streams (log streams, NetworkRoute) with UNAVAILABLE
  // "daemon shutting down", since no client can finish them itself, and
  // answers every new call so; waits with no time limit for the other calls
  // in progress to end. A call ends once grpc++ has handed its reply to the
  // socket, which may hold much of it while a client reads slowly. Returns
  // false when end_all_calls() cut the wait short: handlers of the ended
  // calls may still be running, and the server must then be left to the
  // process's exit rather than destroyed.
  bool drain(std::chrono::milliseconds stream_end_grace = kStreamEndGrace);
  // After a drain that returned true: waits until the socket of every
  // connection has handed what the daemon wrote to the client's side, for at
  // most `limit` or until end_all_calls(); then stops the server and closes
  // the connections. A connection is closed only once nothing of ours is
  // left in its socket, so the close cannot take a reply with it (a client's
  // frame that meets the closed socket resets the connection, and a reset
  // drops what the socket still held); an idle client, even one that never
  // answers the transport's goodbye, holds nothing up. False, with a WARN,
  // when some socket still held bytes.
  bool close_connections(std::chrono::milliseconds limit = kReplyDeliveryLimit);
  // Ends every open call with UNAVAILABLE "daemon shutting down", and every
  // call that starts later, and ends close_connections()' wait; safe from any
  // thread, during drain() included.
  void end_all_calls() { calls->end_all(); }

  ~RunningServer() {
    // Connections are dropped at once, whatever their clients do.
    if (server) server->Shutdown(std::chrono::system_clock::now());
    server.reset();
    router.reset();
    unary_methods.reset();
  }
};

// Binds "127.0.0.1:{port}" and starts serving; port 0 lets the OS choose.
// A failed bind gives "error creating server listener on {address}" over the
// OS error.
Result<std::unique_ptr<RunningServer>> start_server(std::shared_ptr<BrevantoService> service, uint16_t port,
                                                    MessageLimits limits = MessageLimits(),
                                                    ReplyFreedHook on_large_reply_freed = release_memory_hook());

}  // namespace brevanto::rpc
