#include "main/options.h"

namespace brevanto::main {

namespace {

constexpr const char* kUsage =
    "Usage: brevanto-core [--port PORT] [--agent-port PORT] [--platform PLATFORM] [--verbose]\n"
    "\n"
    "Options:\n"
    "  --port PORT         gRPC listen port (default: 50051)\n"
    "  --agent-port PORT   Local port for ADB forwarding to on-device agent (default: 18700)\n"
    "  --platform PLATFORM Only discover devices of this platform (ios or android)\n"
    "  --verbose           Enable debug logging\n";

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::variant<CommandLineOptions, ParseExit> parse_args(const std::vector<std::string>& args) {
  CommandLineOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "--port" || arg == "--agent-port") {
      if (!has_value) continue;  // a trailing option is ignored
      const std::string& value = args[++i];
      auto port = parse_port(value);
      if (!port) {
        const char* what = arg == "--port" ? "Invalid port number" : "Invalid agent port number";
        return ParseExit{std::string(what) + ": " + value + "\n", 1};
      }
      if (arg == "--port") {
        options.port = *port;
      } else {
        options.agent_port = *port;
      }
    } else if (arg == "--platform") {
      if (!has_value) continue;
      const std::string& value = args[++i];
      if (value == "android") {
        options.platform = device::Platform::Android;
      } else if (value == "ios") {
        options.platform = device::Platform::Ios;
      } else {
        return ParseExit{"Invalid platform: " + value + " (expected 'ios' or 'android')\n", 1};
      }
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      return ParseExit{kUsage, 0};
    } else {
      return ParseExit{"Unknown argument: " + arg + "\nRun with --help for usage information.\n", 1};
    }
  }
  return options;
}

}  // namespace brevanto::main
