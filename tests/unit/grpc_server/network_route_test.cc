// NetworkRoute over a real bidirectional gRPC stream to the service in
// process; the requests it intercepts are played through the handler the
// stream stored in the service state, as the proxy would.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <future>

#include "brevanto.grpc.pb.h"
#include "grpc_server/service_state.h"
#include "rpc/server.h"
#include "support/grpc_client.h"
#include "support/log_capture.h"

namespace brevanto::grpc_server {
namespace {

using namespace std::chrono_literals;
using network_proxy::ParsedRequest;
using network_proxy::ProxyResponse;
using network_proxy::RequestDecision;
using network_proxy::Respond;
using route_handler::RouteInterceptHandler;
using testing::LogCapture;

// Drives the NetworkRoute streaming call end to end against a server started in process on a free
// port. RouteStream wraps the client side and turns each register or unregister into one write
// followed by one read. The fixture replaces the service's upstream fetch with a one-shot response
// guarded by a mutex. Each test registers a route and takes the intercept handler the stream
// installed in the service state. It then pushes a request through that handler on a separate
// thread, so the test thread can read the intercepted request from the stream and answer it. Every
// wait on a request or on the handler slot is bounded by kPrompt.
constexpr auto kPrompt = 5s;

// Client side of one NetworkRoute stream; the register and unregister helpers rely on the daemon
// sending that message's reply before anything else, because they take the very next message as
// the reply.
class RouteStream {
 public:
  // The 60 s deadline bounds the whole call, so a daemon that never ends the stream fails the test
  // rather than blocking it; it lies well beyond the 20 s route waits the fixture sets.
  explicit RouteStream(brevanto::BrevantoService::Stub& stub) {
    context_.set_deadline(std::chrono::system_clock::now() + 60s);
    stream_ = stub.NetworkRoute(&context_);
  }
  // ASSERT_TRUE inside a void helper returns only from the helper, so a failed write is recorded
  // and the calling test carries on.
  void write(const NetworkRouteClientMessage& message) { ASSERT_TRUE(stream_->Write(message)); }
  // EXPECT rather than ASSERT because the helper returns a value; on an early end it returns a
  // default message, whose accessors then yield empty defaults.
  NetworkRouteServerMessage read() {
    NetworkRouteServerMessage message;
    EXPECT_TRUE(stream_->Read(&message)) << "the stream ended early";
    return message;
  }
  // If an intercepted request or event arrived first, route_registered() would read an unset
  // member and return its empty default, failing the caller's checks.
  RouteRegistered register_route(const std::string& id, const std::string& pattern) {
    NetworkRouteClientMessage message;
    message.mutable_register_route_request()->set_route_id(id);
    message.mutable_register_route_request()->set_url_pattern(pattern);
    write(message);
    return read().route_registered();
  }
  // Like register_route, the reply to an unregister request is the next message read.
  RouteUnregistered unregister_route(const std::string& id) {
    NetworkRouteClientMessage message;
    message.mutable_unregister_route_request()->set_route_id(id);
    write(message);
    return read().route_unregistered();
  }
  // Decisions get no direct reply, so this only writes; their effect shows up as a settled future
  // or, for a fetch, a fetched_response read later.
  void decide(const RouteDecision& decision) {
    NetworkRouteClientMessage message;
    *message.mutable_route_decision() = decision;
    write(message);
  }
  // Half-closes, then expects the daemon's side to end cleanly.
  void writes_done() { ASSERT_TRUE(stream_->WritesDone()); }
  // Any message still queued on the daemon's side fails the first check and is printed; Finish
  // must then give OK, meaning the daemon ended the call without an error status.
  void expect_end() {
    NetworkRouteServerMessage extra;
    EXPECT_FALSE(stream_->Read(&extra)) << extra.ShortDebugString();
    auto status = stream_->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }

