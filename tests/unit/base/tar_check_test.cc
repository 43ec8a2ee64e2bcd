// The archive check: hostile members, archives that tar programs could read
// differently, the caps and the deadline, and archives real tar writes.
#include "base/tar_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace brevanto::tar_check {
namespace {

using ::brevanto::testing::gzip;
using ::brevanto::testing::TarBuilder;
using ::brevanto::testing::TarHeader;
namespace fs = std::filesystem;

struct Case {
  std::string name;
  TarBuilder archive;
  std::string error;  // empty: accepted
};

std::string error_of(const Result<Summary>& result) { return result ? "" : result.error().outer(); }

void expect_cases(const std::vector<Case>& cases, const Limits& limits = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(check_tar(c.archive.bytes(), limits)), c.error);
    // The gzip road gives the same answer.
    EXPECT_EQ(error_of(check_tar_gz(c.archive.gzipped(), limits)), c.error);
  }
}

TarBuilder base() {
  TarBuilder b;
  b.dir("./").dir("./Documents/").file("./Documents/notes.txt", "hello");
  return b;
}

TEST(TarCheck, RefusesMembersThatLeaveTheTree) {
  expect_cases({
      {"plain tree", TarBuilder(base()).end(), ""},
      {"absolute name", TarBuilder(base()).file("/etc/passwd", "x").end(),
       "member \"/etc/passwd\" has an absolute name"},
      {"dot-dot first", TarBuilder(base()).file("../evil", "x").end(),
       "member \"../evil\" has a \"..\" component in its name"},
      {"dot-dot inside", TarBuilder(base()).file("./a/../../evil", "x").end(),
       "member \"./a/../../evil\" has a \"..\" component in its name"},
      {"dot-dot directory", TarBuilder(base()).dir("..").end(), "member \"..\" has a \"..\" component in its name"},
      {"ustar prefix joins the name", TarBuilder(base()).header(TarHeader{.name = "x", .prefix = "/abs"}).end(),
       "member \"/abs/x\" has an absolute name"},
      {"absolute symbolic link", TarBuilder(base()).symlink("./link", "/etc").end(),
       "member \"./link\" is a symbolic link to the absolute path \"/etc\""},
      {"symbolic link climbing out", TarBuilder(base()).symlink("./a/link", "../../x").end(),
       "member \"./a/link\" is a symbolic link whose target \"../../x\" leads out of the archive's directory"},
      {"symbolic link climbing inside", TarBuilder(base()).symlink("./a/link", "../Documents/notes.txt").end(), ""},
      {"empty link target", TarBuilder(base()).symlink("./link", "").end(),
       "member \"./link\" is a symbolic link with an empty target"},
      {"absolute hard link", TarBuilder(base()).hardlink("./h", "/etc/shadow").end(),
       "member \"./h\" is a hard link to the absolute path \"/etc/shadow\""},
      {"hard link climbing", TarBuilder(base()).hardlink("./h", "../x").end(),
       "member \"./h\" is a hard link whose target \"../x\" has a \"..\" component"},
      {"hard link inside", TarBuilder(base()).hardlink("./h", "./Documents/notes.txt").end(), ""},
      {"character device", TarBuilder(base()).special("./tty", '3').end(), "member \"./tty\" is a character device"},
      {"block device", TarBuilder(base()).special("./sda", '4').end(), "member \"./sda\" is a block device"},
      {"fifo", TarBuilder(base()).special("./pipe", '6').end(), "member \"./pipe\" is a FIFO"},
      {"sparse file", TarBuilder(base()).special("./s", 'S').end(),
       "member \"./s\" is a sparse file, which is not supported"},
      {"volume label", TarBuilder(base()).special("label", 'V').end(),
       "member \"label\" has the unsupported member type \"V\""},
      {"regular file named as the top", TarBuilder(base()).file("./.").end(),
       "member \"./.\" names the top directory but is not a directory"},
  });
}

