/*
 * Maps the two rings and then the submission entries, recording each address and size only once
 * its mmap has succeeded, so after a failure halfway the destructor still unmaps exactly what was
 * obtained.
 */
#include "server/ring_mapping.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

namespace mirabolte::server {

RingMapping::~RingMapping() {
  if (entries_ != nullptr) munmap(entries_, entriesSize_);
  if (rings_ != nullptr) munmap(rings_, ringsSize_);
}

bool RingMapping::map(int fd, const io_uring_params& parameters) {
  // One mapping has to hold both rings, since field() resolves submission and completion offsets
  // alike from rings_.
  if ((parameters.features & IORING_FEAT_SINGLE_MMAP) == 0) {
    errno = EOPNOTSUPP;
    return false;
  }
  const io_sqring_offsets& submission = parameters.sq_off;
  const io_cqring_offsets& completion = parameters.cq_off;
  // Reaches the end of whichever array ends last: 64 indexes at offset 2368 end at 2624, 128
  // completions of 16 bytes at 320 end at 2368, so 2624 bytes are mapped.
  const std::size_t ringsSize =
      std::max(submission.array + parameters.sq_entries * sizeof(unsigned),
               completion.cqes + parameters.cq_entries * sizeof(io_uring_cqe));
  void* rings = mmap(nullptr, ringsSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                     IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) return false;
  rings_ = rings;
  ringsSize_ = ringsSize;
  const std::size_t entriesSize = parameters.sq_entries * sizeof(io_uring_sqe);
  void* entries = mmap(nullptr, entriesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                       IORING_OFF_SQES);
  if (entries == MAP_FAILED) return false;
  entries_ = static_cast<io_uring_sqe*>(entries);
  entriesSize_ = entriesSize;
  return true;
}

}  // namespace mirabolte::server
