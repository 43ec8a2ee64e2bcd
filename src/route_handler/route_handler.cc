// The route interceptor: glob routes, held requests and the test's decisions,
// fetches on the test's behalf, events. Every wait on the test is bounded and
// fails open: without an answer a request goes upstream unchanged.
#include "route_handler/route_handler.h"

#include <fmt/format.h>

#include "agent_comms/request_id.h"
#include "base/log.h"
#include "base/text.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/rpc_headers.h"
#include "network_proxy/url.h"

namespace brevanto::route_handler {

using ::brevanto::NetworkRouteServerMessage;
using ::brevanto::RouteDecision;
using network_proxy::Continue;
using network_proxy::HeaderList;
using network_proxy::ParsedRequest;
using network_proxy::PassThrough;
using network_proxy::ProxyResponse;
using network_proxy::RequestDecision;
using network_proxy::Respond;
using Clock = std::chrono::steady_clock;

// Backslash-escapes each character in the list and passes every other character through as itself,
// so '.' becomes "\." and 'a' stays "a".
std::string regex_escape_char(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[': case ']':
    case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
      return std::string{'\\', c};
    default:
      return std::string(1, c);
  }
}

std::string glob_to_regex_text(std::string_view pattern) {
  std::string regex = "^";
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    // The double star is tested before the single one; otherwise "**" would become two "[^/]*" and
    // could never cross a "/".
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      regex += ".*";
      i += 2;
      if (i < pattern.size() && pattern[i] == '/') {
        regex += '/';
        ++i;
      }
    } else if (c == '*') {
      regex += "[^/]*";
      ++i;
    } else if (c == '?') {
      regex += "[^/]";
      ++i;
    } else if (size_t close = c == '{' ? pattern.find('}', i + 1) : std::string_view::npos;
               close != std::string_view::npos) {
      // Literal alternatives; braces do not nest, the first "}" closes.
      std::string_view inside = pattern.substr(i + 1, close - i - 1);
      // Only a "{" with a later "}" opens a group. A "{" without one falls to the last branch and
      // is matched literally. Example: "{png,jpg}" gives "(png|jpg)", and "{}" gives "()", which
      // matches empty text.
      regex += '(';
      size_t start = 0;
      while (true) {
        size_t comma = inside.find(',', start);
        // When no comma is left, comma is npos and substr clamps the count to the rest of the
        // braces. Stars and "?" inside braces are escaped, so they match only themselves.
        for (char literal : inside.substr(start, comma - start)) regex += regex_escape_char(literal);
        if (comma == std::string_view::npos) break;
        regex += '|';
        start = comma + 1;
      }
      regex += ')';
      // Scanning resumes after the first "}", so a second "}" later in the pattern is literal.
      i = close + 1;
    } else {
      regex += regex_escape_char(c);
      ++i;
    }
  }
  // The "^" and "$" anchors make the expression match the whole URL. match_route also uses
  // FullMatch.
  regex += '$';
  return regex;
}

// RE2 reports a bad pattern through ok() and error() rather than by throwing. That message becomes
// the failure register_route wraps.
Result<std::unique_ptr<RE2>> glob_to_regex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // a bad pattern is the test's answer, not a line on stderr
  auto regex = std::make_unique<RE2>(glob_to_regex_text(pattern), options);
  if (!regex->ok()) return fail(regex->error());
  return regex;
}

// Status 0 is the value the proxy reads as "drop the request". The "connection: close" header goes
// with it.
ProxyResponse abort_response() {
  ProxyResponse response;
  response.headers.push_back({"connection", "close"});
  response.status = 0;
  return response;
}

// The test's own headers are copied first, so a content-type or content-length among them is kept.
// Example: body "hi" with no content-length header adds "content-length: 2".
ProxyResponse fulfill_to_response(const ::brevanto::RouteFulfill& fulfill) {
  ProxyResponse response;
  response.headers = network_proxy::from_rpc_headers(fulfill.headers());
  if (!fulfill.content_type().empty() && !network_proxy::get_header(response.headers, "content-type")) {
    response.headers.push_back({"content-type", fulfill.content_type()});
  }
  if (!network_proxy::get_header(response.headers, "content-length")) {
    response.headers.push_back({"content-length", std::to_string(fulfill.body().size())});
  }
  response.body = fulfill.body();
  // A fulfilment that leaves status unset (0) answers 200.
  response.status = fulfill.status() == 0 ? 200 : fulfill.status();
  return response;
}