TEST(TarCheck, ChecksEveryNameAReaderCouldUse) {
  expect_cases({
      {"pax path climbing", TarBuilder(base()).pax({{"path", "../evil"}}).file("harmless", "x").end(),
       "member \"../evil\" has a \"..\" component in its name"},
      {"ustar name climbing under a pax path", TarBuilder(base()).pax({{"path", "fine"}}).file("../evil", "x").end(),
       "member \"../evil\" has a \"..\" component in its name"},
      {"GNU long name absolute", TarBuilder(base()).gnu_long('L', "/root/.ssh/authorized_keys").file("x", "k").end(),
       "member \"/root/.ssh/authorized_keys\" has an absolute name"},
      {"pax link path out", TarBuilder(base()).pax({{"linkpath", "../../../etc"}}).symlink("./l", "fine").end(),
       "member \"./l\" is a symbolic link whose target \"../../../etc\" leads out of the archive's directory"},
      {"GNU long link absolute", TarBuilder(base()).gnu_long('K', "/etc/passwd").hardlink("./h", "x").end(),
       "member \"./h\" is a hard link to the absolute path \"/etc/passwd\""},
      {"GNU long name inside", TarBuilder(base()).gnu_long('L', "./" + std::string(150, 'n')).file("./nnn", "x").end(),
       ""},
      // The header's name is all a reader without pax support sees: a cut one
      // unpacks elsewhere.
      {"long pax name over a cut header name",
       TarBuilder(base()).pax({{"path", "./" + std::string(300, 'p')}}).file("./ppp", "y").end(),
       "member \"./" + std::string(198, 'p') + "\"\u2026 has a pax path, but its header names it \"./ppp\""},
      {"NUL inside a pax path", TarBuilder(base()).pax({{"path", std::string("a\0/../../x", 10)}}).file("a").end(),
       "member \"a\\0/../../x\" has a NUL byte in its name"},
      {"pax and GNU long name together", TarBuilder(base()).pax({{"path", "a"}}).gnu_long('L', "b").file("c").end(),
       "header at byte 3072 mixes pax and GNU long-name records for one member"},
      {"two pax headers for one member", TarBuilder(base()).pax({{"path", "a"}}).pax({{"path", "b"}}).file("c").end(),
       "header at byte 3072 repeats an extended header for one member"},
      {"global pax path", TarBuilder(base()).pax({{"path", "x"}}, 'g').file("c").end(),
       "archive has a global pax header that sets \"path\" for every member"},
      {"global pax comment", TarBuilder(base()).pax({{"comment", "hi"}}, 'g').file("c").end(), ""},
      {"pax sparse record", TarBuilder(base()).pax({{"GNU.sparse.name", "x"}}).file("c").end(),
       "archive holds a sparse file, which is not supported"},
      {"empty pax path", TarBuilder(base()).pax({{"path", ""}}).file("c").end(),
       "pax extended header has an empty \"path\""},
      {"malformed pax record", TarBuilder(base()).header(TarHeader{.name = "p", .type = 'x', .size = 9}, "99 path=x").end(),
       "malformed pax extended header at byte 2048"},
      {"pax header with no member", TarBuilder(base()).pax({{"path", "a"}}).end(),
       "archive ends with an extended header that belongs to no member"},
  });
}

