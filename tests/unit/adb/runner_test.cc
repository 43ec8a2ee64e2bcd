// The adb runners against the fake adb: argv, exit policy, output forms,
// deadlines, start failures and their DEBUG events and spans.
#include "adb/runner.h"

#include <algorithm>
#include <future>

#include "adb/operations.h"
#include "adb_test_support.h"
#include "support/scoped_env.h"

namespace brevanto::adb::test {
namespace {

constexpr const char* kSerial = "emulator-5554";

// The fixture supplies the fake adb, the recorded calls and the captured logs that every test here
// reads.
class Runner : public AdbFixture {};

TEST_F(Runner, StrictRunPassesArgumentsUnchangedAndKeepsOnlyStdout) {
  // The command holds quotes, spaces and && to show that run_adb passes it on as one argv element,
  // neither split nor re-quoted.
  const std::string command = "echo 'a b'; ls \"x y\" && true";
  scenario(json::array({{{"args", Argv{"-s", kSerial, "shell", command}},
                         {"stdout", "a b\n"},
                         {"stderr", "warning: noise\n"},
                         {"exit", 0}}}));
  auto out = run_adb(kSerial, {"shell", command}, 10s);
  ASSERT_TRUE(out) << out.error().outer();
  // A strict run returns stdout only; the stderr noise on exit 0 is dropped.
  EXPECT_EQ(*out, "a b\n");
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "shell", command}}));

  auto events = logs_.with_message("Running adb command");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "brevanto_core::adb");
  ASSERT_TRUE(events[0].find_field("serial"));
  // The serial must be logged as a text field, which is checked before its value.
  EXPECT_TRUE(events[0].find_field("serial")->is_text);
  EXPECT_EQ(events[0].field("serial"), kSerial);
  // args is the debug form of the list the caller gave, with inner quotes escaped; the -s prefix
  // is not part of it.
  EXPECT_EQ(events[0].field("args"), R"(["shell", "echo 'a b'; ls \"x y\" && true"])");
}

// With std::nullopt for the serial, neither "-s" goes into the argv nor a serial field into the
// event.
TEST_F(Runner, WithoutSerialNoDashSAndNoSerialField) {
  scenario(json::array({{{"args", Argv{"devices", "-l"}}, {"stdout", "List of devices attached\n\n"}}}));
  auto out = run_adb(std::nullopt, {"devices", "-l"}, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"devices", "-l"}}));
  auto events = logs_.with_message("Running adb command");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].field("serial"));
  EXPECT_EQ(events[0].field("args"), R"(["devices", "-l"])");
}

TEST_F(Runner, UnsuccessfulExitGivesExitErrorWithWholeStderr) {
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"exit", 1}}, "adb command failed (exit exit status: 1): "},
      {{{"exit", 1}, {"stderr", "error: device 'x' not found\n"}},
       "adb command failed (exit exit status: 1): error: device 'x' not found\n"},
      {{{"exit", 255}, {"stdout", "dropped"}, {"stderr", "  spaced  "}},
       "adb command failed (exit exit status: 255):   spaced  "},
      {{{"signal", 9}}, "adb command failed (exit signal: 9 (SIGKILL)): "},
  };
  // Each pass resets the scenario to no rules and a default answer, so every command gets that
  // answer. The error is the exit description followed by the whole stderr, untrimmed; stdout
  // never appears, and a signal is shown by number and name.
  for (const auto& c : cases) {
    scenario(json::array(), c.answer);
    auto out = run_adb(kSerial, {"get-state"}, 10s);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().outer(), c.error);
    EXPECT_EQ(out.error().texts().size(), 1u) << "a single text without a chain";
    // shell_with_timeout applies the same exit policy and yields the same text.
    auto text = shell_with_timeout(kSerial, "true", 10s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().outer(), c.error);
  }
}

