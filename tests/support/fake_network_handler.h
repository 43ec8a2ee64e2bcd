// A NetworkHandler that records every call and answers on_request from a
// queue of decisions; an on_request beyond the queue fails the test.
#pragma once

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

  network_proxy::RequestDecision on_request(network_proxy::ParsedRequest& request, std::string_view host,
                                            bool is_https) override;
  void on_response(const network_proxy::ParsedRequest& request, std::string_view host, bool is_https,
                   network_proxy::ProxyResponse& response) override;
  void notify_request(const network_proxy::ParsedRequest& request, std::string_view host, bool is_https) override;
  void notify_response(const network_proxy::ParsedRequest& request, const network_proxy::ProxyResponse& response,
                       std::string_view host, bool is_https, network_proxy::Disposition disposition) override;

  std::vector<Call> calls() const;

 private:
  struct Queued {
    network_proxy::RequestDecision decision;
    std::function<void(network_proxy::ParsedRequest&)> edit;
  };
  mutable std::mutex mutex_;
  std::deque<Queued> decisions_;
  std::function<void(network_proxy::ProxyResponse&)> response_edit_;
  std::vector<Call> calls_;
};

}  // namespace brevanto::testing
