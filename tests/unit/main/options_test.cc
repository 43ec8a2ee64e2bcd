#include "main/options.h"

#include <gtest/gtest.h>

namespace brevanto::main {
namespace {

const char* kUsage =
    "Usage: brevanto-core [--port PORT] [--agent-port PORT] [--platform PLATFORM] [--verbose]\n"
    "\n"
    "Options:\n"
    "  --port PORT         gRPC listen port (default: 50051)\n"
    "  --agent-port PORT   Local port for ADB forwarding to on-device agent (default: 18700)\n"
    "  --platform PLATFORM Only discover devices of this platform (ios or android)\n"
    "  --verbose           Enable debug logging\n";

TEST(ParseArgs, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
    std::optional<uint16_t> agent_port;
    std::optional<device::Platform> platform;
    bool verbose;
  } cases[] = {
      {{}, 50051, {}, {}, false},
      {{"--port", "+8080"}, 8080, {}, {}, false},
      {{"--port", "0080"}, 80, {}, {}, false},
      {{"--port", "0"}, 0, {}, {}, false},
      {{"--port", "65535"}, 65535, {}, {}, false},
      {{"--port", "1", "--port", "2"}, 2, {}, {}, false},
      {{"--port", "7", "--port"}, 7, {}, {}, false},  // trailing option ignored
      {{"--platform"}, 50051, {}, {}, false},
      {{"--agent-port", "9000", "-v"}, 50051, 9000, {}, true},
      {{"--platform", "ios", "--verbose"}, 50051, {}, device::Platform::Ios, true},
      {{"--platform", "android"}, 50051, {}, device::Platform::Android, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineOptions>(parsed)) << ::testing::PrintToString(c.args);
    const auto& options = std::get<CommandLineOptions>(parsed);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.agent_port, c.agent_port);
    EXPECT_EQ(options.platform, c.platform);
    EXPECT_EQ(options.verbose, c.verbose);
  }
}

TEST(ParseArgs, CommandLinesThatEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int status;
  } cases[] = {
      {{"--help"}, kUsage, 0},
      {{"-h", "--bogus"}, kUsage, 0},
      {{"--bogus", "--help"}, "Unknown argument: --bogus\nRun with --help for usage information.\n", 1},
      {{"-vh"}, "Unknown argument: -vh\nRun with --help for usage information.\n", 1},
      {{"-V"}, "Unknown argument: -V\nRun with --help for usage information.\n", 1},
      {{"--port=1"}, "Unknown argument: --port=1\nRun with --help for usage information.\n", 1},
      {{"--port", "+"}, "Invalid port number: +\n", 1},
      {{"--port", "-1"}, "Invalid port number: -1\n", 1},
      {{"--port", "65536"}, "Invalid port number: 65536\n", 1},
      {{"--port", "8o80"}, "Invalid port number: 8o80\n", 1},
      {{"--port", ""}, "Invalid port number: \n", 1},
      {{"--port", "99999999999999999999"}, "Invalid port number: 99999999999999999999\n", 1},
      {{"--port", "--verbose"}, "Invalid port number: --verbose\n", 1},
      {{"--agent-port", "x"}, "Invalid agent port number: x\n", 1},
      {{"--platform", "IOS"}, "Invalid platform: IOS (expected 'ios' or 'android')\n", 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<ParseExit>(parsed).stderr_text, c.text);
    EXPECT_EQ(std::get<ParseExit>(parsed).status, c.status);
  }
}

}  // namespace
}  // namespace brevanto::main
