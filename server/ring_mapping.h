// Fields of a ring's mapping, which the kernel reads and writes too: where
// they sit, and the ordering their head and tail indexes need.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirabolte::server {

template <typename T>
T* fieldAt(void* mapping, std::uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(mapping) + offset);
}

// An index the kernel advances: what it wrote before is visible after.
inline unsigned loadAcquire(const unsigned* index) {
  return std::atomic_ref<const unsigned>(*index).load(std::memory_order_acquire);
}

// An index the kernel reads: what was written before is visible to it.
inline void storeRelease(unsigned* index, unsigned value) {
  std::atomic_ref<unsigned>(*index).store(value, std::memory_order_release);
}

}  // namespace mirabolte::server
