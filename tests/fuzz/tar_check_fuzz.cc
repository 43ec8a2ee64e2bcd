// Fuzz target for the archive check: the first byte picks the road (raw tar,
// gzip stream, gzip stream with the Android link allowance), the rest is the
// archive. Small caps keep each run fast; nothing may crash, hang or read
// beyond its input.
#include <cstdint>
#include <string_view>

#include "base/tar_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  brevanto::tar_check::Limits limits;
  limits.max_members = 256;
  limits.max_name_bytes = 1024;
  limits.max_extended_header_bytes = 16 * 1024;
  limits.max_uncompressed_bytes = 4 << 20;
  limits.max_compressed_bytes = 4 << 20;
  limits.max_resolution_steps = 100'000;
  std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)brevanto::tar_check::check_tar(archive, limits);
      break;
    case 1:
      (void)brevanto::tar_check::check_tar_gz(archive, limits);
      break;
    default:
      limits.kept_top_level_link = "lib";
      (void)brevanto::tar_check::check_tar_gz(archive, limits);
      break;
  }
  return 0;
}