// A lenient run treats a non-zero exit (3 here) as success and returns stdout and stderr joined.
TEST_F(Runner, LenientRunJoinsStdoutAndStderrWithOneNewline) {
  struct Case {
    std::string out, err, expected;
  } cases[] = {
      {"out\n", "err\n", "out\n\nerr\n"},  // the separator is added even after a newline
      {"", "only err", "only err"},
      {"only out", "", "only out"},
      {"", "", ""},
  };
  // A newline goes between the two only when both are non-empty. So "out\n" and "err\n" give a
  // blank line, and an empty side adds nothing.
  for (const auto& c : cases) {
    scenario(json::array(), json{{"stdout", c.out}, {"stderr", c.err}, {"exit", 3}});
    auto out = run_adb_lenient(kSerial, {"root"});
    ASSERT_TRUE(out) << out.error().outer();
    EXPECT_EQ(*out, c.expected);
  }
  EXPECT_EQ(adb_calls().back(), (Argv{"-s", kSerial, "root"}));
  auto events = logs_.with_message("Running adb command (lenient)");
  // scenario() does not clear the captured logs, so all four cases' events are counted here, one
  // each.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].field("serial"), kSerial);
  EXPECT_EQ(events[0].field("args"), R"(["root"])");
}

// The shell lenient variants differ from run_adb_lenient: they return stdout alone and drop
// stderr, whatever the exit status.
TEST_F(Runner, LenientShellReturnsStdoutOnlyAndIgnoresFailure) {
  scenario(json::array({{{"args", Argv{"-s", kSerial, "shell", "pm path x"}}, {"stderr", "Error: boom\n"}, {"exit", 1}},
                        {{"args", Argv{"-s", kSerial, "shell", "ls"}}, {"stdout", "a\nb\n"}, {"stderr", "e\n"}, {"exit", 2}}}));
  auto failed = shell_lenient_with_timeout(kSerial, "pm path x", 10s);
  ASSERT_TRUE(failed);
  // The failed `pm path` printed nothing on stdout, so the result is an empty text, not an error.
  EXPECT_EQ(*failed, "");
  auto listed = shell_lenient(kSerial, "ls");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "a\nb\n");

  auto events = logs_.with_message("Running adb shell (lenient)");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("serial"), kSerial);
  EXPECT_EQ(events[1].field("command"), "ls");
  EXPECT_EQ(events[0].span_names(), (std::vector<std::string>{"shell_lenient_with_timeout"}));
  // shell_lenient runs inside a shell_lenient_with_timeout span, so it hands its work to that
  // variant. The inner span's last field is the timeout it passed, in Duration's debug form.
  EXPECT_EQ(events[1].span_names(), (std::vector<std::string>{"shell_lenient", "shell_lenient_with_timeout"}));
  EXPECT_EQ(events[1].spans[1].fields.back().value, "10s");  // timeout in debug form
}

TEST_F(Runner, ShellVariantsRunInSpansWithTheirFields) {
  // With no rules, the default answer serves every call.
  scenario(json::array(), json{{"stdout", "x\n"}});
  ASSERT_TRUE(shell_with_timeout(kSerial, "id", 15s));
  ASSERT_TRUE(shell(kSerial, "id"));
  auto events = logs_.with_message("Running adb command");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].span_names(), (std::vector<std::string>{"shell_with_timeout"}));
  const auto& timed = events[0].spans[0].fields;
  // The span fields come in the order serial, command, timeout; plain shell's span carries only
  // the first two.
  ASSERT_EQ(timed.size(), 3u);
  EXPECT_EQ(timed[0].name, "serial");
  EXPECT_EQ(timed[1].name, "command");
  EXPECT_EQ(timed[1].value, "id");
  EXPECT_EQ(timed[2].name, "timeout");
  EXPECT_EQ(timed[2].value, "15s");
  ASSERT_EQ(events[1].span_names(), (std::vector<std::string>{"shell"}));
  EXPECT_EQ(events[1].spans[0].fields.size(), 2u);
}