TEST(TarCheck, RefusesArchivesReadersCouldDisagreeOn) {
  TarBuilder truncated_data = base();
  truncated_data.header(TarHeader{.name = "big", .size = 2000}, std::string(600, 'x'));
  std::string tail = base().end().bytes();
  expect_cases({
      {"bad checksum", TarBuilder(base()).header(TarHeader{.name = "x", .bad_checksum = true}).end(),
       "header checksum mismatch at byte 2048"},
      {"no ustar magic", TarBuilder(base()).header(TarHeader{.name = "x", .v7 = true}).end(),
       "header at byte 2048 is not a ustar or GNU tar header"},
      {"unreadable size", TarBuilder(base()).header(TarHeader{.name = "x", .raw_size = "12x4"}).end(),
       "header at byte 2048 has an unreadable size"},
      {"negative base-256 size", TarBuilder(base()).header(TarHeader{.name = "x", .raw_size = std::string(12, '\xff')}).end(),
       "header at byte 2048 has an unreadable size"},
      {"base-256 size", TarBuilder(base()).header(TarHeader{.name = "x", .raw_size = std::string("\x80") +
                                                  std::string(10, '\0') + "\x05"}, "hello").end(), ""},
      {"data on a symbolic link", TarBuilder(base()).header(TarHeader{.name = "l", .type = '2', .size = 5, .link_name = "a"}, "hello").end(),
       "member \"l\" carries data but is not a regular file"},
      {"data on a directory", TarBuilder(base()).header(TarHeader{.name = "d", .type = '5', .size = 1}, "x").end(),
       "member \"d\" carries data but is not a regular file"},
      {"a member after a lone zero block", TarBuilder(base()).raw(std::string(512, '\0')).file("../late", "x").end(),
       "archive has data after its end-of-archive marker"},
      {"zero padding after the end", TarBuilder(base()).end().raw(std::string(9216, '\0')), ""},
      // The marker, then a whole record of padding, is the most tar writes.
      {"a record of padding after the end", TarBuilder(base()).end().raw(std::string(10240, '\0')), ""},
      {"more zeros than tar pads with", TarBuilder(base()).end().raw(std::string(10241, '\0')),
       "archive has more than 11264 bytes of zeros after its last member"},
      {"zeros only", TarBuilder().raw(std::string(11264, '\0')), ""},
      {"a megabyte of zeros", TarBuilder().raw(std::string(1 << 20, '\0')),
       "archive has more than 11264 bytes of zeros after its last member"},
      {"no end marker", TarBuilder(base()), "truncated archive: it ends before its end-of-archive marker"},
      {"cut inside the data", truncated_data, "truncated archive: it ends before its end-of-archive marker"},
      {"cut inside a header", TarBuilder().raw(tail.substr(0, 700)),
       "truncated archive: it ends before its end-of-archive marker"},
      {"empty", TarBuilder(), "archive is empty"},
  });
}

// A reader without pax support (the device's tar) takes the header's size,
// name and link target; the pax records must say the same, or the two
// readers unpack different archives.
TEST(TarCheck, RefusesPaxRecordsThatDisagreeWithTheHeader) {
  Limits android;
  android.top_level_absolute_link = "lib";
  const std::string hidden = testing::tar_header_block(TarHeader{
                                 .name = "files/h", .type = '1', .link_name = "/data/system/packages.xml"}) +
                             testing::tar_header_block(TarHeader{.name = "files/after"});
  expect_cases(
      {
          // For pax, two blocks of cover's data; for the device, a hard link to
          // a system file and one more member.
          {"pax size hides headers in data",
           TarBuilder(base()).pax({{"size", "1024"}}).header(TarHeader{.name = "files/cover"}).raw(hidden).end(),
           "member \"files/cover\" has a pax size of 1024 bytes, but its header says 0"},
          // The other way round: what the header's size skips as data is the
          // next header for pax.
          {"pax size uncovers a hidden header",
           TarBuilder(base()).pax({{"size", "0"}})
               .header(TarHeader{.name = "innocent", .size = 1024},
                       testing::tar_header_block(TarHeader{.name = "../evil"}) + std::string(512, '\0'))
               .end(),
           "member \"innocent\" has a pax size of 0 bytes, but its header says 1024"},
          {"pax size that agrees", TarBuilder(base()).pax({{"size", "5"}}).header(TarHeader{.name = "f", .size = 5}, "hello").end(),
           ""},
          // For pax the link points into the app's files; for the device it is
          // the native library link, and the hard link goes through it.
          {"pax link target over the lib link",
           TarBuilder(base()).pax({{"linkpath", "files"}}).symlink("x", "lib").hardlink("h", "x/libc.so").end(),
           "member \"x\" has a pax link target \"files\", but its header's is \"lib\""},
          {"pax link target that agrees", TarBuilder(base()).pax({{"linkpath", "files"}}).symlink("x", "files").end(), ""},
          {"pax path over another harmless name", TarBuilder(base()).pax({{"path", "files/a"}}).file("files/b", "x").end(),
           "member \"files/a\" has a pax path, but its header names it \"files/b\""},
          {"pax path that agrees with prefix and name",
           TarBuilder(base()).pax({{"path", "files/a"}}).header(TarHeader{.name = "a", .prefix = "files"}).end(), ""},
          // Every name a reader could take is checked, not only the one pax takes.
          {"harmless pax path over a header name beneath lib",
           TarBuilder(base()).pax({{"path", "files/ok"}}).file("lib/evil.so", "x").end(),
           "member \"lib/evil.so\" lies beneath the data directory's \"lib\" link, which leads out of it"},
          {"harmless GNU long name over a header name beneath lib",
           TarBuilder(base()).gnu_long('L', "files/ok").file("lib/evil.so", "x").end(),
           "member \"lib/evil.so\" lies beneath the data directory's \"lib\" link, which leads out of it"},
      },
      android);
}

