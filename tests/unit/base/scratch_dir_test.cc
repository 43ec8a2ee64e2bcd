#include "base/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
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

// A partial file that cannot be made says why, as the system says it: a
// name taken is tried again with another, nothing else is.
TEST(PendingFile, OneThatCannotBeMadeSaysWhy) {
  testing::TempDir dir;
  testing::write_file(dir.file("a-file"), "");
  const std::pair<fs::path, int> cases[] = {
      {dir.path() / "missing" / "archive.tar.gz", ENOENT},
      {dir.path() / "a-file" / "archive.tar.gz", ENOTDIR},
  };
  for (const auto& [target, error] : cases) {
    auto pending = PendingFile::create_beside(target);
    ASSERT_FALSE(pending) << target;
    const std::string why = pending.error().outer();
    EXPECT_TRUE(why.starts_with("cannot create " + (target.parent_path() / ".archive.tar.gz.brevanto-partial-").string()))
        << why;
    EXPECT_TRUE(why.ends_with(": " + os_error_text(error))) << why;
  }
}

}  // namespace
}  // namespace brevanto
