// Guarded calls into the interceptor. The two that may wait run on a pool
// thread with copies of everything they touch, so one that outlives its
// deadline can finish (or hang) there without holding the connection.
#include "network_proxy/handler_calls.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "base/worker_pool.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/streams.h"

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

// Runs `call` on the pool and waits for it until the timeout, or until the
// connections end. True when it returned; false (logged) when it threw, is
// still running, or the connections ended first.
bool call_with_deadline(std::function<void()> call, std::string_view operation, std::string_view host,
                        const Timings& timings, const std::shared_ptr<ConnectionSockets>& connections) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;  // guarded by mutex
    bool ended = false;     // guarded by mutex: the connections ended first
    std::exception_ptr error;
  };
  // A capture that has stopped asks nothing more.
  if (connections && connections->ended()) {
    BLOG_DEBUG(kLogTarget, fmt::format("Network handler {} for {} not asked: the capture stopped", operation, host));
    return false;
  }
  auto outcome = std::make_shared<Outcome>();
  auto settle = [outcome](bool returned, std::exception_ptr error) {
    std::lock_guard lock(outcome->mutex);
    if (outcome->returned || outcome->ended) return;
    outcome->returned = returned;
    outcome->ended = !returned;
    outcome->error = std::move(error);
    outcome->changed.notify_all();
  };
  WorkerPool::shared().submit([call = std::move(call), settle] {
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    settle(true, std::move(error));
  });
  std::shared_ptr<void> woken =
      connections ? connections->on_end([settle] { settle(false, nullptr); }) : nullptr;
  std::unique_lock lock(outcome->mutex);
  if (!outcome->changed.wait_for(lock, timings.handler_timeout,
                                 [&] { return outcome->returned || outcome->ended; })) {
    lock.unlock();
    log_failure(operation, host, fmt::format("no answer within {} ms", timings.handler_timeout.count()));
    return false;
  }
  if (outcome->ended) {
    lock.unlock();
    BLOG_DEBUG(kLogTarget, fmt::format("Network handler {} for {} given up: the capture stopped", operation, host));
    return false;
  }
  if (!outcome->error) return true;
  std::exception_ptr error = outcome->error;
  lock.unlock();
  log_failure(operation, host, exception_text(error));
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
                               std::string_view host, bool is_https, const Timings& timings,
                               const std::shared_ptr<ConnectionSockets>& connections) {
  struct Call {
    ParsedRequest request;
    std::string host;
    RequestDecision decision;
  };
  auto call = std::make_shared<Call>(Call{without_raw(request), std::string(host), PassThrough{}});
  bool answered = call_with_deadline(
      [handler, call, is_https, connections] {
        call->decision = handler->on_request(call->request, call->host, is_https, connections);
      },
      "on_request", host, timings, connections);
  if (!answered) return PassThrough{};
  // The handler's copy has no raw bytes, and needs none: a Continue is
  // encoded again and a Respond never sends the request.
  if (!std::holds_alternative<PassThrough>(call->decision)) request = std::move(call->request);
  return std::move(call->decision);
}

void ask_on_response(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request,
                     std::string_view host, bool is_https, ProxyResponse& response, const Timings& timings,
                     const std::shared_ptr<ConnectionSockets>& connections) {
  struct Call {
    ParsedRequest request;
    std::string host;
    ProxyResponse response;
  };
  auto call = std::make_shared<Call>(Call{without_raw(request), std::string(host), without_raw(response)});
  bool answered = call_with_deadline(
      [handler, call, is_https] { handler->on_response(call->request, call->host, is_https, call->response); },
      "on_response", host, timings, connections);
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
