// The devicectl wrappers: argument lists, hints, the benign uninstall and start failures.
#include "ios/devicectl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>

#include "ios_test_support.h"
#include "support/fake_env.h"
#include "support/process_checks.h"
#include "support/temp_dir.h"

namespace brevanto::ios::device {
namespace {

namespace fs = std::filesystem;
using brevanto::testing::FakeEnv;
using nlohmann::json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

const char* kUdid = "00008030-001A35E11E88802E";

class Devicectl : public ios::testing::FakeToolsTest {
 protected:
  void answer(json rule) {
    rule["tool"] = "xcrun";
    env.set_scenario({{"rules", {rule}}});
  }
  std::vector<std::string> last_argv() const { return env.argv_of("xcrun").back(); }
};

TEST_F(Devicectl, InstallWritesItsJsonIntoAPrivateScratchFileThatIsRemoved) {
  answer({{"exit", 0}, {"write_arg_files", {{"--json-output", "{\"result\":{}}"}}}});
  ASSERT_TRUE(install_app_on_device(kUdid, "/builds/App.app"));
  auto argv = last_argv();
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 7),
              ElementsAre("devicectl", "device", "install", "app", "--device", kUdid, "--json-output"));
  EXPECT_EQ(argv[8], "/builds/App.app");
  fs::path scratch = argv[7];
  EXPECT_EQ(scratch.parent_path().parent_path(), tmp.path());
  EXPECT_FALSE(fs::exists(scratch.parent_path()));
  auto installed = logs.with_message("App installed on physical device");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].field("app_path"), "/builds/App.app");
  EXPECT_EQ(installed[0].span_names(), std::vector<std::string>{"install_app_on_device"});

  // A relative path that would read as an option is kept a path.
  ASSERT_TRUE(install_app_on_device(kUdid, "-App.app"));
  EXPECT_EQ(last_argv()[8], "./-App.app");
}

TEST_F(Devicectl, FailedInstallCarriesStderrAndTheHintWhenThereIsOne) {
  const std::string stderr_text =
      "ERROR: Failed to install the app on the device. (com.apple.dt.CoreDeviceError error 3002.)\n";
  answer({{"exit", 1},
          {"stderr", stderr_text},
          {"write_arg_files",
           {{"--json-output",
             R"({"error":{"code":3002,"userInfo":{"NSLocalizedDescription":{"string":"The device is locked."}}}})"}}}});
  auto with_hint = install_app_on_device(kUdid, "/builds/App.app");
  ASSERT_FALSE(with_hint);
  EXPECT_EQ(with_hint.error().outer(), std::string("Failed to install app on physical device ") + kUdid + ": " +
                                           stderr_text + "\n  hint: The device is locked.");
  EXPECT_FALSE(fs::exists(fs::path(last_argv()[7]).parent_path()));

  answer({{"exit", 1}, {"stderr", stderr_text}});
  auto without_file = install_app_on_device(kUdid, "/builds/App.app");
  ASSERT_FALSE(without_file);
  EXPECT_EQ(without_file.error().outer(),
            std::string("Failed to install app on physical device ") + kUdid + ": " + stderr_text);
}

TEST_F(Devicectl, UninstallTreatsAMissingAppAsUninstalled) {
  answer({{"exit", 0}});
  ASSERT_TRUE(uninstall_app_on_device(kUdid, "com.example.app"));
  EXPECT_EQ(last_argv(), (std::vector<std::string>{"devicectl", "device", "uninstall", "app", "--device", kUdid,
                                                   "com.example.app"}));
  EXPECT_TRUE(logs.has_message("App uninstalled from physical device"));

  for (const char* benign :
       {"ERROR: The app com.example.app is not installed.\n", "The application could not be found\n"}) {
    answer({{"exit", 1}, {"stderr", benign}});
    EXPECT_TRUE(uninstall_app_on_device(kUdid, "com.example.app")) << benign;
  }
  EXPECT_EQ(logs.with_message("App already not installed").size(), 2u);

  struct Case {
    const char* stdout_text;
    const char* stderr_text;
  } failures[] = {{"not installed\n", "ERROR: device busy\n"}, {"", "App Not Installed\n"}};
  for (const auto& f : failures) {
    answer({{"exit", 1}, {"stdout", f.stdout_text}, {"stderr", f.stderr_text}});
    auto failed = uninstall_app_on_device(kUdid, "com.example.app");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outer(),
              std::string("Failed to uninstall com.example.app from ") + kUdid + ": " + f.stderr_text);
  }
}

TEST_F(Devicectl, CopyToAndFromTheAppDataContainer) {
  ASSERT_TRUE(copy_app_container_to_device(kUdid, "com.example.app", {}));
  EXPECT_TRUE(env.invocations().empty());

  answer({{"exit", 0}});
  ASSERT_TRUE(copy_app_container_to_device(kUdid, "com.example.app", {"/state/Documents", "/state/Library"}));
  EXPECT_EQ(last_argv(),
            (std::vector<std::string>{"devicectl", "device", "copy", "to", "--device", kUdid, "--domain-type",
                                      "appDataContainer", "--domain-identifier", "com.example.app", "--destination",
                                      "/", "--remove-existing-content", "true", "--source", "/state/Documents",
                                      "--source", "/state/Library"}));
  ASSERT_TRUE(copy_app_container_from_device(kUdid, "com.example.app", "/state/out"));
  EXPECT_EQ(last_argv(), (std::vector<std::string>{"devicectl", "device", "copy", "from", "--device", kUdid,
                                                   "--domain-type", "appDataContainer", "--domain-identifier",
                                                   "com.example.app", "--source", "/", "--destination", "/state/out"}));

  answer({{"exit", 1}, {"stderr", "ERROR: The device is not connected.\n"}});
  auto to = copy_app_container_to_device(kUdid, "com.example.app", {"/state/Documents"});
  ASSERT_FALSE(to);
  EXPECT_EQ(to.error().outer(),
            std::string("Failed to copy app container to ") + kUdid + ": ERROR: The device is not connected.\n");
  auto from = copy_app_container_from_device(kUdid, "com.example.app", "/state/out");
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().outer(),
            std::string("Failed to copy app container from ") + kUdid + ": ERROR: The device is not connected.\n");
}

