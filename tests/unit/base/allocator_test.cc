// The allocator as the daemon sets it up: what a thread frees goes back to
// the system once the free memory is released, whichever arena held it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/platform/platform.h"

namespace brevanto::platform {
namespace {

#if defined(__GLIBC__)
// The pages of [from, from + size) that are in memory, in bytes.
size_t resident_bytes(const char* from, size_t size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
  const size_t pages = (reinterpret_cast<uintptr_t>(from) + size - start + page - 1) / page;
  static std::array<unsigned char, 8192> in_memory;  // not the heap: a count must not move what it counts
  if (pages > in_memory.size()) return SIZE_MAX;
  if (mincore(reinterpret_cast<void*>(start), pages * page, in_memory.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (size_t i = 0; i < pages; ++i) count += in_memory[i] & 1;
  return count * page;
}

// Where the blocks' addresses go, so that the compiler keeps every
// allocation and free as written rather than leaving out pairs it sees unused.
void* volatile seen;
#endif

// A connection thread's buffers, freed, with a small block it freed last
// lying between them and the top of its arena: the daemon's trim hands the
// buffers' pages back all the same. The thread gets an arena of its own
// (the first of few arenas the process has), whose top malloc_trim does
// not cut back; had the small block been set aside for reuse, the trim's
// own tidying up would have joined it and the buffers to that top, out of
// the trim's reach, and 16 MiB would have stayed.
TEST(Allocator, BuffersAThreadFreedGoBackWhenTheFreeMemoryIsReleased) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's allocator keeps freed memory in arenas of its threads";
#else
  bound_allocator_caches();
  constexpr size_t kBuffer = 512 * 1024;  // below the mmap threshold: carved from the arena
  constexpr size_t kBuffers = 32;
  constexpr size_t kSmall = 8;  // the smallest blocks there are: any that are set aside are of this size too
  // More than the thread's cache keeps of one size: the next small block
  // freed goes to the arena.
  constexpr size_t kCached = 16;
  const char* first = nullptr;
  size_t span = 0, held = 0, after = 0;
  std::thread([&] {
    std::array<void*, kCached> cached;
    std::array<char*, kBuffers> buffers;
    for (auto& block : cached) seen = block = std::malloc(kSmall);
    for (auto& buffer : buffers) {
      seen = buffer = static_cast<char*>(std::malloc(kBuffer));
      std::memset(buffer, 'b', kBuffer);
    }
    void* last = std::malloc(kSmall);
    seen = last;
    first = buffers.front();
    span = static_cast<size_t>(buffers.back() + kBuffer - first);
    held = resident_bytes(first, span);
    for (char* buffer : buffers) std::free(buffer);
    for (void* block : cached) std::free(block);
    std::free(last);
    release_free_memory();
    after = resident_bytes(first, span);
  }).join();
  ASSERT_NE(first, nullptr);
  ASSERT_LT(span, 2 * kBuffers * kBuffer) << "the buffers did not lie together";
  ASSERT_NE(after, SIZE_MAX) << "which pages are in memory cannot be told";
  ASSERT_GE(held, kBuffers * kBuffer);
  EXPECT_LE(after, 1024u * 1024u) << "still in memory after the release: " << after << " of " << span << " bytes";
#endif
}

}  // namespace
}  // namespace brevanto::platform
