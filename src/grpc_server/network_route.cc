// NetworkRoute: the bidirectional stream over which a test registers URL
// routes, answers the requests the capture proxy holds for them and receives
// request and response events. The newest stream owns the route handler.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "grpc_server/service_state.h"
#include "route_handler/route_handler.h"

namespace brevanto::grpc_server {

namespace {

// The daemon's answer to one client message; nothing for those that get none.
std::optional<NetworkRouteServerMessage> apply_client_message(route_handler::RouteInterceptHandler& handler,
                                                              const NetworkRouteClientMessage& message) {
  NetworkRouteServerMessage reply;
  switch (message.msg_case()) {
    case NetworkRouteClientMessage::kRegisterRouteRequest: {
      const auto& request = message.register_route_request();
      auto registered = handler.register_route(request.route_id(), request.url_pattern());
      auto& answer = *reply.mutable_route_registered();
      answer.set_route_id(request.route_id());
      answer.set_success(registered.has_value());
      if (!registered) answer.set_error_message(registered.error().outer());
      return reply;
    }
    case NetworkRouteClientMessage::kUnregisterRouteRequest: {
      const auto& request = message.unregister_route_request();
      auto& answer = *reply.mutable_route_unregistered();
      answer.set_route_id(request.route_id());
      answer.set_removed(handler.unregister_route(request.route_id()));
      return reply;
    }
    case NetworkRouteClientMessage::kRouteDecision:
      handler.resolve_decision(message.route_decision());
      return std::nullopt;
    case NetworkRouteClientMessage::kSubscribeEvents:
      handler.subscribe_events(true);
      return std::nullopt;
    case NetworkRouteClientMessage::kUnsubscribeEvents:
      handler.subscribe_events(false);
      return std::nullopt;
    case NetworkRouteClientMessage::MSG_NOT_SET:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

grpc::Status BrevantoServiceImpl::network_route(const rpc::CallContext&,
                                                std::shared_ptr<rpc::IncomingStream<NetworkRouteClientMessage>> incoming,
                                                std::shared_ptr<rpc::StreamQueue<NetworkRouteServerMessage>>& stream) {
  BLOG_INFO(kLogTarget, "NetworkRoute stream opened");
  // The handler's messages and the replies share the call's queue; it closes
  // when the handler is released everywhere, after this stream's reader.
  auto replies = std::make_shared<rpc::StreamQueue<NetworkRouteServerMessage>>(rpc::kStreamCapacity);
  auto handler = std::make_shared<route_handler::RouteInterceptHandler>(replies, timings.route, route_fetch);
  // The replaced handler (an older stream's) is let go after the lock.
  auto replaced = std::exchange(*route_handler.write(), handler);
  set_running_proxy_handler(handler);
  route_streams_.submit([this, handler, incoming, replies] { serve_route_stream(handler, *incoming, *replies); });
  stream = std::move(replies);
  return grpc::Status::OK;
}

void BrevantoServiceImpl::serve_route_stream(const std::shared_ptr<route_handler::RouteInterceptHandler>& handler,
                                             rpc::IncomingStream<NetworkRouteClientMessage>& incoming,
                                             rpc::StreamQueue<NetworkRouteServerMessage>& replies) {
  while (auto item = incoming.next()) {
    if (const auto* status = std::get_if<grpc::Status>(&*item)) {
      BLOG_DEBUG(kLogTarget, fmt::format("NetworkRoute inbound error: {}", status->error_message()));
      break;
    }
    auto reply = apply_client_message(*handler, std::get<NetworkRouteClientMessage>(*item));
    if (reply && !replies.push(std::move(*reply))) break;
  }

  BLOG_INFO(kLogTarget, "NetworkRoute stream closed, releasing pending intercepts");
  handler->release_all_pending();
  bool owned = false;
  {
    auto slot = route_handler.write();
    if (*slot == handler) {
      slot->reset();
      owned = true;
    } else {
      BLOG_DEBUG(kLogTarget, "NetworkRoute cleanup: newer handler already installed, skipping clear");
    }
  }
  if (owned) set_running_proxy_handler(nullptr);
}

void BrevantoServiceImpl::set_running_proxy_handler(std::shared_ptr<route_handler::RouteInterceptHandler> handler) {
  // The swap happens under the proxy's own state lock, so holding the slot
  // for reading is enough; StartNetworkCapture's write lock still keeps it
  // out while a capture starts.
  auto proxy = network_proxy.read();
  if (!proxy->has_value()) return;
  if (handler) {
    (*proxy)->set_handler(std::move(handler));
  } else {
    (*proxy)->clear_handler();
  }
}

}  // namespace brevanto::grpc_server
