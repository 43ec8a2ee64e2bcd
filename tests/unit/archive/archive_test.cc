// App-state archives: hostile members, archives that tar programs could read
// differently, the caps and the deadline, archives real tar programs write,
// and the new archive written from what the check accepted, as the device's
// own tar reads it.
#include "archive/archive.h"
#include "archive/tar_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "support/device_tar.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace brevanto::archive {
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

}  // namespace

void PrintTo(const Member& m, std::ostream* os) {
  *os << fmt::format("{{{} type {} size {} target {} mode {:o} mtime {}}}", m.name, static_cast<int>(m.type), m.size,
                     m.target, m.mode, m.mtime);
}

namespace {

template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "" : result.error().outer();
}

// An archive the check accepts is written again; the new one holds exactly
// the members the check accepted, read back through the check itself and
// as every device tar lists it, and nothing that leads outside.
void expect_repacked_faithfully(const std::string& tar_gz, const Limits& limits) {
  auto members = accepted_members(tar_gz, limits);
  ASSERT_TRUE(members) << members.error().outer();
  auto repacked = repack_tar_gz(tar_gz, limits);
  ASSERT_TRUE(repacked) << repacked.error().outer();
  Limits again = limits;
  again.max_members = 3 * limits.max_members;  // a header for each long name
  auto read_back = accepted_members(*repacked, again);
  ASSERT_TRUE(read_back) << read_back.error().outer();
  EXPECT_EQ(*read_back, *members);
  for (const auto& member : *members) {
    EXPECT_TRUE(member.name.starts_with("./") && !member.name.contains("/../")) << member.name;
  }
  testing::TempDir dir;
  std::string path = dir.file("repacked.tar.gz");
  testing::write_file(path, *repacked);
  // Unpacked into a data directory as "pm clear" leaves it, by GNU tar and
  // bsdtar alike, and by the device's tar as root and as the app.
  const auto expected = testing::expected_unpacked(*members);
  for (const std::string tar : {"/usr/bin/tar", "/usr/bin/bsdtar"}) {
    SCOPED_TRACE(tar);
    EXPECT_EQ(testing::unpacked_as_the_device(tar, path, false), expected);
  }
  for (const auto& tar : testing::device_tars()) {
    SCOPED_TRACE(tar);
    EXPECT_EQ(testing::device_tar_listing(tar, path), testing::expected_listing(*members));
    EXPECT_EQ(testing::unpacked_as_the_device(tar, path, false), expected);
    if (testing::can_unpack_as_app()) {
      EXPECT_EQ(testing::unpacked_as_the_device(tar, path, true), expected);
    }
  }
}

void expect_cases(const std::vector<Case>& cases, const Limits& limits = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(check_tar(c.archive.bytes(), limits)), c.error);
    // The gzip road gives the same answer.
    std::string gz = c.archive.gzipped();
    EXPECT_EQ(error_of(check_tar_gz(gz, limits)), c.error);
    EXPECT_EQ(error_of(repack_tar_gz(gz, limits)), c.error);
    if (c.error.empty()) expect_repacked_faithfully(gz, limits);
  }
}

Limits android_limits() {
  Limits limits;
  limits.kept_top_level_link = "lib";
  limits.kept_top_level_directories = {"cache", "code_cache"};
  limits.own_absolute_paths = {"/data/data/com.example.app", "/data/user/0/com.example.app"};
  limits.exact_names = true;
  return limits;
}