TEST_F(Runner, ShellDecodesInvalidUtf8LossilyAndKeepsTrailingNewline) {
  // run_adb hands back the raw bytes. Each shell variant decodes them as UTF-8, puts U+FFFD (EF BF
  // BD) in place of the invalid byte and keeps the trailing newline.
  scenario(json::array(), json{{"stdout_b64", "Yf9iCg=="}});  // "a\xffb\n"
  auto bytes = run_adb(kSerial, {"exec-out", "cat"}, 10s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "a\xff" "b\n");
  for (auto text : {shell(kSerial, "cat"), shell_with_timeout(kSerial, "cat", 10s), shell_lenient(kSerial, "cat")}) {
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b\n");
  }
}

TEST_F(Runner, DeadlineEndsTheCallAndTheChildIsKilledAndReaped) {
  // The fake is never released here, so only the 700ms deadline can end the call.
  scenario(json::array(), json{{"hold_until_released", "adb"}, {"stdout", "late"}});
  auto started = std::chrono::steady_clock::now();
  auto out = run_adb(kSerial, {"wait-for-device"}, 700ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().outer(), "adb command timed out after 700ms");
  // A timeout has its own ErrorKind, and shell does not retry it.
  EXPECT_EQ(out.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(out.error().texts().size(), 1u);
  EXPECT_LT(elapsed, 10s);  // loose: the deadline, not the fake, ends the call
  EXPECT_EQ(started_args().size(), 1u);
  // no_child_left checks that the killed child was also waited for, so neither a running adb nor
  // an unreaped one remains.
  EXPECT_TRUE(no_child_left()) << "a timed-out adb must not run on";
}

// The shutdown's second signal ends a call in flight at once, and every
// later one fails without starting adb, except an undo's; a thread that has
// left its undo is an ordinary caller again.
TEST_F(Runner, EndingDeviceCallsSparesOnlyUndos) {
  scenario(json::array({{{"args", Argv{"-s", kSerial, "shell", "held"}}, {"hold_until_released", "held"}},
                        {{"args", Argv{"-s", kSerial, "get-state"}}, {"stdout", "device\n"}}}));
  auto held = std::async(std::launch::async, [] { return shell_with_timeout(kSerial, "held", 120s); });
  // The test waits until the held shell has really started adb, so that ending device calls
  // interrupts a call in flight and does not merely refuse one not yet begun.
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back() == "held"; }));
  { UndoCalls left_behind; }
  end_device_calls();
  auto ended = held.get();
  EXPECT_FALSE(ended);
  // Clearing the recorded calls lets the count below see only the calls made after the end.
  env_.forget_calls();
  auto refused = run_adb(kSerial, {"get-state"}, 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "the daemon is shutting down: device calls are ended");
  {
    UndoCalls undo;
    EXPECT_TRUE(run_adb(kSerial, {"get-state"}, 10s));
  }
  // The single call is the one made inside UndoCalls; the refused run started no adb.
  EXPECT_EQ(adb_calls().size(), 1u);
  // Device calls are allowed again before the held fake is released, so nothing later in the
  // process is refused.
  allow_device_calls();
  env_.release("held");
}

TEST_F(Runner, EveryRunnerNamesItsOwnDeadline) {
  Timings t = fast_timings();
  // Runners that take no timeout of their own use command_timeout and quote it; the _with_timeout
  // variants quote the value passed to them.
  t.command_timeout = 700ms;
  ScopedTimings shorter(t);
  scenario(json::array(), json{{"hold_until_released", "adb"}});
  auto expect_timeout = [](const Result<std::string>& r, const char* text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), text);
  };
  expect_timeout(run_adb_lenient(kSerial, {"root"}), "adb command timed out after 700ms");
  expect_timeout(shell_lenient(kSerial, "sleep 99"), "adb command timed out after 700ms");
  expect_timeout(shell_lenient_with_timeout(kSerial, "sleep 99", 600ms), "adb command timed out after 600ms");
  expect_timeout(shell_with_timeout(kSerial, "sleep 99", 500ms), "adb command timed out after 500ms");
  // A timeout is no transport error: one attempt only.
  expect_timeout(shell(kSerial, "sleep 99"), "adb command timed out after 700ms");
  // Five runners started five processes, so shell made a single attempt and ran no readiness wait.
  EXPECT_EQ(started_args().size(), 5u);
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
  EXPECT_TRUE(no_child_left());
}

