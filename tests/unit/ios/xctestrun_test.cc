// xctestrun patching: suffixes, placeholder resolution read back with libplist, PlistBuddy runs.
#include "ios/xctestrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::ios::agent_launch {
namespace {

using brevanto::testing::FakeEnv;
using brevanto::testing::read_file;
using brevanto::testing::TempDir;
using brevanto::testing::write_file;
using brevanto::testing::LogCapture;
using brevanto::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The file's list, or null.
PlistPtr parsed(const std::string& text) {
  // A parse error and a text that parses to no root both give null here.
  auto root = parse_plist(text);
  return root ? std::move(*root) : nullptr;
}

// The string at a path of dictionary keys and array indexes ("#0").
std::string string_at(plist_t node, std::initializer_list<std::string> path) {
  // A step '#n' indexes an array and any other step looks up a dictionary key; a null node before
  // a step gives '<missing>', and a final node that is null or not a string gives '<not a
  // string>'.
  for (const auto& step : path) {
    if (!node) return "<missing>";
    if (step.starts_with("#")) {
      node = plist_array_get_item(node, static_cast<uint32_t>(std::stoul(step.substr(1))));
    } else {
      node = plist_dict_get_item(node, step.c_str());
    }
  }
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  return plist_get_string_ptr(node, nullptr);
}

// Wraps a body in the XML declaration, DOCTYPE and plist element so the test lists stay short.
std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">" +
         body + "</plist>\n";
}

// The placeholder sits twice in one string, in an array element and as a key; the integer and the
// metadata dictionary give non-string values to walk past.
const std::string kXctestrun = xml_plist(
    "<dict>"
    "<key>TestConfigurations</key><array><dict><key>TestTargets</key><array><dict>"
    "<key>TestHostPath</key><string>__BREVANTO_PKG__/Build/__BREVANTO_PKG__</string>"
    "<key>DependentProductPaths</key><array><string>__BREVANTO_PKG__/A.app</string><string>/fixed</string></array>"
    "<key>__BREVANTO_PKG__</key><string>key holds it</string>"
    "<key>Count</key><integer>3</integer>"
    "</dict></array></dict></array>"
    "<key>__xctestrun_metadata__</key><dict><key>FormatVersion</key><integer>2</integer></dict>"
    "</dict>");

// A group is '.launch' or '.attach', then '.port' with at least one digit, then
// '.patched.xctestrun'; whole groups are stripped from the end, so two stacked groups leave the
// base and a name that is only a group leaves ''.
TEST(StripPatchedSuffixes, RemovesOnlyWholeSuffixGroups) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/w/Agent.xctestrun", "/w/Agent.xctestrun"},
      {"/w/Agent.xctestrun.launch.port18700.patched.xctestrun", "/w/Agent.xctestrun"},
      {"/w/Agent.xctestrun.attach.port1.patched.xctestrun.launch.port18700.patched.xctestrun", "/w/Agent.xctestrun"},
      {"A.launch.port.patched.xctestrun", "A.launch.port.patched.xctestrun"},
      {"A.launch.port7x.patched.xctestrun", "A.launch.port7x.patched.xctestrun"},
      {"A.debug.port7.patched.xctestrun", "A.debug.port7.patched.xctestrun"},
      {".launch.port7.patched.xctestrun", ""},
      {"launch.port7.patched.xctestrun", "launch.port7.patched.xctestrun"},
      {".patched.xctestrun", ".patched.xctestrun"},
      {"port7.patched.xctestrun", "port7.patched.xctestrun"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_patched_suffixes(c.in), c.out) << c.in;
}

TEST(PatchedPath, EncodesModeAndPortWithoutStacking) {
  EXPECT_EQ(patched_xctestrun_path("/w/Agent.xctestrun", 18700, false),
            "/w/Agent.xctestrun.launch.port18700.patched.xctestrun");
  // The path is built from the stripped base, so re-patching a patched path swaps mode and port
  // rather than stacking a second group.
  EXPECT_EQ(patched_xctestrun_path("/w/Agent.xctestrun.launch.port18700.patched.xctestrun", 18701, true),
            "/w/Agent.xctestrun.attach.port18701.patched.xctestrun");
}

