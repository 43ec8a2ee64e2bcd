// Checks a gzip-compressed tar archive from outside before any tar program
// unpacks it: every member must stay inside the directory it is unpacked into
// (no absolute names, no ".." components, no links that lead out of it, hard
// links only to a regular file stored before them), and only plain files,
// directories and links are allowed. Archives that are
// truncated, malformed or that different tar programs could read differently
// are refused, and so is more zero padding after the end-of-archive marker
// than tar writes (one record). Reading is bounded by the limits below and a
// deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::tar_check {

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
  // before it was left out of them hold one. The unpacking leaves out the
  // member "./{name}" (tar's --exclude=./{name} matches that spelling alone),
  // so only a symbolic link so spelled may have that name, and it may point to
  // an absolute path; no other member may lie beneath the name, no hard link
  // may point beneath it, and no symbolic link may lead through it.
  std::string kept_top_level_link{};
};

struct Summary {
  uint64_t members = 0;  // files, directories and links
  uint64_t uncompressed_bytes = 0;
};

// The same checks over an uncompressed tar held in memory.
Result<Summary> check_tar(std::string_view bytes, const Limits& limits = {});

// A gzip stream (one or more members, nothing after them) around a tar.
// `read` fills its buffer and returns the count, 0 at the end; `now` is the clock.
using ReadFn = std::function<Result<size_t>(char* buffer, size_t capacity)>;
Result<Summary> check_tar_gz_stream(const ReadFn& read, const Limits& limits = {},
                                    const std::function<Clock::time_point()>& now = Clock::now);
Result<Summary> check_tar_gz(std::string_view bytes, const Limits& limits = {});

// Checks the archive file at `path` while copying its bytes to `copy_path`
// (created, mode 0600), so that what is unpacked afterwards is exactly what
// was checked. Only a regular file is read; a FIFO or device is refused
// without waiting on it.
Result<Summary> check_and_copy_tar_gz_file(const std::string& path, const std::string& copy_path,
                                           const Limits& limits = {});

}  // namespace brevanto::tar_check