TEST(TarCheck, FollowsLinksThroughEachOther) {
  expect_cases({
      {"chain climbing through a link", TarBuilder(base()).symlink("a/b/up", "../..").symlink("a/b/t", "up/../x").end(),
       "member \"a/b/t\" is a symbolic link whose target \"up/../x\" leads out of the archive's directory through "
       "other links"},
      {"chain written before its link", TarBuilder(base()).symlink("a/b/t", "up/../x").symlink("a/b/up", "../..").end(),
       "member \"a/b/t\" is a symbolic link whose target \"up/../x\" leads out of the archive's directory through "
       "other links"},
      {"chain through a differently cased link", TarBuilder(base()).symlink("a/b/UP", "../..").symlink("a/b/t", "up/../x").end(),
       "member \"a/b/t\" is a symbolic link whose target \"up/../x\" leads out of the archive's directory through "
       "other links"},
      {"chain staying inside", TarBuilder(base()).symlink("a/b/up", "..").symlink("a/b/t", "up/../x").end(), ""},
      {"member beneath a link", TarBuilder(base()).symlink("./s", "Documents").file("./s/evil", "x").end(),
       "member \"./s\" is a symbolic link that other members are stored beneath"},
      {"member beneath a link spelled with the Kelvin sign",
       TarBuilder(base()).symlink("./k", "Documents").file("./\u212A/evil", "x").end(),
       "member \"./k\" is a symbolic link that other members are stored beneath"},
      {"link and directory of one name", TarBuilder(base()).dir("./d/").symlink("./d", "Documents").end(),
       "member \"./d\" is a symbolic link and also another kind of member"},
      {"one link twice, two targets", TarBuilder(base()).symlink("./l", "a").symlink("./l", "b").end(),
       "member \"./l\" is a symbolic link, and an earlier one of the same name points elsewhere"},
      {"one link twice, same target", TarBuilder(base()).symlink("./l", "a").symlink("./l", "a").end(), ""},
      {"loop", TarBuilder(base()).symlink("a", "b").symlink("b", "a").end(),
       "member \"a\" is a symbolic link that takes more than 40 links to resolve"},
      {"link with a non-ASCII name", TarBuilder(base()).symlink("./caf\u00e9", "Documents").end(),
       "member \"./caf\u00e9\" is a symbolic link whose name is not ASCII"},
      {"link with a non-ASCII target", TarBuilder(base()).symlink("./l", "\u017F/x").end(),
       "member \"./l\" is a symbolic link with a target that is not ASCII"},
  });
}

