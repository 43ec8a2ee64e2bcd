// The interceptor of an open NetworkRoute stream: the test's URL routes, the
// requests it holds while the test decides, the fetches it runs for the test,
// and the request and response events it streams.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/locked.h"
#include "base/log.h"
#include "base/one_shot.h"
#include "brevanto.pb.h"
#include "network_proxy/proxy_state.h"
#include "network_proxy/fetch.h"
#include "network_proxy/streams.h"
#include "rpc/service.h"

namespace brevanto::route_handler {

inline constexpr std::string_view kLogTarget = "brevanto_core::route_handler";

// The handler's waits on the test. Defaults are the real values; tests shrink them.
struct Timings {
  // For the test's decision on an intercepted request; then it goes upstream unchanged.
  std::chrono::nanoseconds decision_timeout = std::chrono::seconds(30);
  // For the fulfill_after_fetch that answers a fetched response; then the fetched response is used.
  std::chrono::nanoseconds fetch_decision_timeout = std::chrono::seconds(30);
  // For room in the stream's queue, for a message the test must answer; then
  // the request fails open as if the stream were gone.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(30);
};

// Everything the handler says to the test; the NetworkRoute call writes it out.
using ServerMessages = rpc::StreamQueue<::brevanto::NetworkRouteServerMessage>;

// One upstream exchange for a fetch decision: the proxy's fetch_upstream, or
// a script in tests. Its connection is to be one of `connections` (the
// asking proxy's), when given, so that the capture's stop ends it.
using FetchFunction = std::function<Result<network_proxy::ProxyResponse>(
    std::string_view url, std::string_view method, const network_proxy::HeaderList& headers, std::string_view body,
    network_proxy::ConnectionSockets* connections)>;

// The translation of a glob into a regular expression, anchored at both
// ends: "**" any text, "*" any text without "/", "?" one character but "/",
// "{a,b}" one of the literal alternatives; everything else literal.
std::string glob_to_regex_text(std::string_view pattern);
// The compiled glob; the engine's error message when it does not compile.
Result<std::unique_ptr<RE2>> glob_to_regex(std::string_view pattern);
// The character as the regular expression engine reads it literally.
std::string regex_escape_char(char c);

// A test's fulfilment as a response the proxy encodes: its headers, a
// content-type from `content_type` and a content-length when the headers
// lack them, and status 200 for 0.
network_proxy::ProxyResponse fulfill_to_response(const ::brevanto::RouteFulfill& fulfill);
// The answer that makes the proxy drop the request (status 0).
network_proxy::ProxyResponse abort_response();

// What a fetch decision asks for, with the request's own values where the
// decision left a field empty.
struct FetchPlan {
  std::string url;
  std::string method;
  network_proxy::HeaderList headers;
  std::string body;
};
using ResolvedDecision = std::variant<network_proxy::RequestDecision, FetchPlan>;

// Turns the test's first decision into what the proxy does, applying a
// continue's overrides to `request` (a field counts only when not empty). A
// continue to another origin (scheme, host or port differ from the request's)
// sets `override_origin` and the Host header. `host` is the request's
// authority as the flows give it ("api.test", or "api.test:8443" off the
// scheme's default port); `request_url` is the URL the routes matched.
ResolvedDecision decision_to_resolved(const ::brevanto::RouteDecision& decision, network_proxy::ParsedRequest& request,
                                      std::string_view host, bool is_https, std::string_view request_url);

class RouteInterceptHandler final : public network_proxy::NetworkHandler {
 public:
  explicit RouteInterceptHandler(std::shared_ptr<ServerMessages> messages, Timings timings = {},
                                 FetchFunction fetch = network_proxy::kFetchUpstream);
  // Closes the message queue: the stream's reply side ends once the handler
  // is gone from every holder.
  ~RouteInterceptHandler() override;
  RouteInterceptHandler(const RouteInterceptHandler&) = delete;
  RouteInterceptHandler& operator=(const RouteInterceptHandler&) = delete;

