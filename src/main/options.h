// The command line: brevanto-core [--port PORT] [--agent-port PORT] [--platform PLATFORM] [--verbose]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/device_manager.h"

namespace brevanto::main {

struct CommandLineOptions {
  uint16_t port = 50051;
  std::optional<uint16_t> agent_port;
  std::optional<device::Platform> platform;
  bool verbose = false;
};

// What reading the command line ended with when it did not give options:
// the text for stderr and the exit status.
struct ParseExit {
  std::string stderr_text;
  int status = 0;
};

// Reads the arguments after the program name, left to right, each compared
// whole; the first argument that ends the process decides.
std::variant<CommandLineOptions, ParseExit> parse_args(const std::vector<std::string>& args);

// "+" then decimal digits (leading zeros allowed), 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace brevanto::main
