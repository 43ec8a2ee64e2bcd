// App-state archives from outside: a gzip-compressed tar is read and judged
// (every member must stay inside the directory it is unpacked into; only
// plain files, directories and links that resolve inside it), and what was
// accepted is written out again as a new archive of our own: a tree the
// device's tar always unpacks into a data directory as "pm clear" leaves it
// (each directory once and before what lies beneath it, no name twice, no
// member in another's way, nothing for the top directory itself). Only that
// new archive is ever unpacked, so no other tar program's reading of the
// original's headers matters. Reading is bounded by the limits below and a
// deadline; memory stays bounded whatever the archive's size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brevanto::archive {

using Clock = std::chrono::steady_clock;

struct Limits {
  // Files, directories and links; and, apart, the pax and GNU long-name
  // headers before them.
  uint64_t max_members = 100'000;
  uint64_t max_extended_headers = 200'000;
  // A member's name or link target, in bytes: shorter than PATH_MAX, which
  // counts the NUL. And one component of either (NAME_MAX).
  size_t max_name_bytes = 4095;
  size_t max_component_bytes = 255;
  // The payload of one pax or GNU long-name header.
  size_t max_extended_header_bytes = 1 << 20;
  // Decompressed bytes read, and compressed bytes read.
  uint64_t max_uncompressed_bytes = uint64_t{16} << 30;
  uint64_t max_compressed_bytes = (uint64_t{16} << 30) + (1 << 20);
  // Symbolic links followed while one link target is resolved, and path
  // components walked while all of them are.
  unsigned max_link_hops = 40;
  uint64_t max_resolution_steps = 10'000'000;
  std::chrono::nanoseconds deadline = std::chrono::seconds(300);
  // The directory an archive is unpacked into keeps its own symbolic link of
  // this name, which leads out of it (empty: none). Android keeps the link to
  // an app's native libraries ("lib") in its data directory, and saves made
  // before it was left out of them hold one. That member, spelled "./{name}"
  // as the device's tar saves it, is accepted whatever it points to and left
  // out of the new archive; any other spelling of the name, any member
  // beneath it, and any link through it are refused.
  std::string kept_top_level_link{};
  // Directories the data directory always holds ("pm clear" leaves Android's
  // "cache" and "code_cache"): an archive may fill them, never put anything
  // else in their place.
  std::vector<std::string> kept_top_level_directories{};
  // Absolute paths under which the directory an archive is unpacked into is
  // reached ("/data/data/{package}"): an absolute symbolic link beneath one
  // of them stays inside.
  std::vector<std::string> own_absolute_paths{};
  // Whether the file system the archive is unpacked on tells names apart
  // byte for byte (Android's does; macOS's folds case and normalisation).
  bool exact_names = false;
};

struct Summary {
  uint64_t members = 0;  // files, directories and links
  uint64_t uncompressed_bytes = 0;
  // The new archive, uncompressed (hard links are copies in it), and what
  // its members take once unpacked: each member's data in whole blocks of
  // kDiskBlock bytes and one block more for its entry.
  uint64_t written_bytes = 0;
  uint64_t unpacked_bytes = 0;
  // The new archive's members: the entries the unpacked tree adds (a copy
  // for each hard link, a directory for each one the archive left out).
  uint64_t written_members = 0;
};
constexpr uint64_t kDiskBlock = 4096;

// One deadline over everything an archive takes: the check, the writing and
// the compression. `now` is the clock.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::chrono::nanoseconds allowed{};  // for messages
  std::function<Clock::time_point()> now = Clock::now;
  bool passed() const { return now() > at; }
};

// A member as the new archive holds it.
enum class MemberType { File, Directory, SymbolicLink };
struct Member {
  // "./" and the name's components; a directory's ends in "/".
  std::string name;
  MemberType type = MemberType::File;
  uint64_t size = 0;
  std::string target{};  // a symbolic link's, as the archive gives it
  // Permission bits only: no set-id or sticky bits. A directory's always
  // lets its owner in, so that the device's tar (run as the app) can fill it.
  uint32_t mode = 0;
  uint64_t mtime = 0;
  bool operator==(const Member&) const = default;
};

// `read` fills its buffer and returns the count, 0 at the end.
using ReadFn = std::function<Result<size_t>(char* buffer, size_t capacity)>;

// Checks an uncompressed tar held in memory, or a gzip stream (one or more
// members, nothing after them) around one; `now` is the clock.
Result<Summary> check_tar(std::string_view bytes, const Limits& limits = {});
Result<Summary> check_tar_gz_stream(const ReadFn& read, const Limits& limits = {},
                                    const std::function<Clock::time_point()>& now = Clock::now);
Result<Summary> check_tar_gz(std::string_view bytes, const Limits& limits = {});
// The same for the file open at `fd`, read from its start.
Result<Summary> check_tar_gz_fd(int fd, const Limits& limits = {});

// The members a checked archive's new form holds, in order: what the device
// is given to unpack.
Result<std::vector<Member>> accepted_members(std::string_view tar_gz, const Limits& limits = {});

// Checks the gzip-compressed tar at `path` and writes what it accepted to
// `out_path` (created, mode 0600) as a new gzip-compressed archive: plain
// ustar headers, one long-name form, no owners, no hard links (a hard link
// becomes a copy of its target's data). Only a regular file is read; a FIFO
// or device is refused without waiting on it. The archive is read twice:
// checked whole first, so that `before_writing` can refuse it from its
// summary (where the new archive would not fit) before anything is written,
// then checked again while written. `out_path` + ".tar" holds the
// uncompressed archive meanwhile, so its directory should be private; after a
// failure `out_path` may hold part of an archive.
struct RepackSteps {
  Deadline deadline{};
  std::function<Result<void>(const Summary&)> before_writing{};
};
Result<Summary> repack_tar_gz_file(const std::string& path, const std::string& out_path, const Limits& limits,
                                   const RepackSteps& steps);
// With the limits' deadline from now and nothing to ask before writing.
Result<Summary> repack_tar_gz_file(const std::string& path, const std::string& out_path, const Limits& limits = {});
// The same in memory, for tests.
Result<std::string> repack_tar_gz(std::string_view tar_gz, const Limits& limits = {});

}  // namespace brevanto::archive
