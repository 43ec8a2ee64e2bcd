// BrevantoServiceServer: receives every call of the gRPC server as raw bytes,
// matches its path exactly against the method table, decodes the request with
// our own decoder and runs the method's operation on a worker thread.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>

#include <cstddef>
#include <memory>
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

// The unary methods registered by their paths, so that grpc++ hands over the
// request together with the call and runs the (blocking) operation on a
// thread of its synchronous server. Everything else (the streaming methods, a
// path with a query, unknown paths) reaches BrevantoServiceServer.
class UnaryMethods final : public grpc::Service {
 public:
  UnaryMethods(std::shared_ptr<BrevantoService> service, MessageLimits limits);

 private:
  std::shared_ptr<BrevantoService> service_;
};

class BrevantoServiceServer final : public grpc::CallbackGenericService {
 public:
  using Limits = MessageLimits;

  explicit BrevantoServiceServer(std::shared_ptr<BrevantoService> service, Limits limits = MessageLimits())
      : service_(std::move(service)), limits_(limits) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<BrevantoService> service_;
  Limits limits_;
};

}  // namespace brevanto::rpc