namespace {

// Whether the override names the origin the request was already going to.
// The flows give that origin as an authority: the host, with the port when
// it is not the scheme's default. Scheme, host and port must all agree, or
// the request would reach another server over the connection already open.
bool is_same_origin(const network_proxy::Origin& origin, std::string_view authority, bool is_https) {
  // A TLS mismatch alone means another origin, e.g. an http override of an https request.
  if (origin.tls != is_https) return false;
  auto own = network_proxy::split_authority(authority, is_https ? 443 : 80);
  return own && equals_ignoring_ascii_case(own->host, origin.host) && own->port == origin.port;
}

// Rewrites the target, and for a different origin also the first Host header and override_origin.
// A request with no Host header gets none added.
void apply_url_override(const std::string& url, ParsedRequest& request, std::string_view host, bool is_https) {
  auto parsed = network_proxy::parse_url(url);
  if (!parsed) {
    // Text that parse_url refuses, such as "/v2/items", becomes the target exactly as given.
    request.target = url;  // a bare path, or any text that is no URL
    return;
  }
  // target() is path plus "?query", so the fragment and the scheme and host never reach the
  // target.
  request.target = parsed->target();
  auto origin = network_proxy::Origin::from_parsed_url(parsed->parts());
  // For the same origin, or a URL that yields no origin, only the target changes and the open
  // connection is reused.
  if (!origin || is_same_origin(*origin, host, is_https)) return;
  for (auto& header : request.headers) {
    if (equals_ignoring_ascii_case(header.name, "host")) {
      header.value = origin->host_header_value();
      break;
    }
  }
  request.override_origin = std::move(*origin);
}

}  // namespace

// Maps each action to a RequestDecision, except fetch, which becomes a FetchPlan for on_request to
// run.
ResolvedDecision decision_to_resolved(const RouteDecision& decision, ParsedRequest& request, std::string_view host,
                                      bool is_https, std::string_view request_url) {
  switch (decision.action_case()) {
    case RouteDecision::kAbort:
      return RequestDecision(Respond{abort_response()});
    case RouteDecision::kContinue: {
      const auto& overrides = decision.continue_();
      // Overrides apply in this order. Headers, when given, replace the whole list after the URL
      // override, so they also replace the Host header it set.
      if (!overrides.method().empty()) request.method = overrides.method();
      if (!overrides.url().empty()) apply_url_override(overrides.url(), request, host, is_https);
      if (!overrides.headers().empty()) request.headers = network_proxy::from_rpc_headers(overrides.headers());
      // An empty post_data cannot clear the body: empty means "keep the request's".
      if (!overrides.post_data().empty()) request.body = overrides.post_data();
      return RequestDecision(Continue{});
    }
    case RouteDecision::kFulfill:
      return RequestDecision(Respond{fulfill_to_response(decision.fulfill())});
    case RouteDecision::kFulfillAfterFetch:
      // A fulfill_after_fetch given as the first decision is answered just like a fulfill.
      return RequestDecision(Respond{fulfill_to_response(decision.fulfill_after_fetch())});
    case RouteDecision::kFetch: {
      const auto& fetch = decision.fetch();
      FetchPlan plan;
      // Each empty field of the fetch takes the request's value. The URL falls back to the one the
      // routes matched.
      plan.url = fetch.url().empty() ? std::string(request_url) : fetch.url();
      plan.method = fetch.method().empty() ? request.method : fetch.method();
      plan.headers = fetch.headers().empty() ? request.headers : network_proxy::from_rpc_headers(fetch.headers());
      plan.body = fetch.post_data().empty() ? request.body : fetch.post_data();
      return plan;
    }
    // ACTION_NOT_SET, and any action value not listed, leaves the switch and is treated as a plain
    // continue below.
    case RouteDecision::ACTION_NOT_SET:
      break;
  }
  BLOG_WARN(kLogTarget, "RouteDecision with no action — treating as continue");
  return RequestDecision(Continue{});
}

