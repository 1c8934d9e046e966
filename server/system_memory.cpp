#include "server/system_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace mirabolte::server {
namespace {

// The top of the heap is given back once this much of it is free, and the heap
// grows by what is asked and no more: the defaults (128 KiB each) would keep
// up to a quarter of a MiB after a burst.
constexpr int trimThresholdBytes = 64 * 1024;
constexpr int topPadBytes = 0;
// The allocator caches, per thread, up to seven freed blocks of each size that
// holds at most this many bytes (a size every 16), and puts its own 8-byte
// header before each.
constexpr std::size_t largestCachedBlockBytes = 1032;
constexpr std::size_t blockHeaderBytes = 8;
// Small buffers come in blocks of 256, 512, 768 or 1,024 bytes, header included,
// or beyond the cache: four sizes of cached block, not sixty-four.
constexpr std::size_t smallBlockStep = 256;

}  // namespace

void configureAllocator() {
  mallopt(M_ARENA_MAX, 1);
  // Setting either value also turns off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBufferBytes));
  mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
  mallopt(M_TOP_PAD, topPadBytes);
}

void returnFreeMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocator stands in for this one, whose heap then holds
  // nothing to give back; trimming it from two loops at once can even find it
  // half set up.
  return;
#else
  malloc_trim(0);
#endif
}

std::size_t smallBlockBytes(std::size_t bytes) {
  if (bytes > largestCachedBlockBytes) return bytes;
  const std::size_t stepped =
      (bytes + blockHeaderBytes + smallBlockStep - 1) / smallBlockStep * smallBlockStep -
      blockHeaderBytes;
  return stepped <= largestCachedBlockBytes ? stepped : largestCachedBlockBytes + 1;
}

std::size_t wholePages(std::size_t bytes) {
  // 4 KiB on x86-64; on arm64 it may be 16 or 64 KiB.
  static const auto pageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

char* mapPages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
}

char* remapPages(char* pages, std::size_t oldBytes, std::size_t newBytes) {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer does not follow mremap: pages it moved away from
  // and another thread maps again would look written by both. Under it,
  // a new mapping and a copy.
  char* moved = mapPages(newBytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pages, std::min(oldBytes, newBytes));
  unmapPages(pages, oldBytes);
  return moved;
#else
  void* moved = mremap(pages, oldBytes, newBytes, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
#endif
}

void unmapPages(char* pages, std::size_t bytes) {
  munmap(pages, bytes);
}

}  // namespace mirabolte::server