TEST(TarCheck, AllowsOnlyTheNamedTopLevelLinkToPointAnywhere) {
  Limits android;
  android.top_level_absolute_link = "lib";
  const std::string beneath = " lies beneath the data directory's \"lib\" link, which leads out of it";
  expect_cases(
      {
          {"native library link", TarBuilder(base()).symlink("./lib", "/data/app/~~x/com.example-1/lib/arm64").end(), ""},
          {"that link with a relative target", TarBuilder(base()).symlink("lib", "Documents").end(), ""},
          {"deeper link of that name", TarBuilder(base()).symlink("./a/lib", "/data/app").end(),
           "member \"./a/lib\" is a symbolic link to the absolute path \"/data/app\""},
          {"deeper file of that name", TarBuilder(base()).file("./Documents/lib/x.so", "x").end(), ""},
          {"link beneath that name", TarBuilder(base()).symlink("./lib/x", "/etc").end(), "member \"./lib/x\"" + beneath},
          {"member beneath it", TarBuilder(base()).symlink("./lib", "/data/app/x").file("./lib/evil.so", "x").end(),
           "member \"./lib/evil.so\"" + beneath},
          {"link through it", TarBuilder(base()).symlink("./lib", "/data/app/x").symlink("./l", "lib/a.so").end(),
           "member \"./l\" is a symbolic link whose target \"lib/a.so\" leads out of the archive's directory "
           "through other links"},
          // The data directory has its own link of that name: an archive
          // without one must not write through it either.
          {"member beneath it, no link in the archive", TarBuilder(base()).file("./lib/libevil.so", "x").end(),
           "member \"./lib/libevil.so\"" + beneath},
          {"directory beneath it", TarBuilder(base()).dir("lib/arm64/").end(), "member \"lib/arm64/\"" + beneath},
          {"member spelled in capitals", TarBuilder(base()).file("LIB/x", "x").end(), "member \"LIB/x\"" + beneath},
          {"pax name beneath it", TarBuilder(base()).pax({{"path", "lib/x"}}).file("innocent", "x").end(),
           "member \"lib/x\"" + beneath},
          {"directory in place of the link", TarBuilder(base()).dir("./lib/").end(), "member \"./lib/\"" + beneath},
          {"file in place of the link", TarBuilder(base()).file("lib", "x").end(), "member \"lib\"" + beneath},
          {"hard link into it", TarBuilder(base()).hardlink("./h", "lib/libfoo.so").end(),
           "member \"./h\" is a hard link whose target \"lib/libfoo.so\" lies beneath the data directory's \"lib\" "
           "link"},
          {"hard link to it", TarBuilder(base()).hardlink("./h", "./lib").end(),
           "member \"./h\" is a hard link whose target \"./lib\" lies beneath the data directory's \"lib\" link"},
          {"hard link named after it", TarBuilder(base()).hardlink("lib", "Documents/notes.txt").end(),
           "member \"lib\"" + beneath},
          {"link through it, no link in the archive", TarBuilder(base()).symlink("./l", "lib/a.so").end(),
           "member \"./l\" is a symbolic link whose target \"lib/a.so\" leads out of the archive's directory "
           "through other links"},
          {"link climbing into it", TarBuilder(base()).symlink("./Documents/l", "../lib").end(),
           "member \"./Documents/l\" is a symbolic link whose target \"../lib\" leads out of the archive's "
           "directory through other links"},
      },
      android);
  EXPECT_EQ(error_of(check_tar(TarBuilder(base()).symlink("./lib", "/data/app").end().bytes())),
            "member \"./lib\" is a symbolic link to the absolute path \"/data/app\"");
  // Without the exception the name is an ordinary one.
  EXPECT_EQ(error_of(check_tar(TarBuilder(base()).file("./lib/x.so", "x").hardlink("./h", "lib/x.so").end().bytes())),
            "");
}

