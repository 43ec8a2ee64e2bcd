// The router and its call flows, in process, against a service written for the test.
#include "rpc/router.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/memory_release.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "brevanto.grpc.pb.h"
#include "rpc/server.h"
#include "support/grpc_client.h"
#include "support/log_capture.h"
#include "support/silent_client.h"
#include "support/throttled_relay.h"

namespace brevanto::rpc {
namespace {

using namespace std::chrono_literals;
using testing::GrpcClient;

class TestService final : public BrevantoService {
 public:
  grpc::Status ping(const CallContext& context, const PingRequest&, PingResponse& reply) override {
    reply.set_version("test");
    for (const auto& [name, value] : context.metadata) {
      if (name == "x-probe") reply.set_agent_connected(value == "yes");
    }
    return grpc::Status::OK;
  }
  grpc::Status tap(const CallContext&, const TapRequest& request, ActionResponse& reply) override {
    reply.set_request_id(request.request_id());
    reply.set_success(request.selector().text() == "OK");
    return grpc::Status::OK;
  }
  grpc::Status touch_down(const CallContext&, const TouchPointRequest&, ActionResponse& reply) override {
    reply.set_error_code("down");
    return grpc::Status::OK;
  }
  grpc::Status touch_move(const CallContext&, const TouchPointRequest&, ActionResponse& reply) override {
    reply.set_error_code("move");
    return grpc::Status::OK;
  }
  grpc::Status touch_up(const CallContext&, const TouchPointRequest&, ActionResponse& reply) override {
    reply.set_error_code("up");
    return grpc::Status::OK;
  }
  grpc::Status set_clipboard(const CallContext&, const SetClipboardRequest& request, ActionResponse& reply) override {
    reply.set_error_message(std::to_string(request.text().size()));
    return grpc::Status::OK;
  }
  grpc::Status get_clipboard(const CallContext&, const GetClipboardRequest& request, GetClipboardResponse& reply) override {
    reply.set_text(std::string(std::stoul(request.request_id()), 'x'));
    return grpc::Status::OK;
  }
  grpc::Status clear_app_data(const CallContext&, const ClearAppDataRequest&, ActionResponse&) override {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No device selected. Call SetDevice first.");
  }
  // Runs until its call is cancelled (at most 60 s).
  grpc::Status wait_for_idle(const CallContext& context, const WaitForIdleRequest&, ActionResponse&) override {
    ++idle_waits;
    for (int i = 0; i < 6000 && !context.is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
    saw_cancel = context.is_cancelled();
    return grpc::Status::OK;
  }
  // Holds the call until release_held() (at most 30 s, so that a failing test ends).
  grpc::Status get_orientation(const CallContext& context, const GetOrientationRequest&,
                               GetOrientationResponse& reply) override {
    {
      std::unique_lock lock(hold_mutex);
      hold_changed.wait_for(lock, 30s, [&] { return held_released; });
    }
    saw_cancel = context.is_cancelled();
    reply.set_orientation("held");
    return grpc::Status::OK;
  }
  void release_held() {
    std::lock_guard lock(hold_mutex);
    held_released = true;
    hold_changed.notify_all();
  }
  grpc::Status stream_daemon_logs(const CallContext&, const StreamDaemonLogsRequest&,
                                  std::shared_ptr<StreamQueue<DaemonLogEntry>>& stream) override {
    stream = std::make_shared<StreamQueue<DaemonLogEntry>>(kStreamCapacity);
    for (const char* message : {"first", "second"}) {
      DaemonLogEntry entry;
      entry.set_message(message);
      stream->push(entry);
    }
    stream->close();
    return grpc::Status::OK;
  }
  grpc::Status stream_device_logs(const CallContext&, const StreamDeviceLogsRequest& request,
                                  std::shared_ptr<StreamQueue<DeviceLogEntry>>& stream) override {
    if (request.package_name() == "refuse") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such app");
    stream = std::make_shared<StreamQueue<DeviceLogEntry>>(kStreamCapacity);
    if (request.package_name() == "endless") {
      producers.emplace_back([stream] {
        DeviceLogEntry entry;
        entry.set_message("line");
        while (stream->push(entry)) {
        }
      });
      return grpc::Status::OK;
    }
    DeviceLogEntry entry;
    if (request.package_name() == "large") {
      // The second item encodes to 1003 bytes: a key byte, a two-byte length, 1000 bytes.
      entry.set_message("small");
      stream->push(entry);
      entry.set_message(std::string(1000, 'x'));
      stream->push(entry);
      stream->close();
      return grpc::Status::OK;
    }
    entry.set_message("only");
    stream->push(entry);
    stream->push(grpc::Status(grpc::StatusCode::UNAVAILABLE, "device gone"));
    return grpc::Status::OK;
  }
  grpc::Status network_route(const CallContext& context,
                             std::shared_ptr<IncomingStream<NetworkRouteClientMessage>> incoming,
                             std::shared_ptr<StreamQueue<NetworkRouteServerMessage>>& stream) override {
    stream = std::make_shared<StreamQueue<NetworkRouteServerMessage>>(kStreamCapacity);
    held_route_stream = stream;
    NetworkRouteServerMessage hello;
    hello.mutable_route_registered()->set_route_id("hello");
    stream->push(hello);  // written before the client sends anything
    route_reader = std::thread([this, incoming, stream, cancelled = context.cancelled] {
      while (auto item = incoming->next()) {
        if (auto* message = std::get_if<NetworkRouteClientMessage>(&*item);
            message && message->register_route_request().route_id() == "hold") {
          // Says so, reads again only once the client's cancel has reached the
          // call, and leaves the reply stream open: the router must end the call.
          NetworkRouteServerMessage holding;
          holding.mutable_route_registered()->set_route_id("holding");
          stream->push(holding);
          for (int i = 0; i < 500 && !cancelled->load(); ++i) std::this_thread::sleep_for(10ms);
          route_saw_cancel = cancelled->load();
          // The incoming side ends: at once when the call is already over, else
          // with the failed read as a CANCELLED item.
          auto after_cancel = incoming->next();
          if (!after_cancel) {
            route_end = "end";
          } else if (auto* status = std::get_if<grpc::Status>(&*after_cancel)) {
            route_end = std::to_string(status->error_code()) + " " + status->error_message();
          } else {
            route_end = "a message";
          }
          held_route.set_value();
          return;
        }
        NetworkRouteServerMessage reply;
        if (auto* status = std::get_if<grpc::Status>(&*item)) {
          reply.mutable_route_registered()->set_error_message(status->error_message());
        } else {
          const auto& message = std::get<NetworkRouteClientMessage>(*item);
          reply.mutable_route_registered()->set_route_id(message.register_route_request().route_id());
          reply.mutable_route_registered()->set_success(true);
        }
        stream->push(reply);
      }
      stream->close();
    });
    return grpc::Status::OK;
  }

  ~TestService() override {
    for (auto& producer : producers) {
      if (producer.joinable()) producer.join();
    }
    if (route_reader.joinable()) route_reader.join();
  }

  std::atomic<bool> saw_cancel{false};
  std::atomic<int> idle_waits{0};
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool held_released = false;  // guarded by hold_mutex
  std::vector<std::thread> producers;
  std::thread route_reader;
  // The held NetworkRoute call: what its reader got after the cancel.
  std::shared_ptr<StreamQueue<NetworkRouteServerMessage>> held_route_stream;
  std::promise<void> held_route;
  bool route_saw_cancel = false;
  std::string route_end;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { start(MessageLimits()); }
  void start(MessageLimits limits) {
    running_.reset();
    service_ = std::make_shared<TestService>();
    // Counts, then does what the daemon's own hook does.
    auto running = start_server(service_, 0, limits, [this, release = release_memory_hook()] {
      ++large_replies_freed_;
      release();
    });
    ASSERT_TRUE(running) << running.error().outer();
    running_ = std::move(*running);
    address_ = "127.0.0.1:" + std::to_string(running_->port);
    client_ = std::make_unique<GrpcClient>(address_);
    stub_ = brevanto::BrevantoService::NewStub(client_->channel());
  }
  // Reads a device-log stream to its end: the messages, then the final status.
  std::pair<std::vector<std::string>, grpc::Status> read_device_logs(const std::string& package) {
    grpc::ClientContext context;
    StreamDeviceLogsRequest request;
    request.set_package_name(package);
    auto reader = stub_->StreamDeviceLogs(&context, request);
    std::vector<std::string> messages;
    DeviceLogEntry entry;
    while (reader->Read(&entry)) messages.push_back(entry.message());
    return {messages, reader->Finish()};
  }
  void TearDown() override {
    stub_.reset();
    client_.reset();
    running_->server->Shutdown(std::chrono::system_clock::now() + 5s);
    running_.reset();
  }

  // A GetClipboard call whose reply carries `size` bytes of text, over
  // `channel`; its status and the text's size.
  std::future<std::pair<grpc::Status, size_t>> clipboard_of_size(std::shared_ptr<grpc::Channel> channel, size_t size) {
    return std::async(std::launch::async, [channel, size] {
      GetClipboardRequest request;
      request.set_request_id(std::to_string(size));
      GetClipboardResponse reply;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 120s);
      auto status = brevanto::BrevantoService::NewStub(channel)->GetClipboard(&context, request, &reply);
      return std::pair{status, reply.text().size()};
    });
  }
  // Polls until no call is active (a unary call has handed its reply to the socket).
  bool wait_no_call(std::chrono::seconds timeout = 60s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
      if (running_->calls->active() == 0) return true;
    }
    return false;
  }