TEST(ReplaceInPlistValue, RewritesStringValuesOnlyAndVisitsEverything) {
  auto root = parsed(kXctestrun);
  ASSERT_TRUE(root);
  // Returns whether any value changed: TestHostPath holds the placeholder twice and both go,
  // giving '/dir/Build//dir', and the second call finds none left, so it returns false.
  EXPECT_TRUE(replace_in_plist_value(root.get(), "__BREVANTO_PKG__", "/dir"));
  plist_t target = plist_array_get_item(
      plist_dict_get_item(plist_array_get_item(plist_dict_get_item(root.get(), "TestConfigurations"), 0),
                          "TestTargets"),
      0);
  EXPECT_EQ(string_at(target, {"TestHostPath"}), "/dir/Build//dir");
  EXPECT_EQ(string_at(target, {"DependentProductPaths", "#0"}), "/dir/A.app");
  EXPECT_EQ(string_at(target, {"DependentProductPaths", "#1"}), "/fixed");
  EXPECT_EQ(string_at(target, {"__BREVANTO_PKG__"}), "key holds it");  // keys are never changed
  EXPECT_FALSE(replace_in_plist_value(root.get(), "__BREVANTO_PKG__", "/dir"));
}

class ResolvePlaceholders : public ::testing::Test {
 protected:
  TempDir dir;
  // Each test writes its own text to patched before resolving.
  std::string patched = dir.file("copy.xctestrun");
};

TEST_F(ResolvePlaceholders, ReplacesWithTheGivenFilesDirectory) {
  write_file(patched, kXctestrun);
  LogCapture logs;
  // The placeholder becomes the folder of the second argument, '/builds/x', not that of the file
  // being rewritten.
  ASSERT_TRUE(resolve_pkg_placeholders(patched, "/builds/x/Agent.xctestrun"));
  auto root = parsed(read_file(patched));
  ASSERT_TRUE(root);
  EXPECT_EQ(string_at(root.get(), {"TestConfigurations", "#0", "TestTargets", "#0", "TestHostPath"}),
            "/builds/x/Build//builds/x");
  EXPECT_TRUE(logs.has_message("Resolved __BREVANTO_PKG__ → /builds/x"));
}

TEST_F(ResolvePlaceholders, BareFileNameGivesTheEmptyText) {
  write_file(patched, kXctestrun);
  // A bare file name has an empty folder, so '__BREVANTO_PKG__/Build/__BREVANTO_PKG__' becomes
  // '/Build/'.
  ASSERT_TRUE(resolve_pkg_placeholders(patched, "Agent.xctestrun"));
  auto root = parsed(read_file(patched));
  EXPECT_EQ(string_at(root.get(), {"TestConfigurations", "#0", "TestTargets", "#0", "TestHostPath"}), "/Build/");
}

TEST_F(ResolvePlaceholders, LeavesTheFileUntouchedWhenNoValueHoldsThePlaceholder) {
  // The first text holds the placeholder only as a key; the second has no placeholder and is not
  // even a plist, yet the call succeeds, so such text is not reported as unparsable.
  for (const std::string& text :
       {xml_plist("<dict><key>__BREVANTO_PKG__</key><string>x</string></dict>"),  // only a key
        std::string("<plist>no placeholder, not even a plist</plist>")}) {
    write_file(patched, text);
    LogCapture logs;
    ASSERT_TRUE(resolve_pkg_placeholders(patched, "/w/A.xctestrun"));
    // The file stays byte for byte the same and no agent_launch event is logged.
    EXPECT_EQ(read_file(patched), text);
    for (const auto& e : logs.events()) EXPECT_NE(e.target, "brevanto_core::ios::agent_launch") << e.message;
  }
}

