// AllocationCount: how many heap allocations (global operator new) the calling
// thread has made while an instance lives. The test binary replaces operator
// new to feed it; other threads, and times when no instance lives, are not
// counted, so tests that allocate freely elsewhere do not disturb it.
#pragma once

#include <cstddef>

namespace mirabolte::testing {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Allocations on this thread since this instance was made.
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace mirabolte::testing