RouteInterceptHandler::RouteInterceptHandler(std::shared_ptr<ServerMessages> messages, Timings timings,
                                             FetchFunction fetch)
    : messages_(std::move(messages)), timings_(timings), fetch_(std::move(fetch)) {}

// Closing the queue ends the reply side of the stream once the last holder drops the handler.
RouteInterceptHandler::~RouteInterceptHandler() { messages_->close(); }

// The route is appended; match_route walks from the back, so the newest route wins.
Result<void> RouteInterceptHandler::register_route(std::string route_id, std::string_view url_pattern) {
  auto regex = glob_to_regex(url_pattern);
  // The engine's message is wrapped, so the test sees the pattern and why it failed.
  if (!regex) return fail(fmt::format("Invalid URL pattern '{}': {}", url_pattern, regex.error().outer()));
  routes_.write()->push_back({std::move(route_id), std::move(*regex)});
  return ok();
}

bool RouteInterceptHandler::unregister_route(std::string_view route_id) {
  auto routes = routes_.write();
  // Every route with the id goes, not only the first. The result is true when at least one was
  // removed.
  return std::erase_if(*routes, [&](const RegisteredRoute& route) { return route.route_id == route_id; }) > 0;
}

// Read by notify_request and notify_response before building any event.
void RouteInterceptHandler::subscribe_events(bool enabled) { events_enabled_.store(enabled); }

std::optional<std::string> RouteInterceptHandler::match_route(std::string_view url) const {
  auto routes = routes_.read();
  for (auto route = routes->rbegin(); route != routes->rend(); ++route) {
    if (RE2::FullMatch(url, *route->regex)) return route->route_id;
  }
  return std::nullopt;
}

std::optional<RouteInterceptHandler::DecisionChannel::Receiver> RouteInterceptHandler::add_pending(
    const std::string& id) {
  // The channel is made before the lock is taken.
  auto [sender, receiver] = DecisionChannel::make();
  auto pending = pending_.lock();
  // Once release_all_pending has run, no request waits: the caller passes it through.
  if (pending->released) return std::nullopt;
  // complete_fetch registers the same id a second time. By then resolve_decision has extracted the
  // first entry.
  pending->waiting.try_emplace(id, std::move(sender));
  return std::move(receiver);
}

// True only while nobody has taken the entry: no answer, no release, no stop.
bool RouteInterceptHandler::remove_pending(const std::string& id) { return pending_.lock()->waiting.erase(id) > 0; }

void RouteInterceptHandler::resolve_decision(RouteDecision decision) {
  auto pending = pending_.lock();
  // extract takes the entry out and sends under the same lock. A waiter whose remove_pending finds
  // nothing can therefore read the value at once.
  auto entry = pending->waiting.extract(decision.intercept_id());
  if (entry.empty()) {
    BLOG_WARN(kLogTarget, "RouteDecision for unknown intercept_id (timed out or duplicate)",
              log::text("intercept_id", decision.intercept_id()));
    return;
  }
  entry.mapped().send(std::move(decision));  // a waiter that has gone is no matter
}

void RouteInterceptHandler::release_all_pending() {
  auto pending = pending_.lock();
  // Set before draining, so an add_pending racing this call either lands in the map drained here
  // or gets nothing.
  pending->released = true;
  auto waiting = std::exchange(pending->waiting, {});
  for (auto& [id, sender] : waiting) {
    BLOG_DEBUG(kLogTarget, "Releasing pending intercept (stream closed)", log::text("id", id));
    RouteDecision release;
    release.set_intercept_id(id);
    // An empty continue carries no overrides: decision_to_resolved then returns Continue with the
    // request unchanged.
    release.mutable_continue_();
    sender.send(std::move(release));
  }
}

