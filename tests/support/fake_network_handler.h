// A NetworkHandler that records every call and answers on_request from a
// queue of decisions; an on_request beyond the queue fails the test. It can
// also misbehave on cue: throw from on_request or on_response, or hold an
// on_request until the test lets it go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network_proxy/proxy_state.h"

namespace brevanto::testing {

class FakeNetworkHandler : public network_proxy::NetworkHandler {
 public:
  struct Call {
    std::string operation;  // "on_request", "on_response", "notify_request", "notify_response"
    network_proxy::ParsedRequest request;
    std::string host;
    bool is_https = false;
    std::optional<network_proxy::ProxyResponse> response{};
    network_proxy::Disposition disposition = network_proxy::Disposition::None;
  };

  // The next on_request answers with this decision after applying `edit` to the request.
  void queue_decision(network_proxy::RequestDecision decision,
                      std::function<void(network_proxy::ParsedRequest&)> edit = {});
  // on_response applies this to each response.
  void on_response_edit(std::function<void(network_proxy::ProxyResponse&)> edit);
  // The next on_request throws (after changing the request it was given).
  void queue_throw();
  // The next on_request waits until release_stalls(), then passes through.
  void queue_stall();
  // The next notify_request waits until release_stalls(): a call the proxy
  // makes on the connection's own thread, which nothing but the handler ends.
  void stall_next_notification();
  void release_stalls();
  // Every on_response throws (after changing the response it was given).
  void throw_on_response();
  // Says it never changes responses (as the route handler does), so the
  // proxy passes them on as they arrive and never calls on_response.
  void leave_responses_alone() { changes_responses_ = false; }
  bool changes_responses() const override { return changes_responses_; }

  network_proxy::RequestDecision on_request(
      network_proxy::ParsedRequest& request, std::string_view host, bool is_https,
      const std::shared_ptr<network_proxy::ConnectionSockets>& connections) override;
  void on_response(const network_proxy::ParsedRequest& request, std::string_view host, bool is_https,
                   network_proxy::ProxyResponse& response) override;
  void notify_request(const network_proxy::ParsedRequest& request, std::string_view host, bool is_https) override;
  void notify_response(const network_proxy::ParsedRequest& request, const network_proxy::ProxyResponse& response,
                       std::string_view host, bool is_https, network_proxy::Disposition disposition) override;

  std::vector<Call> calls() const;

 private:
  enum class Behaviour { Answer, Throw, Stall };
  struct Queued {
    network_proxy::RequestDecision decision;
    std::function<void(network_proxy::ParsedRequest&)> edit;
    Behaviour behaviour = Behaviour::Answer;
  };
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int notifications_to_stall_ = 0;
  bool throw_on_response_ = false;
  std::atomic<bool> changes_responses_ = true;
  std::deque<Queued> decisions_;
  std::function<void(network_proxy::ProxyResponse&)> response_edit_;
  std::vector<Call> calls_;
};

}  // namespace brevanto::testing
