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

// What a save writes is its user's alone: the partial file and, once placed,
// the archive, whatever the umask (one that would leave it open to others,
// and one that would leave even the owner without write).
TEST(PendingFile, IsPrivateWhateverTheUmaskAndStaysSoOncePlaced) {
  testing::TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t earlier = ::umask(mask);
    auto pending = PendingFile::create_beside(dir.path() / "app.tar.gz");
    ::umask(earlier);
    ASSERT_TRUE(pending) << pending.error().outer();
    EXPECT_EQ(fs::status(pending->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(pending->place());
    EXPECT_EQ(fs::status(dir.path() / "app.tar.gz").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
}  // namespace brevanto