// A path of `bytes` bytes in components of at most 200, after `start`.
std::string long_path(std::string start, size_t bytes) {
  while (start.size() < bytes) {
    size_t room = bytes - start.size();
    if (!start.empty() && !start.ends_with('/')) {
      start += room == 1 ? "x" : "/";
      continue;
    }
    start += std::string(std::min<size_t>(room, 200), 'd');
  }
  return start;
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
       TarBuilder(base()).pax({{"path", "./" + std::string(200, 'p') + "/" + std::string(100, 'p')}})
           .file("./ppp", "y").end(),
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

// Where the device's tar (toybox) reads a header otherwise than the check
// would, the archive is refused rather than read one way.
TEST(TarCheck, RefusesHeadersTheDevicesTarReadsOtherwise) {
  auto key = [](const std::string& key) {
    return "pax extended header at byte 2048 has the record key " + key + ", which is neither a standard nor a vendor key";
  };
  expect_cases({
      // A blank before the key: toybox and GNU tar take the path, a strict
      // reader an unknown key.
      {"blank before a pax key", TarBuilder(base()).pax({{" path", "files/evil"}}).file("files/ok", "x").end(),
       key("\" path\"")},
      {"tab before a pax key", TarBuilder(base()).pax({{"\tpath", "files/evil"}}).file("files/ok", "x").end(),
       key("\"\\tpath\"")},
      {"blank after a pax key", TarBuilder(base()).pax({{"path ", "files/evil"}}).file("files/ok", "x").end(),
       key("\"path \"")},
      {"pax key in capitals", TarBuilder(base()).pax({{"PATH", "files/evil"}}).file("files/ok", "x").end(),
       key("\"PATH\"")},
      {"blank inside a global pax key", TarBuilder(base()).pax({{"comment ", "x"}}, 'g').file("files/ok", "x").end(),
       key("\"comment \"")},
      {"vendor key with a blank", TarBuilder(base()).pax({{"SCHILY.xattr.user. path", "x"}}).file("files/ok", "x").end(),
       key("\"SCHILY.xattr.user. path\"")},
      {"lower-case vendor", TarBuilder(base()).pax({{"schily.fflags", "x"}}).file("files/ok", "x").end(),
       key("\"schily.fflags\"")},
      {"standard and vendor keys",
       TarBuilder(base())
           .pax({{"mtime", "1700000000.5"}, {"atime", "1700000000"}, {"ctime", "1700000000"}, {"hdrcharset", "BINARY"},
                 {"uid", "0"}, {"gid", "0"}, {"uname", "root"}, {"gname", "root"}, {"charset", "ISO-IR 10646 2000 UTF-8"},
                 {"comment", "a b"}, {"SCHILY.xattr.user.x", "y"}, {"LIBARCHIVE.creationtime", "1700000000"},
                 {"path", "files/ok"}})
           .file("files/ok", "x").end(),
       ""},
      // GNU tar and bsdtar ignore bytes 345 to 499 of a GNU header; toybox
      // puts them before the name.
      {"GNU header with a name prefix",
       TarBuilder(base()).header(TarHeader{.name = "files/ok", .prefix = "evil", .gnu_magic = true}).end(),
       "header at byte 2048 is a GNU tar header with bytes in the ustar name-prefix field, which tar programs read "
       "differently"},
      {"GNU header with a byte at its end",
       TarBuilder(base()).header(TarHeader{.name = "files/ok", .prefix = std::string(154, '\0') + "x", .gnu_magic = true})
           .end(),
       "header at byte 2048 is a GNU tar header with bytes in the ustar name-prefix field, which tar programs read "
       "differently"},
      {"GNU long name header with a name prefix",
       TarBuilder(base()).header(TarHeader{.name = "././@LongLink", .type = 'L', .size = 4, .prefix = "evil",
                                           .gnu_magic = true}, std::string("abc\0", 4)).file("files/ok").end(),
       "header at byte 2048 is a GNU tar header with bytes in the ustar name-prefix field, which tar programs read "
       "differently"},
      {"GNU header without one", TarBuilder(base()).header(TarHeader{.name = "files/ok", .gnu_magic = true}).end(), ""},
  });
}

// A reader without pax support takes the header's size, name and link
// target: the records must say the same, or readers unpack different
// archives. Only a name or link target the header cannot hold (a non-ASCII
// letter, a long path) may differ, a name only as the tools that write such
// headers shorten it.
TEST(TarCheck, RefusesPaxRecordsThatDisagreeWithTheHeader) {
  Limits android;
  android.kept_top_level_link = "lib";
  const std::string hidden = testing::tar_header_block(TarHeader{
                                 .name = "files/h", .type = '1', .link_name = "/data/system/packages.xml"}) +
                             testing::tar_header_block(TarHeader{.name = "files/after"});
  const std::string long_name = "files/" + std::string(150, 'p');
  const std::string cut_letter = "files/" + std::string(93, 'a') + "\u00e9\u00e9";
  const std::string deep_head = "files/" + std::string(90, 'A');
  const std::string deep_end = std::string(90, 'C') + "/notes.txt";
  const std::string deep = deep_head + "/" + std::string(90, 'B') + "/" + deep_end;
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
          // Python's pax format: the header holds the name in ASCII, a "?" for
          // each other letter.
          {"non-ASCII name over its ASCII rendering",
           TarBuilder(base()).pax({{"path", "files/caf\u00e9-\u00fc.txt"}}).file("files/caf?-?.txt", "x").end(), ""},
          {"non-ASCII name over another letter",
           TarBuilder(base()).pax({{"path", "files/caf\u00e9.txt"}}).file("files/cafe.txt", "x").end(),
           "member \"files/caf\u00e9.txt\" has a pax path, but its header names it \"files/cafe.txt\""},
          {"non-ASCII name over a name the header could hold",
           TarBuilder(base()).pax({{"path", "files/caf\u00e9.txt"}}).file("files/ok", "x").end(),
           "member \"files/caf\u00e9.txt\" has a pax path, but its header names it \"files/ok\""},
          // GNU tar's posix format and Python's: the first 100 bytes, even
          // when the cut falls inside a letter.
          {"long name over its first 100 bytes",
           TarBuilder(base()).pax({{"path", long_name}}).file(long_name.substr(0, 100), "x").end(), ""},
          {"long name cut inside a letter",
           TarBuilder(base()).pax({{"path", cut_letter}}).file(cut_letter.substr(0, 100), "x").end(), ""},
          {"long name over fewer than 100 of its bytes",
           TarBuilder(base()).pax({{"path", long_name}}).file(long_name.substr(0, 99), "x").end(),
           "member \"" + long_name + "\" has a pax path, but its header names it \"" + long_name.substr(0, 99) + "\""},
          // bsdtar's form for a path of more than 255 bytes: leading
          // directories in the prefix field, the path's end in the name field.
          {"long path over its leading directories and its end",
           TarBuilder(base()).pax({{"path", deep}}).header(TarHeader{.name = deep_end, .size = 1, .prefix = deep_head}, "x")
               .end(),
           ""},
          {"long directory over its first bytes and its final slash",
           TarBuilder(base()).pax({{"path", long_name + "/"}}).dir(long_name.substr(0, 99) + "/").end(), ""},
          {"long last component cut after directories left out",
           TarBuilder(base()).pax({{"path", deep_head + "/B/C/" + std::string(130, 'n')}})
               .header(TarHeader{.name = std::string(98, 'n'), .size = 1, .prefix = deep_head}, "x").end(),
           ""},
          {"last component cut short in a header shorter than a name field",
           TarBuilder(base()).pax({{"path", deep_head + "/B/C/" + std::string(130, 'n')}})
               .header(TarHeader{.name = "nnn", .size = 1, .prefix = "files"}, "x").end(),
           "member \"" + deep_head + "/B/C/" + std::string(99, 'n') + "\"\u2026 has a pax path, but its header names it "
           "\"files/nnn\""},
          {"long path over a directory it does not have",
           TarBuilder(base()).pax({{"path", deep}})
               .header(TarHeader{.name = "X/notes.txt", .size = 1, .prefix = deep_head}, "x").end(),
           "member \"" + deep.substr(0, 200) + "\"\u2026 has a pax path, but its header names it \"" + deep_head +
               "/X/notes.txt\""},
          {"long path over a prefix cut inside a directory name",
           TarBuilder(base()).pax({{"path", deep}})
               .header(TarHeader{.name = deep_end, .size = 1, .prefix = deep_head.substr(0, 50)}, "x").end(),
           "member \"" + deep.substr(0, 200) + "\"\u2026 has a pax path, but its header names it \"" +
               deep_head.substr(0, 50) + "/" + deep_end + "\""},
          // Link targets and sizes must agree whatever the name does.
          // Link targets the header cannot hold: Python's rendering, the
          // first 100 bytes (GNU tar, Python) or a placeholder (bsdtar).
          {"non-ASCII link target over its ASCII rendering",
           TarBuilder(base()).file("files/caf\u00e9.txt", "x").pax({{"linkpath", "files/caf\u00e9.txt"}})
               .hardlink("files/h", "files/caf?.txt").end(),
           ""},
          {"long link target over its first 100 bytes",
           TarBuilder(base()).pax({{"linkpath", long_name}}).symlink("files/l", long_name.substr(0, 100)).end(), ""},
          {"long link target over a placeholder",
           TarBuilder(base()).pax({{"linkpath", long_name}}).symlink("files/l", "././@LongSymLink").end(), ""},
          {"short link target over another",
           TarBuilder(base()).pax({{"linkpath", "files/a"}}).symlink("files/l", "files/b").end(),
           "member \"files/l\" has a pax link target \"files/a\", but its header's is \"files/b\""},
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
       "member \"./d\" would replace the directory \"./d/\""},
      {"one link twice, two targets", TarBuilder(base()).symlink("./l", "a").symlink("./l", "b").end(),
       "member \"./l\" is a symbolic link, and an earlier one of the same name points elsewhere"},
      {"one link twice, same target", TarBuilder(base()).symlink("./l", "a").symlink("./l", "a").end(), ""},
      {"loop", TarBuilder(base()).symlink("a", "b").symlink("b", "a").end(),
       "member \"a\" is a symbolic link that takes more than 40 links to resolve"},
      // Names beyond ASCII: a file system that folds case and normalisation
      // may take any such component for another, so each stands for all.
      {"link with a non-ASCII name", TarBuilder(base()).symlink("./caf\u00e9", "Documents").end(), ""},
      {"link with a non-ASCII target", TarBuilder(base()).symlink("./l", "\u017F/x").end(), ""},
      {"link beside a file, both beyond ASCII",
       TarBuilder(base()).file("./\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.txt", "u")
           .symlink("./l", "\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.txt").end(),
       ""},
      {"chain through a link under another normalisation",
       TarBuilder(base()).symlink("a/\u00e9", "..").symlink("a/t", "e\u0301").symlink("u", "a/t/../..").end(),
       "member \"u\" is a symbolic link whose target \"a/t/../..\" leads out of the archive's directory through "
       "other links"},
  });
}

