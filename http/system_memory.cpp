#include "http/system_memory.h"

#include <malloc.h>

namespace mirabolte::http {
namespace {

constexpr int largeBufferBytes = 32 * 1024;
// The top of the heap is given back once this much of it is free.
constexpr int trimThresholdBytes = 128 * 1024;

}  // namespace

void returnLargeBuffersToSystem() {
  // Setting either value also turns off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, largeBufferBytes);
  mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
}

void returnFreeMemory() {
  malloc_trim(0);
}

}  // namespace mirabolte::http
