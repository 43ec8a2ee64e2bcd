// The route interceptor driven as the proxy drives it: each request on a
// thread of its own through the NetworkHandler interface, the test's side
// played on the message queue, fetches scripted.
#include "route_handler/route_handler.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <tuple>

#include "support/log_capture.h"

namespace brevanto::network_proxy {
// Whole-request comparison for the expectations below.
bool operator==(const ParsedRequest& a, const ParsedRequest& b) {
  // Defined in the types' own namespace so EXPECT_EQ finds it by argument-dependent lookup. Every
  // field counts, the raw text and the origin override included.
  return a.method == b.method && a.target == b.target && a.headers == b.headers && a.body == b.body &&
         a.raw == b.raw && a.override_origin == b.override_origin;
}
// The raw text is left out of the printout; the origin shows only when an override is set.
void PrintTo(const ParsedRequest& request, std::ostream* out) {
  *out << request.method << " " << request.target << " " << ::testing::PrintToString(request.headers) << " body="
       << request.body;
  if (request.override_origin) {
    *out << " origin=" << (request.override_origin->tls ? "https://" : "http://") << request.override_origin->host
         << ":" << request.override_origin->port;
  }
}
void PrintTo(const Header& header, std::ostream* out) { *out << header.name << ": " << header.value; }
}  // namespace brevanto::network_proxy

namespace brevanto::route_handler {
namespace {

using namespace std::chrono_literals;
using network_proxy::Continue;
using network_proxy::HeaderList;
using network_proxy::NetworkHandler;
using network_proxy::Origin;
using network_proxy::ParsedRequest;
using network_proxy::PassThrough;
using network_proxy::ProxyResponse;
using network_proxy::RequestDecision;
using network_proxy::Respond;
using testing::LogCapture;

// Long enough never to pass in a test that expects an answer first.
constexpr auto kLong = 20s;
// How long a test waits for something that should happen at once.
constexpr auto kPrompt = 5s;

// A plain GET with Host api.test; tests compare a handled request with a fresh get() to show the
// handler left it as it was.
ParsedRequest get(std::string target, HeaderList headers = {{"Host", "api.test"}, {"Accept", "*/*"}}) {
  return ParsedRequest{"GET", std::move(target), std::move(headers), "", "", std::nullopt};
}

// Carries only the intercept id; sent as is, the handler logs it as having no action and treats it
// as continue.
RouteDecision decision_for(const std::string& id) {
  RouteDecision decision;
  decision.set_intercept_id(id);
  return decision;
}

// Status, body and content type go into the matching fields; extra headers are appended in the
// order given.
RouteFulfill fulfil(int32_t status, std::string body, std::string content_type = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  RouteFulfill fulfil;
  fulfil.set_status(status);
  fulfil.set_body(std::move(body));
  fulfil.set_content_type(std::move(content_type));
  for (auto& [name, value] : headers) {
    auto* header = fulfil.add_headers();
    header->set_name(name);
    header->set_value(value);
  }
  return fulfil;
}

// Null unless the decision is a Respond, so callers assert on it before reading the response.
const Respond* respond_of(const RequestDecision& decision) { return std::get_if<Respond>(&decision); }

class RouteHandlerTest : public ::testing::Test {
 protected:
  // One call of the scripted fetch, as the handler made it.
  struct FetchCall {
    std::string url, method, body;
    HeaderList headers;
  };
  // A request the proxy is handling: the handler's answer and the request as
  // the handler left it.
  struct InFlight {
    // Shared between the test and the handler's thread, since a continue decision edits the
    // request in place and the test reads it after the future is ready.
    std::shared_ptr<ParsedRequest> request;
    std::future<RequestDecision> decision;
  };

