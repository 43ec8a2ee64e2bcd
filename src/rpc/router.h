// BrevantoServiceServer: receives every call of the gRPC server as raw bytes,
// matches its path exactly against the method table, decodes the request with
// our own decoder and runs the method's operation on a worker thread.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "rpc/service.h"

namespace brevanto::rpc {

constexpr size_t kMessageLimit = 64 * 1024 * 1024;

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
// streams included), so a shutdown can tell a busy connection from an idle one.
class CallTracker {
 public:
  void enter();
  void leave();
  int active() const;
  // Returns once no call has been active for `settle` without a break.
  void wait_idle(std::chrono::milliseconds settle);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;  // guarded by mutex_
};

// The unary methods registered by their paths, so that grpc++ hands over the
// request together with the call and runs the (blocking) operation on a
// thread of its synchronous server. Everything else (the streaming methods, a
// path with a query, unknown paths) reaches BrevantoServiceServer.
class UnaryMethods final : public grpc::Service {
 public:
  UnaryMethods(std::shared_ptr<BrevantoService> service, MessageLimits limits, std::shared_ptr<CallTracker> calls);

 private:
  std::shared_ptr<BrevantoService> service_;
  std::shared_ptr<CallTracker> calls_;
};

class BrevantoServiceServer final : public grpc::CallbackGenericService {
 public:
  using Limits = MessageLimits;

  explicit BrevantoServiceServer(std::shared_ptr<BrevantoService> service, Limits limits,
                                 std::shared_ptr<CallTracker> calls)
      : service_(std::move(service)), limits_(limits), calls_(std::move(calls)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<BrevantoService> service_;
  Limits limits_;
  std::shared_ptr<CallTracker> calls_;
};

}  // namespace brevanto::rpc