// Installs and copies move whole bundles and containers and keep a long
// deadline, but none runs without one: a wedged devicectl is killed and reaped.
TEST_F(Devicectl, EveryRunEndsAtItsDeadline) {
  answer({{"hold_ms", 20000}, {"write_arg_files", {{"--json-output", "{}"}}}});
  Timings short_waits{.uninstall_timeout = 200ms, .install_timeout = 300ms, .container_copy_timeout = 400ms};
  struct Case {
    Result<void> result;
    const char* text;
  } cases[] = {
      {install_app_on_device(kUdid, "/builds/App.app", short_waits),
       "xcrun devicectl device install app timed out after 300ms"},
      {uninstall_app_on_device(kUdid, "com.example.app", short_waits),
       "xcrun devicectl device uninstall app timed out after 200ms"},
      {copy_app_container_to_device(kUdid, "com.example.app", {"/a"}, short_waits),
       "xcrun devicectl device copy to timed out after 400ms"},
      {copy_app_container_from_device(kUdid, "com.example.app", "/b", short_waits),
       "xcrun devicectl device copy from timed out after 400ms"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(c.result.error().texts(), std::vector<std::string>{c.text});
  }
  for (pid_t pid : env.pids_of("xcrun")) EXPECT_TRUE(brevanto::testing::wait_process_gone(pid, 10s));
  // The install's scratch folder goes with it.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("brevanto-devicectl")) << entry.path();
  }
}

TEST_F(Devicectl, StartFailuresNameTheCommand) {
  FakeEnv bare(std::vector<std::string>{});
  FakeEnv::Activation no_xcrun(bare);
  struct Case {
    Result<void> result;
    const char* context;
  } cases[] = {
      {install_app_on_device(kUdid, "/builds/App.app"), "Failed to run xcrun devicectl device install app"},
      {uninstall_app_on_device(kUdid, "com.example.app"), "Failed to run xcrun devicectl device uninstall app"},
      {copy_app_container_to_device(kUdid, "com.example.app", {"/a"}), "Failed to run xcrun devicectl device copy to"},
      {copy_app_container_from_device(kUdid, "com.example.app", "/b"),
       "Failed to run xcrun devicectl device copy from"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.context;
    EXPECT_EQ(c.result.error().outer(), c.context);
    EXPECT_EQ(c.result.error().texts()[1], "No such file or directory (os error 2)");
  }
  // No scratch folder is left behind by the install that could not start.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("brevanto-devicectl")) << entry.path();
  }
}

// A bundle's Info.plist, as Xcode writes it (binary) or as text (XML), with
// containers `nesting` deep (the top dictionary, then arrays, the innermost
// one empty) beside the identifier.
std::string info_plist(const std::string& bundle_id, int nesting, bool binary) {
  plist_t root = plist_new_dict();
  if (!bundle_id.empty()) plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(bundle_id.c_str()));
  plist_t inner = plist_new_array();
  for (int i = 1; i < nesting; ++i) {
    plist_t outer = plist_new_array();
    plist_array_append_item(outer, inner);
    inner = outer;
  }
  plist_dict_set_item(root, "UIDeepThings", inner);
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &out, &length);
  } else {
    plist_to_xml(root, &out, &length);
  }
  std::string text(out, length);
  std::free(out);
  plist_free(root);
  return text;
}

// Before a physical reinstall, the bundle StartAgent cached says which app it
// is; a list nested deeper than any real one is refused before it is parsed.
TEST(BundleIdentifier, ReadFromTheBundlesInfoPlist) {
  brevanto::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string contents;  // empty: no Info.plist
    std::string result;    // the identifier, or the error
  } cases[] = {
      {"binary", info_plist("com.example.target", 3, true), "com.example.target"},
      {"XML", info_plist("com.example.target", 3, false), "com.example.target"},
      {"binary, as deep as allowed", info_plist("com.example.target", 32, true), "com.example.target"},
      {"XML, as deep as allowed", info_plist("com.example.target", 32, false), "com.example.target"},
      {"binary, deeper", info_plist("com.example.target", 33, true), "it is malformed or nests deeper than 32 levels"},
      {"XML, deeper", info_plist("com.example.target", 33, false), "it is malformed or nests deeper than 32 levels"},
      {"binary, cut short", info_plist("com.example.target", 3, true).substr(0, 60),
       "it is malformed or nests deeper than 32 levels"},
      {"no identifier", info_plist("", 1, false), "it has no CFBundleIdentifier"},
      {"not a property list", "<html></html>", "not a property list dictionary"},
      {"no Info.plist", "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = dir.file(c.name + ".app");
    fs::create_directories(bundle);
    if (!c.contents.empty()) brevanto::testing::write_file(bundle + "/Info.plist", c.contents);
    auto id = read_bundle_identifier(bundle);
    if (id) {
      EXPECT_EQ(*id, c.result);
    } else {
      EXPECT_EQ(id.error().texts().back(), c.result);
      EXPECT_EQ(id.error().outer(), "Failed to read " + bundle + "/Info.plist");
    }
  }
}

}  // namespace
}  // namespace brevanto::ios::device