void RouteInterceptHandler::release_for_stop(const std::string& id) {
  auto pending = pending_.lock();
  // Erasing drops the Sender. The waiter's recv then returns Closed, which wait_for_decision reads
  // as Stopped because the connections have ended.
  if (pending->waiting.erase(id) > 0) {
    BLOG_DEBUG(kLogTarget, "Releasing pending intercept (capture stopped)", log::text("id", id));
  }
}

RouteInterceptHandler::WaitOutcome RouteInterceptHandler::wait_for_decision(
    const std::string& id, DecisionChannel::Receiver& receiver, std::chrono::nanoseconds timeout,
    RouteDecision& decision, const network_proxy::ConnectionSockets* connections) {
  // Connections that ended before the entry was made had their wakes run
  // already: the entry goes here.
  if (connections != nullptr && connections->ended()) {
    release_for_stop(id);
    return WaitOutcome::Stopped;
  }
  // A Value means the test answered. Closed means the Sender was dropped without an answer.
  switch (receiver.recv_until(Clock::now() + timeout, decision)) {
    case DecisionChannel::Status::Value:
      return WaitOutcome::Decision;
    case DecisionChannel::Status::Closed:
      // A closed channel while the connections are still open is reported as Dropped, not Stopped.
      if (connections != nullptr && connections->ended()) return WaitOutcome::Stopped;
      return WaitOutcome::Dropped;
    case DecisionChannel::Status::Timeout:
      break;
  }
  // An entry already taken was answered under the lock just now: that answer
  // raced the deadline and is kept rather than lost without a word.
  if (!remove_pending(id) && receiver.recv_until(Clock::now(), decision) == DecisionChannel::Status::Value) {
    return WaitOutcome::Decision;
  }
  return WaitOutcome::TimedOut;
}

RouteInterceptHandler::SendOutcome RouteInterceptHandler::send_waiting(NetworkRouteServerMessage message) {
  // Waits up to send_timeout for room in the queue. A failure is then split into a closed queue
  // and one still full.
  if (messages_->push_until(std::move(message), Clock::now() + timings_.send_timeout)) return SendOutcome::Sent;
  return messages_->closed() ? SendOutcome::Closed : SendOutcome::TimedOut;
}

bool RouteInterceptHandler::send_for_answer(NetworkRouteServerMessage message, const std::string& id,
                                            std::string_view closed_warning, std::string_view no_room_warning,
                                            std::vector<log::Field> no_room_fields) {
  switch (send_waiting(std::move(message))) {
    case SendOutcome::Sent:
      return true;
    case SendOutcome::Closed:
      BLOG_WARN(kLogTarget, std::string(closed_warning));
      break;
    case SendOutcome::TimedOut:
      BLOG_WARN(kLogTarget, std::string(no_room_warning), std::move(no_room_fields));
      break;
  }
  // The entry is taken out before any wait, so a late answer to an unsent message is logged as
  // unknown rather than kept.
  remove_pending(id);
  return false;
}

// Whether try_push succeeded is ignored: events are dropped under pressure.
void RouteInterceptHandler::send_event(NetworkRouteServerMessage message) { messages_->try_push(std::move(message)); }