  // Adds a route, tried before every older one. A pattern that does not
  // compile registers nothing: "Invalid URL pattern '{}': {}".
  Result<void> register_route(std::string route_id, std::string_view url_pattern);
  // Removes every route with this id; whether there was one.
  bool unregister_route(std::string_view route_id);
  void subscribe_events(bool enabled);
  // Hands the decision to the request waiting for it; one nobody waits for is
  // logged and dropped.
  void resolve_decision(::brevanto::RouteDecision decision);
  // Answers every waiting request with an empty continue, and from now on
  // intercepts nothing more: the stream that answers is gone.
  void release_all_pending();

  // The end of `connections` (the capture's stop) releases the request at
  // once, whatever it waits for (the test's decision, its fetch): its
  // pending entry goes, so a decision that comes later finds nothing to act
  // on, and the fetch's connection, one of them, ends.
  network_proxy::RequestDecision on_request(
      network_proxy::ParsedRequest& request, std::string_view host, bool is_https,
      const std::shared_ptr<network_proxy::ConnectionSockets>& connections) override;
  void on_response(const network_proxy::ParsedRequest& request, std::string_view host, bool is_https,
                   network_proxy::ProxyResponse& response) override;
  // Routes decide on requests only: responses pass on as they arrive.
  bool changes_responses() const override { return false; }
  void notify_request(const network_proxy::ParsedRequest& request, std::string_view host, bool is_https) override;
  void notify_response(const network_proxy::ParsedRequest& request, const network_proxy::ProxyResponse& response,
                       std::string_view host, bool is_https, network_proxy::Disposition disposition) override;

 private:
  using DecisionChannel = OneShot<::brevanto::RouteDecision>;
  struct RegisteredRoute {
    std::string route_id;
    std::unique_ptr<RE2> regex;
  };
  enum class SendOutcome { Sent, Closed, TimedOut };
  enum class WaitOutcome { Decision, TimedOut, Dropped, Stopped };

  std::optional<std::string> match_route(std::string_view url) const;
  // Registers the id as waiting; nothing once the stream has been released.
  std::optional<DecisionChannel::Receiver> add_pending(const std::string& id);
  bool remove_pending(const std::string& id);
  // Stopped: the connections ended (now or before the wait); the entry is gone.
  WaitOutcome wait_for_decision(const std::string& id, DecisionChannel::Receiver& receiver,
                                std::chrono::nanoseconds timeout, ::brevanto::RouteDecision& decision,
                                const network_proxy::ConnectionSockets* connections);
  // Takes the id's entry out for the capture's stop: its waiter learns of it
  // as a dropped channel, with the connections ended.
  void release_for_stop(const std::string& id);
  // For messages the test must answer: waits for room, up to send_timeout.
  SendOutcome send_waiting(::brevanto::NetworkRouteServerMessage message);
  // send_waiting for a message whose answer `id` waits for. When it cannot
  // go, the wait is given up and the warning for the case is logged: false.
  bool send_for_answer(::brevanto::NetworkRouteServerMessage message, const std::string& id,
                       std::string_view closed_warning, std::string_view no_room_warning,
                       std::vector<log::Field> no_room_fields);
  // For events: never waits; a full or closed queue drops the message.
  void send_event(::brevanto::NetworkRouteServerMessage message);
  network_proxy::RequestDecision fetch_for_test(const std::string& id, const FetchPlan& plan,
                                                network_proxy::ConnectionSockets* connections);
  network_proxy::RequestDecision complete_fetch(const std::string& id, network_proxy::ProxyResponse fetched,
                                                const network_proxy::ConnectionSockets* connections);

  const std::shared_ptr<ServerMessages> messages_;
  const Timings timings_;
  const FetchFunction fetch_;
  // In registration order; matching walks it from the back.
  RwLocked<std::vector<RegisteredRoute>> routes_;
  struct Pending {
    std::map<std::string, DecisionChannel::Sender> waiting;  // intercept id -> its waiter
    bool released = false;                                   // the stream has ended
  };
  // Held only to insert, take out or answer an entry; answers are sent under
  // it, so a waiter that finds its entry gone knows its answer has arrived.
  Locked<Pending> pending_;
  std::atomic<bool> events_enabled_{false};
};

}  // namespace brevanto::route_handler
