// The simctl wrappers as a table, the clipboard's privacy, container clearing and the retry classifier.
#include "ios/simctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/process_checks.h"
#include "support/temp_dir.h"

namespace brevanto::ios::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevanto::testing::FakeEnv;
using brevanto::testing::TempDir;
using brevanto::testing::write_file;
using brevanto::testing::LogCapture;

// Makes every wrapper's result a Result<std::string> so one table can hold them all: an error
// passes through unchanged and a void success becomes the empty string.
template <class T>
Result<std::string> as_text(Result<T> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return std::string();
  } else {
    return *result;
  }
}

// One row per simctl wrapper: how to call it, the xcrun argv it must produce, and the texts
// expected on success, on a failing exit, on a missing xcrun and on a time-out.
struct Operation {
  const char* name;
  // Takes the Timings so the same row runs both with defaults and with a 200 ms time-out.
  std::function<Result<std::string>(const Timings&)> call;
  std::vector<std::string> argv;
  std::string value_on_success;        // with the tool printing kPrinted
  std::optional<std::string> failure;  // with the tool failing with kStderr; nullopt: still success
  std::string start_context;
  std::string shown_name;  // in the time-out error
};

// Leading spaces and a trailing newline tell trimming apart: get_app_container yields the path
// without them, get_clipboard returns this text unchanged, and the other wrappers ignore stdout.
const std::string kPrinted = "  /Users/ci/Library/Developer/CoreSimulator/Devices/SIM/data/Containers/Data/App\n";
// Most failure texts end with this stderr verbatim, newline included; set_clipboard's failure text
// carries none of it.
const std::string kStderr =
    "An error was encountered processing the command (domain=FBSOpenApplicationServiceErrorDomain, code=4):\n";

// terminate_app is the one row whose failing exit still succeeds, and set_clipboard the one whose
// argv has no payload, since its text goes to stdin.
std::vector<Operation> operations() {
  return {
      {"launch_app",
       [](const Timings& t) { return as_text(launch_app("SIM", "com.example.app", t)); },
       {"simctl", "launch", "SIM", "com.example.app"},
       "",
       "Failed to launch com.example.app on SIM: " + kStderr,
       "Failed to run xcrun simctl launch",
       "xcrun simctl launch"},
      {"terminate_app",
       [](const Timings& t) { return as_text(terminate_app("SIM", "com.example.app", t)); },
       {"simctl", "terminate", "SIM", "com.example.app"},
       "",
       std::nullopt,
       "Failed to run xcrun simctl terminate",
       "xcrun simctl terminate"},
      {"get_app_container",
       [](const Timings& t) { return as_text(get_app_container("SIM", "com.example.app", t)); },
       {"simctl", "get_app_container", "SIM", "com.example.app", "data"},
       "/Users/ci/Library/Developer/CoreSimulator/Devices/SIM/data/Containers/Data/App",
       "Failed to get app container for com.example.app on SIM: " + kStderr,
       "Failed to get app container",
       "xcrun simctl get_app_container"},
      {"get_clipboard",
       [](const Timings& t) { return as_text(get_clipboard("SIM", t)); },
       {"simctl", "pbpaste", "SIM"},
       kPrinted,
       "Failed to get clipboard on SIM: " + kStderr,
       "Failed to run xcrun simctl pbpaste",
       "xcrun simctl pbpaste"},
      {"set_clipboard",
       [](const Timings& t) { return as_text(set_clipboard("SIM", "secret clipboard text", t)); },
       {"simctl", "pbcopy", "SIM"},
       "",
       "Failed to set clipboard on SIM",
       "Failed to run xcrun simctl pbcopy",
       "xcrun simctl pbcopy"},
      {"set_appearance",
       [](const Timings& t) { return as_text(set_appearance("SIM", "dark", t)); },
       {"simctl", "ui", "SIM", "appearance", "dark"},
       "",
       "Failed to set appearance to dark on SIM: " + kStderr,
       "Failed to run xcrun simctl ui appearance",
       "xcrun simctl ui appearance"},
      {"grant_permission",
       [](const Timings& t) { return as_text(grant_permission("SIM", "com.example.app", "photos", t)); },
       {"simctl", "privacy", "SIM", "grant", "photos", "com.example.app"},
       "",
       "Failed to grant photos permission for com.example.app on SIM: " + kStderr,
       "Failed to run xcrun simctl privacy grant",
       "xcrun simctl privacy grant"},
      {"revoke_permission",
       [](const Timings& t) { return as_text(revoke_permission("SIM", "com.example.app", "location", t)); },
       {"simctl", "privacy", "SIM", "revoke", "location", "com.example.app"},
       "",
       "Failed to revoke location permission for com.example.app on SIM: " + kStderr,
       "Failed to run xcrun simctl privacy revoke",
       "xcrun simctl privacy revoke"},
  };
}

