#include "base/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDir, IsPrivateAndGoesWithEverythingInIt) {
  testing::TempDir outside;
  testing::write_file(outside.file("keep"), "outside");
  fs::path where;
  {
    auto dir = ScratchDir::create("brevanto-scratch-test-");
    ASSERT_TRUE(dir) << dir.error().outer();
    where = dir->path();
    EXPECT_TRUE(where.filename().string().starts_with("brevanto-scratch-test-"));
    EXPECT_EQ(fs::status(where).permissions() & fs::perms::all, fs::perms::owner_all);
    // Unpacked content that locked itself, and a link out that must not be followed.
    fs::create_directories(where / "Library" / "Locked");
    testing::write_file(dir->file("Library/Locked/data"), "x");
    fs::permissions(where / "Library" / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(where / "Library", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(outside.path(), where / "out");
    ScratchDir moved = std::move(*dir);
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_EQ(testing::read_file(outside.file("keep")), "outside");
}

}  // namespace
}  // namespace brevanto
