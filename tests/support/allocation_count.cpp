/*
 * Replaces the global operator new and delete with malloc and free, and counts a thread's
 * allocations while at least one AllocationCount is open on it. Each instance compares the
 * thread's running total with its starting value, so instances may overlap; one must be made, read
 * and destroyed on the same thread.
 */
#include "tests/support/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t openCounts = 0;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
  if (openCounts > 0) ++allocations;
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// The array forms and the nothrow forms of the library call these.
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace mirabolte::testing {

AllocationCount::AllocationCount() : start_(allocations) {
  ++openCounts;
}

AllocationCount::~AllocationCount() {
  --openCounts;
}

std::size_t AllocationCount::count() const {
  return allocations - start_;
}

}  // namespace mirabolte::testing
