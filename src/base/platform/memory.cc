// The allocator's caches. The calls are glibc's, not Linux's: they follow
// the C library whatever the platform road.
#include <mutex>

#include "base/platform/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brevanto::platform {

namespace {

#if defined(__GLIBC__)
// Enough arenas that threads rarely wait on each other's allocations, few
// enough that freed memory pools in a handful of places.
constexpr int kArenas = 4;
// Blocks from this size up come straight from the system and go straight
// back; fixing it stops glibc raising it after each large free. Below it,
// freed blocks are reused as they are: a fresh mapping costs a page fault
// for every page touched, which for the 1 MiB a recorded body may keep was
// most of what relaying it cost.
constexpr int kMmapThreshold = 4 * 1024 * 1024;
// Free memory at the top of an arena beyond this is returned at once; less
// is kept for the next request, since pages returned and taken again cost a
// fault each. What the main arena keeps goes back when the server falls idle
// (release_free_memory); a thread's arena keeps at most this much.
constexpr int kTrimThreshold = 1024 * 1024;
// Small blocks are not set aside in fastbins: one that is freed joins its
// free neighbours at once. One set aside between freed buffers and the top
// of a thread's arena joined them only when the arena was next tidied up
// (by the trim itself, or for a large request); that made them the arena's
// top without cutting the top back, and malloc_trim cuts back only the main
// arena's top, so megabytes stayed with the daemon until some later free
// happened to end at that top. Each thread's own cache still serves most
// small blocks without the arena.
constexpr int kFastbinLimit = 0;
#endif

}  // namespace

void bound_allocator_caches() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_MXFAST, kFastbinLimit);
#endif
  });
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::optional<size_t> heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

}  // namespace brevanto::platform