  // Builds a fresh queue and handler, so a test can call it again to change timings or queue size.
  // Timings are, in order, the wait for a routing decision, the wait for the answer after a fetch,
  // and the wait for room to send.
  void make(Timings timings = {kLong, kLong, kLong}, size_t capacity = 256) {
    messages_ = std::make_shared<ServerMessages>(capacity);
    handler_ = std::make_shared<RouteInterceptHandler>(
        messages_, timings,
        [this](std::string_view url, std::string_view method, const HeaderList& headers, std::string_view body,
               network_proxy::ConnectionSockets*) -> Result<ProxyResponse> {
          // Fetches run on the request threads, so the record and the script are guarded by
          // mutex_.
          std::lock_guard lock(mutex_);
          fetches_.push_back({std::string(url), std::string(method), std::string(body), headers});
          // A fetch the test did not script fails both the test and the fetch.
          if (fetch_script_.empty()) {
            ADD_FAILURE() << "unexpected fetch of " << url;
            return fail("unexpected fetch");
          }
          auto next = std::move(fetch_script_.front());
          fetch_script_.pop_front();
          // A scripted nullopt plays an origin that cannot be reached.
          if (!next) return fail("the scripted origin is unreachable");
          return std::move(*next);
        });
  }
  // Every wait is kLong by default, so no timeout fires before a test has answered.
  void SetUp() override { make(); }

  // Replies are used in the order they are queued, one per fetch.
  void script_fetch(std::optional<ProxyResponse> response) {
    std::lock_guard lock(mutex_);
    fetch_script_.push_back(std::move(response));
  }
  // Returns a copy taken under the lock, so the test can read it while handler threads may still
  // fetch.
  std::vector<FetchCall> fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

  void route(const std::string& id, const std::string& pattern) { ASSERT_TRUE(handler_->register_route(id, pattern)); }

  // Runs notify_request and then on_request on a thread of its own, as the proxy does, because
  // on_request blocks until the test answers, a wait runs out or pending requests are released.
  // The lambda holds its own shared_ptr, so the handler outlives a make() that replaces handler_.
  InFlight send(ParsedRequest request, std::string host = "api.test", bool is_https = true) {
    auto shared = std::make_shared<ParsedRequest>(std::move(request));
    std::shared_ptr<NetworkHandler> handler = handler_;
    auto decision = std::async(std::launch::async, [handler, shared, host, is_https] {
      handler->notify_request(*shared, host, is_https);
      return handler->on_request(*shared, host, is_https, nullptr);
    });
    return {shared, std::move(decision)};
  }

  NetworkRouteServerMessage next_message() {
    StreamItem item;
    // Waits at most kPrompt. On failure the empty message returned makes the caller's has_ checks
    // fail instead of hanging.
    if (messages_->pop_until(item, std::chrono::steady_clock::now() + kPrompt) != PopStatus::Item) {
      ADD_FAILURE() << "no message from the handler";
      return {};
    }
    return std::get<NetworkRouteServerMessage>(item);
  }
  // The next message, which must be an intercept; its id.
  std::string next_intercept_id() {
    auto message = next_message();
    EXPECT_TRUE(message.has_intercepted_request()) << message.ShortDebugString();
    return message.intercepted_request().intercept_id();
  }

  // Gives up after kPrompt and returns PassThrough so the test can go on; the future from
  // std::async still blocks in its destructor until the handler's thread ends.
  static RequestDecision settle(InFlight& in_flight) {
    if (in_flight.decision.wait_for(kPrompt) != std::future_status::ready) {
      ADD_FAILURE() << "the request is still waiting";
      return PassThrough{};
    }
    return in_flight.decision.get();
  }