TEST(SimctlOperations, ArgumentsResultsAndErrorTexts) {
  // Each row runs four phases on a fresh FakeEnv: a zero exit, a failing exit, a hang past the
  // deadline, and xcrun missing from PATH.
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    FakeEnv env({"xcrun"});
    FakeEnv::Activation active(env);
    LogCapture logs;

    env.set_scenario({{"rules", {{{"tool", "xcrun"}, {"exit", 0}, {"stdout", kPrinted}}}}});
    auto succeeded = op.call({});
    ASSERT_TRUE(succeeded) << succeeded.error().outer();
    EXPECT_EQ(*succeeded, op.value_on_success);
    // argv_of holding one entry shows a successful call runs xcrun exactly once.
    EXPECT_EQ(env.argv_of("xcrun"), std::vector<std::vector<std::string>>{op.argv});

    env.set_scenario({{"rules", {{{"tool", "xcrun"}, {"exit", 1}, {"stderr", kStderr}}}}});
    auto failed = op.call({});
    if (op.failure) {
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().outer(), *op.failure);
      EXPECT_EQ(failed.error().texts().size(), 1u);  // the tool's failure is a new error, not a context
    } else {
      EXPECT_TRUE(failed);
    }

    // Every event of the operation runs inside its span.
    for (const auto& e : logs.events()) {
      // Only events under the device target are checked; each must sit in exactly one span, named
      // like the row, e.g. launch_app.
      if (e.target == "brevanto_core::ios::device") {
        EXPECT_EQ(e.span_names(), std::vector<std::string>{op.name}) << e.message;
      }
    }

    // A tool that hangs is killed and reaped at the deadline.
    env.set_scenario({{"rules", {{{"tool", "xcrun"}, {"hold_ms", 20000}, {"ignore_stdin", true}}}}});
    // With simctl_timeout at 200 ms, launch_app's only error text is 'xcrun simctl launch timed
    // out after 200ms', of kind Timeout.
    auto timed_out = op.call(Timings{.simctl_timeout = 200ms});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(timed_out.error().texts(), std::vector<std::string>{std::string(op.shown_name) + " timed out after 200ms"});
    // pids_of covers every xcrun started in this row, earlier phases too; each must be gone within
    // 10 s.
    for (pid_t pid : env.pids_of("xcrun")) EXPECT_TRUE(brevanto::testing::wait_process_gone(pid, 10s));

    // An empty FakeEnv takes xcrun off PATH: the spawn fails, the OS text becomes the second error
    // text and the row's start context the outer one.
    FakeEnv bare(std::vector<std::string>{});
    FakeEnv::Activation no_xcrun(bare);
    auto not_started = op.call({});
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().outer(), op.start_context);
    EXPECT_EQ(not_started.error().texts()[1], "No such file or directory (os error 2)");
  }
}

// Only simctl's own answer for a missing app says the app has no container;
// any other failure says nothing about the app.
TEST(SimctlOperations, ContainerLookupTellsAMissingAppFromALookupThatDidNotLook) {
  // Exit 2 alone does not decide: only exit 2 with simctl's no-such-app text gives NotFound, while
  // exit 2 with kStderr stays Other.
  FakeEnv env({"xcrun"});
  FakeEnv::Activation active(env);
  struct Case {
    const char* name;
    nlohmann::json answer;
    ErrorKind kind;
  } cases[] = {
      {"simctl knows no such app", {{"exit", 2}, {"stderr", testing::kSimctlNoSuchApp}}, ErrorKind::NotFound},
      // simctl ran, but did not look for the app.
      {"simulator shut down", {{"exit", 149}, {"stderr", testing::kSimctlShutDown}}, ErrorKind::Other},
      {"unknown UDID", {{"exit", 148}, {"stderr", "Invalid device: SIM\n"}}, ErrorKind::Other},
      {"CoreSimulator failing", {{"exit", 2}, {"stderr", kStderr}}, ErrorKind::Other},
      {"xcrun cannot find simctl",
       {{"exit", 72}, {"stderr", "xcrun: error: unable to find utility \"simctl\", not a developer tool or in PATH\n"}},
       ErrorKind::Other},
      {"simctl dies of a signal", {{"signal", 6}}, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rule is the tool selector with the case's answer merged in, so a case can give an exit
    // and stderr or only a signal.
    nlohmann::json rule = {{"tool", "xcrun"}};
    rule.update(c.answer);
    env.set_scenario({{"rules", {rule}}});
    auto container = get_app_container("SIM", "com.example.app");
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error().kind(), c.kind);
  }
  // The loop's last scenario, death by signal 6, is still set, so this call fails the same way and
  // the outer text names the signal.
  auto killed = get_app_container("SIM", "com.example.app");
  EXPECT_EQ(killed.error().outer(), "Failed to get app container for com.example.app on SIM: signal: 6 (SIGABRT)");
}