// The device's tar creates symbolic links as it meets them and then calls
// link(target, name) without looking at the target, so a hard link through a
// link hands the app whatever file lies outside. Every ordinary tar writes a
// hard link to the name under which it stored the file a moment before.
TEST(TarCheck, HardLinksOnlyToRegularFilesStoredBeforeThem) {
  Limits android;
  android.kept_top_level_link = "lib";
  auto through = [](const std::string& name, const std::string& target, const std::string& link) {
    return "member \"" + name + "\" is a hard link whose target \"" + target + "\" leads through the symbolic link \"" +
           link + "\"";
  };
  expect_cases(
      {
          {"to a file stored before it", TarBuilder(base()).hardlink("./h", "./Documents/notes.txt").end(), ""},
          {"two links to one file",
           TarBuilder(base()).hardlink("./h1", "./Documents/notes.txt").hardlink("./h2", "./Documents/notes.txt").end(),
           ""},
          {"through a link to the top", TarBuilder(base()).symlink("./s", ".").hardlink("./h", "s/lib/libnative.so").end(),
           through("./h", "s/lib/libnative.so", "./s")},
          {"through a link that climbs",
           TarBuilder(base()).symlink("./files/top", "..").hardlink("./files/h", "files/top/lib/libnative.so").end(),
           through("./files/h", "files/top/lib/libnative.so", "./files/top")},
          {"through a chain of links",
           TarBuilder(base()).symlink("a", "b").symlink("b", ".").hardlink("h", "a/lib/libnative.so").end(),
           through("h", "a/lib/libnative.so", "a")},
          {"through a link that climbs back", TarBuilder(base()).symlink("up", "Documents/..").hardlink("h", "up/lib/x.so").end(),
           through("h", "up/lib/x.so", "up")},
          {"through a link beside the archive's own lib link",
           TarBuilder(base()).symlink("./lib", "/data/system").symlink("s", ".").hardlink("h", "s/lib/packages.xml").end(),
           through("h", "s/lib/packages.xml", "s")},
          {"to a file reached through a link",
           TarBuilder(base()).symlink("./d", "Documents").hardlink("./h", "d/notes.txt").end(),
           through("./h", "d/notes.txt", "./d")},
          {"through a link spelled in capitals",
           TarBuilder(base()).symlink("./D", "Documents").hardlink("./h", "d/notes.txt").end(),
           through("./h", "d/notes.txt", "./D")},
          {"to a file stored after it",
           TarBuilder(base()).hardlink("./h", "./Documents/later.txt").file("./Documents/later.txt", "x").end(),
           "member \"./h\" is a hard link whose target \"./Documents/later.txt\" is not a regular file stored before it"},
          {"to nothing in the archive", TarBuilder(base()).hardlink("./h", "./missing").end(),
           "member \"./h\" is a hard link whose target \"./missing\" is not a regular file stored before it"},
          {"to a directory", TarBuilder(base()).hardlink("./h", "./Documents").end(),
           "member \"./h\" is a hard link to the directory \"./Documents\""},
          {"to a file that a directory replaced",
           TarBuilder(base()).file("./f", "x").dir("./f/").hardlink("./h", "./f").end(),
           "member \"./f/\" would replace the file \"./f\""},
          {"to a symbolic link", TarBuilder(base()).symlink("./l", "Documents/notes.txt").hardlink("./h", "./l").end(),
           "member \"./h\" is a hard link to the symbolic link \"./l\""},
          {"to another hard link",
           TarBuilder(base()).hardlink("./h1", "./Documents/notes.txt").hardlink("./h2", "./h1").end(),
           "member \"./h2\" is a hard link whose target \"./h1\" is not a regular file stored before it"},
          {"to a file under another spelling", TarBuilder(base()).hardlink("./h", "Documents/notes.txt").end(),
           "member \"./h\" is a hard link to \"Documents/notes.txt\", which was stored as \"./Documents/notes.txt\""},
          // A GNU long link comes over a header field cut to 100 bytes, which
          // only a reader without long links would take: it may name nothing,
          // but never a path through a link.
          {"GNU long link over a cut header field",
           TarBuilder(base()).gnu_long('L', "./Documents/" + std::string(120, 'n'))
               .file("./Documents/" + std::string(120, 'n'), "x")
               .gnu_long('K', "./Documents/" + std::string(120, 'n'))
               .hardlink("./h", ("./Documents/" + std::string(120, 'n')).substr(0, 100)).end(),
           ""},
          {"GNU long link over a header field through a link",
           TarBuilder(base()).gnu_long('L', "./Documents/" + std::string(120, 'n'))
               .file("./Documents/" + std::string(120, 'n'), "x").symlink("./s", ".")
               .gnu_long('K', "./Documents/" + std::string(120, 'n')).hardlink("./h", "s/lib/libnative.so").end(),
           through("./h", "s/lib/libnative.so", "./s")},
      },
      android);
}

