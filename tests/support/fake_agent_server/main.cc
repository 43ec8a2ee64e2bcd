// fake_agent_server: the test kit's FakeAgent as a program of its own, for
// running clients (the Python example) against the daemon without a device.
//
//   fake_agent_server [--port N] [--scenario FILE] [--record FILE]
//
// Prints "listening on 127.0.0.1:{port}" once it accepts connections, serves
// until SIGTERM or SIGINT, then writes every line it read to the record file
// (one per line, liveness pings included) and exits 0. The scenario is JSON:
//   {"replies": {"tap": {"result": {...}}, "findElement": {"error": {"message": "..", "type": ".."}},
//                "waitForIdle": {"result": {}, "delay_ms": 200}, "getUiHierarchy": {"silent": true}},
//    "default": {"result": {}}}
// A method without an entry gets "default", or success with {}.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_agent.h"

namespace {

using brevanto::testing::FakeAgent;
using brevanto::testing::FakeReply;
using nlohmann::json;

// A scenario file is small; anything larger is not one.
constexpr std::streamsize kMaxScenarioBytes = 1 << 20;

int usage(const std::string& problem) {
  std::cerr << "fake_agent_server: " << problem << "\n"
            << "usage: fake_agent_server [--port N] [--scenario FILE] [--record FILE]\n";
  return 2;
}

FakeReply reply_from(const json& entry) {
  FakeReply reply;
  if (entry.value("silent", false)) reply.action = FakeReply::Action::NoReply;
  if (entry.contains("result")) reply.result = entry["result"];
  if (entry.contains("error")) reply.error = entry["error"];
  if (!reply.result && !reply.error) reply.result = json::object();
  reply.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  return reply;
}

bool load_scenario(const std::string& path, FakeAgent& agent) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text(static_cast<size_t>(kMaxScenarioBytes) + 1, '\0');
  in.read(text.data(), kMaxScenarioBytes + 1);
  if (in.gcount() > kMaxScenarioBytes) return false;
  text.resize(static_cast<size_t>(in.gcount()));
  json scenario = json::parse(text, nullptr, false);
  if (!scenario.is_object()) return false;
  if (auto found = scenario.find("replies"); found != scenario.end() && found->is_object()) {
    for (const auto& [method, entry] : found->items()) agent.on(method, reply_from(entry));
  }
  if (auto found = scenario.find("default"); found != scenario.end()) agent.set_default(reply_from(*found));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string scenario_path;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage("bad port " + value);
    } else if (arg == "--scenario") {
      scenario_path = value;
    } else if (arg == "--record") {
      record_path = value;
    } else {
      return usage("unknown option " + arg);
    }
  }

  // Blocked before the agent's threads start, so they all inherit the mask
  // and only sigwait() below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    FakeAgent agent(static_cast<uint16_t>(port));
    if (!scenario_path.empty() && !load_scenario(scenario_path, agent)) {
      return usage("cannot read the scenario " + scenario_path);
    }
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(agent.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);

    if (!record_path.empty()) {
      std::ofstream out(record_path, std::ios::binary | std::ios::trunc);
      for (const auto& request : agent.requests()) out << request.raw << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "fake_agent_server: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
