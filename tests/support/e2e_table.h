// Pieces of the end-to-end table tests: messages written in protobuf text
// format, the agent-line pattern, the fake PNG the tools hand out, and the
// exact adb rules of an Android device on which StartAgent succeeds.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brevanto::testing {

// Eight signature bytes, then a payload: the screen capture of the fake adb.
inline const std::string kFakePng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
inline const std::string kFakePngBase64 = "iVBORw0KGgpwaWN0dXJl";

// A message of type T from its text format; a text that does not parse fails the test.
template <class T>
std::shared_ptr<google::protobuf::Message> proto_message(const std::string& text) {
  auto parsed = std::make_shared<T>();
  if (!google::protobuf::TextFormat::ParseFromString(text, parsed.get())) ADD_FAILURE() << "bad text: " << text;
  return parsed;
}

// Whether an agent line matches its pattern: "#" is the line's own id, "*" a
// run of digits, everything else literal.
bool agent_line_matches(const std::string& expected, const std::string& raw, const std::string& id);

// adb rules, each for one exact argv: the device listing of `serial` with its
// properties, the readiness wait, the installed agent, its instrumentation for
// com.example.app, the agent port forward and the screen capture.
std::vector<nlohmann::json> android_agent_rules(const std::string& serial, uint16_t agent_port);

}  // namespace brevanto::testing