TEST(TarCheck, AllowsOnlyTheNamedTopLevelLinkToPointAnywhere) {
  Limits android;
  android.kept_top_level_link = "lib";
  const std::string beneath = " lies beneath the data directory's \"lib\" link, which leads out of it";
  const std::string replaces = " would replace the data directory's own \"lib\" link; a restore leaves out only \"./lib\"";
  expect_cases(
      {
          // A restore leaves "./lib" out (the spelling Android's tar saves),
          // whatever it points to; any other spelling would replace the
          // directory's own link.
          {"native library link", TarBuilder(base()).symlink("./lib", "/data/app/~~x/com.example-1/lib/arm64").end(), ""},
          {"that link to the root", TarBuilder(base()).symlink("./lib", "/").end(), ""},
          {"that link with a relative target", TarBuilder(base()).symlink("./lib", "Documents").end(), ""},
          {"that link spelled without \"./\"", TarBuilder(base()).symlink("lib", "/").end(), "member \"lib\"" + replaces},
          {"that link spelled in capitals", TarBuilder(base()).symlink("./LIB", "Documents").end(),
           "member \"./LIB\"" + replaces},
          {"that link under a pax path of another spelling",
           TarBuilder(base()).pax({{"path", "lib"}}).symlink("./lib", "/data/app").end(), "member \"lib\"" + replaces},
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
  // The new archive leaves the link out: the device keeps its own.
  auto members = accepted_members(TarBuilder(base()).symlink("./lib", "/data/app/x").end().gzipped(), android);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);  // and nothing for the top directory
  EXPECT_EQ(members->back().name, "./Documents/notes.txt");
  // Without the exception the name is an ordinary one.
  EXPECT_EQ(error_of(check_tar(TarBuilder(base()).file("./lib/x.so", "x").hardlink("./h", "./lib/x.so").end().bytes())),
            "");
}

// A symbolic link to an absolute path inside the app's own directory (as
// apps store them) is walked from the top; any other absolute path is out.
TEST(TarCheck, AbsoluteLinksOnlyIntoTheAppsOwnDirectory) {
  const std::string out = " leads out of the archive's directory";
  const std::string through = " leads out of the archive's directory through other links";
  expect_cases(
      {
          {"into its files", TarBuilder(base()).symlink("./l", "/data/data/com.example.app/Documents/notes.txt").end(), ""},
          {"the user's path to it", TarBuilder(base()).symlink("./l", "/data/user/0/com.example.app/Documents").end(), ""},
          {"the directory itself", TarBuilder(base()).symlink("./Documents/top", "/data/data/com.example.app").end(), ""},
          {"climbing out of it",
           TarBuilder(base()).symlink("./l", "/data/data/com.example.app/../com.other/x").end(),
           "member \"./l\" is a symbolic link whose target \"/data/data/com.example.app/../com.other/x\"" + out},
          {"another app's", TarBuilder(base()).symlink("./l", "/data/data/com.example.app2/x").end(),
           "member \"./l\" is a symbolic link to the absolute path \"/data/data/com.example.app2/x\""},
          {"through its lib", TarBuilder(base()).symlink("./l", "/data/data/com.example.app/lib/x.so").end(),
           "member \"./l\" is a symbolic link whose target \"/data/data/com.example.app/lib/x.so\"" + through},
          {"out through a link to it",
           TarBuilder(base()).symlink("./Documents/l", "/data/data/com.example.app/Documents")
               .symlink("./m", "Documents/l/../../x").end(),
           "member \"./m\" is a symbolic link whose target \"Documents/l/../../x\"" + through},
      },
      android_limits());
  // Without the app's paths every absolute target is out.
  EXPECT_EQ(error_of(check_tar(TarBuilder(base()).symlink("./l", "/data/data/com.example.app/x").end().bytes())),
            "member \"./l\" is a symbolic link to the absolute path \"/data/data/com.example.app/x\"");
}

TEST(TarCheck, DefaultLimits) {
  Limits limits;
  EXPECT_EQ(limits.max_members, 100'000u);
  EXPECT_EQ(limits.max_extended_headers, 200'000u);
  EXPECT_EQ(limits.max_name_bytes, 4095u);
  EXPECT_EQ(limits.max_component_bytes, 255u);
  EXPECT_FALSE(limits.exact_names);
  EXPECT_EQ(limits.max_extended_header_bytes, 1u << 20);
  EXPECT_EQ(limits.max_uncompressed_bytes, uint64_t{16} << 30);
  EXPECT_EQ(limits.max_compressed_bytes, (uint64_t{16} << 30) + (1 << 20));
  EXPECT_EQ(limits.max_link_hops, 40u);
  EXPECT_EQ(limits.max_resolution_steps, 10'000'000u);
  EXPECT_EQ(limits.deadline, std::chrono::seconds(300));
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
          {"exactly the member cap", TarBuilder().dir("./").file("./a").file("./b").file("./c").end(), ""},
          {"too many members", TarBuilder().dir("./").file("./a").file("./b").file("./c").file("./d").end(),
           "archive has more than 4 members"},
          {"long name", TarBuilder().file("./" + std::string(15, 'n')).end(),
           "member \"./nnnnnnnnnnnnnnn\" has a name longer than 16 bytes"},
          {"long GNU name", TarBuilder().gnu_long('L', std::string(17, 'g')).file("x").end(),
           "member \"ggggggggggggggggg\" has a name longer than 16 bytes"},
          // The new archive writes it "./a/nnnnnnnnnnnnn".
          {"name that grows when written", TarBuilder().file("a/" + std::string(13, 'n')).end(),
           "member \"a/nnnnnnnnnnnnn\" has a name longer than 16 bytes"},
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


// The new archive is a tree the device's tar unpacks whole into a data
// directory as "pm clear" leaves it ("lib", "cache", "code_cache" there):
// what it would stop on, or what would take another member's place, is
// refused before anything changes.
TEST(TarCheck, WritesOnlyWhatTheDeviceUnpacks) {
  const std::string component_255 = "./files/" + std::string(255, 'c');
  const std::string name_4095 = long_path("./files/", 4095);
  const std::string target_4095 = long_path("", 4095);
  auto top = [](uint32_t mode) { return TarHeader{.name = "./", .type = '5', .mode = mode}; };
  expect_cases(
      {
          {"a component of 255 bytes", TarBuilder(base()).gnu_long('L', component_255).file("./x", "x").end(), ""},
          {"a component of 256 bytes", TarBuilder(base()).gnu_long('L', component_255 + "c").file("./x", "x").end(),
           "member \"./files/" + std::string(192, 'c') + "\"\u2026 has a name component longer than 255 bytes"},
          {"a link target with a component of 256 bytes",
           TarBuilder(base()).gnu_long('K', std::string(256, 't')).symlink("./l", "t").end(),
           "member \"./l\" is a symbolic link whose target has a component longer than 255 bytes"},
          {"a name of 4095 bytes", TarBuilder(base()).gnu_long('L', name_4095).file("./x", "x").end(), ""},
          {"a name of 4096 bytes", TarBuilder(base()).gnu_long('L', name_4095 + "x").file("./x", "x").end(),
           "member \"" + name_4095.substr(0, 200) + "\"\u2026 has a name longer than 4095 bytes"},
          {"a link target of 4095 bytes", TarBuilder(base()).gnu_long('K', target_4095).symlink("./l", "x").end(), ""},
          {"a link target of 4096 bytes",
           TarBuilder(base()).gnu_long('K', target_4095 + "x").symlink("./l", "x").end(),
           "member \"" + (target_4095 + "x").substr(0, 200) + "\"\u2026 is a link whose target is longer than 4095 "
           "bytes"},
          {"a directory, then a file of its name", TarBuilder(base()).dir("./x/").file("./x", "x").end(),
           "member \"./x\" would replace the directory \"./x/\""},
          {"a file, then a directory of its name", TarBuilder(base()).file("./x", "x").dir("./x/").end(),
           "member \"./x/\" would replace the file \"./x\""},
          {"a file, then a member beneath it", TarBuilder(base()).file("./x", "x").file("./x/y", "y").end(),
           "member \"./x/y\" lies beneath the file \"./x\""},
          {"a link, then a file of its name", TarBuilder(base()).symlink("./l", "Documents").file("./l", "x").end(),
           "member \"./l\" would replace the symbolic link \"./l\""},
          {"a file twice", TarBuilder(base()).file("./x", "1").file("x", "2").end(),
           "member \"x\" repeats the earlier member \"./x\""},
          // Android's file systems compare names byte for byte: these are two.
          {"names that differ in case", TarBuilder(base()).file("./files/Image.png", "1").file("./files/image.png", "2")
                                            .end(),
           ""},
          {"directories that differ in case", TarBuilder(base()).dir("./Files/").file("./files/a", "2").end(), ""},
          {"names that fold alike beyond ASCII",
           TarBuilder(base()).file("./files/stra\u00dfe", "1").file("./files/strasse", "2").file("./files/\u212a", "3")
               .file("./files/k", "4").file("./files/\ufb01le", "5").file("./files/file", "6").end(),
           ""},
          {"Cache and Lib beside the device's own", TarBuilder(base()).file("./Cache", "1").dir("./Lib/")
                                                        .file("./Lib/x", "2").file("./CODE_CACHE", "3").end(),
           ""},
          {"cache as a file", TarBuilder(base()).file("./cache", "x").end(),
           "member \"./cache\" would replace the data directory's own \"cache\" directory, which the device keeps"},
          {"cache as a link", TarBuilder(base()).symlink("./cache", "Documents").end(),
           "member \"./cache\" would replace the data directory's own \"cache\" directory, which the device keeps"},
          {"code_cache as a hard link", TarBuilder(base()).hardlink("code_cache", "./Documents/notes.txt").end(),
           "member \"code_cache\" would replace the data directory's own \"code_cache\" directory, which the device "
           "keeps"},
          {"cache filled", TarBuilder(base()).header(TarHeader{.name = "./cache/", .type = '5', .mode = 0700})
                               .file("./cache/x", "c").end(),
           ""},
          {"a file in cache without its directory", TarBuilder(base()).file("./code_cache/x.dex", "c").end(), ""},
          // The device keeps its own: the entry given late is left out.
          {"cache after what lies beneath it",
           TarBuilder(base()).file("./cache/x", "c").header(TarHeader{.name = "./cache/", .type = '5', .mode = 0750})
               .dir("./code_cache/a/").header(TarHeader{.name = "./code_cache/", .type = '5', .mode = 0})
               .header(TarHeader{.name = "./code_cache/", .type = '5', .mode = 0})
               .end(),
           ""},
          // GNU tar's -T list, say: no directory entries at all.
          {"lib beneath directories without entries", TarBuilder().file("./files/lib/libfoo.so", "so").end(), ""},
          {"a directory after what lies beneath it",
           TarBuilder().file("./files/a/b.txt", "b").header(TarHeader{.name = "./files/", .type = '5', .mode = 0750})
               .end(),
           ""},
          {"a directory twice", TarBuilder(base()).dir("./d/").file("./d/x", "x").dir("d").end(), ""},
          {"the top directory world-writable", TarBuilder().header(top(0777)).file("./a", "x").end(), ""},
          {"the top directory closed", TarBuilder().header(top(0)).dir("./a/").file("./a/b", "x").end(), ""},
          {"a closed directory with members", TarBuilder().header(TarHeader{.name = "./d/", .type = '5', .mode = 0})
                                                   .file("./d/x", "x").end(),
           ""},
          {"non-ASCII link name and target",
           TarBuilder(base()).file("./files/\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.txt", "u")
               .symlink("./files/l", "\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.txt")
               .symlink("./files/\u00e9", "l").end(),
           ""},
          {"non-ASCII link target of 150 bytes",
           TarBuilder(base()).symlink("./l", "Documents/" + std::string(70, 'a') + "\u65e5\u672c" + std::string(64, 'b'))
               .end(),
           ""},
      },
      android_limits());
}

// Where the target folds names (macOS: iOS simulators, a case-insensitive
// host), two spellings of one name are one member, and refused; Android
// tells them apart (above).
TEST(TarCheck, FoldsNamesOnlyWhereTheTargetDoes) {
  auto twins = [](const std::string& first, const std::string& second) {
    return TarBuilder(base()).file("./files/" + first, "1").file("./files/" + second, "2").end();
  };
  auto refused = [](const std::string& first, const std::string& second) {
    return "member \"./files/" + second + "\" has the name of the earlier member \"./files/" + first +
           "\" under another spelling";
  };
  std::vector<Case> cases;
  for (auto [first, second] : {std::pair{"Image.png", "image.png"}, std::pair{"stra\u00dfe", "strasse"},
                               std::pair{"\u212a", "k"}, std::pair{"\ufb01le", "file"}}) {
    cases.push_back({first, twins(first, second), refused(first, second)});
  }
  cases.push_back({"beneath a directory spelled otherwise", TarBuilder(base()).dir("./Files/").file("./files/a", "2").end(),
                   "member \"./files/a\" lies beneath \"./files\", which an earlier member spells \"./Files/\""});
  expect_cases(cases);
  Limits folding = android_limits();
  folding.exact_names = false;
  expect_cases({{"Cache beside the device's own", TarBuilder(base()).file("./Cache", "1").end(),
                 "member \"./Cache\" would replace the data directory's own \"cache\" directory, which the device "
                 "keeps"},
                {"Lib beside the device's own", TarBuilder(base()).file("./Lib/x", "1").end(),
                 "member \"./Lib/x\" lies beneath the data directory's \"lib\" link, which leads out of it"}},
               folding);
}

// A directory the device keeps, given after what lies beneath it, is left
// out; the check's members and the writer's agree.
TEST(Repack, ADirectoryTheDeviceKeepsGivenLateIsLeftOut) {
  std::string gz = TarBuilder()
                       .file("./cache/x", "c")
                       .header(TarHeader{.name = "./cache/", .type = '5', .mode = 0750})
                       .file("./files/a", "a")
                       .end()
                       .gzipped();
  auto members = accepted_members(gz, android_limits());
  ASSERT_TRUE(members) << members.error().outer();
  const std::vector<Member> expected = {
      {.name = "./cache/x", .type = MemberType::File, .size = 1, .mode = 0644, .mtime = 1700000000},
      {.name = "./files/", .type = MemberType::Directory, .mode = 0755, .mtime = 1700000000},
      {.name = "./files/a", .type = MemberType::File, .size = 1, .mode = 0644, .mtime = 1700000000},
  };
  EXPECT_EQ(*members, expected);
  auto summary = check_tar_gz(gz, android_limits());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->written_members, 3u);
  expect_repacked_faithfully(gz, android_limits());
}

// A file is read in many chunks, each from where the last ended: the new
// archive is the one the archive in memory gives, byte for byte.
TEST(Repack, ReadsAFileInManyChunks) {
  std::string noise;
  uint32_t state = 7;
  for (int i = 0; i < (1 << 20); ++i) noise += static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  TarBuilder tar = TarBuilder(base()).file("./files/noise", noise).file("./files/after", "after").end();
  std::string gz = tar.gzipped();
  ASSERT_GT(gz.size(), 4u * 64 * 1024);  // several of the reader's chunks, and of the read-back's
  testing::TempDir dir;
  std::string path = dir.file("in.tar.gz");
  testing::write_file(path, gz);
  Limits limits;
  limits.deadline = std::chrono::seconds(60);  // a reading that goes round fails, not hangs
  auto summary = repack_tar_gz_file(path, dir.file("out.tar.gz"), limits);
  ASSERT_TRUE(summary) << summary.error().outer();
  EXPECT_EQ(summary->uncompressed_bytes, tar.bytes().size());
  auto in_memory = repack_tar_gz(gz, limits);
  ASSERT_TRUE(in_memory);
  EXPECT_TRUE(testing::read_file(dir.file("out.tar.gz")) == *in_memory);
}

// Each directory is written once, before anything beneath it, with the mode
// and time the archive gives it last (and its owner's way in); the top
// directory not at all.
TEST(Repack, WritesEachDirectoryOnceBeforeWhatLiesBeneathIt) {
  std::string gz = TarBuilder()
                       .header(TarHeader{.name = "./", .type = '5', .mode = 0777})
                       .file("./files/a/b.txt", "b")
                       .header(TarHeader{.name = "./files/", .type = '5', .mode = 0750})
                       .header(TarHeader{.name = "./files/a/", .type = '5', .mode = 0055})
                       .file("./files/c.txt", "c")
                       .end()
                       .gzipped();
  auto members = accepted_members(gz, android_limits());
  ASSERT_TRUE(members) << members.error().outer();
  const std::vector<Member> expected = {
      {.name = "./files/", .type = MemberType::Directory, .mode = 0750, .mtime = 1700000000},
      {.name = "./files/a/", .type = MemberType::Directory, .mode = 0755, .mtime = 1700000000},
      {.name = "./files/a/b.txt", .type = MemberType::File, .size = 1, .mode = 0644, .mtime = 1700000000},
      {.name = "./files/c.txt", .type = MemberType::File, .size = 1, .mode = 0644, .mtime = 1700000000},
  };
  EXPECT_EQ(*members, expected);
  expect_repacked_faithfully(gz, android_limits());
}

// Extended headers longer than one block come back byte for byte.
TEST(TarCheck, ReadsExtendedHeadersOfSeveralBlocks) {
  const std::string name = "./" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(203, 'c');
  ASSERT_EQ(name.size(), 607u);
  for (const auto& archive : {TarBuilder().gnu_long('L', name).file("./x", "x").end(),
                              TarBuilder().pax({{"path", name}}).file(name.substr(0, 100), "x").end()}) {
    auto members = accepted_members(archive.gzipped());
    ASSERT_TRUE(members) << members.error().outer();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ(members->back().name, name);
  }
}

TEST(TarCheck, RefusesARepeatedPaxKey) {
  expect_cases({
      {"path twice", TarBuilder(base()).pax({{"path", "files/a"}, {"path", "files/a"}}).file("files/a", "x").end(),
       "pax extended header repeats \"path\""},
      {"linkpath twice", TarBuilder(base()).pax({{"linkpath", "a"}, {"linkpath", "a"}}).symlink("l", "a").end(),
       "pax extended header repeats \"linkpath\""},
      {"size twice", TarBuilder(base()).pax({{"size", "1"}, {"size", "1"}}).file("f", "x").end(),
       "pax extended header repeats \"size\""},
  });
}

// A link given twice is written and resolved once: it costs the resolution
// cap no more than one.
TEST(TarCheck, ResolvesARepeatedLinkOnce) {
  Limits one_step;
  one_step.max_resolution_steps = 1;
  expect_cases({{"one link twice", TarBuilder().dir("./").symlink("./l", "x").symlink("./l", "x").end(), ""},
                // Names beyond ASCII that the link checks take for one.
                {"two such links to one target",
                 TarBuilder().dir("./").symlink("./\u00fc", "x").symlink("./\u00e4", "x").end(), ""},
                {"two links", TarBuilder().dir("./").symlink("./l", "x").symlink("./m", "x").end(),
                 "archive's symbolic links are too complex to check"}},
               one_step);
}

// Pax archives give every member a header of its own: those count apart.
TEST(TarCheck, CountsExtendedHeadersApart) {
  Limits small;
  small.max_members = 3;
  small.max_extended_headers = 3;
  TarBuilder three;
  three.dir("./");
  for (std::string name : {"./a", "./b"}) three.pax({{"path", name}, {"mtime", "1"}}).file(name, "x");
  TarBuilder four = three;
  four.pax({{"comment", "x"}}, 'g').pax({{"comment", "y"}}, 'g');
  expect_cases({{"as many extended headers as members", three.end(), ""},
                {"one extended header too many", four.file("./c").end(), "archive has more than 3 extended headers"}},
               small);
}

// Gzip members one after another, and zeros after the last (macOS's tar
// writing to a pipe pads to its block size).
TEST(TarCheck, ReadsGzipMembersAndZeroPadding) {
  std::string tar = TarBuilder(base()).file("./big", std::string(3 << 20, 'b')).end().bytes();
  // A second member far larger than one pass of the decoder.
  std::string two = gzip(tar.substr(0, 1024)) + gzip(tar.substr(1024));
  auto joined = check_tar_gz(two);
  ASSERT_TRUE(joined) << joined.error().outer();
  EXPECT_EQ(joined->uncompressed_bytes, tar.size());
  // A second member without its trailer.
  std::string small = TarBuilder(base()).end().bytes();
  std::string second = gzip(small.substr(1024));
  EXPECT_EQ(error_of(check_tar_gz(gzip(small.substr(0, 1024)) + second.substr(0, second.size() - 8))),
            "truncated archive: the compressed stream ends early");

  std::string gz = gzip(small);
  EXPECT_TRUE(check_tar_gz(gz + std::string(10240 - gz.size() % 10240, '\0')));
  EXPECT_TRUE(check_tar_gz(gz + std::string(1 << 20, '\0')));
  EXPECT_EQ(error_of(check_tar_gz(gz + std::string((1 << 20) + 1, '\0'))),
            "archive has more than 1048576 bytes of zero padding after its compressed stream");
  EXPECT_EQ(error_of(check_tar_gz(gz + std::string(100, '\0') + gz)),
            "archive has data after the zero padding of its compressed stream");
}

// The check alone tells what the new archive takes, before a byte of it is
// written: its size (hard links as copies) and what it unpacks to.
TEST(Repack, KnowsWhatTheNewArchiveTakesBeforeWritingIt) {
  testing::TempDir dir;
  TarBuilder links = TarBuilder(base()).file("./big", std::string(5000, 'b'));
  for (int i = 0; i < 3; ++i) links.hardlink(fmt::format("./h{}", i), "./big");
  std::string source = dir.file("source.tar.gz");
  testing::write_file(source, links.end().gzipped());

  std::optional<Summary> asked;
  auto refuse = [&](const Summary& summary) -> Result<void> {
    asked = summary;
    EXPECT_FALSE(fs::exists(dir.file("refused.tar")));
    return fail("does not fit");
  };
  EXPECT_EQ(error_of(repack_tar_gz_file(source, dir.file("refused"), {}, RepackSteps{.before_writing = refuse})),
            "does not fit");
  EXPECT_FALSE(fs::exists(dir.file("refused")) || fs::exists(dir.file("refused.tar")));
  ASSERT_TRUE(asked);
  // Directories and files: one block for each entry, the data in whole blocks.
  EXPECT_EQ(asked->unpacked_bytes, 6 * kDiskBlock + (1 + 4 * 2) * kDiskBlock);

  auto written = repack_tar_gz_file(source, dir.file("new"), {}, RepackSteps{.before_writing = [](const Summary&) {
                                                                     return ok();
                                                                   }});
  ASSERT_TRUE(written) << written.error().outer();
  EXPECT_EQ(written->written_bytes, asked->written_bytes);
  EXPECT_EQ(written->unpacked_bytes, asked->unpacked_bytes);
  auto tar = process::run(process::Command{.program = "gzip", .args = {"-dc", dir.file("new")}});
  ASSERT_TRUE(tar && tar->success());
  EXPECT_EQ(tar->stdout_bytes.size(), written->written_bytes);
}

// One deadline covers the check, the writing and the compression.
TEST(Repack, CompressesWithinTheDeadline) {
  std::string data(4 << 20, 'z');
  size_t position = 0;
  ReadFn read = trickle(data, position);
  Clock::time_point fake{};
  Deadline deadline{.at = fake + std::chrono::seconds(30), .allowed = std::chrono::seconds(30),
                    .now = [&] { return fake += std::chrono::seconds(1); }};
  size_t out = 0;
  auto write = [&](std::string_view bytes) -> Result<void> {
    out += bytes.size();
    return ok();
  };
  EXPECT_EQ(error_of(gzip_stream(read, write, deadline)), "re-packing the archive took longer than 30s");
  EXPECT_LT(position, data.size());
  position = 0;
  EXPECT_TRUE(gzip_stream(trickle(data, position), write));
}

// A fuzz run in small: seeds with bytes changed (their header checksums made
// right again, so that more of them pass) are refused, or written again so
// that the device's tar unpacks exactly what was accepted.
TEST(Repack, ChangedSeedsAreRefusedOrUnpackWhole) {
  std::vector<std::string> tars;
  for (const auto& entry : fs::directory_iterator(BREVANTO_ARCHIVE_SEEDS)) {
    std::string seed = testing::read_file(entry.path().string());
    if (!seed.empty() && seed[0] % 3 == 0) tars.push_back(seed.substr(1));
  }
  std::sort(tars.begin(), tars.end());
  uint32_t state = 49;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  size_t accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string tar = tars[next() % tars.size()];
    if (tar.empty()) continue;
    for (int flips = 1 + next() % 3; flips > 0; --flips) {
      tar[next() % tar.size()] = "\0/.a5x0L"[next() % 8];
    }
    for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
      if (tar.compare(at + 257, 5, "ustar") != 0) continue;
      std::memset(tar.data() + at + 148, ' ', 8);
      unsigned sum = 0;
      for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[at + i]);
      std::string field = fmt::format("{:06o}", sum);
      std::memcpy(tar.data() + at + 148, field.c_str(), 7);
    }
    Limits limits = round % 2 ? android_limits() : Limits{};
    std::string gz = gzip(tar);
    if (!check_tar_gz(gz, limits)) continue;
    SCOPED_TRACE(round);
    ++accepted;
    expect_repacked_faithfully(gz, limits);
  }
  EXPECT_GE(accepted, 20u);
}

