#include "server/ring.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox/restricted_ring.h"
#include "server/system_memory.h"

namespace mirabolte::server {

std::unique_ptr<Ring> Ring::open(const Setup& setup) {
  std::unique_ptr<Ring> ring(new Ring());
  if (setup.bufferCount > 0 && !ring->mapBuffers(setup.bufferCount, setup.bufferSize)) {
    return nullptr;
  }
  io_uring_params parameters{};
  parameters.flags = setup.flags | IORING_SETUP_CQSIZE;
  parameters.cq_entries = setup.completionEntries;
  const sandbox::RingLimits limits{setup.operations, setup.submissionFlags};
  ring->fd_ = sandbox::openRestrictedRing(setup.entries, parameters, limits);
  if (ring->fd_ < 0 || !ring->map(parameters)) return nullptr;
  // Every buffer is free at first: provided by the first entry of all, so
  // that any receive queued after finds them.
  ring->returnedFirst_ = 0;
  ring->returnedCount_ = setup.bufferCount;
  ring->provideBuffers();
  return ring;
}

Ring::~Ring() {
  if (fd_ >= 0) close(fd_);
  if (buffers_ != nullptr) unmapPages(buffers_, std::size_t{bufferCount_} * bufferSize_);
}

bool Ring::map(const io_uring_params& parameters) {
  // Waits with a time limit need the extended enter arguments (5.11 on).
  if ((parameters.features & IORING_FEAT_EXT_ARG) == 0) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (!mapping_.map(fd_, parameters)) return false;
  const io_sqring_offsets& submission = parameters.sq_off;
  const io_cqring_offsets& completion = parameters.cq_off;
  entries_ = mapping_.entries();
  submissionTail_ = mapping_.field<unsigned>(submission.tail);
  submissionMask_ = *mapping_.field<unsigned>(submission.ring_mask);
  submissionEntries_ = parameters.sq_entries;
  // Entry i always sits in slot i: the indirection is set once.
  unsigned* array = mapping_.field<unsigned>(submission.array);
  for (unsigned i = 0; i < parameters.sq_entries; ++i) array[i] = i;
  localTail_ = *submissionTail_;
  completionHead_ = mapping_.field<unsigned>(completion.head);
  completionTail_ = mapping_.field<unsigned>(completion.tail);
  completionMask_ = *mapping_.field<unsigned>(completion.ring_mask);
  completions_ = mapping_.field<io_uring_cqe>(completion.cqes);
  completionOverflow_ = mapping_.field<unsigned>(completion.overflow);
  return true;
}

bool Ring::mapBuffers(unsigned count, unsigned size) {
  // The buffers are touched only when data lands in them.
  buffers_ = mapPages(std::size_t{count} * size);
  if (buffers_ == nullptr) return false;
  bufferCount_ = count;
  bufferSize_ = size;
  return true;
}

io_uring_sqe& Ring::nextEntry() {
  if (queued_ == submissionEntries_) submitQueued();
  io_uring_sqe& entry = entries_[localTail_ & submissionMask_];
  std::memset(&entry, 0, sizeof entry);
  ++localTail_;
  ++queued_;
  return entry;
}

void Ring::submitQueued() {
  storeRelease(submissionTail_, localTail_);
  while (queued_ > 0) {
    const long submitted = syscall(__NR_io_uring_enter, fd_, queued_, 0, 0, nullptr, 0);
    if (submitted > 0) {
      queued_ -= static_cast<unsigned>(submitted);
    } else if (submitted < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
      // Entries the kernel will not take stay in the queue; nothing more can
      // be done with them, and the ring is otherwise sound.
      queued_ = 0;
    } else if (submitted < 0) {
      // Completions must be read before more can be submitted.
      return;
    }
  }
}

void Ring::enter(unsigned waitFor, const timespec* timeout) {
  provideBuffers();
  storeRelease(submissionTail_, localTail_);
  __kernel_timespec limit{};
  io_uring_getevents_arg argument{};
  argument.sigmask_sz = _NSIG / 8;
  unsigned flags = IORING_ENTER_GETEVENTS;
  if (timeout != nullptr) {
    limit.tv_sec = timeout->tv_sec;
    limit.tv_nsec = timeout->tv_nsec;
    argument.ts = reinterpret_cast<std::uintptr_t>(&limit);
    flags |= IORING_ENTER_EXT_ARG;
  }
  const long submitted = syscall(__NR_io_uring_enter, fd_, queued_, waitFor, flags,
                                 timeout != nullptr ? static_cast<void*>(&argument) : nullptr,
                                 timeout != nullptr ? sizeof argument : 0);
  if (submitted > 0) {
    queued_ -= std::min(queued_, static_cast<unsigned>(submitted));
  } else if (submitted < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY &&
             errno != ETIME) {
    queued_ = 0;
  }
}

std::span<io_uring_cqe> Ring::completions() {
  const unsigned head = *completionHead_;
  const unsigned tail = loadAcquire(completionTail_);
  const unsigned count = tail - head;
  const unsigned first = head & completionMask_;
  // Up to the end of the array; the rest comes with the next call.
  const unsigned untilEnd = std::min(count, completionMask_ + 1 - first);
  return {completions_ + first, untilEnd};
}

void Ring::done(std::size_t count) {
  storeRelease(completionHead_, *completionHead_ + static_cast<unsigned>(count));
}

void Ring::giveBack(unsigned id) {
  if (returnedCount_ > 0 && id == returnedFirst_ + returnedCount_) {
    ++returnedCount_;
    return;
  }
  provideBuffers();
  returnedFirst_ = id;
  returnedCount_ = 1;
}

// One entry provides a run of consecutive buffers; as the kernel hands them
// out in the order they were provided, runs are usually long.
void Ring::provideBuffers() {
  if (returnedCount_ == 0) return;
  const unsigned count = returnedCount_;
  returnedCount_ = 0;
  io_uring_sqe& entry = nextEntry();
  entry.opcode = IORING_OP_PROVIDE_BUFFERS;
  entry.fd = static_cast<int>(count);
  entry.addr = reinterpret_cast<std::uintptr_t>(buffer(returnedFirst_));
  entry.len = bufferSize_;
  entry.off = returnedFirst_;
  entry.buf_group = 0;
  entry.flags = IOSQE_CQE_SKIP_SUCCESS;
  entry.user_data = ownUserData;
}

void Ring::releaseBufferPages() {
  if (buffers_ != nullptr) {
    madvise(buffers_, std::size_t{bufferCount_} * bufferSize_, MADV_DONTNEED);
  }
}

}  // namespace mirabolte::server