  std::shared_ptr<TestService> service_;
  std::unique_ptr<RunningServer> running_;
  std::atomic<int> large_replies_freed_{0};
  std::string address_;
  std::unique_ptr<GrpcClient> client_;
  std::unique_ptr<brevanto::BrevantoService::Stub> stub_;
};

TEST_F(RouterTest, PathsMatchExactly) {
  EXPECT_EQ(method_table().size(), 71u);
  EXPECT_TRUE(find_method("/brevanto.BrevantoService/Ping"));
  EXPECT_TRUE(find_method("/brevanto.BrevantoService/Ping?x=1"));
  for (const char* path : {"/brevanto.BrevantoService/ping", "/brevanto.BrevantoService/Ping/",
                           "/brevanto.BrevantoService", "", "/brevanto.BrevantoService/Pin", "Ping"}) {
    EXPECT_FALSE(find_method(path)) << path;
    auto reply = client_->call_raw(path, std::string());
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(reply.status.error_message(), "") << path;
  }
  size_t shortest = 100, longest = 0;
  for (const auto& m : method_table()) {
    shortest = std::min(shortest, m.path.size());
    longest = std::max(longest, m.path.size());
  }
  EXPECT_EQ(shortest, 29u);
  EXPECT_EQ(longest, 51u);
}

TEST_F(RouterTest, UnaryCallsReachTheirOperationWithMetadata) {
  grpc::ClientContext context;
  context.AddMetadata("x-probe", "yes");
  PingResponse pong;
  ASSERT_TRUE(stub_->Ping(&context, PingRequest(), &pong).ok());
  EXPECT_EQ(pong.version(), "test");
  EXPECT_TRUE(pong.agent_connected());

  for (auto [method, code] : {std::pair{"TouchDown", "down"}, std::pair{"TouchMove", "move"}, std::pair{"TouchUp", "up"}}) {
    ActionResponse reply;
    ASSERT_TRUE(client_->call(method, TouchPointRequest(), reply).ok());
    EXPECT_EQ(reply.error_code(), code);
  }

  TapRequest tap;
  tap.set_request_id("r-1");
  tap.mutable_selector()->set_text("OK");
  ActionResponse tapped;
  ASSERT_TRUE(client_->call("Tap", tap, tapped).ok());
  EXPECT_EQ(tapped.request_id(), "r-1");
  EXPECT_TRUE(tapped.success());

  ActionResponse none;
  auto refused = client_->call("ClearAppData", ClearAppDataRequest(), none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "No device selected. Call SetDevice first.");

  ActionResponse unimplemented;
  auto missing = client_->call("InstallApk", InstallApkRequest(), unimplemented);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(missing.error_message(), "InstallApk is not implemented yet");
}

TEST_F(RouterTest, RequestFailures) {
  // Registered unary methods, the generic road (a query after the path) and server streams alike.
  for (const char* path : {"/brevanto.BrevantoService/Ping", "/brevanto.BrevantoService/Ping?x=1",
                           "/brevanto.BrevantoService/StreamDaemonLogs"}) {
    auto no_message = client_->call_raw(path, std::nullopt);
    EXPECT_EQ(no_message.status.error_code(), grpc::StatusCode::INTERNAL) << path;
    EXPECT_EQ(no_message.status.error_message(), "Missing request message.") << path;
  }

  auto undecodable = client_->call_raw("/brevanto.BrevantoService/Tap", std::string("\x0A\x01\xFF", 3));
  EXPECT_EQ(undecodable.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(undecodable.status.error_message(),
            "failed to decode Protobuf message: TapRequest.request_id: invalid string value: data is not UTF-8 encoded");
}

TEST_F(RouterTest, MessageSizeLimits) {
  start(MessageLimits{.decode = 1000, .encode = 1000});
  auto request_of = [](size_t total) {
    // Field 2 (text): one key byte and a two-byte length.
    return "\x12" + std::string{static_cast<char>(((total - 3) & 0x7F) | 0x80), static_cast<char>((total - 3) >> 7)} +
           std::string(total - 3, 'a');
  };
  auto at_limit = client_->call_raw("/brevanto.BrevantoService/SetClipboard", request_of(1000));
  ASSERT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  ActionResponse reply;
  reply.ParseFromString(at_limit.body);
  EXPECT_EQ(reply.error_message(), "997");

  // Too large on every road in: registered unary, the generic road, a stream's request.
  for (const char* path : {"/brevanto.BrevantoService/SetClipboard", "/brevanto.BrevantoService/SetClipboard?x=1",
                           "/brevanto.BrevantoService/StreamDeviceLogs"}) {
    auto over = client_->call_raw(path, request_of(1001));
    EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE) << path;
    EXPECT_EQ(over.status.error_message(),
              "Error, decoded message length too large: found 1001 bytes, the limit is: 1000 bytes")
        << path;
  }
  // A client message of a bidirectional call reaches the handler as a status item.
  {
    testing::RawStream stream(client_->channel(), "/brevanto.BrevantoService/NetworkRoute");
    ASSERT_TRUE(stream.read());  // the handler's greeting
    ASSERT_TRUE(stream.write(request_of(1001)));
    auto refused = stream.read();
    ASSERT_TRUE(refused);
    NetworkRouteServerMessage message;
    ASSERT_TRUE(message.ParseFromString(*refused));
    EXPECT_EQ(message.route_registered().error_message(),
              "Error, decoded message length too large: found 1001 bytes, the limit is: 1000 bytes");
    ASSERT_TRUE(stream.writes_done());
    EXPECT_TRUE(stream.finish().ok());
  }
  // A stream item over the limit ends the stream after the items before it.
  auto [messages, status] = read_device_logs("large");
  EXPECT_EQ(messages, std::vector<std::string>{"small"});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status.error_message(), "Error, encoded message length too large: found 1003 bytes, the limit is: 1000 bytes");