// Unpacks as the device does (its own tar where the tests have it).
void unpack_as_the_device(const std::string& archive, const fs::path& into) {
  fs::create_directories(into);
  auto tars = testing::device_tars();
  process::Command command{.program = "tar", .args = {"xozf", archive, "-C", into.string()}};
  if (!tars.empty()) {
    command.program = tars.back();
    command.args.insert(command.args.begin(), "tar");
  }
  command.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto unpacked = process::run(command, std::chrono::seconds(60));
  ASSERT_TRUE(unpacked && unpacked->success()) << (unpacked ? unpacked->stderr_text() : unpacked.error().outer());
}

// Archives that ordinary tools write of one tree, in each of their formats,
// come out of the new archive whole: long names and paths (over 100 and 255
// bytes), non-ASCII names, long link targets, a link to an absolute path
// inside the app's own directory, and a hard link (a copy now).
TEST(Repack, OrdinaryArchivesComeOutWhole) {
  testing::TempDir dir;
  fs::path tree = dir.path() / "tree";
  const std::string deep = "Library/" + std::string(120, 'L') + "/" + std::string(120, 'M');
  fs::create_directories(tree / deep);
  testing::write_file((tree / deep / "deep.txt").string(), "deep");
  testing::write_file((tree / deep / std::string(130, 'n')).string(), "long name");
  testing::write_file((tree / "plain.txt").string(), "plain");
  testing::write_file((tree / "caf\u00e9-\u00fc.txt").string(), "letters");
  fs::create_symlink("../plain.txt", tree / "Library" / "up");
  fs::create_symlink(deep + "/deep.txt", tree / "long-link");
  fs::create_symlink("/data/data/com.example.app/plain.txt", tree / "own-link");
  fs::create_hard_link(tree / "plain.txt", tree / "hard.txt");
  fs::create_directories(tree / "empty");
  const auto expected = testing::tree_of(tree);

  for (const auto& tool : testing::ordinary_archive_tools()) {
    SCOPED_TRACE(tool.name);
    std::string archive = dir.file(tool.name + ".tar.gz");
    ASSERT_EQ(testing::pack_with(tool, tree.string(), archive), "");

    std::string repacked = dir.file(tool.name + ".new.tar.gz");
    auto summary = repack_tar_gz_file(archive, repacked, android_limits());
    ASSERT_TRUE(summary) << summary.error().outer();
    expect_repacked_faithfully(testing::read_file(archive), android_limits());
    fs::path out = dir.path() / (tool.name + ".out");
    unpack_as_the_device(repacked, out);
    EXPECT_EQ(testing::tree_of(out), expected);
  }
}

