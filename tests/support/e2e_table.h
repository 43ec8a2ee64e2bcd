// Pieces of the end-to-end tests: messages written in protobuf text format,
// the agent-line pattern, the exact adb rules of an Android device on which
// StartAgent succeeds, the device's selection, and the table of requests run
// against the real daemon.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_agent.h"
#include "support/fake_env.h"
#include "support/grpc_client.h"

namespace brevanto::testing {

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

// The lines the agent read other than the liveness pings, in order.
std::vector<FakeRequest> agent_commands(const FakeAgent& agent);

// adb rules, each for one exact argv: the device listing of `serial` and its
// two properties.
std::vector<nlohmann::json> android_listing_rules(const std::string& serial);
// The listing rules, then the readiness wait, the installed agent, its
// instrumentation for com.example.app, the agent port forward and the screen
// capture.
std::vector<nlohmann::json> android_agent_rules(const std::string& serial, uint16_t agent_port);

// SetDevice for `serial`, which must succeed.
void select_device(GrpcClient& client, const std::string& serial);

// One row of a table: a request by method name, what the fakes answer, and
// what must come of it.
struct TableRow {
  std::string name;
  std::string method;
  std::shared_ptr<google::protobuf::Message> request;
  // adb rules of this row, before the device's own (none: the scenario stays).
  std::vector<nlohmann::json> adb_answers{};
  // The adb calls, in order, the screen captures left out.
  std::vector<std::vector<std::string>> adb{};
  // The agent's answer to one method, when not the default success {}.
  std::optional<std::pair<std::string, FakeReply>> agent{};
  // Agent lines in order ("#" is the line's own id, "*" a run of digits).
  std::vector<std::string> lines{};
  // The reply (text format); ActionResponse failures also carry the picture.
  std::shared_ptr<google::protobuf::Message> reply{};
  bool screenshot = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status{};
};

// The real daemon (--platform android) on the device `serial` over fake adb
// and a fake agent, the device selected before each test. The scenario is the
// device's rules after `extra` ones.
class AndroidDaemonTest : public ::testing::Test {
 protected:
  explicit AndroidDaemonTest(std::string serial, std::vector<nlohmann::json> extra = {});
  ~AndroidDaemonTest() override;
  void SetUp() override;

  // `extra` rules, then the device's; resets the fakes' counters.
  void set_rules(const std::vector<nlohmann::json>& extra);
  // StartAgent for com.example.app, which must succeed.
  void start_agent();
  // Sends the row's request and checks the reply, the adb calls and the agent lines.
  void run(const TableRow& row);

  const std::string serial_;
  FakeEnv env_{{"adb"}};
  FakeAgent agent_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<GrpcClient> client_;
};

}  // namespace brevanto::testing