RequestDecision RouteInterceptHandler::on_request(
    ParsedRequest& request, std::string_view host, bool is_https,
    const std::shared_ptr<network_proxy::ConnectionSockets>& connections) {
  // The same URL is matched, sent to the test and used as a fetch's default target.
  std::string url = network_proxy::exchange_url(host, request.target, is_https);
  auto route_id = match_route(url);
  // A request of a capture that has stopped is nobody's to decide on.
  if (!route_id || (connections && connections->ended())) return PassThrough{};

  // The entry exists before the test can see the id, so a fast answer finds it.
  std::string id = agent_comms::new_request_id();
  // Registering before sending lets resolve_decision find the entry even if the test answers
  // before the send returns.
  auto receiver = add_pending(id);
  if (!receiver) return PassThrough{};
  // The stop takes the entry out, whichever wait it is in; this call ends
  // before the handle goes, so the handler outlives every wake.
  std::shared_ptr<void> stop_wake = connections ? connections->on_end([this, id] { release_for_stop(id); }) : nullptr;
  // Re-checked after registering the wake, since a stop may have come between the first check and
  // on_end.
  if (connections && connections->ended()) return PassThrough{};

  NetworkRouteServerMessage message;
  auto& intercepted = *message.mutable_intercepted_request();
  intercepted.set_intercept_id(id);
  intercepted.set_route_id(*route_id);
  intercepted.set_method(request.method);
  intercepted.set_url(url);
  network_proxy::to_rpc_headers(request.headers, *intercepted.mutable_headers());
  intercepted.set_post_data(request.body);
  intercepted.set_is_https(is_https);
  // If the message cannot be sent, send_for_answer removes the entry and the request goes upstream
  // unchanged.
  if (!send_for_answer(std::move(message), id, "Failed to send InterceptedRequest — stream closed",
                       "No room to send InterceptedRequest — forwarding upstream (fail-open)",
                       {log::text("intercept_id", id), log::text("url", url)})) {
    return PassThrough{};
  }

  BLOG_DEBUG(kLogTarget, "Request intercepted, awaiting SDK decision", log::text("intercept_id", id),
             log::text("url", url));
  RouteDecision decision;
  // On Stopped, TimedOut and Dropped alike, the request passes through; only a real decision
  // changes it.
  switch (wait_for_decision(id, *receiver, timings_.decision_timeout, decision, connections.get())) {
    case WaitOutcome::Decision:
      break;
    case WaitOutcome::Stopped:
      return PassThrough{};
    case WaitOutcome::TimedOut:
      BLOG_WARN(kLogTarget,
                fmt::format("Timeout ({}) waiting for SDK routing decision — forwarding upstream (fail-open)",
                            format_duration(timings_.decision_timeout)),
                log::text("intercept_id", id), log::text("url", url));
      return PassThrough{};
    case WaitOutcome::Dropped:
      BLOG_WARN(kLogTarget, "Decision channel dropped (stream closed?)", log::text("intercept_id", id));
      return PassThrough{};
  }
  BLOG_DEBUG(kLogTarget, "Received SDK routing decision", log::text("intercept_id", id));

  auto resolved = decision_to_resolved(decision, request, host, is_https, url);
  // A fetch keeps the same intercept id: complete_fetch re-registers it for the
  // fulfill_after_fetch.
  if (auto* plan = std::get_if<FetchPlan>(&resolved)) return fetch_for_test(id, *plan, connections.get());
  return std::get<RequestDecision>(std::move(resolved));
}

RequestDecision RouteInterceptHandler::fetch_for_test(const std::string& id, const FetchPlan& plan,
                                                      network_proxy::ConnectionSockets* connections) {
  // The connections are passed so that the capture's stop ends the fetch's connection.
  auto fetched = fetch_(plan.url, plan.method, plan.headers, plan.body, connections);
  // Checked before the result, so even a successful fetch is dropped once the capture has stopped.
  if (connections != nullptr && connections->ended()) {
    // The stop ended the fetch, or came while it ran: the proxy acts on no
    // answer now. The test hears that the fetch gave nothing, and nothing
    // waits for room to tell it.
    BLOG_DEBUG(kLogTarget, "RouteFetch ended by the capture's stop", log::text("intercept_id", id),
               log::text("target_url", plan.url));
    NetworkRouteServerMessage message;
    // A fetched_response with only the id set tells the test the fetch gave nothing.
    message.mutable_fetched_response()->set_intercept_id(id);
    send_event(std::move(message));
    return Respond{abort_response()};
  }
  if (fetched) return complete_fetch(id, std::move(*fetched), connections);
  // The origin may have seen the request already: sending it again could
  // repeat its side effects, so the app's request is aborted instead.
  BLOG_WARN(kLogTarget, "RouteFetch: upstream request failed; aborting to avoid duplicate upstream attempt",
            log::text("intercept_id", id), log::text("target_url", plan.url),
            log::text("error", fetched.error().outer()));
  NetworkRouteServerMessage message;
  message.mutable_fetched_response()->set_intercept_id(id);
  // Unlike the stop case, this waits for room, up to send_timeout. The result is not checked.
  send_waiting(std::move(message));  // the abort stands whether the test hears of it or not
  return Respond{abort_response()};
}