TEST_F(ResolvePlaceholders, ReportsUnreadableAndUnparsableFiles) {
  // Invalid UTF-8 fails at reading, before any parse.
  write_file(patched, "__BREVANTO_PKG__ \xff\xfe");
  auto invalid_utf8 = resolve_pkg_placeholders(patched, "/w/A.xctestrun");
  ASSERT_FALSE(invalid_utf8);
  EXPECT_EQ(invalid_utf8.error().outer(), "Failed to read patched xctestrun");

  // A missing file carries the OS text under the read context.
  auto missing = resolve_pkg_placeholders(dir.file("absent"), "/w/A.xctestrun");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().texts(),
              ElementsAre("Failed to read patched xctestrun", "No such file or directory (os error 2)"));

  // Truncated XML reads fine but fails to parse.
  write_file(patched, "<plist><dict><key>a</key><string>__BREVANTO_PKG__</strin");
  auto broken = resolve_pkg_placeholders(patched, "/w/A.xctestrun");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().outer(), "Failed to parse xctestrun plist");
}

class PatchXctestrun : public ::testing::Test {
 protected:
  PatchXctestrun() {
    // Any PlistBuddy run whose argv starts with '-c Add ' succeeds; every other run, such as the
    // Delete run, exits 1 with 'Entry Does Not Exist', which patching must tolerate.
    env.set_scenario({{"rules",
                       {{{"tool", "PlistBuddy"}, {"args_regex", "^-c Add "}, {"exit", 0}},
                        {{"tool", "PlistBuddy"}, {"exit", 1}, {"stderr", "Delete: Entry Does Not Exist\n"}}}}});
    write_file(given, kXctestrun);
  }
  FakeEnv env{{"PlistBuddy"}};
  FakeEnv::Activation active{env};
  // BREVANTO_PLISTBUDDY points plist_buddy_path() at the fake.
  ScopedEnv plist_buddy{"BREVANTO_PLISTBUDDY", env.bin_dir() + "/PlistBuddy"};
  TempDir dir;
  std::string given = dir.file("Agent.xctestrun");
};

TEST_F(PatchXctestrun, WritesACopyBesideTheGivenFileAndRunsDeleteThenAdd) {
  auto patched = patch_xctestrun(given, "com.example.app", 18700, false);
  ASSERT_TRUE(patched) << patched.error().outer();
  // The copy is named from the given path by patched_xctestrun_path, here launch mode on port
  // 18700.
  EXPECT_EQ(*patched, given + ".launch.port18700.patched.xctestrun");
  EXPECT_EQ(read_file(given), kXctestrun);  // the given file is only read

  auto root = parsed(read_file(*patched));
  ASSERT_TRUE(root);
  // Placeholders resolve to the given file's folder, the temp dir.
  EXPECT_EQ(string_at(root.get(), {"TestConfigurations", "#0", "TestTargets", "#0", "TestHostPath"}),
            dir.path().string() + "/Build/" + dir.path().string());

  const std::string p = ":TestConfigurations:0:TestTargets:0";
  auto runs = env.argv_of("PlistBuddy");
  // One Delete run, then one Add run, each with five -c commands and the file last; the Delete run
  // fails in this fixture, yet patching succeeds.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{"-c", "Delete " + p + ":UITargetAppBundleIdentifier", "-c",
                                      "Delete " + p + ":EnvironmentVariables:BREVANTO_TARGET_BUNDLE_ID", "-c",
                                      "Delete " + p + ":EnvironmentVariables:BREVANTO_AGENT_PORT", "-c",
                                      "Delete " + p + ":TestingEnvironmentVariables:BREVANTO_TARGET_BUNDLE_ID", "-c",
                                      "Delete " + p + ":TestingEnvironmentVariables:BREVANTO_AGENT_PORT", *patched}));
  EXPECT_EQ(runs[1],
            (std::vector<std::string>{
                "-c", "Add " + p + ":UITargetAppBundleIdentifier string com.example.app", "-c",
                "Add " + p + ":EnvironmentVariables:BREVANTO_TARGET_BUNDLE_ID string com.example.app", "-c",
                "Add " + p + ":EnvironmentVariables:BREVANTO_AGENT_PORT string 18700", "-c",
                "Add " + p + ":TestingEnvironmentVariables:BREVANTO_TARGET_BUNDLE_ID string com.example.app", "-c",
                "Add " + p + ":TestingEnvironmentVariables:BREVANTO_AGENT_PORT string 18700", *patched}));
}

