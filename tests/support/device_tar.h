// The device's own tar (toybox builds of the releases Android ships), for
// tests that ask what it makes of an archive. Its folder comes from
// BREVANTO_TEST_TOYBOX_DIR; without it such tests are skipped.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"

namespace brevanto::testing {

// The toybox binaries found, oldest first; empty when there are none.
std::vector<std::string> device_tars();
// Why device_tars() is empty, for a skip message.
std::string device_tars_missing();

// What `toybox tar tvzf` lists for the archive at `path`, a line a member
// without its owner and date columns ("-rw-r--r-- 5 ./files/a",
// "lrwxrwxrwx 0 ./l -> files/a"), or the failure's text.
std::vector<std::string> device_tar_listing(const std::string& toybox, const std::string& path);
// The same lines for members as the new archive holds them.
std::vector<std::string> expected_listing(const std::vector<archive::Member>& members);

// Unpacks the archive at `path` as a restore does ("tar xozf"), with the
// program `tar` ("toybox" or a path to one; GNU tar or bsdtar as
// "/usr/bin/tar", "/usr/bin/bsdtar"), as root or as the app's user, into a
// data directory laid out as "pm clear" leaves it (mode 0700, its "lib" link
// to a folder outside, "cache" and "code_cache"), and lists what that
// directory then holds, sorted, a line an entry: "d{mode} 0 ./" for the
// directory itself, "drwx------ 0 ./files/", "-rw-r--r-- 5 ./files/a",
// "lrwxrwxrwx 0 ./l -> target" (the "lib" link's target written "<outside>").
// Anything written outside, or a tar that fails, adds a line saying so.
std::vector<std::string> unpacked_as_the_device(const std::string& tar, const std::string& path, bool as_app);
// The same lines for members as the new archive holds them.
std::vector<std::string> expected_unpacked(const std::vector<archive::Member>& members);
// Whether unpacked_as_the_device can run a tar as another user than root.
bool can_unpack_as_app();

// The tools that write app-state archives in the wild, in their formats:
// GNU tar (its default, posix, gnu), bsdtar (its default, pax) and Python's
// tarfile (pax, its default).
struct ArchiveTool {
  std::string name;
  std::string program;
  std::vector<std::string> args;  // before the archive's path
};
std::vector<ArchiveTool> ordinary_archive_tools();
// Packs the folder `tree` as "." into the .tar.gz at `archive`; the failure's text, or "".
std::string pack_with(const ArchiveTool& tool, const std::string& tree, const std::string& archive);

}  // namespace brevanto::testing