TEST(TarCheck, EnforcesItsCaps) {
  Limits small;
  small.max_members = 4;
  small.max_name_bytes = 16;
  small.max_extended_header_bytes = 64;
  small.max_uncompressed_bytes = 8192;
  expect_cases(
      {
          {"within the caps", TarBuilder().dir("./").file("./a", "x").file("./b", "y").end(), ""},
          {"too many members", TarBuilder().dir("./").file("./a").file("./b").file("./c").file("./d").end(),
           "archive has more than 4 members"},
          {"long name", TarBuilder().file("./" + std::string(15, 'n')).end(),
           "member \"./nnnnnnnnnnnnnnn\" has a name longer than 16 bytes"},
          {"long GNU name", TarBuilder().gnu_long('L', std::string(17, 'g')).file("x").end(),
           "member \"ggggggggggggggggg\" has a name longer than 16 bytes"},
          {"large extended header", TarBuilder().pax({{"comment", std::string(80, 'c')}}).file("x").end(),
           "extended header at byte 0 is larger than 64 bytes"},
          {"large archive", TarBuilder().file("./big", std::string(9000, 'b')).end(),
           "archive is larger than 8192 bytes uncompressed"},
          {"member larger than the archive may be", TarBuilder().header(TarHeader{.name = "x", .size = 1u << 20}).end(),
           "member \"x\" is larger than 8192 bytes"},
      },
      small);
}

TEST(TarCheck, ReadsGzipStrictly) {
  std::string tar = TarBuilder(base()).end().bytes();
  std::string gz = gzip(tar);
  EXPECT_TRUE(check_tar_gz(gz));
  // Two gzip members read as one stream, as gzip -d does.
  std::string half = gzip(tar.substr(0, 1024)) + gzip(tar.substr(1024));
  auto joined = check_tar_gz(half);
  ASSERT_TRUE(joined) << joined.error().outer();
  EXPECT_EQ(joined->members, 3u);
  EXPECT_EQ(joined->uncompressed_bytes, tar.size());

  EXPECT_EQ(error_of(check_tar_gz(tar)), "archive is not gzip-compressed");
  EXPECT_EQ(error_of(check_tar_gz("")), "archive is empty");
  EXPECT_EQ(error_of(check_tar_gz(gz.substr(0, gz.size() - 10))),
            "truncated archive: the compressed stream ends early");
  EXPECT_EQ(error_of(check_tar_gz(gz + "trailing")), "corrupt compressed data: incorrect header check");
  std::string flipped = gz;
  flipped[gz.size() / 2] ^= 0x55;
  EXPECT_FALSE(check_tar_gz(flipped));
  // A tar that ends early inside a complete gzip stream.
  EXPECT_EQ(error_of(check_tar_gz(gzip(tar.substr(0, 1536)))),
            "truncated archive: it ends before its end-of-archive marker");
  Limits small;
  small.max_compressed_bytes = gz.size() - 1;
  EXPECT_EQ(error_of(check_tar_gz(gz, small)), fmt::format("archive is larger than {} bytes", gz.size() - 1));
}

// Reads `bytes` 100 at a time, counting in `position` how far it got.
ReadFn trickle(const std::string& bytes, size_t& position) {
  return [&bytes, &position](char* buffer, size_t capacity) -> Result<size_t> {
    size_t n = std::min<size_t>({capacity, bytes.size() - position, 100});
    std::memcpy(buffer, bytes.data() + position, n);
    position += n;
    return n;
  };
}

// A small gzip stream that unpacks to a sea of zero blocks reads as an empty
// archive; it is refused as soon as the zeros pass what tar pads with.
TEST(TarCheck, StopsReadingZerosPastTheEndOfArchivePadding) {
  std::string gz = gzip(std::string(size_t{64} << 20, '\0'));
  size_t position = 0;
  ReadFn read = trickle(gz, position);
  EXPECT_EQ(error_of(check_tar_gz_stream(read)), "archive has more than 11264 bytes of zeros after its last member");
  EXPECT_LT(position, gz.size() / 10);
}

TEST(TarCheck, GivesUpAtItsDeadline) {
  std::string gz = gzip(TarBuilder(base()).file("./big", std::string(4 << 20, 'z')).end().bytes());
  size_t position = 0;
  ReadFn read = trickle(gz, position);
  Clock::time_point fake{};
  auto clock = [&] { return fake += std::chrono::seconds(1); };
  Limits limits;
  limits.deadline = std::chrono::seconds(30);
  EXPECT_EQ(error_of(check_tar_gz_stream(read, limits, clock)), "checking the archive took longer than 30s");
  EXPECT_LT(position, gz.size());
}

