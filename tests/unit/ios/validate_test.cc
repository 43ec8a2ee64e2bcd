// The UDID and bundle id checks.
#include "ios/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanto::ios {
namespace {

// The accepted examples are hex with or without dashes; dots, spaces, slashes, regex signs, a
// newline, the empty text and 129 characters are all refused.
TEST(Validate, UdidsAndBundleIdsThatMayEnterPatternsCommandsAndPaths) {
  for (const char* udid : {"5A0C9F3E-1B2D-4C6E-8F70-9A1B2C3D4E5F", "00008030-001A35E11E88802E",
                           "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"}) {
    EXPECT_TRUE(is_valid_udid(udid)) << udid;
  }
  for (const char* udid : {"", "..", "../x", "a b", "a.*", "UDID\n", "a/b"}) EXPECT_FALSE(is_valid_udid(udid)) << udid;
  EXPECT_FALSE(is_valid_udid(std::string(129, 'a')));

  for (const char* id : {"com.example.app", "dev.brevanto.agent.xctrunner", "com.my-company.App_2"}) {
    EXPECT_TRUE(is_valid_bundle_id(id)) << id;
  }
  for (const char* id : {"", "com example", "a:b", "a;b", "a\"b", "a'b", "a\\b"})
    EXPECT_FALSE(is_valid_bundle_id(id)) << id;

  // A relative path starting with '-' gets './' in front so a tool cannot take it for an option;
  // an absolute path is left as it is.
  EXPECT_EQ(safe_path_argument("-App.app"), "./-App.app");
  EXPECT_EQ(safe_path_argument("/abs/-App.app"), "/abs/-App.app");
}

}  // namespace
}  // namespace brevanto::ios
