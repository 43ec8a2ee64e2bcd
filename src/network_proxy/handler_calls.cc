// Guarded calls into the interceptor. The two that may wait run on a pool
// thread with copies of everything they touch, so one that outlives its
// deadline can finish (or hang) there without holding the connection.
#include "network_proxy/handler_calls.h"

#include <fmt/format.h>

#include <exception>
#include <functional>

#include "base/log.h"
#include "base/one_shot.h"
#include "base/worker_pool.h"
#include "network_proxy/http_codec.h"

namespace brevanto::network_proxy {

namespace {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_failure(std::string_view operation, std::string_view host, std::string_view what) {
  BLOG_DEBUG(kLogTarget, fmt::format("Network handler {} failed for {}: {}; going on without it", operation, host, what));
}

// Runs `call` on the pool and waits for it until the timeout. True when it
// returned; false (logged) when it threw or is still running.
bool call_with_deadline(std::function<void()> call, std::string_view operation, std::string_view host,
                        const Timings& timings) {
  struct Outcome {
    std::exception_ptr error;
  };
  auto [sender, receiver] = OneShot<Outcome>::make();
  auto shared_sender = std::make_shared<OneShot<Outcome>::Sender>(std::move(sender));
  WorkerPool::shared().submit([call = std::move(call), shared_sender] {
    Outcome outcome;
    try {
      call();
    } catch (...) {
      outcome.error = std::current_exception();
    }
    shared_sender->send(std::move(outcome));
  });
  Outcome outcome;
  switch (receiver.recv_until(OneShot<Outcome>::Clock::now() + timings.handler_timeout, outcome)) {
    case OneShot<Outcome>::Status::Value:
      if (!outcome.error) return true;
      log_failure(operation, host, exception_text(outcome.error));
      return false;
    case OneShot<Outcome>::Status::Timeout:
      log_failure(operation, host, fmt::format("no answer within {} ms", timings.handler_timeout.count()));
      return false;
    case OneShot<Outcome>::Status::Closed:
      log_failure(operation, host, "the call ended without an answer");
      return false;
  }
  return false;
}

// The copies the handler gets leave out `raw`: no handler reads it, and it is
// as large as the whole message.
ParsedRequest without_raw(const ParsedRequest& request) {
  return ParsedRequest{request.method, request.target, request.headers, request.body, {}, request.override_origin};
}
ProxyResponse without_raw(const ProxyResponse& response) {
  return ProxyResponse{response.headers, response.body, {}, response.status, response.reason, response.cut};
}

}  // namespace

RequestDecision ask_on_request(const std::shared_ptr<NetworkHandler>& handler, ParsedRequest& request,
                               std::string_view host, bool is_https, const Timings& timings) {
  struct Call {
    ParsedRequest request;
    std::string host;
    RequestDecision decision;
  };
  auto call = std::make_shared<Call>(Call{without_raw(request), std::string(host), PassThrough{}});
  bool answered = call_with_deadline(
      [handler, call, is_https] { call->decision = handler->on_request(call->request, call->host, is_https); },
      "on_request", host, timings);
  if (!answered) return PassThrough{};
  // The handler's copy has no raw bytes, and needs none: a Continue is
  // encoded again and a Respond never sends the request.
  if (!std::holds_alternative<PassThrough>(call->decision)) request = std::move(call->request);
  return std::move(call->decision);
}

void ask_on_response(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request,
                     std::string_view host, bool is_https, ProxyResponse& response, const Timings& timings) {
  struct Call {
    ParsedRequest request;
    std::string host;
    ProxyResponse response;
  };
  auto call = std::make_shared<Call>(Call{without_raw(request), std::string(host), without_raw(response)});
  bool answered = call_with_deadline(
      [handler, call, is_https] { handler->on_response(call->request, call->host, is_https, call->response); },
      "on_response", host, timings);
  if (!answered) return;
  // Its raw bytes are left behind: the caller encodes the response again.
  response = std::move(call->response);
}

void tell_request(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request, std::string_view host,
                  bool is_https) {
  try {
    handler->notify_request(request, host, is_https);
  } catch (...) {
    log_failure("notify_request", host, exception_text(std::current_exception()));
  }
}

void tell_response(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request,
                   const ProxyResponse& response, std::string_view host, bool is_https, Disposition disposition) {
  try {
    handler->notify_response(request, response, host, is_https, disposition);
  } catch (...) {
    log_failure("notify_response", host, exception_text(std::current_exception()));
  }
}

}  // namespace brevanto::network_proxy