TEST(TarCheck, AcceptsWhatRealTarWrites) {
  testing::TempDir dir;
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "Library" / std::string(120, 'L') / std::string(120, 'M'));
  testing::write_file((tree / "Library" / std::string(120, 'L') / std::string(120, 'M') / "deep.txt").string(), "deep");
  testing::write_file((tree / "plain.txt").string(), "plain");
  fs::create_symlink("../plain.txt", tree / "Library" / "up");
  fs::create_symlink(std::string(120, 'L') + "/" + std::string(120, 'M') + "/deep.txt", tree / "long-link");
  fs::create_hard_link(tree / "plain.txt", tree / "hard.txt");
  fs::create_directories(tree / "empty");
  auto pack = [&](const std::string& format, const fs::path& from) {
    std::string archive = dir.file(format + "-" + from.filename().string() + ".tar.gz");
    auto packed = process::run(process::Command{
        .program = "tar", .args = {"czf", archive, "--format=" + format, "-C", from.string(), "."}});
    EXPECT_TRUE(packed && packed->success()) << (packed ? packed->stderr_text() : packed.error().outer());
    return archive;
  };
  for (std::string format : {"gnu", "posix", "oldgnu"}) {
    SCOPED_TRACE(format);
    std::string archive = pack(format, tree);
    auto checked = check_and_copy_tar_gz_file(archive, archive + ".copy");
    if (format == "posix") {
      // Names and link targets over 100 bytes come as pax records over cut
      // header fields, which a reader without pax support unpacks under the
      // cut names.
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().outer().find("but its header"), std::string::npos) << checked.error().outer();
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().outer();
    EXPECT_EQ(checked->members, 10u);
    EXPECT_EQ(testing::read_file(archive + ".copy"), testing::read_file(archive));
  }
  // A tree whose names fit the header's 100 bytes: tar's pax records (times)
  // say nothing against the header.
  fs::path shallow = dir.path() / "shallow";
  fs::create_directories(shallow / "Library" / std::string(60, 'L'));
  testing::write_file((shallow / "Library" / std::string(60, 'L') / "notes.txt").string(), "notes");
  fs::create_symlink("../notes.txt", shallow / "Library" / "up");
  fs::create_hard_link(shallow / "Library" / std::string(60, 'L') / "notes.txt", shallow / "hard.txt");
  std::string archive = pack("posix", shallow);
  auto checked = check_and_copy_tar_gz_file(archive, archive + ".copy");
  ASSERT_TRUE(checked) << checked.error().outer();
  EXPECT_EQ(checked->members, 6u);
}

TEST(TarCheck, ReadsOnlyRegularFilesAndCopiesThem) {
  testing::TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open for ever.
  EXPECT_EQ(error_of(check_and_copy_tar_gz_file(fifo, dir.file("c1"))), "archive is not a regular file");
  EXPECT_EQ(error_of(check_and_copy_tar_gz_file(dir.path().string(), dir.file("c2"))), "archive is not a regular file");
  EXPECT_EQ(error_of(check_and_copy_tar_gz_file(dir.file("missing"), dir.file("c3"))),
            "cannot open the archive: No such file or directory (os error 2)");
  std::string good = dir.file("good.tar.gz");
  testing::write_file(good, TarBuilder(base()).end().gzipped());
  ASSERT_TRUE(check_and_copy_tar_gz_file(good, dir.file("copy")));
  EXPECT_EQ(fs::status(dir.file("copy")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The copy is never written over.
  EXPECT_EQ(error_of(check_and_copy_tar_gz_file(good, dir.file("copy"))),
            "cannot copy the archive: File exists (os error 17)");
}

}  // namespace
}  // namespace brevanto::tar_check
