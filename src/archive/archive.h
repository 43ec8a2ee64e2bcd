// App-state archives from outside: a gzip-compressed tar is read and judged
// (every member must stay inside the directory it is unpacked into; only
// plain files, directories and links that resolve inside it), and what was
// accepted is written out again as a new archive of our own. Only that new
// archive is ever unpacked, so no other tar program's reading of the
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
  // Headers of every kind (members, long names, pax records) together.
  uint64_t max_members = 100'000;
  // A member's name or link target, in bytes (PATH_MAX).
  size_t max_name_bytes = 4096;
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
  // Absolute paths under which the directory an archive is unpacked into is
  // reached ("/data/data/{package}"): an absolute symbolic link beneath one
  // of them stays inside.
  std::vector<std::string> own_absolute_paths{};
};

struct Summary {
  uint64_t members = 0;  // files, directories and links
  uint64_t uncompressed_bytes = 0;
};

// A member as the new archive holds it.
enum class MemberType { File, Directory, SymbolicLink };
struct Member {
  // "./" and the name's components; a directory's ends in "/".
  std::string name;
  MemberType type = MemberType::File;
  uint64_t size = 0;
  std::string target{};  // a symbolic link's, as the archive gives it
  uint32_t mode = 0;     // permission bits only: no set-id or sticky bits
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

// The members a checked archive's new form holds, in order: what the device
// is given to unpack.
Result<std::vector<Member>> accepted_members(std::string_view tar_gz, const Limits& limits = {});

// Checks the gzip-compressed tar at `path` and writes what it accepted to
// `out_path` (created, mode 0600) as a new gzip-compressed archive: plain
// ustar headers, one long-name form, no owners, no hard links (a hard link
// becomes a copy of its target's data). Only a regular file is read; a FIFO
// or device is refused without waiting on it. `out_path` + ".tar" holds the
// uncompressed archive meanwhile, so its directory should be private; after a
// failure `out_path` may hold part of an archive.
Result<Summary> repack_tar_gz_file(const std::string& path, const std::string& out_path, const Limits& limits = {});
// The same in memory, for tests.
Result<std::string> repack_tar_gz(std::string_view tar_gz, const Limits& limits = {});

}  // namespace brevanto::archive
