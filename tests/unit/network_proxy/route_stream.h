// The test's side of a NetworkRoute stream for the proxy's loopback tests:
// the route interceptor the stream installs, with every intercepted request
// answered by a decision the test makes of it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "route_handler/route_handler.h"

namespace brevanto::network_proxy::test {

// Plays the test's side of a route stream: answers every intercepted
// request with the decision `decide` makes of it (a fetch's response is
// answered by nobody: the handler's wait for it ends by its timings).
class RouteStream {
 public:
  using Decide = std::function<::brevanto::RouteDecision(const ::brevanto::InterceptedRequest&)>;

  explicit RouteStream(Decide decide, route_handler::Timings timings = {})
      : messages_(std::make_shared<route_handler::ServerMessages>(256)),
        handler_(std::make_shared<route_handler::RouteInterceptHandler>(messages_, timings)),
        thread_([this, decide = std::move(decide)] { answer(decide); }) {}
  ~RouteStream() {
    stop_ = true;
    thread_.join();
  }

  const std::shared_ptr<route_handler::RouteInterceptHandler>& handler() const { return handler_; }
  int intercepted() const { return intercepted_.load(); }
  // The URL of each request the routes intercepted, in order.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  void answer(const Decide& decide) {
    while (!stop_) {
      rpc::StreamItem<::brevanto::NetworkRouteServerMessage> item;
      const auto wait_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      if (messages_->pop_until(item, wait_end) != PopStatus::Item) continue;
      const auto* message = std::get_if<::brevanto::NetworkRouteServerMessage>(&item);
      if (message == nullptr || !message->has_intercepted_request()) continue;
      {
        std::lock_guard lock(mutex_);
        urls_.push_back(message->intercepted_request().url());
      }
      ++intercepted_;
      auto decision = decide(message->intercepted_request());
      decision.set_intercept_id(message->intercepted_request().intercept_id());
      handler_->resolve_decision(std::move(decision));
    }
  }

  std::shared_ptr<route_handler::ServerMessages> messages_;
  std::shared_ptr<route_handler::RouteInterceptHandler> handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> intercepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace brevanto::network_proxy::test
