// RingMapping: a ring's memory shared with the kernel (the submission and
// completion rings, one mapping, and the submission entries), mapped from the
// ring's descriptor and unmapped when it goes; and the fields in it, which the
// kernel reads and writes too: where they sit, and the ordering their head and
// tail indexes need.
#pragma once

#include <linux/io_uring.h>

#include <atomic>
#include <cstddef>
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

class RingMapping {
 public:
  RingMapping() = default;
  ~RingMapping();
  RingMapping(const RingMapping&) = delete;
  RingMapping& operator=(const RingMapping&) = delete;

  // Maps ring `fd` as io_uring_setup described it in `parameters`. False,
  // with errno set, when the kernel maps the two rings apart (before 5.4) or
  // mapping fails.
  bool map(int fd, const io_uring_params& parameters);

  io_uring_sqe* entries() const { return entries_; }
  // The field at `offset` (from the parameters' sq_off or cq_off).
  template <typename T>
  T* field(std::uint32_t offset) const {
    return fieldAt<T>(rings_, offset);
  }

 private:
  void* rings_ = nullptr;
  std::size_t ringsSize_ = 0;
  io_uring_sqe* entries_ = nullptr;
  std::size_t entriesSize_ = 0;
};

}  // namespace mirabolte::server