TEST_F(PatchXctestrun, AttachModeAddsTheAttachKeysLast) {
  auto patched = patch_xctestrun(given, "com.example.app", 18701, true);
  ASSERT_TRUE(patched);
  EXPECT_EQ(*patched, given + ".attach.port18701.patched.xctestrun");
  auto runs = env.argv_of("PlistBuddy");
  ASSERT_EQ(runs.size(), 2u);
  // Attach mode adds two commands, 7 in all: 7 pairs of -c and command plus the file make 15
  // items, and the attach keys are the 6th and 7th commands, at indexes 11 and 13.
  ASSERT_EQ(runs[1].size(), 15u);
  const std::string p = ":TestConfigurations:0:TestTargets:0";
  EXPECT_EQ(runs[0][11], "Delete " + p + ":EnvironmentVariables:BREVANTO_ATTACH_TO_RUNNING_APP");
  EXPECT_EQ(runs[1][11], "Add " + p + ":EnvironmentVariables:BREVANTO_ATTACH_TO_RUNNING_APP string 1");
  EXPECT_EQ(runs[1][13], "Add " + p + ":TestingEnvironmentVariables:BREVANTO_ATTACH_TO_RUNNING_APP string 1");
}

TEST_F(PatchXctestrun, StartsFromAFreshCopyAndSurvivesAnAlreadyPatchedInput) {
  std::string patched = given + ".launch.port18700.patched.xctestrun";
  // A stale file under the target name is replaced by a fresh copy of the given file.
  write_file(patched, "left over from an earlier launch");
  ASSERT_TRUE(patch_xctestrun(given, "com.example.app", 18700, false));
  EXPECT_NE(read_file(patched).find("<plist"), std::string::npos);

  // Given the patched file itself for the same mode and port, it must not be emptied.
  std::string before = read_file(patched);
  // Stripping the patched path gives the given path back, so the target is the input itself; the
  // fake PlistBuddy edits nothing and no placeholder is left, so equal contents show the copy did
  // not truncate it.
  auto again = patch_xctestrun(patched, "com.example.app", 18700, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, patched);
  EXPECT_EQ(read_file(patched), before);
}

TEST_F(PatchXctestrun, Failures) {
  // A missing input fails at the copy, with the OS text under it.
  auto missing = patch_xctestrun(dir.file("absent.xctestrun"), "com.example.app", 18700, false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().texts(),
              ElementsAre("Failed to copy xctestrun file", "No such file or directory (os error 2)"));

  // Each of these ids is refused before any PlistBuddy run, as the empty argv list after the loop
  // shows.
  for (const char* bad : {"com.example app", "a;b", "x:y", "", "com.\"quoted\""}) {
    auto refused = patch_xctestrun(given, bad, 18700, false);
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().outer(), HasSubstr("Invalid bundle id")) << bad;
  }
  EXPECT_TRUE(env.argv_of("PlistBuddy").empty());

  // With every run failing, the Add run's failure ends patching, and its stderr is quoted
  // verbatim, newline included.
  env.set_scenario({{"rules", {{{"tool", "PlistBuddy"}, {"exit", 1}, {"stderr", "Add: Entry Already Exists\n"}}}}});
  auto add_failed = patch_xctestrun(given, "com.example.app", 18700, false);
  ASSERT_FALSE(add_failed);
  EXPECT_EQ(add_failed.error().outer(), "PlistBuddy failed to patch xctestrun: Add: Entry Already Exists\n");

  // Pointing the setting at a missing file makes the spawn fail.
  ScopedEnv no_tool{"BREVANTO_PLISTBUDDY", dir.file("no-such-PlistBuddy")};
  auto not_found = patch_xctestrun(given, "com.example.app", 18700, false);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().outer(), "Failed to run PlistBuddy");
}