TEST(SimctlOperations, LaunchAndTerminateEvents) {
  FakeEnv env({"xcrun"});
  FakeEnv::Activation active(env);
  LogCapture logs;
  // Both rules match by argv and give no exit code; the ASSERT_TRUEs below show such a run counts
  // as success.
  env.set_scenario({{"rules", {{{"tool", "xcrun"}, {"args", {"simctl", "launch", "SIM", "com.example.app"}}},
                               {{"tool", "xcrun"}, {"args", {"simctl", "terminate", "SIM", "com.example.app"}}}}}});
  ASSERT_TRUE(launch_app("SIM", "com.example.app"));
  auto launched = logs.with_message("App launched on simulator");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].field("bundle_id"), "com.example.app");
  ASSERT_TRUE(terminate_app("SIM", "com.example.app"));
  EXPECT_FALSE(logs.has_message("simctl terminate returned non-zero (app may not be running)"));

  // A non-zero terminate still returns success and is only logged at Debug, with stderr's newline
  // escaped to a backslash and n in the field.
  env.set_scenario({{"rules", {{{"tool", "xcrun"}, {"exit", 3}, {"stderr", "found nothing to terminate\n"}}}}});
  ASSERT_TRUE(terminate_app("SIM", "com.example.app"));
  auto not_running = logs.with_message("simctl terminate returned non-zero (app may not be running)");
  ASSERT_EQ(not_running.size(), 1u);
  EXPECT_EQ(not_running[0].level, log::Level::Debug);
  EXPECT_EQ(not_running[0].field("stderr"), "found nothing to terminate\\n");
}

TEST(SimctlOperations, ClipboardThatTheToolDidNotTakeIsAnError) {
  FakeEnv env({"xcrun"});
  FakeEnv::Activation active(env);
  // The first rule answers once and ignores stdin; the second then fails with exit 1, so the two
  // calls meet different tools. The first call writes 1 << 20, that is 1,048,576, bytes.
  env.set_scenario({{"rules",
                     {{{"tool", "xcrun"}, {"args", {"simctl", "pbcopy", "SIM"}}, {"ignore_stdin", true}, {"times", 1}},
                      {{"tool", "xcrun"}, {"args", {"simctl", "pbcopy", "SIM"}}, {"exit", 1}}}}});
  // More than a pipe holds, so the write still waits when the tool exits.
  auto lost = set_clipboard("SIM", std::string(1 << 20, 'x'));
  ASSERT_FALSE(lost);
  // The lost write surfaces as the OS's broken pipe text alone, with no context added.
  EXPECT_EQ(lost.error().texts(), std::vector<std::string>{"Broken pipe (os error 32)"});
  // Here the tool reads the text and then exits 1, giving the wrapper's own failure text.
  auto refused = set_clipboard("SIM", "text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().texts(), std::vector<std::string>{"Failed to set clipboard on SIM"});
  // Two runs in all show a failed write is not retried.
  EXPECT_EQ(env.argv_of("xcrun").size(), 2u);
}

TEST(SimctlOperations, ClipboardTextGoesToStdinAndNeverIntoTheLog) {
  FakeEnv env({"xcrun"});
  FakeEnv::Activation active(env);
  env.set_scenario({{"rules", {{{"tool", "xcrun"}, {"args", {"simctl", "pbcopy", "SIM"}}, {"exit", 0}}}}});
  LogCapture logs;
  // Non-ASCII and a newline check that the text reaches stdin byte for byte; the empty text below
  // must still go through, as an empty stdin.
  const std::string secret = "hunter2 — päss\nword";
  ASSERT_TRUE(set_clipboard("SIM", secret));
  ASSERT_TRUE(set_clipboard("SIM", ""));
  auto calls = env.invocations();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].stdin_text, secret);
  EXPECT_EQ(calls[1].stdin_text, "");
  // The secret must appear in no event message and in no field value.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos);
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << f.name;
  }
}