// Archives that pass the check while a device's tar would read their
// headers otherwise (hard-linking a system file into the app's folder): the
// device is only ever given the new archive, which holds what the check read.
TEST(Repack, TheDevicesTarReadsOnlyWhatTheCheckAccepted) {
  const std::string system_file = "/data/system/packages.xml";
  struct Row {
    std::string name;
    TarBuilder archive;
    std::vector<std::string> names;  // of the new archive's members
  };
  const std::vector<Row> rows = {
      {"regular member with a link target",
       TarBuilder(base()).header(TarHeader{.name = "files/a", .size = 5, .link_name = system_file}, "hello").end(),
       {"./Documents/", "./Documents/notes.txt", "./files/", "./files/a"}},
      {"regular member after a GNU long link",
       TarBuilder(base()).gnu_long('K', system_file).file("files/a", "hello").end(),
       {"./Documents/", "./Documents/notes.txt", "./files/", "./files/a"}},
      {"pax header with an empty name",
       TarBuilder(base()).header(TarHeader{.name = "", .type = 'x', .size = 16}, "16 path=files/a\n").file("files/a", "x")
           .end(),
       {"./Documents/", "./Documents/notes.txt", "./files/", "./files/a"}},
      {"GNU long name with an empty name",
       TarBuilder(base()).header(TarHeader{.name = "", .type = 'L', .size = 8, .gnu_magic = true}, "files/b")
           .file("files/a", "x").end(),
       {"./Documents/", "./Documents/notes.txt", "./files/", "./files/b"}},
      {"vendor key that renames for the device",
       TarBuilder(base()).pax({{"RHT.path", "lib/x"}}).file("files/a", "x").end(),
       {"./Documents/", "./Documents/notes.txt", "./files/", "./files/a"}},
      {"size with a leading blank",
       TarBuilder(base()).header(TarHeader{.name = "files/a", .raw_size = " 0000000100"}, std::string(64, 'd')).end(),
       {"./Documents/", "./Documents/notes.txt", "./files/", "./files/a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string gz = row.archive.gzipped();
    auto members = accepted_members(gz, android_limits());
    ASSERT_TRUE(members) << members.error().outer();
    std::vector<std::string> names;
    for (const auto& member : *members) names.push_back(member.name);
    EXPECT_EQ(names, row.names);
    expect_repacked_faithfully(gz, android_limits());
  }
}

// Each member is written one way: a plain ustar header, numbers in
// zero-padded octal, no owner, no set-id or sticky bits, the member's mtime;
// names and targets of 100 bytes or more after a GNU long-name record.
TEST(Repack, WritesEveryMemberOneWay) {
  const std::string long_name = "files/" + std::string(120, 'n');
  const std::string long_target = std::string(110, 't');
  const std::string name_of_100 = std::string(98, 'c');  // 100 bytes written, with no room for a NUL
  auto repacked = repack_tar_gz(TarBuilder()
                                    .header(TarHeader{.name = "./", .type = '5', .mode = 01777})
                                    .header(TarHeader{.name = "tool", .size = 2, .mode = 06755}, "#!")
                                    .gnu_long('L', long_name)
                                    .file(long_name.substr(0, 100), "x")
                                    .pax({{"linkpath", long_target}})
                                    .symlink("l", long_target.substr(0, 100))
                                    .file(name_of_100)
                                    .end()
                                    .gzipped());
  ASSERT_TRUE(repacked) << repacked.error().outer();
  auto got = accepted_members(*repacked);
  ASSERT_TRUE(got) << got.error().outer();
  // Nothing for the top directory; one for the directory the long name is in.
  const std::vector<Member> expected = {
      {.name = "./tool", .type = MemberType::File, .size = 2, .mode = 0755, .mtime = 1700000000},
      {.name = "./files/", .type = MemberType::Directory, .mode = 0755, .mtime = 1700000000},
      {.name = "./" + long_name, .type = MemberType::File, .size = 1, .mode = 0644, .mtime = 1700000000},
      {.name = "./l", .type = MemberType::SymbolicLink, .target = long_target, .mode = 0644, .mtime = 1700000000},
      {.name = "./" + name_of_100, .type = MemberType::File, .mode = 0644, .mtime = 1700000000},
  };
  EXPECT_EQ(*got, expected);

  // The headers themselves, block by block.
  auto tar = process::run(process::Command{.program = "gzip", .args = {"-dc"}, .stdin_data = *repacked});
  ASSERT_TRUE(tar && tar->success());
  const std::string& bytes = tar->stdout_bytes;
  std::vector<std::string> headers;
  for (size_t at = 0; at + 512 <= bytes.size();) {
    std::string_view block(bytes.data() + at, 512);
    if (block.find_first_not_of('\0') == std::string_view::npos) break;
    char type = block[156];
    headers.push_back(fmt::format("{} {}", type, std::string(block.substr(0, block.find('\0')))));
    EXPECT_EQ(block.substr(257, 8), std::string_view("ustar\0" "00", 8));
    EXPECT_EQ(block.substr(108, 16), std::string_view("0000000\0" "0000000\0", 16));  // uid and gid
    EXPECT_EQ(block.substr(265, 64), std::string(64, '\0'));                           // no user or group names
    EXPECT_EQ(block.substr(345, 155), std::string(155, '\0'));                         // no name prefix
    for (size_t field : {100, 124, 136}) {
      size_t width = field == 100 ? 8 : 12;
      std::string_view number = block.substr(field, width);
      EXPECT_EQ(number.back(), '\0');
      EXPECT_EQ(number.substr(0, width - 1).find_first_not_of("01234567"), std::string_view::npos) << field;
    }
    uint64_t size = std::stoull(std::string(block.substr(124, 11)), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"0 ./tool", "5 ./files/", "L ././@LongLink", "0 ././@LongLink",
                                               "K ././@LongLink", "2 ./l", "L ././@LongLink", "0 ././@LongLink"}));
}

// A hard link is a copy of its target's data in the new archive; copies may
// not take it past the size cap, however small the archive that holds them.
TEST(Repack, HardLinksBecomeCopiesWithinTheSizeCap) {
  TarBuilder links = TarBuilder(base()).file("./big", std::string(1000, 'b'));
  for (int i = 0; i < 20; ++i) links.hardlink(fmt::format("./h{}", i), "./big");
  std::string gz = links.end().gzipped();
  auto members = accepted_members(gz);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->back(), (Member{.name = "./h19", .size = 1000, .mode = 0644, .mtime = 1700000000}));
  expect_repacked_faithfully(gz, {});

  Limits small;
  small.max_uncompressed_bytes = 16 * 1024;
  // The check alone says so: nothing is written for it.
  EXPECT_EQ(error_of(check_tar_gz(gz, small)),
            "re-packed archive would be larger than 16384 bytes (hard links become copies)");
  EXPECT_EQ(error_of(repack_tar_gz(gz, small)),
            "re-packed archive would be larger than 16384 bytes (hard links become copies)");
}