  GetClipboardRequest big;
  big.set_request_id("998");  // reply: one key byte, a two-byte length and 998 bytes
  GetClipboardResponse out;
  auto too_big = client_->call("GetClipboard", big, out);
  EXPECT_EQ(too_big.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_big.error_message(), "Error, encoded message length too large: found 1001 bytes, the limit is: 1000 bytes");
}

// A large reply's message is freed once it is encoded: that memory goes
// back to the system soon after, whatever the operation was.
TEST_F(RouterTest, ALargeReplyAsksForItsMemoryToGoBack) {
  start(MessageLimits{});
  MemoryRelease& release = MemoryRelease::process();
  const uint64_t before = release.releases();
  GetClipboardRequest big;
  big.set_request_id(std::to_string(2 * 1024 * 1024));
  GetClipboardResponse out;
  ASSERT_TRUE(client_->call("GetClipboard", big, out).ok());
  EXPECT_EQ(out.text().size(), 2u * 1024 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (release.releases() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(release.releases(), before);
}

// A client that pauses in the middle of a large reply holds the reply's
// buffers until it has taken it: the memory is asked back once the call has
// ended, not when the reply was encoded, which would trim too early and
// leave the reply's memory with the daemon for good.
TEST_F(RouterTest, ALargeReplyReadSlowlyAsksForItsMemoryBackOnlyAtTheCallsEnd) {
  testing::ThrottledRelay relay(running_->port, 4 * 1000 * 1000);
  ASSERT_TRUE(relay.valid());
  GrpcClient slow(relay.address());
  // More than every socket on the way holds, so the call cannot end while paused.
  constexpr size_t kReply = 16 * 1024 * 1024;
  relay.pause_after(relay.delivered() + 1024 * 1024);
  auto call = clipboard_of_size(slow.channel(), kReply);
  ASSERT_TRUE(relay.wait_delivered(1024 * 1024, 60s));
  EXPECT_EQ(running_->calls->active(), 1);
  EXPECT_EQ(large_replies_freed_, 0) << "asked before the client had the reply";
  relay.resume();
  auto [status, size] = call.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(size, kReply);
  ASSERT_TRUE(wait_no_call());
  EXPECT_EQ(large_replies_freed_, 1);
  // A small reply asks for nothing.
  GetClipboardResponse out;
  GetClipboardRequest small;
  small.set_request_id("1000");
  ASSERT_TRUE(client_->call("GetClipboard", small, out).ok());
  ASSERT_TRUE(wait_no_call());
  EXPECT_EQ(large_replies_freed_, 1);
  // A large one on the generic road (a path with a query) asks once its call is over.
  GetClipboardRequest large;
  large.set_request_id(std::to_string(2 * 1024 * 1024));
  auto generic = client_->call_raw("/brevanto.BrevantoService/GetClipboard?x=1", large.SerializeAsString());
  ASSERT_TRUE(generic.status.ok()) << generic.status.error_message();
  ASSERT_TRUE(wait_no_call());
  EXPECT_EQ(large_replies_freed_, 2);
}

TEST_F(RouterTest, CompressedRequestsAreRefused) {
  grpc::ClientContext context;
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  PingResponse pong;
  auto status = stub_->Ping(&context, PingRequest(), &pong);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
}

TEST_F(RouterTest, ServerStreamYieldsItemsThenOk) {
  grpc::ClientContext context;
  auto reader = stub_->StreamDaemonLogs(&context, StreamDaemonLogsRequest());
  DaemonLogEntry entry;
  std::vector<std::string> seen;
  while (reader->Read(&entry)) seen.push_back(entry.message());
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(RouterTest, ServerStreamEndsWithTheStatusOfAStatusItemOrOfTheOperation) {
  auto [messages, status] = read_device_logs("");
  EXPECT_EQ(messages, std::vector<std::string>{"only"});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "device gone");

  auto [none, refused] = read_device_logs("refuse");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(RouterTest, CancelledStreamStopsItsProducer) {
  grpc::ClientContext context;
  StreamDeviceLogsRequest request;
  request.set_package_name("endless");
  auto reader = stub_->StreamDeviceLogs(&context, request);
  DeviceLogEntry entry;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reader->Read(&entry));
  context.TryCancel();
  while (reader->Read(&entry)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The producer's push fails once the queue is closed, so its thread ends.
  auto joined = std::async(std::launch::async, [&] { service_->producers.at(0).join(); });
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
}

TEST_F(RouterTest, CancelledUnaryCallIsVisibleToItsOperation) {
  // The registered method and the generic road (a query after the path).
  for (const char* path : {"/brevanto.BrevantoService/WaitForIdle", "/brevanto.BrevantoService/WaitForIdle?x=1"}) {
    service_->saw_cancel = false;
    service_->idle_waits = 0;
    testing::RawStream call(client_->channel(), path, 60s);
    ASSERT_TRUE(call.write(std::string()));
    ASSERT_TRUE(call.writes_done());
    // Cancelled once the operation runs, so that it is there to see it.
    for (int i = 0; i < 6000 && service_->idle_waits == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service_->idle_waits, 1) << path;
    call.context().TryCancel();
    EXPECT_EQ(call.finish().error_code(), grpc::StatusCode::CANCELLED) << path;
    for (int i = 0; i < 6000 && !service_->saw_cancel; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service_->saw_cancel) << path;
  }
}

TEST_F(RouterTest, BidirectionalReadsOnDemandAndWritesConcurrently) {
  testing::RawStream stream(client_->channel(), "/brevanto.BrevantoService/NetworkRoute");
  NetworkRouteServerMessage reply;
  // The handler's first message arrives before the client sends anything.
  auto first = stream.read();
  ASSERT_TRUE(first);
  ASSERT_TRUE(reply.ParseFromString(*first));
  EXPECT_EQ(reply.route_registered().route_id(), "hello");

  NetworkRouteClientMessage message;
  message.mutable_register_route_request()->set_route_id("r1");
  ASSERT_TRUE(stream.write(message.SerializeAsString()));
  auto echoed = stream.read();
  ASSERT_TRUE(echoed);
  reply.ParseFromString(*echoed);
  EXPECT_EQ(reply.route_registered().route_id(), "r1");
  EXPECT_TRUE(reply.route_registered().success());

  // A client message that does not decode reaches the handler as a status item.
  ASSERT_TRUE(stream.write(std::string("\x0A\x03\x0A\x01\xFF", 5)));
  auto failed = stream.read();
  ASSERT_TRUE(failed);
  reply.ParseFromString(*failed);
  EXPECT_EQ(reply.route_registered().error_message(),
            "failed to decode Protobuf message: RegisterRouteRequest.route_id: NetworkRouteClientMessage.msg: "
            "invalid string value: data is not UTF-8 encoded");

  // The end of the client stream ends the handler's stream, and the call ends OK.
  ASSERT_TRUE(stream.writes_done());
  EXPECT_FALSE(stream.read());
  EXPECT_TRUE(stream.finish().ok());
}

TEST_F(RouterTest, ClientCancellingABidirectionalCallEndsItOnBothSides) {
  {
    testing::RawStream stream(client_->channel(), "/brevanto.BrevantoService/NetworkRoute");
    ASSERT_TRUE(stream.read());  // the handler's greeting
    NetworkRouteClientMessage hold;
    hold.mutable_register_route_request()->set_route_id("hold");
    ASSERT_TRUE(stream.write(hold.SerializeAsString()));
    ASSERT_TRUE(stream.read());  // the handler has the message
    stream.context().TryCancel();
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  auto held = service_->held_route.get_future();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(service_->route_saw_cancel);
  EXPECT_TRUE(service_->route_end == "end" || service_->route_end == "1 call cancelled") << service_->route_end;
  // The router ends the call although the handler never closed its reply stream.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = running_->calls->active() == 0;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(service_->held_route_stream->push(NetworkRouteServerMessage()));
  service_->held_route_stream->close();  // lets a router that kept the call open finish it
}

// The drain after a shutdown signal: calls in progress hold it for as long as
// they last; connections that carry no call do not; endless streams are ended
// at its start, and every call once end_all_calls() runs.
class DrainTest : public RouterTest {
 protected:
  // A grace beyond the clients' deadlines: an endless stream then ends only
  // because the drain asked it to, never because the grace ran out.
  std::future<bool> drain_async() {
    return std::async(std::launch::async, [this] { return running_->drain(std::chrono::minutes(2)); });
  }
  bool wait_active(int count) {
    for (int i = 0; i < 500; ++i) {
      if (running_->calls->active() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A held GetOrientation on the registered path or, with a query, on the
  // generic road; its status.
  std::future<grpc::Status> held_call(const std::string& path) {
    GetOrientationRequest request;
    request.set_request_id("hold");
    return std::async(std::launch::async, [this, path, bytes = request.SerializeAsString()] {
      auto reply = client_->call_raw(path, bytes, 60s);
      GetOrientationResponse parsed;
      if (reply.status.ok() && (!parsed.ParseFromString(reply.body) || parsed.orientation() != "held")) {
        return grpc::Status(grpc::StatusCode::DATA_LOSS, "unexpected reply");
      }
      return reply.status;
    });
  }
  static void expect_shutting_down(const grpc::Status& status, const std::string& what = "") {
    SCOPED_TRACE(what);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    EXPECT_EQ(status.error_message(), "daemon shutting down");
  }
};

constexpr const char* kOrientation = "/brevanto.BrevantoService/GetOrientation";

TEST_F(DrainTest, IdleConnectionsAreClosedAtOnce) {
  PingResponse pong;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->Ping(&context, PingRequest(), &pong).ok());  // an idle but connected channel
  testing::SilentHttp2Client silent(running_->port);
  ASSERT_TRUE(silent.valid());
  auto drained = std::async(std::launch::async, [this] {
    return running_->drain(std::chrono::minutes(2)) && running_->close_connections(std::chrono::minutes(2));
  });
  ASSERT_EQ(drained.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(running_->calls->active(), 0);
}

// After the drain, a reply that the call handed to its socket but that the
// client has not taken keeps the connection open until it has left, or until
// the bound, or until every call is ended. The client reads through a relay
// that passes a megabyte a second, so that much of the reply is still in the
// server's socket once the call has ended.
class RepliesOnTheirWay : public DrainTest {
 protected:
  static constexpr size_t kReply = 6 * 1024 * 1024;

  void SetUp() override {
    DrainTest::SetUp();
    if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what a socket has yet to send";
    relay_ = std::make_unique<testing::ThrottledRelay>(running_->port, 1000 * 1000);
    ASSERT_TRUE(relay_->valid());
    slow_ = std::make_unique<GrpcClient>(relay_->address());
  }
  void TearDown() override {
    if (relay_) relay_->resume();
    if (call_.valid()) call_.get();
    slow_.reset();
    relay_.reset();
    DrainTest::TearDown();
  }
  // A reply on its way whose call has ended: grpc++ handed it to the socket.
  void reply_handed_to_the_socket() {
    call_ = clipboard_of_size(slow_->channel(), kReply);
    ASSERT_TRUE(relay_->wait_delivered(64 * 1024, 60s));
    ASSERT_TRUE(wait_no_call());
  }
  // The same, then its client stops taking it, and the drain is over.
  void stalled_reply() {
    ASSERT_NO_FATAL_FAILURE(reply_handed_to_the_socket());
    relay_->pause();
    ASSERT_LT(relay_->delivered(), kReply - 1024 * 1024);
    ASSERT_TRUE(running_->drain(std::chrono::minutes(2)));
  }

  std::unique_ptr<testing::ThrottledRelay> relay_;
  std::unique_ptr<GrpcClient> slow_;
  std::future<std::pair<grpc::Status, size_t>> call_;
};

TEST_F(RepliesOnTheirWay, AReplyHandedToTheSocketReachesItsClientBeforeTheConnectionCloses) {
  ASSERT_NO_FATAL_FAILURE(reply_handed_to_the_socket());
  ASSERT_TRUE(running_->drain(std::chrono::minutes(2)));
  EXPECT_TRUE(running_->close_connections(std::chrono::minutes(2)));
  auto [status, size] = call_.get();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(size, kReply);
}

TEST_F(RepliesOnTheirWay, AClientThatStoppedReadingHoldsTheCloseOnlyUntilTheBound) {
  ASSERT_NO_FATAL_FAILURE(stalled_reply());
  testing::LogCapture logs("brevanto_core=debug");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(running_->close_connections(500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned |= line.starts_with("WARN brevanto_core::rpc: Replies may be cut off: their clients did not take them in "
                               "time connections=1 bytes=") &&
              line.ends_with(" limit=500ms");
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(
      logs.contains("INFO brevanto_core::rpc: Waiting for replies on their way to reach their clients connections=1 "));
}

TEST_F(RepliesOnTheirWay, EndingEveryCallEndsTheWaitAtOnce) {
  ASSERT_NO_FATAL_FAILURE(stalled_reply());
  testing::LogCapture logs("brevanto_core=debug");
  auto closed = std::async(std::launch::async, [this] { return running_->close_connections(std::chrono::minutes(2)); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  running_->end_all_calls();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned |= line.starts_with("WARN brevanto_core::rpc: Replies may be cut off: every open call was ended before "
                               "their clients had taken them connections=1 bytes=");
  }
  EXPECT_TRUE(warned);
}

TEST_F(DrainTest, EndlessStreamsEndAtOnceWhileACallInProgressFinishesNormally) {
  testing::SilentHttp2Client silent(running_->port);
  auto call = held_call(kOrientation);
  // One log stream is read, one never is: its writes wait for the client.
  grpc::ClientContext read_context, unread_context;
  read_context.set_deadline(std::chrono::system_clock::now() + 60s);
  unread_context.set_deadline(std::chrono::system_clock::now() + 60s);
  StreamDeviceLogsRequest request;
  request.set_package_name("endless");
  auto read_stream = stub_->StreamDeviceLogs(&read_context, request);
  DeviceLogEntry entry;
  ASSERT_TRUE(read_stream->Read(&entry));
  auto unread_stream = stub_->StreamDeviceLogs(&unread_context, request);
  testing::RawStream route(client_->channel(), "/brevanto.BrevantoService/NetworkRoute", 60s);
  ASSERT_TRUE(route.read());  // the handler's greeting
  ASSERT_TRUE(wait_active(4));

  auto drained = drain_async();
  while (read_stream->Read(&entry)) {
  }
  expect_shutting_down(read_stream->Finish());
  while (unread_stream->Read(&entry)) {
  }
  expect_shutting_down(unread_stream->Finish());
  while (route.read()) {
  }
  expect_shutting_down(route.finish());

  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);  // the held call keeps it
  // No new call is served meanwhile.
  expect_shutting_down(client_->call_raw("/brevanto.BrevantoService/Ping", std::string()).status, "new call");
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  service_->release_held();
  EXPECT_TRUE(call.get().ok());
  EXPECT_FALSE(service_->saw_cancel);
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
}

TEST_F(DrainTest, EndingAllCallsAnswersEveryOpenCallAndEndsTheDrain) {
  // The registered unary road and the generic one (a path with a query).
  auto registered = held_call(kOrientation);
  auto generic = held_call(std::string(kOrientation) + "?x=1");
  ASSERT_TRUE(wait_active(2));
  auto drained = drain_async();
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);

  running_->end_all_calls();
  // Answered while the handlers still hold their calls.
  ASSERT_EQ(registered.wait_for(10s), std::future_status::ready);
  expect_shutting_down(registered.get(), "registered");
  ASSERT_EQ(generic.wait_for(10s), std::future_status::ready);
  expect_shutting_down(generic.get(), "generic");
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(drained.get());
  EXPECT_EQ(running_->calls->active(), 2);
  // The handlers see their calls cancelled once they look. Their replies
  // were not lost: the shutdown ended the calls, and said why.
  service_->release_held();
  ASSERT_TRUE(wait_active(0));
  EXPECT_TRUE(service_->saw_cancel);
  EXPECT_EQ(running_->calls->replies_lost(), 0);
}

// A reply whose call ended before its client had taken it (the client gave
// up, or its connection ended) is never lost silently: it is said at INFO;
// once the shutdown has begun it is a WARN and counted, and the close of
// the connections does not report every reply delivered. Both unary roads.
TEST_F(DrainTest, AReplyItsClientDidNotTakeIsSaidAndDuringTheShutdownCounted) {
  testing::LogCapture logs("brevanto_core=debug");
  const std::string registered = "/brevanto.BrevantoService/WaitForIdle";
  const std::string generic = registered + "?x=1";
  // WaitForIdle calls whose operations run; each answers once its client gives up.
  auto running_calls = [&](std::vector<std::unique_ptr<testing::RawStream>>& calls) {
    const int before = service_->idle_waits;
    for (const auto& path : {registered, generic}) {
      calls.push_back(std::make_unique<testing::RawStream>(client_->channel(), path, 60s));
      ASSERT_TRUE(calls.back()->write(std::string()));
      ASSERT_TRUE(calls.back()->writes_done());
    }
    for (int i = 0; i < 6000 && service_->idle_waits < before + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service_->idle_waits, before + 2);
  };
  auto give_up = [](std::vector<std::unique_ptr<testing::RawStream>>& calls) {
    for (auto& call : calls) {
      call->context().TryCancel();
      EXPECT_EQ(call->finish().error_code(), grpc::StatusCode::CANCELLED);
    }
  };
  // A reply taken is not said, on either road.
  for (const auto& path : {std::string("/brevanto.BrevantoService/Ping"), std::string("/brevanto.BrevantoService/Ping?x=1")}) {
    EXPECT_TRUE(client_->call_raw(path, std::string()).status.ok()) << path;
  }
  std::vector<std::unique_ptr<testing::RawStream>> before_shutdown;
  ASSERT_NO_FATAL_FAILURE(running_calls(before_shutdown));
  give_up(before_shutdown);
  ASSERT_TRUE(wait_active(0));
  auto said = logs.with_message("A reply did not reach its client: its call was cancelled or its connection ended");
  ASSERT_EQ(said.size(), 2u) << ::brevanto::debug_list(logs.lines());
  EXPECT_EQ(said[0].field("method"), registered);
  EXPECT_EQ(running_->calls->replies_lost(), 0);

  std::vector<std::unique_ptr<testing::RawStream>> during_shutdown;
  ASSERT_NO_FATAL_FAILURE(running_calls(during_shutdown));
  auto drained = drain_async();
  // The shutdown has begun once a new call is answered so.
  for (int i = 0; i < 6000; ++i) {
    if (client_->call_raw("/brevanto.BrevantoService/Ping", std::string()).status.error_code() ==
        grpc::StatusCode::UNAVAILABLE) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  give_up(during_shutdown);
  ASSERT_EQ(drained.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(running_->calls->replies_lost(), 2);
  EXPECT_EQ(logs.with_message("Replies may be cut off: a reply's connection ended before its client had taken it").size(),
            2u);
  EXPECT_FALSE(running_->close_connections(std::chrono::minutes(2)));
}

}  // namespace
}  // namespace brevanto::rpc