RequestDecision RouteInterceptHandler::complete_fetch(const std::string& id, ProxyResponse fetched,
                                                      const network_proxy::ConnectionSockets* connections) {
  // Registered before sending, so a fast fulfill_after_fetch finds the entry.
  auto receiver = add_pending(id);
  // After release_all_pending no test can answer, so the app gets the fetched response unchanged.
  if (!receiver) return Respond{std::move(fetched)};

  NetworkRouteServerMessage message;
  auto& response = *message.mutable_fetched_response();
  response.set_intercept_id(id);
  response.set_status(fetched.status);
  network_proxy::to_rpc_headers(fetched.headers, *response.mutable_headers());
  response.set_body(fetched.body);
  if (!send_for_answer(std::move(message), id, "Failed to send FetchedResponse — stream closed",
                       "No room to send FetchedResponse — answering with the fetched response",
                       {log::text("intercept_id", id)})) {
    return Respond{std::move(fetched)};
  }

  RouteDecision decision;
  // Waits with fetch_decision_timeout rather than decision_timeout. Every outcome but a decision
  // falls back to the fetched response.
  switch (wait_for_decision(id, *receiver, timings_.fetch_decision_timeout, decision, connections)) {
    case WaitOutcome::Decision:
      break;
    case WaitOutcome::Stopped:
      return Respond{std::move(fetched)};
    case WaitOutcome::TimedOut:
      BLOG_WARN(kLogTarget, "Timeout waiting for fulfill_after_fetch decision");
      return Respond{std::move(fetched)};
    case WaitOutcome::Dropped:
      BLOG_WARN(kLogTarget, "Fetch decision channel dropped");
      return Respond{std::move(fetched)};
  }
  // Only fulfill_after_fetch is accepted here. Any other action, continue and abort included, is
  // logged and ignored.
  if (decision.action_case() == RouteDecision::kFulfillAfterFetch) {
    return Respond{fulfill_to_response(decision.fulfill_after_fetch())};
  }
  BLOG_WARN(kLogTarget, "Expected fulfill_after_fetch, got different action");
  return Respond{std::move(fetched)};  // its raw bytes go to the app as the origin sent them
}

// Never changes a response; changes_responses() returns false.
void RouteInterceptHandler::on_response(const ParsedRequest&, std::string_view, bool, ProxyResponse&) {}

void RouteInterceptHandler::notify_request(const ParsedRequest& request, std::string_view host, bool is_https) {
  // Without a subscription no message is built at all.
  if (!events_enabled_.load()) return;
  NetworkRouteServerMessage message;
  auto& event = *message.mutable_network_request_event();
  event.set_method(request.method);
  event.set_url(network_proxy::exchange_url(host, request.target, is_https));
  network_proxy::to_rpc_headers(request.headers, *event.mutable_headers());
  event.set_post_data(request.body);
  event.set_is_https(is_https);
  // send_event never blocks, so a full queue loses the event rather than holding the request.
  send_event(std::move(message));
}

void RouteInterceptHandler::notify_response(const ParsedRequest& request, const ProxyResponse& response,
                                            std::string_view host, bool is_https,
                                            network_proxy::Disposition disposition) {
  if (!events_enabled_.load()) return;
  NetworkRouteServerMessage message;
  auto& event = *message.mutable_network_response_event();
  event.set_method(request.method);
  event.set_url(network_proxy::exchange_url(host, request.target, is_https));
  event.set_status(response.status);
  network_proxy::to_rpc_headers(response.headers, *event.mutable_headers());
  event.set_body(response.body);
  // The disposition goes as text from disposition_text, not as an enum.
  event.set_disposition(std::string(network_proxy::disposition_text(disposition)));
  send_event(std::move(message));
}

}  // namespace brevanto::route_handler