TEST_F(Runner, HugeTimeoutMeansNoDeadline) {
  scenario(json::array(), json{{"stdout", "ok"}});
  // The test's name gives the rule: so large a timeout means no deadline, so the call must end
  // with the fake's answer, not an error.
  auto out = run_adb(kSerial, {"get-state"}, Duration::max());
  ASSERT_TRUE(out) << out.error().outer();
  EXPECT_EQ(*out, "ok");
}

class MissingAdb : public AdbFixture {
 protected:
  // The fixture is built with an empty argument, under which every runner below fails to start adb
  // with "No such file or directory".
  MissingAdb() : AdbFixture({}) {}
};

TEST_F(MissingAdb, EveryRunnerFailsToExecuteAndNothingIsRetried) {
  std::vector<Result<std::string>> results;
  results.push_back(run_adb(kSerial, {"get-state"}, 10s));
  results.push_back(run_adb(std::nullopt, {"devices", "-l"}, 10s));
  results.push_back(run_adb_lenient(kSerial, {"root"}));
  results.push_back(shell_with_timeout(kSerial, "id", 10s));
  results.push_back(shell(kSerial, "id"));
  results.push_back(shell_lenient(kSerial, "id"));
  results.push_back(shell_lenient_with_timeout(kSerial, "id", 10s));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    auto texts = r.error().texts();
    // A start failure is a two-text chain: the runner's context, with the OS error beneath it.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Failed to execute adb");
    EXPECT_EQ(texts[1], "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
  // Only the four strict runs (two run_adb, shell_with_timeout and shell) log this message; the
  // lenient ones log other texts. A start failure is no transport error, so shell adds no wait
  // events.
  EXPECT_EQ(logs_.with_message("Running adb command").size(), 4u);  // no readiness wait ran

  // screenrecord_spawn fails the same way, with its own context text.
  auto recorder = screenrecord_spawn(kSerial, "/sdcard/a.mp4", std::nullopt);
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error().outer(), "Failed to spawn adb screenrecord");
  EXPECT_EQ(recorder.error().texts()[1], "No such file or directory (os error 2)");
}

// Once the daemon pins its server, every adb child runs with
// ADB_SERVER_SOCKET set to it, whatever the environment names (the fake
// writes down the server it reached); with a refusal none starts at all,
// and each call says why.
TEST_F(Runner, AChildReachesThePinnedServerOrNoneRuns) {
  // Unpin clears the pin at scope end even when an assertion returns early, so the pin cannot
  // reach later tests.
  struct Unpin {
    ~Unpin() { pin_adb_server(std::nullopt, std::nullopt); }
  } unpin;
  scenario(json::array({{{"args", Argv{"devices"}}, {"stdout", "List of devices attached\n"}}}));
  // The environment names a different server, to show that the pin outranks it.
  testing::ScopedEnv named("ANDROID_ADB_SERVER_ADDRESS", "farm.test");
  pin_adb_server("tcp:127.0.0.1:5038", std::nullopt);
  ASSERT_TRUE(run_adb(std::nullopt, {"devices"}, 10s));
  // adb_command builds the command without running it. Its env must hold exactly one
  // ADB_SERVER_SOCKET entry, the pinned one.
  auto spawned = adb_command({"-s", kSerial, "logcat"});
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->program, "adb");
  ASSERT_TRUE(spawned->env);
  EXPECT_EQ(std::count(spawned->env->begin(), spawned->env->end(), "ADB_SERVER_SOCKET=tcp:127.0.0.1:5038"), 1);

  // A pin with no address and a reason makes every later call fail with that reason, and
  // adb_command returns no command.
  pin_adb_server(std::nullopt, "the name could not be looked up");
  auto refused = run_adb(std::nullopt, {"devices"}, 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "adb command not run: the name could not be looked up");
  EXPECT_FALSE(adb_command({"devices"}));
  // Only the first devices call reached the fake, and its record names the pinned server.
  const auto calls = env_.invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].server, "tcp:127.0.0.1:5038");
}

}  // namespace
}  // namespace brevanto::adb::test