  using StreamItem = rpc::StreamItem<NetworkRouteServerMessage>;
  std::shared_ptr<ServerMessages> messages_;
  std::shared_ptr<RouteInterceptHandler> handler_;
  // Guards fetch_script_ and fetches_, both touched from handler threads.
  std::mutex mutex_;
  // Scripted replies to the fetch callback; nullopt makes the fetch fail.
  std::deque<std::optional<ProxyResponse>> fetch_script_;
  std::vector<FetchCall> fetches_;
};

// All three waits default to thirty seconds.
TEST(RouteHandlerTimings, WaitThirtySecondsByDefault) {
  Timings timings;
  EXPECT_EQ(timings.decision_timeout, 30s);
  EXPECT_EQ(timings.fetch_decision_timeout, 30s);
  EXPECT_EQ(timings.send_timeout, 30s);
}

TEST_F(RouteHandlerTest, NewestMatchingRouteInterceptsAndUnregisteringFallsBack) {
  route("r1", "**");
  // Both routes match every request below; r2, registered last, is the one asked.
  route("r2", "**/api/**");

  ParsedRequest request{"POST", "/api/users?page=2", {{"Host", "api.test"}, {"X-A", "1"}, {"X-A", "2"}}, "{}", "", {}};
  auto first = send(request);
  auto message = next_message();
  ASSERT_TRUE(message.has_intercepted_request());
  const auto& intercepted = message.intercepted_request();
  EXPECT_EQ(intercepted.route_id(), "r2");
  EXPECT_EQ(intercepted.method(), "POST");
  // The URL is rebuilt from the scheme given by is_https, the host argument and the target.
  EXPECT_EQ(intercepted.url(), "https://api.test/api/users?page=2");
  // Repeated headers stay separate and in order: entry 2 is the second X-A.
  ASSERT_EQ(intercepted.headers_size(), 3);
  EXPECT_EQ(intercepted.headers(2).name(), "X-A");
  EXPECT_EQ(intercepted.headers(2).value(), "2");
  EXPECT_EQ(intercepted.post_data(), "{}");
  EXPECT_TRUE(intercepted.is_https());
  // The id has the text form of a random version-4 UUID.
  EXPECT_TRUE(RE2::FullMatch(intercepted.intercept_id(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << intercepted.intercept_id();
  auto go_on = decision_for(intercepted.intercept_id());
  go_on.mutable_continue_();
  handler_->resolve_decision(go_on);
  EXPECT_TRUE(std::holds_alternative<Continue>(settle(first)));
  // A continue with no overrides leaves the request exactly as sent.
  EXPECT_EQ(*first.request, request);

  ASSERT_TRUE(handler_->unregister_route("r2"));
  // A second unregister finds nothing and says so.
  EXPECT_FALSE(handler_->unregister_route("r2"));
  auto second = send(get("/api/users"), "api.test", false);
  message = next_message();
  EXPECT_EQ(message.intercepted_request().route_id(), "r1");
  EXPECT_EQ(message.intercepted_request().url(), "http://api.test/api/users");
  // An answer with no action lets the request continue.
  handler_->resolve_decision(decision_for(message.intercepted_request().intercept_id()));
  settle(second);

  // Without a matching route nothing is asked and nothing is sent.
  ASSERT_TRUE(handler_->unregister_route("r1"));
  // r3 names another host, so nothing matches.
  route("r3", "https://other/**");
  auto unmatched = send(get("/api/users"));
  EXPECT_TRUE(std::holds_alternative<PassThrough>(settle(unmatched)));
  EXPECT_EQ(messages_->size(), 0u);
}

// Sends one request per decision kind, each answered on its own intercept id; the checks get both
// the decision and the request as the handler left it.
TEST_F(RouteHandlerTest, EveryDecisionKindReachesTheProxy) {
  LogCapture logs("brevanto_core=debug");
  route("all", "**");
  struct Case {
    const char* name;
    std::function<void(RouteDecision&)> fill;
    std::function<void(const RequestDecision&, const ParsedRequest&)> check;
  };
  std::vector<Case> cases = {
      {"abort", [](RouteDecision& d) { d.mutable_abort()->set_error_code("failed"); },
       [](const RequestDecision& decision, const ParsedRequest&) {
         auto* respond = respond_of(decision);
         ASSERT_TRUE(respond);
         // An abort becomes a Respond with status 0, a connection: close header, and no body or
         // raw text.
         EXPECT_EQ(respond->response.status, 0);
         EXPECT_EQ(respond->response.headers, (HeaderList{{"connection", "close"}}));
         EXPECT_EQ(respond->response.body, "");
         EXPECT_EQ(respond->response.raw, "");
       }},
      {"fulfil", [](RouteDecision& d) { *d.mutable_fulfill() = fulfil(201, "made", "text/plain"); },
       [](const RequestDecision& decision, const ParsedRequest&) {
         auto* respond = respond_of(decision);
         ASSERT_TRUE(respond);
         EXPECT_EQ(respond->response.status, 201);
         EXPECT_EQ(respond->response.body, "made");
       }},
      {"fulfil after fetch as the first answer", [](RouteDecision& d) { *d.mutable_fulfill_after_fetch() = fulfil(0, "x"); },
       [](const RequestDecision& decision, const ParsedRequest&) {
         auto* respond = respond_of(decision);
         ASSERT_TRUE(respond);
         // A fulfill_after_fetch with no fetch before it is answered like a fulfil, and its status
         // 0 becomes 200.
         EXPECT_EQ(respond->response.status, 200);
       }},
      {"continue", [](RouteDecision& d) { d.mutable_continue_()->set_method("PUT"); },
       [](const RequestDecision& decision, const ParsedRequest& request) {
         EXPECT_TRUE(std::holds_alternative<Continue>(decision));
         // A continue with a method edits the request in place.
         EXPECT_EQ(request.method, "PUT");
       }},
      {"no action", [](RouteDecision&) {},
       [](const RequestDecision& decision, const ParsedRequest& request) {
         EXPECT_TRUE(std::holds_alternative<Continue>(decision));
         EXPECT_EQ(request, get("/x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in_flight = send(get("/x"));
    auto decision = decision_for(next_intercept_id());
    c.fill(decision);
    handler_->resolve_decision(decision);
    auto outcome = settle(in_flight);
    c.check(outcome, *in_flight.request);
  }
  // Only the empty answer logs the no-action warning, while every answer logs its receipt once.
  EXPECT_EQ(logs.with_message("RouteDecision with no action — treating as continue").size(), 1u);
  EXPECT_EQ(logs.with_message("Received SDK routing decision").size(), cases.size());
  // No decision kind here fetches from upstream.
  EXPECT_TRUE(fetches().empty());
}

// Traced: status 0 becomes 200, and other values, -1 among them, pass through. content-type is
// appended from the field when given and content-length from the body size (4 for "gone"). Neither
// is added when the headers already name it in any letter case, so a stated length of 99 stands
// over a 2-byte body.
TEST(FulfillToResponse, AddsTheMissingFramingHeaders) {
  struct Case {
    RouteFulfill fulfil;
    int32_t status;
    HeaderList headers;
  };
  std::vector<Case> cases = {
      {fulfil(0, ""), 200, {{"content-length", "0"}}},
      {fulfil(404, "gone", "text/plain", {{"X-A", "1"}}), 404,
       {{"X-A", "1"}, {"content-type", "text/plain"}, {"content-length", "4"}}},
      {fulfil(200, "{}", "application/json", {{"Content-TYPE", "text/x"}, {"CONTENT-LENGTH", "99"}}), 200,
       {{"Content-TYPE", "text/x"}, {"CONTENT-LENGTH", "99"}}},
      {fulfil(-1, "abc", ""), -1, {{"content-length", "3"}}},
  };
  for (const auto& c : cases) {
    auto response = fulfill_to_response(c.fulfil);
    EXPECT_EQ(response.status, c.status) << c.fulfil.ShortDebugString();
    EXPECT_EQ(response.headers, c.headers) << c.fulfil.ShortDebugString();
    EXPECT_EQ(response.body, c.fulfil.body());
    EXPECT_EQ(response.raw, "");
  }
}

// decision_to_resolved edits the request in place. The arguments after the request are the
// authority the flow named, whether it was https, and the request's URL text. Empty fields change
// nothing.
TEST(DecisionToResolved, ContinueAppliesOnlyTheFieldsItSets) {
  const HeaderList original_headers = {{"Host", "api.test:8443"}, {"Accept", "*/*"}, {"host", "second"}};
  const ParsedRequest original{"POST", "/v1/items", original_headers, "payload", "", std::nullopt};
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    HeaderList headers;
    std::string post_data;
    ParsedRequest expected;
  };
  // Copies the original and applies one edit, so each case states only what differs.
  auto changed = [&](auto edit) {
    ParsedRequest request = original;
    edit(request);
    return request;
  };
  std::vector<Case> cases = {
      {"nothing set", "", "", {}, "", original},
      {"method only", "", "PATCH", {}, "", changed([](ParsedRequest& r) { r.method = "PATCH"; })},
      {"same origin: only the target", "https://api.test:8443/v2?q=1#f", "", {}, "",
       changed([](ParsedRequest& r) { r.target = "/v2?q=1"; })},
      {"other host", "http://mock.local:9000/m", "", {}, "", changed([](ParsedRequest& r) {
         // A URL naming another origin rewrites the target, the first Host header and the origin
         // override; the later "host: second" entry is left as it was.
         r.target = "/m";
         r.headers[0].value = "mock.local:9000";
         r.override_origin = Origin{"mock.local", 9000, false};
       })},
      {"same host, other port", "https://api.test:9443/v1/items", "", {}, "", changed([](ParsedRequest& r) {
         // Path and query match the original, so the target stays and only the authority changes.
         r.headers[0].value = "api.test:9443";
         r.override_origin = Origin{"api.test", 9443, true};
       })},
      {"same host and port, other scheme", "http://api.test:8443/v1/items", "", {}, "", changed([](ParsedRequest& r) {
         // A different scheme alone still counts as another origin.
         r.headers[0].value = "api.test:8443";
         r.override_origin = Origin{"api.test", 8443, false};
       })},
      {"no URL: the text is the target", "/relative/path?x", "", {}, "",
       changed([](ParsedRequest& r) { r.target = "/relative/path?x"; })},
      {"headers replace the list, body replaced", "", "", {{"X-Only", "1"}}, "new", changed([](ParsedRequest& r) {
         // Headers replace the whole list rather than merging into it.
         r.headers = {{"X-Only", "1"}};
         r.body = "new";
       })},
      {"URL before headers: the given list wins", "https://other/x", "GET", {{"Host", "mine"}}, "",
       changed([](ParsedRequest& r) {
         // The URL is applied before the header list, so the given Host replaces the rewritten
         // one; the https URL without a port gets 443.
         r.method = "GET";
         r.target = "/x";
         r.headers = {{"Host", "mine"}};
         r.override_origin = Origin{"other", 443, true};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteDecision decision;
    auto* overrides = decision.mutable_continue_();
    overrides->set_url(c.url);
    overrides->set_method(c.method);
    for (const auto& header : c.headers) {
      auto* entry = overrides->add_headers();
      entry->set_name(header.name);
      entry->set_value(header.value);
    }
    overrides->set_post_data(c.post_data);
    ParsedRequest request = original;
    auto resolved = decision_to_resolved(decision, request, "api.test:8443", true, "https://api.test:8443/v1/items");
    ASSERT_TRUE(std::holds_alternative<RequestDecision>(resolved));
    EXPECT_TRUE(std::holds_alternative<Continue>(std::get<RequestDecision>(resolved)));
    EXPECT_EQ(request, c.expected);
  }
}

// The flows name the origin as an authority, with the port only off the
// scheme's default; the request's own Host header plays no part.
TEST(DecisionToResolved, TheSameOriginIsTheSameSchemeHostAndPort) {
  struct Case {
    std::string authority;
    bool is_https;
    std::string url;
    bool overridden;
  } cases[] = {
      {"h", false, "http://h/next", false},
      {"h", false, "http://h:80/next", false},
      {"h:8080", false, "http://h:8080/next", false},
      {"H:8080", false, "http://h:8080/next", false},
      {"h:8080", false, "http://h/next", true},
      {"h", false, "http://h:8080/next", true},
      {"h", true, "http://h/next", true},
      {"h", true, "https://h:443/next", false},
      {"[::1]:8443", true, "https://[::1]:8443/next", false},
      {"[::1]:8443", true, "https://[::2]:8443/next", true},
  };
  for (const auto& c : cases) {
    RouteDecision decision;
    decision.mutable_continue_()->set_url(c.url);
    // The Host header's own port, 9999, never enters the comparison.
    ParsedRequest request{"GET", "/", {{"Host", "h:9999"}}, "", "", std::nullopt};
    decision_to_resolved(decision, request, c.authority, c.is_https, "");
    EXPECT_EQ(request.override_origin.has_value(), c.overridden) << c.authority << " " << c.url;
    // Whether or not the origin changes, the target takes the URL's path.
    EXPECT_EQ(request.target, "/next");
  }
}

// A fetch sends the fetched response to the test, which then answers on the same id with
// fulfill_after_fetch; that answer becomes the response.
TEST_F(RouteHandlerTest, FetchThenFulfilAfterFetch) {
  route("all", "**");
  script_fetch(ProxyResponse{{{"Content-Type", "application/json"}, {"content-length", "7"}}, "{\"a\":1}",
                             "HTTP/1.1 200 OK\r\n...", 200});
  ParsedRequest request{"POST", "/orders", {{"Host", "api.test"}}, "order", "", std::nullopt};
  auto in_flight = send(request);
  auto id = next_intercept_id();
  auto fetch = decision_for(id);
  fetch.mutable_fetch()->set_method("PUT");  // the other fields come from the request
  handler_->resolve_decision(fetch);

  auto message = next_message();
  ASSERT_TRUE(message.has_fetched_response()) << message.ShortDebugString();
  const auto& fetched = message.fetched_response();
  EXPECT_EQ(fetched.intercept_id(), id);
  EXPECT_EQ(fetched.status(), 200);
  EXPECT_EQ(fetched.body(), "{\"a\":1}");
  // Fetched headers keep their order and spelling.
  ASSERT_EQ(fetched.headers_size(), 2);
  EXPECT_EQ(fetched.headers(0).name(), "Content-Type");

  auto answer = decision_for(id);
  *answer.mutable_fulfill_after_fetch() = fulfil(202, "patched");
  handler_->resolve_decision(answer);
  auto outcome = settle(in_flight);
  auto* respond = respond_of(outcome);
  ASSERT_TRUE(respond);
  EXPECT_EQ(respond->response.status, 202);
  EXPECT_EQ(respond->response.body, "patched");
  // Fetching never edits the proxy's request.
  EXPECT_EQ(*in_flight.request, request);

  auto calls = fetches();
  ASSERT_EQ(calls.size(), 1u);
  // The fetch URL is built from the scheme, the host argument and the target.
  EXPECT_EQ(calls[0].url, "https://api.test/orders");
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].headers, request.headers);
  EXPECT_EQ(calls[0].body, "order");
}

// The answer after a fetch is waited for only 100ms here. Both a wrong kind of answer and no
// answer at all give the fetched upstream response, raw text and status 203 included.
TEST_F(RouteHandlerTest, FetchWithoutAValidSecondAnswerUsesTheFetchedResponse) {
  make({kLong, 100ms, kLong});
  route("all", "**");
  const ProxyResponse upstream{{{"content-length", "2"}}, "up", "HTTP/1.1 203 OK\r\ncontent-length: 2\r\n\r\nup", 203};
  struct Case {
    const char* warning;
    std::function<void(const std::string& id)> answer;
  };
  std::vector<Case> cases = {
      {"Expected fulfill_after_fetch, got different action",
       [&](const std::string& id) {
         auto plain = decision_for(id);
         *plain.mutable_fulfill() = fulfil(200, "mock");
         handler_->resolve_decision(plain);
       }},
      {"Timeout waiting for fulfill_after_fetch decision", [](const std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    LogCapture logs("brevanto_core=debug");
    script_fetch(upstream);
    auto in_flight = send(get("/data"));
    auto id = next_intercept_id();
    auto fetch = decision_for(id);
    // The fetch URL may point elsewhere, and the fetch callback gets it as is.
    fetch.mutable_fetch()->set_url("https://elsewhere/data");
    handler_->resolve_decision(fetch);
    EXPECT_TRUE(next_message().has_fetched_response());
    c.answer(id);
    auto outcome = settle(in_flight);
    auto* respond = respond_of(outcome);
    ASSERT_TRUE(respond);
    EXPECT_EQ(respond->response.raw, upstream.raw);
    EXPECT_EQ(respond->response.status, 203);
    EXPECT_TRUE(logs.has_message(c.warning));
    EXPECT_EQ(fetches().back().url, "https://elsewhere/data");
  }
}

// A failed fetch still reports a fetched response, with status 0, no headers and no body. The
// request is then aborted rather than forwarded, since forwarding would reach the upstream a
// second time.
TEST_F(RouteHandlerTest, FailedFetchAbortsAndTellsTheTest) {
  LogCapture logs("brevanto_core=debug");
  route("all", "**");
  script_fetch(std::nullopt);
  auto in_flight = send(get("/pay"));
  auto id = next_intercept_id();
  auto fetch = decision_for(id);
  fetch.mutable_fetch();
  handler_->resolve_decision(fetch);

  auto message = next_message();
  ASSERT_TRUE(message.has_fetched_response());
  EXPECT_EQ(message.fetched_response().intercept_id(), id);
  EXPECT_EQ(message.fetched_response().status(), 0);
  EXPECT_EQ(message.fetched_response().headers_size(), 0);
  EXPECT_EQ(message.fetched_response().body(), "");
  auto outcome = settle(in_flight);
  auto* respond = respond_of(outcome);
  ASSERT_TRUE(respond);
  EXPECT_EQ(respond->response.status, 0);
  auto warnings = logs.with_message("RouteFetch: upstream request failed; aborting to avoid duplicate upstream attempt");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("target_url"), "https://api.test/pay");
  EXPECT_EQ(warnings[0].field("intercept_id"), id);
  // Nothing waits any more: a late answer is unknown.
  auto late = decision_for(id);
  late.mutable_fulfill_after_fetch();
  handler_->resolve_decision(late);
  EXPECT_TRUE(logs.has_message("RouteDecision for unknown intercept_id (timed out or duplicate)"));
}

TEST_F(RouteHandlerTest, NoDecisionInTimeFailsOpenAndLateOrRepeatedDecisionsAreDropped) {
  // Only the wait for the routing decision is short.
  make({100ms, kLong, kLong});
  LogCapture logs("brevanto_core=debug");
  route("all", "**");
  auto in_flight = send(get("/slow"));
  auto id = next_intercept_id();
  // With no answer within 100ms the request passes through; the warning names the wait and carries
  // the URL.
  EXPECT_TRUE(std::holds_alternative<PassThrough>(settle(in_flight)));
  auto timeouts = logs.with_message(
      "Timeout (100ms) waiting for SDK routing decision — forwarding upstream (fail-open)");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].level, log::Level::Warn);
  EXPECT_EQ(timeouts[0].field("url"), "https://api.test/slow");

  auto late = decision_for(id);
  late.mutable_abort();
  // The id is gone once the wait has ended, so this late answer is logged as unknown.
  handler_->resolve_decision(late);
  auto unknown = logs.with_message("RouteDecision for unknown intercept_id (timed out or duplicate)");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("intercept_id"), id);

  // The second of two identical answers finds nobody waiting.
  make({kLong, kLong, kLong});
  route("all", "**");
  auto answered = send(get("/twice"));
  auto twice = decision_for(next_intercept_id());
  twice.mutable_abort();
  handler_->resolve_decision(twice);
  handler_->resolve_decision(twice);
  EXPECT_EQ(respond_of(settle(answered))->response.status, 0);
  // The capture spans both handlers: one unknown comes from the late answer above and one from the
  // repeat.
  EXPECT_EQ(logs.with_message("RouteDecision for unknown intercept_id (timed out or duplicate)").size(), 2u);
}

// Closing the stream answers every waiter: one still waiting for its routing decision continues
// unedited, and one waiting after its fetch gets the fetched response.
TEST_F(RouteHandlerTest, ReleaseAtStreamEndAnswersEveryWaiterAtOnce) {
  LogCapture logs("brevanto_core=debug");
  route("all", "**");
  auto waiting = send(get("/first"));
  auto first_id = next_intercept_id();

  const ProxyResponse upstream{{}, "body", "HTTP/1.1 200 OK\r\n\r\nbody", 200};
  script_fetch(upstream);
  auto fetching = send(get("/second"));
  auto fetch = decision_for(next_intercept_id());
  fetch.mutable_fetch();
  handler_->resolve_decision(fetch);
  ASSERT_TRUE(next_message().has_fetched_response());  // now waiting for fulfill_after_fetch

  auto started = std::chrono::steady_clock::now();
  handler_->release_all_pending();
  auto released = settle(waiting);
  EXPECT_TRUE(std::holds_alternative<Continue>(released));
  EXPECT_EQ(*waiting.request, get("/first"));
  EXPECT_EQ(respond_of(settle(fetching))->response.raw, upstream.raw);
  // Well under the kLong waits, so the release did not wait out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLong / 2);
  auto releases = logs.with_message("Releasing pending intercept (stream closed)");
  ASSERT_EQ(releases.size(), 2u);
  // Release order is not fixed, so either log entry may carry the first id.
  EXPECT_TRUE(releases[0].field("id") == first_id || releases[1].field("id") == first_id);

  // With the stream gone nothing more is held for it.
  auto after = send(get("/third"));
  EXPECT_TRUE(std::holds_alternative<PassThrough>(settle(after)));
  EXPECT_EQ(messages_->size(), 0u);
}

// A closed queue fails open at once; a full one fails open after the send wait.
TEST_F(RouteHandlerTest, ClosedOrFullQueueFailsOpen) {
  LogCapture logs("brevanto_core=debug");
  route("all", "**");
  messages_->close();
  auto closed = send(get("/x"));
  EXPECT_TRUE(std::holds_alternative<PassThrough>(settle(closed)));
  EXPECT_TRUE(logs.has_message("Failed to send InterceptedRequest — stream closed"));

  // Capacity 1 and a send wait of 100ms, so the filler below leaves no room.
  make({kLong, kLong, 100ms}, 1);
  route("all", "**");
  ASSERT_TRUE(messages_->try_push(NetworkRouteServerMessage()));  // a test that stopped reading
  auto full = send(get("/y"));
  EXPECT_TRUE(std::holds_alternative<PassThrough>(settle(full)));
  EXPECT_TRUE(logs.has_message("No room to send InterceptedRequest — forwarding upstream (fail-open)"));
  // The filler is still the only message: the intercept was never queued.
  EXPECT_EQ(messages_->size(), 1u);
}

// Events go out only while subscribed, whether or not a route matches, and never hold up the
// request.
TEST_F(RouteHandlerTest, EventsFollowTheSubscriptionAndNeverWait) {
  route("none", "https://nowhere/**");
  auto before = send(get("/a"));
  settle(before);
  // No route matches and nothing is subscribed, so nothing is queued.
  EXPECT_EQ(messages_->size(), 0u);

  handler_->subscribe_events(true);
  auto request = send(ParsedRequest{"POST", "/a", {{"Host", "api.test"}}, "in", "", std::nullopt});
  EXPECT_TRUE(std::holds_alternative<PassThrough>(settle(request)));
  auto event = next_message();
  ASSERT_TRUE(event.has_network_request_event());
  EXPECT_EQ(event.network_request_event().method(), "POST");
  EXPECT_EQ(event.network_request_event().url(), "https://api.test/a");
  EXPECT_EQ(event.network_request_event().post_data(), "in");
  EXPECT_TRUE(event.network_request_event().is_https());
  EXPECT_EQ(event.network_request_event().spare_text_6(), "");

  handler_->notify_response(get("/b"), ProxyResponse{{{"X", "y"}}, "out", "", 201}, "h", false,
                            network_proxy::Disposition::Mocked);
  event = next_message();
  ASSERT_TRUE(event.has_network_response_event());
  // is_https false and host h give the http URL; the Mocked disposition is sent as "mocked".
  EXPECT_EQ(event.network_response_event().url(), "http://h/b");
  EXPECT_EQ(event.network_response_event().status(), 201);
  EXPECT_EQ(event.network_response_event().body(), "out");
  EXPECT_EQ(event.network_response_event().headers(0).value(), "y");
  EXPECT_EQ(event.network_response_event().disposition(), "mocked");

  // A full queue drops events instead of holding the proxy.
  for (size_t i = 0; i < 256; ++i) handler_->notify_request(get("/fill"), "h", false);
  EXPECT_EQ(messages_->size(), 256u);
  auto blocked = std::async(std::launch::async, [this] {
    handler_->notify_request(get("/more"), "h", false);
    handler_->notify_response(get("/more"), ProxyResponse{}, "h", false, network_proxy::Disposition::None);
  });
  // Both calls return at once even with no room, and the queue keeps its 256.
  EXPECT_EQ(blocked.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(messages_->size(), 256u);

  handler_->subscribe_events(false);
  // Drains the queue so the size check below sees only what follows unsubscribing.
  while (messages_->try_pop()) {
  }
  handler_->notify_request(get("/off"), "h", false);
  EXPECT_EQ(messages_->size(), 0u);
}

// Destroying the only handler reference closes its queue; the local copy keeps the queue alive so
// it can be checked.
TEST_F(RouteHandlerTest, TheQueueClosesWithTheHandler) {
  auto messages = messages_;
  handler_.reset();
  EXPECT_TRUE(messages->closed());
}

}  // namespace
}  // namespace brevanto::route_handler
