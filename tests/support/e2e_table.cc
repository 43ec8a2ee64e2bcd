#include "support/e2e_table.h"

#include <cctype>

namespace brevanto::testing {

bool agent_line_matches(const std::string& expected, const std::string& raw, const std::string& id) {
  size_t at = 0;
  for (char c : expected) {
    if (c == '#') {
      if (raw.compare(at, id.size(), id) != 0) return false;
      at += id.size();
    } else if (c == '*') {
      size_t start = at;
      while (at < raw.size() && std::isdigit(static_cast<unsigned char>(raw[at]))) ++at;
      if (at == start) return false;
    } else {
      if (at >= raw.size() || raw[at] != c) return false;
      ++at;
    }
  }
  return at == raw.size();
}

std::vector<nlohmann::json> android_agent_rules(const std::string& serial, uint16_t agent_port) {
  using Argv = std::vector<std::string>;
  auto shell = [&](std::string command) { return Argv{"-s", serial, "shell", std::move(command)}; };
  return {
      {{"args", {"devices", "-l"}},
       {"stdout", "List of devices attached\n" + serial + "          device product:sdk model:Pixel_7\n"}},
      {{"args", {"-s", serial, "shell", "getprop", "ro.product.model"}}, {"stdout", "Pixel 7\n"}},
      {{"args", {"-s", serial, "shell", "getprop", "ro.build.version.release"}}, {"stdout", "14\n"}},
      {{"args", {"-s", serial, "wait-for-device"}}},
      {{"args", {"-s", serial, "get-state"}}, {"stdout", "device\n"}},
      {{"args", shell("getprop sys.boot_completed")}, {"stdout", "1\n"}},
      {{"args", shell("cmd package list packages >/dev/null")}},
      {{"args", shell("pm list packages dev.brevanto.agent")}, {"stdout", "package:dev.brevanto.agent\n"}},
      {{"args", shell("nohup am instrument -w -e targetPackage 'com.example.app' dev.brevanto.agent/.BrevantoAgent "
                      "> /dev/null 2>&1 &")}},
      {{"args", {"-s", serial, "forward", "tcp:" + std::to_string(agent_port), "tcp:18700"}}},
      {{"args", {"-s", serial, "exec-out", "screencap", "-p"}}, {"stdout_b64", kFakePngBase64}},
  };
}

}  // namespace brevanto::testing
