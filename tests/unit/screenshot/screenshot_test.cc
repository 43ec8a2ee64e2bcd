// Screen capture for replies: adb and simctl captures, the short PNG test,
// the scratch file's life, and the never-failing form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "ios/screenshot.h"
#include "screenshot/screenshot.h"
#include "support/fake_env.h"
#include "support/log_capture.h"

namespace brevanto::screenshot {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The eight-byte PNG signature followed by seven bytes of text, fifteen bytes in all, so a capture
// that passes the signature check can be compared byte for byte with what the fake tool returned.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
// Base64 of kPng, and of the signature's first half followed by other bytes.
const std::string kPngBase64 = "iVBORw0KGgpwaWN0dXJl";
const std::string kHalfSignatureBase64 = "iVBORwAAAAA=";

// Fixture over a fake environment that provides adb and xcrun. env_ is declared before active_, so
// it is built first for active_'s constructor and outlives it.
class Capture : public ::testing::Test {
 protected:
  Capture() : env_({"adb", "xcrun"}), active_(env_) {}

  // Replaces the whole scenario with one rule for the exact screencap command line, so each call
  // in a loop supersedes the previous answer instead of adding a rule.
  void screencap_answers(json answer) {
    answer["tool"] = "adb";
    answer["args"] = {"-s", "emulator-5554", "exec-out", "screencap", "-p"};
    env_.set_scenario({{"rules", {answer}}});
  }
  void simctl_answers(json answer) {
    answer["tool"] = "xcrun";
    // A prefix rather than a full argv, because simctl's last argument is the scratch path
    // generated for each capture.
    answer["args_prefix"] = {"simctl", "io", "SIM-1", "screenshot", "--type=png"};
    env_.set_scenario({{"rules", {answer}}});
  }
  // The scratch path simctl was given.
  std::string simctl_path() const {
    auto calls = env_.argv_of("xcrun");
    // The last argument of the latest xcrun call, or an empty string when xcrun never ran, which
    // fs::exists reports as absent.
    return calls.empty() ? "" : calls.back().back();
  }

  ::brevanto::testing::FakeEnv env_;
  ::brevanto::testing::FakeEnv::Activation active_;
};

TEST_F(Capture, AndroidPicturesComeFromScreencap) {
  screencap_answers({{"stdout_b64", kPngBase64}});
  EXPECT_EQ(capture("emulator-5554", false).value_or(""), kPng);

  // Seven bytes trip the length check, and the message names the count; twenty bytes without the
  // signature pass that check and fail the content check instead.
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"stdout", "1234567"}}, "screencap returned too few bytes (7), device may be locked"},
      {{{"stdout", "not a picture at all"}}, "screencap output does not appear to be valid PNG data"},
  };
  for (const auto& c : cases) {
    screencap_answers(c.answer);
    auto png = capture("emulator-5554", false);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().outer(), c.error);
  }
}

TEST_F(Capture, IosPicturesComeFromSimctlAndLeaveNoFile) {
  simctl_answers({{"write_arg_files_b64", {{"--type=png", kPngBase64}}}});
  auto png = ios::screenshot::capture("SIM-1");
  ASSERT_TRUE(png) << png.error().outer();
  EXPECT_EQ(*png, kPng);
  const std::string path = simctl_path();
  EXPECT_TRUE(path.starts_with("/tmp/brevanto_ios_screenshot_")) << path;
  // The template is 33 characters, so 69 in all leaves exactly 36 characters between the prefix
  // and the .png extension for each capture's identifier.
  EXPECT_EQ(path.size(), std::string("/tmp/brevanto_ios_screenshot_.png").size() + 36) << path;
  // The scratch file is removed once it has been read, so a successful capture leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(env_.argv_of("xcrun").back(),
            (std::vector<std::string>{"simctl", "io", "SIM-1", "screenshot", "--type=png", path}));

  // Only the first half of the signature is compared.
  simctl_answers({{"write_arg_files_b64", {{"--type=png", kHalfSignatureBase64}}}});
  // value_or yields an empty string on failure, so a size of eight shows this capture was accepted
  // whole.
  EXPECT_EQ(ios::screenshot::capture("SIM-1").value_or("").size(), 8u);
  // Each capture has a file of its own.
  EXPECT_NE(ios::screenshot::scratch_path(), ios::screenshot::scratch_path());
}

TEST_F(Capture, IosFailuresNameTheirCause) {
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"write_arg_files", {{"--type=png", "1234567"}}}}, "Screenshot data is not a valid PNG (got 7 bytes)"},
      // The first seven bytes of the signature: too short all the same.
      {{{"write_arg_files_b64", {{"--type=png", "iVBORw0KGg=="}}}}, "Screenshot data is not a valid PNG (got 7 bytes)"},
      {{{"write_arg_files", {{"--type=png", "GIF89a and more"}}}}, "Screenshot data is not a valid PNG (got 15 bytes)"},
      {{{"exit", 1}, {"stderr", "Invalid device: 00008030-001A\n"}},
       "Failed to capture screenshot from simulator SIM-1: Invalid device: 00008030-001A\n"},
      {{{"exit", 0}}, "Failed to read screenshot file"},
  };
  for (const auto& c : cases) {
    simctl_answers(c.answer);
    // The boolean picks the simulator path: true runs xcrun simctl, while false, as in the Android
    // test, runs adb screencap.
    auto png = capture("SIM-1", true);
    ASSERT_FALSE(png) << c.error;
    EXPECT_EQ(png.error().outer(), c.error);
    EXPECT_FALSE(fs::exists(simctl_path()));
  }
}

TEST_F(Capture, ForErrorRepliesFailuresBecomeEmptyBytes) {
  ::brevanto::testing::LogCapture logs;
  // With no device the capture is skipped outright: the result is empty and no tool is called.
  EXPECT_EQ(capture_for_error(std::nullopt, false), "");
  EXPECT_TRUE(env_.invocations().empty());

  simctl_answers({{"exit", 1}, {"stderr", "No devices are booted.\n"}});
  // The failure is not returned; it is logged at debug level with its cause and becomes empty
  // bytes.
  EXPECT_EQ(capture_for_error("SIM-1", true), "");
  EXPECT_TRUE(logs.contains(
      "DEBUG brevanto_core::screenshot: Failed to capture error screenshot: Failed to capture screenshot from "
      "simulator SIM-1: No devices are booted."));

  screencap_answers({{"stdout_b64", kPngBase64}});
  EXPECT_EQ(capture_for_error("emulator-5554", false), kPng);
}

TEST(CaptureTimings, SimctlIsGivenAMinute) {
  EXPECT_EQ(ios::screenshot::Timings{}.capture_timeout, std::chrono::seconds(60));
}

}  // namespace
}  // namespace brevanto::screenshot
