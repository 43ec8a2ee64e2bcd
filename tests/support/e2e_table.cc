/*
 * Supports table-driven end-to-end tests against the real daemon. The fixture scripts fake adb
 * rules for one Android device, starts the daemon with them and a fake agent, and selects the
 * device before each test. run sends one row's request as raw bytes, then checks the status and
 * reply, the adb calls and the agent lines against the row. Calls made before the request are
 * counted first, so each row is judged only on what it caused; screen captures stay out of the adb
 * comparison, while a row marked screenshot expects the fake picture in its reply.
 */
#include "support/e2e_table.h"

#include <signal.h>

#include <cctype>

#include "brevanto.pb.h"

namespace brevanto::testing {

namespace {

// Eight signature bytes, then a payload: the screen capture of the fake adb.
const std::string kFakePng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
const std::string kFakePngBase64 = "iVBORw0KGgpwaWN0dXJl";

// A row's answer: the status, and for OK the reply, equal to `expected` with
// its `screenshot` field set to kFakePng when `screenshot` is true.
void expect_row_reply(const RawReply& raw, grpc::StatusCode code, const std::string& status,
                      const google::protobuf::Message& expected, bool screenshot) {
  // Status code and message are checked for every row; the body is parsed only when the code is
  // OK.
  EXPECT_EQ(raw.status.error_code(), code);
  EXPECT_EQ(raw.status.error_message(), status);
  if (code != grpc::StatusCode::OK) return;
  // New() makes messages of the expected type, so one helper serves every reply type; serialized
  // bytes are compared and the debug strings explain a mismatch.
  std::unique_ptr<google::protobuf::Message> reply(expected.New());
  ASSERT_TRUE(reply->ParseFromString(raw.body));
  std::unique_ptr<google::protobuf::Message> wanted(expected.New());
  wanted->CopyFrom(expected);
  if (screenshot) {
    // The field is found by name through reflection, so a row with screenshot set needs a reply
    // type with a string field "screenshot".
    wanted->GetReflection()->SetString(wanted.get(), wanted->GetDescriptor()->FindFieldByName("screenshot"),
                                       kFakePng);
  }
  EXPECT_EQ(reply->SerializeAsString(), wanted->SerializeAsString())
      << "\n got: " << reply->ShortDebugString() << "\nwant: " << wanted->ShortDebugString();
}

// The commands read after the first `before` match the patterns, in order, each with a UUID id.
void expect_agent_lines(const FakeAgent& agent, size_t before, const std::vector<std::string>& patterns) {
  auto commands = agent_commands(agent);
  ASSERT_GE(commands.size(), before);
  // Only commands after the first `before` count, and their number must equal the number of
  // patterns.
  std::vector<FakeRequest> sent(commands.begin() + static_cast<long>(before), commands.end());
  ASSERT_EQ(sent.size(), patterns.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(agent_line_matches(patterns[i], sent[i].raw, sent[i].id()))
        << "\n got: " << sent[i].raw << "\nwant: " << patterns[i];
    // 36 is the length of a UUID in its hyphenated text form.
    EXPECT_EQ(sent[i].id().size(), 36u);
  }
}

// One tool's calls other than `left_out` (the screen capture, say), in order.
std::vector<std::vector<std::string>> calls_besides(const FakeEnv& env, const std::string& tool,
                                                    const std::vector<std::string>& left_out) {
  std::vector<std::vector<std::string>> calls;
  for (auto& argv : env.argv_of(tool)) {
    // Whole argv vectors are compared, so only calls exactly equal to left_out are skipped.
    if (argv != left_out) calls.push_back(argv);
  }
  return calls;
}

}  // namespace

// Walks the pattern once with a cursor into raw: "#" must match the whole id, "*" takes one or
// more digits, other characters match one for one, and raw must end where the pattern does; with
// id "ab", the pattern {"id":"#","n":*} matches {"id":"ab","n":42}.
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

std::vector<FakeRequest> agent_commands(const FakeAgent& agent) {
  std::vector<FakeRequest> commands;
  for (auto& request : agent.requests()) {
    if (!request.is_ping()) commands.push_back(request);
  }
  return commands;
}

// Every serial gets the same product, model and property answers; only the serial varies.
std::vector<nlohmann::json> android_listing_rules(const std::string& serial) {
  return {
      {{"tool", "adb"},
       {"args", {"devices", "-l"}},
       {"stdout", "List of devices attached\n" + serial + "          device product:sdk model:Pixel_7\n"}},
      {{"tool", "adb"}, {"args", {"-s", serial, "shell", "getprop", "ro.product.model"}}, {"stdout", "Pixel 7\n"}},
      {{"tool", "adb"}, {"args", {"-s", serial, "shell", "getprop", "ro.build.version.release"}}, {"stdout", "14\n"}},
  };
}

std::vector<nlohmann::json> android_agent_rules(const std::string& serial, uint16_t agent_port) {
  using Argv = std::vector<std::string>;
  // The whole shell command is one argument after "shell", so it matches only when the daemon
  // sends the command as a single string.
  auto shell = [&](std::string command) { return Argv{"-s", serial, "shell", std::move(command)}; };
  const std::vector<nlohmann::json> agent = {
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
  auto rules = android_listing_rules(serial);
  rules.insert(rules.end(), agent.begin(), agent.end());
  return rules;
}

void select_device(GrpcClient& client, const std::string& serial) {
  SetDeviceRequest select;
  select.set_serial(serial);
  ActionResponse selected;
  ASSERT_TRUE(client.call("SetDevice", select, selected).ok());
  ASSERT_TRUE(selected.success()) << selected.error_message();
}

AndroidDaemonTest::AndroidDaemonTest(std::string serial, std::vector<nlohmann::json> extra)
    : serial_(std::move(serial)) {
  // Rules are set before the daemon starts so its first adb calls already meet the scenario; the
  // fake agent's port reaches it through --agent-port.
  set_rules(extra);
  daemon_ = std::make_unique<DaemonProcess>(
      env_.environment({"NO_COLOR=1"}),
      std::vector<std::string>{"--platform", "android", "--agent-port", std::to_string(agent_.port())});
}

// stop's result is not checked, so a daemon that outlives the timeout goes unreported.
AndroidDaemonTest::~AndroidDaemonTest() { daemon_->stop(SIGTERM); }

void AndroidDaemonTest::SetUp() {
  // Waiting here rather than in the constructor turns a daemon that never serves into an assertion
  // carrying its stderr.
  ASSERT_TRUE(daemon_->wait_until_serving()) << daemon_->stderr_text();
  client_ = std::make_unique<GrpcClient>(daemon_->address());
  select_device(*client_, serial_);
}

void AndroidDaemonTest::set_rules(const std::vector<nlohmann::json>& extra) {
  auto rules = extra;
  // The device's rules are rebuilt with the current agent port and placed after the extra ones,
  // the order the header gives.
  for (auto& rule : android_agent_rules(serial_, agent_.port())) rules.push_back(std::move(rule));
  env_.set_scenario({{"rules", rules}});
}

void AndroidDaemonTest::start_agent() {
  StartAgentRequest request;
  request.set_target_package("com.example.app");
  ActionResponse reply;
  ASSERT_TRUE(client_->call("StartAgent", request, reply, std::chrono::seconds(60)).ok());
  ASSERT_TRUE(reply.success()) << reply.error_code() << ": " << reply.error_message();
}

void AndroidDaemonTest::run(const TableRow& row) {
  SCOPED_TRACE(row.name);
  // A row with its own adb answers replaces the scenario; a row without them keeps the one in
  // place.
  if (!row.adb_answers.empty()) set_rules(row.adb_answers);
  if (row.agent) agent_.once(row.agent->first, row.agent->second);
  const std::vector<std::string> screencap = {"-s", serial_, "exec-out", "screencap", "-p"};
  // Counts are taken after set_rules, so the slices past them hold only this request's calls and
  // lines.
  const size_t adb_before = calls_besides(env_, "adb", screencap).size();
  const size_t lines_before = agent_commands(agent_).size();

  // Sent by full method path as raw bytes, so a request of any type goes through one call.
  RawReply raw = client_->call_raw("/brevanto.BrevantoService/" + row.method, row.request->SerializeAsString());
  expect_row_reply(raw, row.code, row.status, *row.reply, row.screenshot);
  auto adb = calls_besides(env_, "adb", screencap);
  EXPECT_EQ(std::vector<std::vector<std::string>>(adb.begin() + static_cast<long>(adb_before), adb.end()), row.adb);
  expect_agent_lines(agent_, lines_before, row.lines);
}

}  // namespace brevanto::testing
