// NetworkRoute against the daemon binary over a raw bidirectional stream:
// routes are registered and refused, a decision nobody waits for is dropped
// with its warning, and the test's half-close ends the call cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "brevanto.pb.h"
#include "support/daemon_process.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"

namespace brevanto::testing {
namespace {

NetworkRouteServerMessage read_message(RawStream& stream) {
  NetworkRouteServerMessage message;
  auto bytes = stream.read();
  EXPECT_TRUE(bytes) << "the stream ended early";
  if (bytes) {
    EXPECT_TRUE(message.ParseFromString(*bytes));
  }
  return message;
}

TEST(NetworkRoute, RegistersDecidesAndEndsWithTheClient) {
  FakeEnv env;
  DaemonProcess daemon(env.environment({"NO_COLOR=1", "BREVANTO_LOG=info"}));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.stderr_text();
  GrpcClient client(daemon.address());
  {
    RawStream stream(client.channel(), "/brevanto.BrevantoService/NetworkRoute");
    NetworkRouteClientMessage message;
    message.mutable_register_route_request()->set_route_id("api");
    message.mutable_register_route_request()->set_url_pattern("**/api/{users,orders}/*");
    ASSERT_TRUE(stream.write(message.SerializeAsString()));
    auto registered = read_message(stream).route_registered();
    EXPECT_EQ(registered.route_id(), "api");
    EXPECT_TRUE(registered.success());
    EXPECT_EQ(registered.error_message(), "");

    NetworkRouteClientMessage decision;
    decision.mutable_route_decision()->set_intercept_id("no-such-intercept");
    decision.mutable_route_decision()->mutable_abort()->set_error_code("failed");
    ASSERT_TRUE(stream.write(decision.SerializeAsString()));
    EXPECT_TRUE(daemon.wait_for_output("RouteDecision for unknown intercept_id (timed out or duplicate)"))
        << daemon.stdout_text();

    NetworkRouteClientMessage unregister;
    unregister.mutable_unregister_route_request()->set_route_id("api");
    ASSERT_TRUE(stream.write(unregister.SerializeAsString()));
    auto removed = read_message(stream).route_unregistered();
    EXPECT_EQ(removed.route_id(), "api");
    EXPECT_TRUE(removed.removed());

    ASSERT_TRUE(stream.writes_done());
    EXPECT_FALSE(stream.read());
    EXPECT_TRUE(stream.finish().ok());
  }
  EXPECT_TRUE(daemon.wait_for_output("NetworkRoute stream closed, releasing pending intercepts"));
  std::string out = daemon.stdout_text();
  EXPECT_NE(out.find("NetworkRoute stream opened"), std::string::npos);
  EXPECT_NE(out.find("intercept_id=no-such-intercept"), std::string::npos) << out;
  // An open stream holds the shutdown drain; this one has ended, so the daemon stops at once.
  auto stopped = daemon.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
}

}  // namespace
}  // namespace brevanto::testing
