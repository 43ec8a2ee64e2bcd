// Fuzz target for app-state archives: the first byte picks the road (raw tar,
// gzip stream, gzip stream with the Android allowances), the rest is the
// archive. Small caps keep each run fast; nothing may crash, hang or read
// beyond its input. An archive the check accepts is written again, and the
// new archive must read back, through the same check, as the same members.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/archive.h"

namespace archive = brevanto::archive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  archive::Limits limits;
  limits.max_members = 256;
  limits.max_name_bytes = 1024;
  limits.max_extended_header_bytes = 16 * 1024;
  limits.max_uncompressed_bytes = 4 << 20;
  limits.max_compressed_bytes = 4 << 20;
  limits.max_resolution_steps = 100'000;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)archive::check_tar(input, limits);
      return 0;
    case 1:
      break;
    default:
      limits.kept_top_level_link = "lib";
      limits.kept_top_level_directories = {"cache", "code_cache"};
      limits.own_absolute_paths = {"/data/data/com.example.app", "/data/user/0/com.example.app"};
      limits.exact_names = true;
      break;
  }
  auto members = archive::accepted_members(input, limits);
  auto repacked = archive::repack_tar_gz(input, limits);
  if (members.has_value() != repacked.has_value()) std::abort();
  if (!repacked) return 0;
  // The new archive holds a directory for each that the archive left out.
  archive::Limits again = limits;
  again.max_members = 3 * limits.max_members;
  auto read_back = archive::accepted_members(*repacked, again);
  if (!read_back || *read_back != *members) std::abort();
  return 0;
}