 private:
  // Declared before stream_, so it is destroyed after the stream that was created with it.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<NetworkRouteClientMessage, NetworkRouteServerMessage>> stream_;
};

class NetworkRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A device manager built with std::nullopt plus the default agent connection are just enough
    // to construct the service; no device is used here.
    auto registry = std::make_shared<RwLocked<device::DeviceManager>>(device::DeviceManager(std::nullopt));
    service_ = std::make_shared<BrevantoServiceImpl>(
        registry, std::make_shared<RwLocked<agent_comms::AgentConnection>>(), daemon_log_bus::DaemonLogBus(16));
    // All three route waits are set to 20 s so no limit expires during a normal test; the
    // fail-open test shortens the first two.
    service_->timings.route = {20s, 20s, 20s};
    // Each staged fetched_ response serves exactly one fetch and is cleared with std::exchange, so
    // a fetch without a freshly staged response fails the test; the fetched URL is kept for
    // checking.
    service_->route_fetch = [this](std::string_view url, std::string_view, const network_proxy::HeaderList&,
                                   std::string_view, network_proxy::ConnectionSockets*) -> Result<ProxyResponse> {
      std::lock_guard lock(mutex_);
      if (!fetched_) {
        ADD_FAILURE() << "unexpected fetch of " << url;
        return fail("unexpected fetch");
      }
      fetched_url_ = url;
      return *std::exchange(fetched_, std::nullopt);
    };
    // Port 0 lets the server choose a free port, read back from running_->port to build the client
    // address.
    auto running = rpc::start_server(service_, 0);
    ASSERT_TRUE(running) << running.error().outer();
    running_ = std::move(*running);
    client_ = std::make_unique<testing::GrpcClient>("127.0.0.1:" + std::to_string(running_->port));
    stub_ = brevanto::BrevantoService::NewStub(client_->channel());
  }
  // Stub and channel go first, then the server shuts down with a 5 s grace, after which gRPC
  // cancels calls still open instead of waiting on them.
  void TearDown() override {
    stub_.reset();
    client_.reset();
    running_->server->Shutdown(std::chrono::system_clock::now() + 5s);
    running_.reset();
  }

  // Copies the handler out of the read-locked slot; an empty pointer means no stream currently
  // owns routing, and holding the copy keeps the handler alive after the slot is cleared.
  std::shared_ptr<RouteInterceptHandler> stored_handler() { return *service_->route_handler.read(); }