// container lies inside dir but is not created by the fixture; outside is a separate tree that the
// links point into and that must survive.
class ClearContainer : public ::testing::Test {
 protected:
  void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path.string(), "data");
  }
  TempDir dir;
  fs::path container = dir.path() / "container";
  TempDir outside;
  LogCapture logs;
};

TEST_F(ClearContainer, EmptiesTheContainerKeepingFoldersAndNeverFollowingLinks) {
  make_file(container / "top.txt");
  make_file(container / "Documents" / "nested" / "deeper" / "file.db");
  fs::create_directories(container / "Documents" / "empty");
  make_file(container / "library" / "lower-case.txt");
  make_file(container / "Library" / "Caches" / "cache.bin");
  make_file(container / "Library" / "Preferences" / "com.example.app.plist");
  make_file(container / "Library" / "cookie");
  make_file(outside.path() / "precious" / "keep.txt");
  make_file(outside.path() / "also-keep.txt");
  // Links to a folder, to a file, to a missing target and, inside Library, to the whole outside
  // tree.
  fs::create_directory_symlink(outside.path() / "precious", container / "LinkedFolder");
  fs::create_symlink(outside.path() / "also-keep.txt", container / "linked-file");
  fs::create_symlink(outside.path() / "gone", container / "dangling");
  fs::create_directory_symlink(outside.path(), container / "Library" / "link-out");

  ASSERT_TRUE(clear_container(container.string()));

  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(container)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  // Only folders remain at the top: the file link and the dangling link are gone, while
  // LinkedFolder is now a real, empty folder.
  EXPECT_EQ(top, (std::vector<std::string>{"Documents", "Library", "LinkedFolder", "library"}));
  for (const char* folder : {"Documents", "Library", "LinkedFolder", "library"}) {
    // symlink_status does not follow links, so a folder that is still a link fails here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(container / folder))) << folder;
    EXPECT_TRUE(fs::is_empty(container / folder)) << folder;
  }
  // Both outside files survive, so nothing was deleted through a link.
  EXPECT_TRUE(fs::exists(outside.path() / "precious" / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "also-keep.txt"));
  auto cleared = logs.with_message("Cleared app data container");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].field("container_path"), container.string());
}

// When Library itself is a link, the outside file survives and Library becomes a real, empty
// folder.
TEST_F(ClearContainer, LibraryThatIsALinkIsReplacedNotEmptiedThroughTheLink) {
  make_file(outside.path() / "keep.txt");
  fs::create_directories(container);
  fs::create_directory_symlink(outside.path(), container / "Library");
  ASSERT_TRUE(clear_container(container.string()));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(container / "Library")));
  EXPECT_TRUE(fs::is_empty(container / "Library"));
}

TEST_F(ClearContainer, MissingContainerOrLibraryIsFine) {
  // A container that does not exist is success, logged as missing, with no summary event.
  ASSERT_TRUE(clear_container(container.string()));
  EXPECT_FALSE(fs::exists(container));
  EXPECT_TRUE(logs.has_message("Container path does not exist: " + container.string()));
  EXPECT_FALSE(logs.has_message("Cleared app data container"));

  // A container without Library is emptied, and Library is not created.
  make_file(container / "tmp" / "x");
  ASSERT_TRUE(clear_container(container.string()));
  EXPECT_TRUE(fs::is_empty(container / "tmp"));
  EXPECT_FALSE(fs::exists(container / "Library"));
}

// Matching ignores case: 'operation timed out', or NSPOSIXErrorDomain with code=60, is retryable;
// code=61, a cut-off 'operation timed' and the empty text are not.
TEST(RetryableOpenUrlError, MatchesTimeoutTextsInAnyCase) {
  struct Case {
    const char* message;
    bool retryable;
  } cases[] = {
      {"The Operation Timed Out", true},
      {"error: OPERATION TIMED OUT while opening", true},
      {"Error Domain=NSPOSIXErrorDomain, Code=60 \"Operation timed out\"", true},
      {"failed: NSPosixErrorDomain, code=60", true},
      {"failed: nsposixerrordomain CODE=60", true},
      {"failed: NSPOSIXErrorDomain, code=61", false},
      {"failed: NSPOSIXErrorDomain code=61 (Connection refused)", false},
      {"operation timed", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_open_url_error(c.message), c.retryable) << c.message;
}

}  // namespace
}  // namespace brevanto::ios::device
