#include "http/system_memory.h"

#include <malloc.h>

namespace mirabolte::http {
namespace {

constexpr int largeBufferBytes = 32 * 1024;
// The top of the heap is given back once this much of it is free, and the heap
// grows by what is asked and no more: the defaults (128 KiB each) would keep
// up to a quarter of a MiB after a burst.
constexpr int trimThresholdBytes = 64 * 1024;
constexpr int topPadBytes = 0;

}  // namespace

void configureAllocator() {
  mallopt(M_ARENA_MAX, 1);
  // Setting either value also turns off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, largeBufferBytes);
  mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
  mallopt(M_TOP_PAD, topPadBytes);
}

void returnFreeMemory() {
  malloc_trim(0);
}

}  // namespace mirabolte::http