TEST(PlistBuddyPath, ComesFromTheSettingWithTheSystemDefault) {
  {
    // An empty setting counts as unset and gives the default path.
    ScopedEnv unset{"BREVANTO_PLISTBUDDY", ""};
    EXPECT_EQ(plist_buddy_path(), "/usr/libexec/PlistBuddy");
  }
  ScopedEnv set{"BREVANTO_PLISTBUDDY", "/opt/PlistBuddy"};
  EXPECT_EQ(plist_buddy_path(), "/opt/PlistBuddy");
}

TEST(PatchTimings, Defaults) { EXPECT_EQ(PatchTimings{}.plist_buddy_timeout, std::chrono::seconds(30)); }

}  // namespace
}  // namespace brevanto::ios::agent_launch

namespace brevanto::ios::agent_launch {
namespace {

// Outside lists are measured before libplist, which recurses, sees them.
TEST(ParsePlist, NestingDeeperThanTheCapIsRefusedBeforeParsing) {
  // nested(d) wraps one string in d arrays.
  auto nested = [](int depth) {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) xml += "<array>";
    xml += "<string>x</string>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    return xml + "</plist>";
  };
  // Exactly kMaxPlistDepth arrays parse; one more is refused before libplist sees it, with a text
  // naming 32 levels.
  auto shallow = parse_plist(nested(kMaxPlistDepth));
  ASSERT_TRUE(shallow);
  EXPECT_TRUE(shallow->get() != nullptr);
  auto deep = parse_plist(nested(kMaxPlistDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().outer(), "it is malformed or nests deeper than 32 levels");
  // Text that is no plist at all is not an error: it parses to a null root.
  auto garbage = parse_plist("not a list");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->get(), nullptr);
}

// A binary list may name one object from many places, so its walk is capped
// at 100,000 visited objects, whatever the list's size: one array naming
// the same object again and again reaches the cap with a few hundred kilobytes.
TEST(ParsePlist, ABinaryListIsWalkedUpToItsVisitCap) {
  // Writes the low size bytes of value, most significant first: big_endian(258, 2) gives the bytes
  // 1 and 2.
  auto big_endian = [](uint64_t value, int size) {
    std::string out;
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
  };
  // Object 0: an array of `references` references to object 1, a boolean.
  auto shared_object = [&](uint32_t references) {
    std::string bytes = "bplist00";
    // array_at, boolean_at and table_at record where each piece starts as the bytes are appended,
    // so the offset table and trailer point at the right places.
    const size_t array_at = bytes.size();
    bytes += '\xAF';                                // an array whose count follows
    bytes += '\x12' + big_endian(references, 4);    // as a 4-byte integer
    bytes += std::string(references, '\x01');       // 1-byte references to object 1
    const size_t boolean_at = bytes.size();
    bytes += '\x08';
    const size_t table_at = bytes.size();
    bytes += big_endian(array_at, 4) + big_endian(boolean_at, 4);
    bytes += std::string(6, '\0') + '\x04' + '\x01';  // offset size 4, reference size 1
    bytes += big_endian(2, 8) + big_endian(0, 8) + big_endian(table_at, 8);
    return bytes;
  };
  // The array and each of its references count as one visit.
  auto at_cap = parse_plist(shared_object(100'000 - 1));
  ASSERT_TRUE(at_cap) << at_cap.error().outer();
  EXPECT_TRUE(at_cap->get() != nullptr);
  auto past_cap = parse_plist(shared_object(100'000));
  ASSERT_FALSE(past_cap);
  // Passing the visit cap is reported with the same text as nesting too deep.
  EXPECT_EQ(past_cap.error().outer(), "it is malformed or nests deeper than 32 levels");
}

}  // namespace
}  // namespace brevanto::ios::agent_launch