  // One request through the stored handler on a thread of its own.
  static std::future<RequestDecision> intercept(std::shared_ptr<RouteInterceptHandler> handler, std::string target) {
    // The handler is moved into the task so it outlives the call; notify_request reports the
    // request first, then on_request blocks until the stream decides, a wait expires or the stream
    // closes.
    return std::async(std::launch::async, [handler = std::move(handler), target] {
      ParsedRequest request{"GET", target, {{"Host", "api.test"}}, "", "", std::nullopt};
      handler->notify_request(request, "api.test", true);
      return handler->on_request(request, "api.test", true, nullptr);
    });
  }
  // A request still pending after kPrompt (5 s) records a failure and yields PassThrough, so the
  // caller's variant checks fail too; destroying a std::async future still waits for its task.
  static RequestDecision settle(std::future<RequestDecision>& decision) {
    if (decision.wait_for(kPrompt) != std::future_status::ready) {
      ADD_FAILURE() << "the request is still waiting";
      return network_proxy::PassThrough{};
    }
    return decision.get();
  }
  // Polls until the slot holds nothing (the stream's clean-up runs after its end).
  bool slot_empties() {
    // Checked every 5 ms against a 5 s deadline.
    auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (stored_handler()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<BrevantoServiceImpl> service_;
  std::unique_ptr<rpc::RunningServer> running_;
  std::unique_ptr<testing::GrpcClient> client_;
  std::unique_ptr<brevanto::BrevantoService::Stub> stub_;
  // Guards fetched_ and fetched_url_, which the fetch stub reads and writes on a service thread.
  std::mutex mutex_;
  // Response for the next fetch only; while empty, any fetch is a test failure.
  std::optional<ProxyResponse> fetched_;
  std::string fetched_url_;
};

// Covers registration replies, pattern rejection, a fulfil decision, a repeated decision,
// unregistering, and the log lines of a clean close.
TEST_F(NetworkRouteTest, RoutesAndDecisionsTravelTheStream) {
  LogCapture logs("brevanto_core=debug");
  RouteStream stream(*stub_);
  auto registered = stream.register_route("a", "**/v1/**");
  EXPECT_EQ(registered.route_id(), "a");
  EXPECT_TRUE(registered.success());
  EXPECT_EQ(registered.error_message(), "");
  // Registering an existing id again succeeds; the request for /v2/items below is reported under
  // id a, so the newer pattern is the one in force.
  EXPECT_TRUE(stream.register_route("a", "**/v2/**").success());
  // A 100,000-character pattern is refused with the compile error quoted in the message, and the
  // refused id is still echoed.
  std::string huge(100'000, '?');
  auto refused = stream.register_route("big", huge);
  EXPECT_EQ(refused.route_id(), "big");
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.error_message(), "Invalid URL pattern '" + huge + "': pattern too large - compile failed");
  // The next read being the intercepted request shows this empty message produced no reply.
  stream.write(NetworkRouteClientMessage());  // no member: ignored, no reply

  auto handler = stored_handler();
  ASSERT_TRUE(handler);
  // On its own thread because on_request blocks until the decision written below.
  auto pending = intercept(handler, "/v2/items");
  auto intercepted = stream.read().intercepted_request();
  EXPECT_EQ(intercepted.route_id(), "a");
  EXPECT_EQ(intercepted.url(), "https://api.test/v2/items");
  RouteDecision decision;
  decision.set_intercept_id(intercepted.intercept_id());
  // A fulfil with status 201 surfaces as a Respond outcome carrying 201.
  decision.mutable_fulfill()->set_status(201);
  stream.decide(decision);
  auto outcome = settle(pending);
  ASSERT_TRUE(std::holds_alternative<Respond>(outcome));
  EXPECT_EQ(std::get<Respond>(outcome).response.status, 201);
  stream.decide(decision);  // answered already: dropped with a warning, no reply

  auto removed = stream.unregister_route("a");
  EXPECT_EQ(removed.route_id(), "a");
  EXPECT_TRUE(removed.removed());
  // Removing an id that is already gone reports removed false rather than failing the call.
  EXPECT_FALSE(stream.unregister_route("a").removed());

  // Released before the half-close so no handler copy from this test remains once the daemon ends
  // its side.
  handler.reset();
  stream.writes_done();
  stream.expect_end();
  // The clean-up that clears the slot runs after the stream ends, so this polls rather than
  // checking once.
  EXPECT_TRUE(slot_empties());
  EXPECT_TRUE(logs.has_message("NetworkRoute stream opened"));
  EXPECT_TRUE(logs.has_message("NetworkRoute stream closed, releasing pending intercepts"));
  // Exactly one warning, from the repeated decision; the first decision matched a waiting
  // intercept.
  EXPECT_EQ(logs.with_message("RouteDecision for unknown intercept_id (timed out or duplicate)").size(), 1u);
}

// A fetch decision makes the daemon call route_fetch, send the result back as fetched_response,
// then wait for a second decision on the same intercept id.
TEST_F(NetworkRouteTest, FetchThenFulfilOverTheStream) {
  RouteStream stream(*stub_);
  ASSERT_TRUE(stream.register_route("f", "**").success());
  // Staged before the request so one response is ready: headers, body "real", the raw HTTP text
  // and status 200.
  fetched_ = ProxyResponse{{{"content-length", "4"}}, "real", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nreal", 200};
  auto handler = stored_handler();
  auto pending = intercept(handler, "/profile");
  auto id = stream.read().intercepted_request().intercept_id();
  RouteDecision fetch;
  fetch.set_intercept_id(id);
  fetch.mutable_fetch()->set_url("https://origin.test/profile");
  stream.decide(fetch);

  auto fetched = stream.read().fetched_response();
  EXPECT_EQ(fetched.intercept_id(), id);
  EXPECT_EQ(fetched.status(), 200);
  EXPECT_EQ(fetched.body(), "real");
  RouteDecision answer;
  answer.set_intercept_id(id);
  // fulfill_after_fetch carrying only a body keeps the fetched status, 200, and replaces the body.
  answer.mutable_fulfill_after_fetch()->set_body("real, edited");
  stream.decide(answer);
  auto outcome = settle(pending);
  ASSERT_TRUE(std::holds_alternative<Respond>(outcome));
  EXPECT_EQ(std::get<Respond>(outcome).response.status, 200);
  EXPECT_EQ(std::get<Respond>(outcome).response.body, "real, edited");
  // The fetch goes to the URL named in the decision, not to the intercepted request's host.
  EXPECT_EQ(fetched_url_, "https://origin.test/profile");

  handler.reset();
  stream.writes_done();
  stream.expect_end();
}

// With the first two route waits cut to 300 ms, an ignored request passes through unchanged and an
// unanswered fetch result is answered with what was fetched.
TEST_F(NetworkRouteTest, UnansweredRequestsAndFetchesFailOpenAtTheShortenedWaits) {
  service_->timings.route = {300ms, 300ms, 20s};
  RouteStream stream(*stub_);
  ASSERT_TRUE(stream.register_route("all", "**").success());
  auto handler = stored_handler();

  // No decision: the request goes upstream as it was.
  auto ignored = intercept(handler, "/ignored");
  EXPECT_FALSE(stream.read().intercepted_request().intercept_id().empty());
  EXPECT_TRUE(std::holds_alternative<network_proxy::PassThrough>(settle(ignored)));

  // A fetch whose result is never answered: the fetched response is used.
  fetched_ = ProxyResponse{{{"content-length", "4"}}, "real", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nreal", 200};
  auto pending = intercept(handler, "/fetched");
  RouteDecision fetch;
  fetch.set_intercept_id(stream.read().intercepted_request().intercept_id());
  // An empty fetch member still selects a fetch.
  fetch.mutable_fetch();
  stream.decide(fetch);
  EXPECT_EQ(stream.read().fetched_response().body(), "real");
  // settle allows 5 s, below the remaining 20 s wait, so a ready future here shows the 300 ms wait
  // is the one that ended it.
  auto outcome = settle(pending);
  ASSERT_TRUE(std::holds_alternative<Respond>(outcome));
  EXPECT_EQ(std::get<Respond>(outcome).response.body, "real");

  handler.reset();
  stream.writes_done();
  stream.expect_end();
}

// The test's half-close ends routing at once; the daemon's side stays open
// for what the handler still sends until the last request lets it go.
TEST_F(NetworkRouteTest, EndingTheStreamReleasesWaitersAndClearsTheSlot) {
  LogCapture logs("brevanto_core=debug");
  RouteStream stream(*stub_);
  // The subscription adds network events to this stream, so the intercepted request is preceded by
  // its network_request_event.
  NetworkRouteClientMessage subscribe;
  subscribe.mutable_subscribe_events();
  stream.write(subscribe);
  // Messages are handled in order: this reply means the subscription holds.
  ASSERT_TRUE(stream.register_route("r", "**").success());
  auto handler = stored_handler();
  auto pending = intercept(handler, "/held");
  EXPECT_TRUE(stream.read().has_network_request_event());
  EXPECT_TRUE(stream.read().has_intercepted_request());

  // A request released by the close comes back as Continue, unlike the PassThrough of the
  // timed-out request in the previous test.
  auto started = std::chrono::steady_clock::now();
  stream.writes_done();
  EXPECT_TRUE(std::holds_alternative<network_proxy::Continue>(settle(pending)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not after the 20 s decision limit
  EXPECT_TRUE(slot_empties());
  EXPECT_TRUE(logs.has_message("Releasing pending intercept (stream closed)"));

  // The disposition Continued arrives in the event as the lower-case string continued.
  handler->notify_response(ParsedRequest{"GET", "/held", {}, "", "", std::nullopt}, ProxyResponse{{}, "", "", 200},
                           "api.test", true, network_proxy::Disposition::Continued);
  auto late = stream.read();
  ASSERT_TRUE(late.has_network_response_event());
  EXPECT_EQ(late.network_response_event().disposition(), "continued");
  handler.reset();
  // Only after the last handler copy is gone does the stream end with OK status.
  stream.expect_end();
}

TEST_F(NetworkRouteTest, TheNewestStreamOwnsTheHandler) {
  // Two streams open together: the second stream's handler replaces the first in the slot, and the
  // first stream's clean-up leaves the newer handler in place.
  LogCapture logs("brevanto_core=debug");
  RouteStream first(*stub_);
  ASSERT_TRUE(first.register_route("one", "**").success());
  auto first_handler = stored_handler();
  RouteStream second(*stub_);
  ASSERT_TRUE(second.register_route("two", "**").success());
  auto second_handler = stored_handler();
  // Distinct pointers show the second registration installed a new handler rather than reusing the
  // first.
  ASSERT_NE(first_handler, second_handler);
  first_handler.reset();

  NetworkRouteClientMessage unsubscribe;  // harmless without a subscription
  unsubscribe.mutable_unsubscribe_events();
  second.write(unsubscribe);
  // Routed through the second handler, the request reports route two, the only route that stream
  // registered.
  auto pending = intercept(second_handler, "/x");
  auto intercepted = second.read().intercepted_request();
  EXPECT_EQ(intercepted.route_id(), "two");

  first.writes_done();
  first.expect_end();
  // Closing the older stream must not clear a slot the newer stream now owns.
  EXPECT_TRUE(logs.has_message("NetworkRoute cleanup: newer handler already installed, skipping clear"));
  EXPECT_EQ(stored_handler(), second_handler);

  RouteDecision decision;
  decision.set_intercept_id(intercepted.intercept_id());
  // An abort surfaces as a Respond outcome with status 0, not as PassThrough or Continue.
  decision.mutable_abort();
  second.decide(decision);
  EXPECT_EQ(std::get<Respond>(settle(pending)).response.status, 0);
  second_handler.reset();
  second.writes_done();
  second.expect_end();
  EXPECT_TRUE(slot_empties());
}

TEST_F(NetworkRouteTest, AnUnreadableClientMessageEndsTheStream) {
  // Raw bytes that do not decode as a client message: the daemon logs the decode error and ends
  // the call with OK status and no reply, and the slot is left empty.
  LogCapture logs("brevanto_core=debug");
  // RawStream writes bytes as given on the method path, bypassing the typed stub's serialisation.
  testing::RawStream stream(client_->channel(), "/brevanto.BrevantoService/NetworkRoute");
  ASSERT_TRUE(stream.write(std::string("\x0A\x03\x0A\x01\xFF", 5)));
  EXPECT_FALSE(stream.read());
  EXPECT_TRUE(stream.finish().ok());
  EXPECT_TRUE(logs.has_message(
      "NetworkRoute inbound error: failed to decode Protobuf message: RegisterRouteRequest.route_id: "
      "NetworkRouteClientMessage.msg: invalid string value: data is not UTF-8 encoded"));
  EXPECT_TRUE(slot_empties());
}

}  // namespace
}  // namespace brevanto::grpc_server