TEST(Repack, ReadsOnlyRegularFilesAndWritesANewArchive) {
  testing::TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open for ever.
  EXPECT_EQ(error_of(repack_tar_gz_file(fifo, dir.file("c1"))), "archive is not a regular file");
  EXPECT_EQ(error_of(repack_tar_gz_file(dir.path().string(), dir.file("c2"))), "archive is not a regular file");
  EXPECT_EQ(error_of(repack_tar_gz_file(dir.file("missing"), dir.file("c3"))),
            "cannot open the archive: No such file or directory (os error 2)");
  std::string bad = dir.file("bad.tar.gz");
  testing::write_file(bad, TarBuilder(base()).file("../evil", "x").end().gzipped());
  EXPECT_EQ(error_of(repack_tar_gz_file(bad, dir.file("c4"))), "member \"../evil\" has a \"..\" component in its name");
  EXPECT_FALSE(fs::exists(dir.file("c4")) || fs::exists(dir.file("c4.tar")));

  std::string good = dir.file("good.tar.gz");
  std::string gz = TarBuilder(base()).end().gzipped();
  testing::write_file(good, gz);
  auto summary = repack_tar_gz_file(good, dir.file("new"));
  ASSERT_TRUE(summary) << summary.error().outer();
  EXPECT_EQ(summary->members, 3u);
  EXPECT_EQ(fs::status(dir.file("new")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir.file("new.tar")));
  EXPECT_EQ(*accepted_members(testing::read_file(dir.file("new"))), *accepted_members(gz));
  // The new archive is never written over.
  EXPECT_EQ(error_of(repack_tar_gz_file(good, dir.file("new"))),
            "cannot write the re-packed archive: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir.file("new.tar")));
}

// The re-pack is checked against the device's own tar where the tests have
// it, and against the check alone elsewhere: this says which.
TEST(Repack, TheDevicesOwnTarIsAtHand) {
  auto tars = testing::device_tars();
  if (tars.empty()) GTEST_SKIP() << testing::device_tars_missing();
  for (const auto& tar : tars) {
    auto version = process::run(process::Command{.program = tar, .args = {"--version"}}, std::chrono::seconds(60));
    ASSERT_TRUE(version && version->success()) << tar;
    EXPECT_THAT(version->stdout_text(), ::testing::StartsWith("toybox"));
  }
}

// Every seed of the fuzz corpus: refused, or written again faithfully.
TEST(Repack, FuzzSeedsAreRefusedOrRepackedFaithfully) {
  size_t accepted = 0;
  for (const auto& entry : fs::directory_iterator(BREVANTO_ARCHIVE_SEEDS)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string seed = testing::read_file(entry.path().string());
    if (seed.empty()) continue;
    Limits limits = seed[0] % 3 == 2 ? android_limits() : Limits{};
    std::string gz = seed[0] % 3 == 0 ? testing::gzip(seed.substr(1)) : seed.substr(1);
    if (!check_tar_gz(gz, limits)) continue;
    ++accepted;
    expect_repacked_faithfully(gz, limits);
  }
  EXPECT_GE(accepted, 15u);
}

}  // namespace
}  // namespace brevanto::archive
