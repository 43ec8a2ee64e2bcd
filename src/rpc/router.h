// BrevantoServiceServer: receives every call of the gRPC server as raw bytes,
// matches its path exactly against the method table, decodes the request with
// our own decoder and runs the method's operation on a worker thread.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpc/grpc.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "rpc/service.h"

namespace brevanto::rpc {

constexpr size_t kMessageLimit = 64 * 1024 * 1024;
inline constexpr const char* kLogTarget = "brevanto_core::rpc";

enum class MethodKind { Unary, ServerStream, Bidi };

struct MethodInfo {
  std::string_view path;       // "/brevanto.BrevantoService/Ping"
  std::string_view operation;  // "ping"
  MethodKind kind;
};

// The method a request path names (the query, if any, is not part of the
// path); nullopt for any other path.
std::optional<MethodInfo> find_method(std::string_view path);
// All 71 methods in the schema's order.
const std::vector<MethodInfo>& method_table();

struct MessageLimits {
  size_t decode = kMessageLimit;
  size_t encode = kMessageLimit;
};

// Counts the calls that have reached the router and not yet ended (open
// streams included), so a shutdown can tell a busy connection from an idle
// one, and can end the calls it will not wait for.
class CallTracker {
 public:
  struct Entry {
    uint64_t id;
    // The shutdown has begun: answer shutting_down_status() at once.
    bool ended;
  };

  // `call` (null for a call that is answered at once) stays valid until
  // leave(): cancelling it through the transport sends the status even when
  // the call's handler is blocked or its client reads nothing.
  // `end_after_queued`, given for a stream that only the daemon ends (every
  // streaming method here), finishes it with shutting_down_status() once the
  // messages already queued for it are written; it must not block.
  Entry enter(grpc_call* call, std::function<void()> end_after_queued = {});
  void leave(uint64_t id);
  int active() const;
  // Returns true once no call has been active for `settle` without a break,
  // or false as soon as end_all() has run.
  bool wait_idle(std::chrono::milliseconds settle);
  // Returns once no call is active or at the deadline; false at the deadline.
  bool wait_none_until(std::chrono::steady_clock::time_point deadline);

  // Ends every open endless stream after what is queued for it, and answers
  // every call that starts from now on with shutting_down_status() at once.
  void begin_shutdown();
  // Returns once no endless stream is open, or false at the deadline or as
  // soon as end_all() has run.
  bool wait_endless_ended_until(std::chrono::steady_clock::time_point deadline);
  // Cancels the endless streams still open (their clients read too slowly to
  // take what was queued) with shutting_down_status(); how many it cancelled.
  int cancel_endless();
  // Cancels every open call with shutting_down_status().
  void end_all();
  // Waits up to `wait` for end_all(); whether it has run.
  bool wait_ended_for(std::chrono::milliseconds wait);

  // The reply of a call was not taken: the call ended cancelled after its
  // operation had answered (its client went, or its connection ended: the
  // system gives up on a connection whose peer takes nothing for as long as
  // the keepalive timeout). Unless the shutdown ended the call itself, that
  // is logged with the method and the reply's size: at INFO, or once the
  // shutdown has begun at WARN, and counted.
  void reply_not_taken(uint64_t id, std::string_view method, size_t bytes);
  // How many replies the shutdown lost so.
  int replies_lost() const;

 private:
  struct Call {
    grpc_call* call;
    std::function<void()> end_after_queued;  // empty for a call that ends by itself
    bool cancelled;
  };
  int cancel_matching(bool endless_only);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_id_ = 1;            // guarded by mutex_
  std::map<uint64_t, Call> calls_;  // guarded by mutex_
  bool shutting_down_ = false;      // guarded by mutex_
  bool all_ended_ = false;          // guarded by mutex_
  int replies_lost_ = 0;            // guarded by mutex_
};

// Called once a call whose reply was large (a megabyte or more) has ended,
// and with it the reply's memory: not when the reply was encoded, since a
// client that reads slowly holds it until its call ends.
using ReplyFreedHook = std::function<void()>;
// Asks for the allocator's free memory to go back to the system
// (MemoryRelease::process()), a moment later.
ReplyFreedHook release_memory_hook();

// The unary methods registered by their paths, so that grpc++ hands over the
// request together with the call and runs the (blocking) operation on a
// thread of its synchronous server. Everything else (the streaming methods, a
// path with a query, unknown paths) reaches BrevantoServiceServer.
class UnaryMethods final : public grpc::Service {
 public:
  UnaryMethods(std::shared_ptr<BrevantoService> service, MessageLimits limits, std::shared_ptr<CallTracker> calls,
               ReplyFreedHook on_large_reply_freed);

 private:
  std::shared_ptr<BrevantoService> service_;
  std::shared_ptr<CallTracker> calls_;
};

class BrevantoServiceServer final : public grpc::CallbackGenericService {
 public:
  using Limits = MessageLimits;

  BrevantoServiceServer(std::shared_ptr<BrevantoService> service, Limits limits, std::shared_ptr<CallTracker> calls,
                        ReplyFreedHook on_large_reply_freed)
      : service_(std::move(service)),
        limits_(limits),
        calls_(std::move(calls)),
        on_large_reply_freed_(std::move(on_large_reply_freed)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<BrevantoService> service_;
  Limits limits_;
  std::shared_ptr<CallTracker> calls_;
  ReplyFreedHook on_large_reply_freed_;
};

}  // namespace brevanto::rpc
