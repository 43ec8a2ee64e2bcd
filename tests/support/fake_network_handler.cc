#include "support/fake_network_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brevanto::testing {

using network_proxy::Disposition;
using network_proxy::ParsedRequest;
using network_proxy::ProxyResponse;
using network_proxy::RequestDecision;

void FakeNetworkHandler::queue_decision(RequestDecision decision, std::function<void(ParsedRequest&)> edit) {
  std::lock_guard lock(mutex_);
  decisions_.push_back({std::move(decision), std::move(edit)});
}

void FakeNetworkHandler::on_response_edit(std::function<void(ProxyResponse&)> edit) {
  std::lock_guard lock(mutex_);
  response_edit_ = std::move(edit);
}

void FakeNetworkHandler::queue_throw() {
  std::lock_guard lock(mutex_);
  decisions_.push_back({network_proxy::PassThrough{},
                        [](ParsedRequest& request) { request.target = "/changed-before-the-throw"; },
                        Behaviour::Throw});
}

void FakeNetworkHandler::queue_stall() {
  std::lock_guard lock(mutex_);
  decisions_.push_back({network_proxy::PassThrough{}, {}, Behaviour::Stall});
}

void FakeNetworkHandler::stall_next_notification() {
  std::lock_guard lock(mutex_);
  ++notifications_to_stall_;
}

void FakeNetworkHandler::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void FakeNetworkHandler::throw_on_response() {
  std::lock_guard lock(mutex_);
  throw_on_response_ = true;
}

RequestDecision FakeNetworkHandler::on_request(ParsedRequest& request, std::string_view host, bool is_https,
                                               const std::shared_ptr<network_proxy::ConnectionSockets>&) {
  std::unique_lock lock(mutex_);
  calls_.push_back({"on_request", request, std::string(host), is_https});
  if (decisions_.empty()) {
    ADD_FAILURE() << "unexpected on_request for " << request.method << " " << request.target;
    return network_proxy::PassThrough{};
  }
  Queued next = std::move(decisions_.front());
  decisions_.pop_front();
  if (next.edit) next.edit(request);
  if (next.behaviour == Behaviour::Throw) throw std::runtime_error("scripted on_request failure");
  if (next.behaviour == Behaviour::Stall) released_cv_.wait(lock, [this] { return released_; });
  return std::move(next.decision);
}

void FakeNetworkHandler::on_response(const ParsedRequest& request, std::string_view host, bool is_https,
                                     ProxyResponse& response) {
  std::lock_guard lock(mutex_);
  if (response_edit_) response_edit_(response);
  calls_.push_back({"on_response", request, std::string(host), is_https, response});
  if (throw_on_response_) {
    response.body = "changed before the throw";
    throw std::runtime_error("scripted on_response failure");
  }
}

void FakeNetworkHandler::notify_request(const ParsedRequest& request, std::string_view host, bool is_https) {
  std::unique_lock lock(mutex_);
  calls_.push_back({"notify_request", request, std::string(host), is_https});
  if (notifications_to_stall_ > 0) {
    --notifications_to_stall_;
    released_cv_.wait(lock, [this] { return released_; });
  }
}

void FakeNetworkHandler::notify_response(const ParsedRequest& request, const ProxyResponse& response,
                                         std::string_view host, bool is_https, Disposition disposition) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"notify_response", request, std::string(host), is_https, response, disposition});
}

std::vector<FakeNetworkHandler::Call> FakeNetworkHandler::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace brevanto::testing
