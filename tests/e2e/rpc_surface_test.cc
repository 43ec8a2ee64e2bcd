// The RPC surface of the real daemon binary: routing, decoding and size limits.
#include <gtest/gtest.h>
#include <signal.h>

#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"

namespace brevanto::testing {
namespace {

class RpcSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new FakeEnv();
    daemon_ = new DaemonProcess(env_->environment({"NO_COLOR=1"}));
    ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
    client_ = new GrpcClient(daemon_->address());
  }
  static void TearDownTestSuite() {
    delete client_;
    daemon_->stop(SIGTERM);
    delete daemon_;
    delete env_;
  }
  static FakeEnv* env_;
  static DaemonProcess* daemon_;
  static GrpcClient* client_;
};
FakeEnv* RpcSurface::env_;
DaemonProcess* RpcSurface::daemon_;
GrpcClient* RpcSurface::client_;

TEST_F(RpcSurface, UnknownPathsAreUnimplementedWithoutMessage) {
  for (const char* path : {"/brevanto.BrevantoService/ping", "/brevanto.BrevantoService/Ping/",
                           "/brevanto.BrevantoService", "/other.Service/Ping"}) {
    auto reply = client_->call_raw(path, std::string());
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(reply.status.error_message(), "") << path;
  }
}

TEST_F(RpcSurface, KnownPathsReachTheirOperation) {
  // An empty message is a valid PingRequest; a query after the path is not part of it.
  for (const char* path : {"/brevanto.BrevantoService/Ping", "/brevanto.BrevantoService/Ping?probe=1"}) {
    auto ping = client_->call_raw(path, std::string());
    ASSERT_TRUE(ping.status.ok()) << path << ": " << ping.status.error_message();
    brevanto::PingResponse pong;
    ASSERT_TRUE(pong.ParseFromString(ping.body));
    EXPECT_EQ(pong.version(), "0.1.2");
  }
  // Methods sharing one request type reach an operation (each its own agent
  // method: the element RPCs end-to-end test checks the lines).
  for (const char* method : {"TouchDown", "TouchMove", "TouchUp"}) {
    brevanto::TouchPointRequest request;
    request.set_request_id(method);
    brevanto::ActionResponse reply;
    auto status = client_->call(method, request, reply);
    ASSERT_TRUE(status.ok()) << method << ": " << status.error_message();
    EXPECT_EQ(reply.request_id(), method);
    EXPECT_EQ(reply.error_message(), "Not connected to agent. Call StartAgent or connect first.");
  }
}

TEST_F(RpcSurface, UnaryCallWithoutMessage) {
  auto reply = client_->call_raw("/brevanto.BrevantoService/Ping", std::nullopt);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(), "Missing request message.");
}

TEST_F(RpcSurface, UndecodableRequest) {
  auto reply = client_->call_raw("/brevanto.BrevantoService/Tap", std::string("\x12\x03\x12\x01\xFF", 5));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(),
            "failed to decode Protobuf message: Selector.selector: TapRequest.selector: invalid string value: data is "
            "not UTF-8 encoded");
}

TEST_F(RpcSurface, SixtyFourMebibyteLimit) {
  constexpr size_t kLimit = 67'108'864;
  // SetClipboardRequest field 2: one key byte, a four-byte length, the text.
  auto request_of = [](size_t total) {
    size_t text = total - 5;
    std::string bytes = "\x12";
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(((text >> (7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0));
    bytes.append(text, 'a');
    return bytes;
  };
  auto over = client_->call_raw("/brevanto.BrevantoService/SetClipboard", request_of(kLimit + 1));
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.status.error_message(),
            "Error, decoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes");
  // Exactly the limit is decoded and reaches the operation, which needs a device.
  auto at = client_->call_raw("/brevanto.BrevantoService/SetClipboard", request_of(kLimit));
  EXPECT_EQ(at.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(at.status.error_message(), "No device selected. Call SetDevice first.");
}

}  // namespace
}  // namespace brevanto::testing
