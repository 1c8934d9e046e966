#include "server/ring.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "sandbox/restricted_ring.h"
#include "server/system_memory.h"

namespace mirabolte::server {
namespace {

using Clock = std::chrono::steady_clock;

// How long a wait lasts at most while the kernel has left entries untaken,
// and how long buffers it refused wait before they are offered again: soon
// enough to go on serving once memory is back, not so soon as to spin.
constexpr std::chrono::milliseconds pressureRetry{10};

// Errors after which the same call may well succeed: an interrupted wait, a
// wait that timed out, and a kernel short of memory for the moment.
bool passing(int error) {
  return error == EINTR || error == ETIME || error == EAGAIN || error == EBUSY;
}

__kernel_timespec kernelTime(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {seconds.count(), (duration - seconds).count()};
}

// The user data of a provision: the run of buffers it gives back, so that a
// refused one can be offered again.
constexpr unsigned runFirstShift = 3;
constexpr unsigned runCountShift = 32;
constexpr std::uint64_t runFirstMask = (std::uint64_t{1} << (runCountShift - runFirstShift)) - 1;

// The registrations the ring makes of itself once enabled (its restrictions
// allow no others).
constexpr std::uint8_t ringRegistrations[] = {IORING_REGISTER_RING_FDS, IORING_UNREGISTER_RING_FDS,
                                              IORING_REGISTER_PBUF_RING};

// The ring of buffer descriptions: one entry per buffer, in whole pages.
std::size_t bufferRingBytes(unsigned count) {
  return wholePages(std::size_t{count} * sizeof(io_uring_buf));
}

}  // namespace

std::unique_ptr<Ring> Ring::open(const Setup& setup) {
  std::unique_ptr<Ring> ring(new Ring());
  if (setup.bufferCount > 0 && !ring->mapBuffers(setup.bufferCount, setup.bufferSize)) {
    return nullptr;
  }
  io_uring_params parameters{};
  parameters.flags = setup.flags | IORING_SETUP_CQSIZE;
  parameters.cq_entries = setup.completionEntries;
  const sandbox::RingLimits limits{setup.operations, setup.submissionFlags, ringRegistrations};
  ring->fd_ = sandbox::openRestrictedRing(setup.entries, parameters, limits);
  if (ring->fd_ < 0 || !ring->map(parameters)) return nullptr;
  ring->registerDescriptor();
  if (setup.bufferCount > 0) ring->registerBufferRing();
  // Every buffer is free at first: provided before any receive is queued
  // (by the first entry of all, without a buffer ring).
  ring->returnedFirst_ = 0;
  ring->returnedCount_ = setup.bufferCount;
  ring->provideBuffers();
  return ring;
}

// Registered with the thread that made the ring, which is the one that
// enters it. A kernel that cannot (before 5.18) is entered by descriptor.
void Ring::registerDescriptor() {
  enterFd_ = fd_;
  io_uring_rsrc_update update{};
  update.offset = ~0u;  // any free index
  update.data = static_cast<std::uint64_t>(fd_);
  if (syscall(__NR_io_uring_register, fd_, IORING_REGISTER_RING_FDS, &update, 1) != 1) return;
  enterFd_ = static_cast<int>(update.offset);
  enterFlags_ = IORING_ENTER_REGISTERED_RING;
  registeredBy_ = static_cast<int>(gettid());
}

Ring::~Ring() {
  // The registration holds the ring open until the thread ends; it is made
  // and dropped by the same thread (a filter may refuse the call by then, and
  // the ring lasts as long as the thread anyway).
  if (enterFlags_ != 0 && registeredBy_ == static_cast<int>(gettid())) {
    io_uring_rsrc_update update{};
    update.offset = static_cast<unsigned>(enterFd_);
    syscall(__NR_io_uring_register, fd_, IORING_UNREGISTER_RING_FDS, &update, 1);
  }
  if (fd_ >= 0) close(fd_);
  if (buffers_ != nullptr) unmapPages(buffers_, std::size_t{bufferCount_} * bufferSize_);
  if (bufferRing_ != nullptr)
    unmapPages(reinterpret_cast<char*>(bufferRing_), bufferRingBytes(bufferCount_));
}

// Group 0 as a buffer ring, where the kernel takes one; else the buffers
// are provided by entries.
void Ring::registerBufferRing() {
  auto* memory = reinterpret_cast<io_uring_buf*>(mapPages(bufferRingBytes(bufferCount_)));
  if (memory == nullptr) return;
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
  registration.ring_entries = bufferCount_;
  registration.bgid = 0;
  if (syscall(__NR_io_uring_register, fd_, IORING_REGISTER_PBUF_RING, &registration, 1) != 0) {
    unmapPages(reinterpret_cast<char*>(memory), bufferRingBytes(bufferCount_));
    return;
  }
  bufferRing_ = memory;
  bufferRingTail_ = 0;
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
  submissionHead_ = mapping_.field<unsigned>(submission.head);
  submissionTail_ = mapping_.field<unsigned>(submission.tail);
  submissionFlags_ = mapping_.field<unsigned>(submission.flags);
  submissionMask_ = *mapping_.field<unsigned>(submission.ring_mask);
  submissionEntries_ = parameters.sq_entries;
  // Entry i always sits in slot i: the indirection is set once.
  unsigned* array = mapping_.field<unsigned>(submission.array);
  for (unsigned i = 0; i < parameters.sq_entries; ++i) array[i] = i;
  localTail_ = publishedTail_ = *submissionTail_;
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

std::size_t Ring::unsubmitted() const {
  return (localTail_ - loadAcquire(submissionHead_)) + backlog_.size();
}

io_uring_sqe& Ring::nextEntry() {
  ++entriesQueued_;
  fillFromBacklog();
  if (backlog_.empty() && localTail_ - loadAcquire(submissionHead_) == submissionEntries_) {
    publish();
    if (submit(0, 0, nullptr, 0) < 0 && !passing(errno)) failForGood(errno);
  }
  if (backlog_.empty() && localTail_ - loadAcquire(submissionHead_) < submissionEntries_) {
    io_uring_sqe& entry = entries_[localTail_ & submissionMask_];
    std::memset(&entry, 0, sizeof entry);
    ++localTail_;
    return entry;
  }
  // Kept in order behind what the kernel has not taken yet.
  return backlog_.emplace_back();
}

bool Ring::roomFor(unsigned count) {
  const auto room = [&] {
    fillFromBacklog();
    return backlog_.empty() &&
           submissionEntries_ - (localTail_ - loadAcquire(submissionHead_)) >= count;
  };
  if (room()) return true;
  publish();
  if (submit(0, 0, nullptr, 0) < 0 && !passing(errno)) failForGood(errno);
  return room();
}

void Ring::fillFromBacklog() {
  const unsigned head = loadAcquire(submissionHead_);
  while (!backlog_.empty() && localTail_ - head < submissionEntries_) {
    entries_[localTail_ & submissionMask_] = backlog_.front();
    backlog_.pop_front();
    ++localTail_;
  }
}

void Ring::publish() {
  for (unsigned index = publishedTail_; index != localTail_; ++index) {
    io_uring_sqe& entry = entries_[index & submissionMask_];
    if (entry.opcode == IORING_OP_SEND && entry.len > pressure_.sendLimit &&
        pressure_.sendLimit != 0) {
      entry.len = pressure_.sendLimit;
      // A send cut short completes as one that the socket took only part
      // of: its caller hears of it.
      entry.flags = static_cast<std::uint8_t>(entry.flags & ~IOSQE_CQE_SKIP_SUCCESS);
    } else if (entry.opcode == IORING_OP_RECV && pressure_.multishotRefused &&
               (entry.ioprio & IORING_RECV_MULTISHOT) != 0) {
      entry.ioprio |= 0x8000;  // a flag the kernel does not know: it refuses the entry
    } else if (entry.opcode == IORING_OP_PROVIDE_BUFFERS && pressure_.failedProvisions > 0) {
      --pressure_.failedProvisions;
      entry.fd = 0;  // no buffers: the kernel refuses the entry
    }
  }
  storeRelease(submissionTail_, localTail_);
  publishedTail_ = localTail_;
}

long Ring::submit(unsigned waitFor, unsigned flags, const void* argument,
                  std::size_t argumentSize) {
  const unsigned toSubmit = publishedTail_ - loadAcquire(submissionHead_);
  if (pressure_.enterError != 0) {
    errno = pressure_.enterError;
    return -1;
  }
  if (toSubmit > 0 && pressure_.refusedSubmits > 0) {
    --pressure_.refusedSubmits;
    errno = EAGAIN;
    return -1;
  }
  return enterKernel(toSubmit, waitFor, flags, argument, argumentSize);
}

long Ring::enterKernel(unsigned toSubmit, unsigned waitFor, unsigned flags, const void* argument,
                       std::size_t argumentSize) {
  return syscall(__NR_io_uring_enter, enterFd_, toSubmit, waitFor, flags | enterFlags_, argument,
                 argumentSize);
}

bool Ring::enter(unsigned waitFor, const timespec* timeout) {
  if (failure_ != 0) return false;
  retryRefusedProvisions();
  provideBuffers();
  fillFromBacklog();
  publish();

  __kernel_timespec limit{};
  io_uring_getevents_arg argument{};
  argument.sigmask_sz = _NSIG / 8;
  argument.ts = reinterpret_cast<std::uintptr_t>(&limit);
  std::optional<std::chrono::nanoseconds> wait;
  if (timeout != nullptr) {
    wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    limit = kernelTime(*wait);
  }
  const unsigned flags =
      IORING_ENTER_GETEVENTS | (timeout != nullptr ? unsigned{IORING_ENTER_EXT_ARG} : 0u);
  long result = submit(waitFor, flags, timeout != nullptr ? &argument : nullptr,
                       timeout != nullptr ? sizeof argument : 0);
  if (result < 0 && !passing(errno)) failForGood(errno);
  // The kernel does not wait when it took less than it was offered; wait
  // here instead, briefly, and offer the rest again after.
  if (failure_ == 0 && waitFor > 0 && publishedTail_ != loadAcquire(submissionHead_) &&
      completions().empty()) {
    limit = kernelTime(wait ? std::min<std::chrono::nanoseconds>(*wait, pressureRetry)
                            : std::chrono::nanoseconds(pressureRetry));
    result = enterKernel(0, waitFor, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &argument,
                         sizeof argument);
    if (result < 0 && !passing(errno)) failForGood(errno);
  }
  if (pressure_.lostCompletions > 0 && !completions().empty()) {
    --pressure_.lostCompletions;
    ++lostCount_;
    done(1);
  }
  // A completion the kernel could not even keep aside is gone: the
  // operation it ended will never be reported.
  if (loadAcquire(completionOverflow_) + lostCount_ != 0) failForGood(EBADR);
  return failure_ == 0;
}

void Ring::failForGood(int error) {
  if (failure_ == 0) failure_ = error;
}

bool Ring::completionsHeldBack() const {
  return (loadAcquire(submissionFlags_) & IORING_SQ_CQ_OVERFLOW) != 0;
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

void Ring::ownCompleted(const io_uring_cqe& completion) {
  if (completion.res >= 0) return;
  // The kernel refused buffers back (short of memory): they are offered
  // again after a pause; meanwhile receives find fewer.
  if (refused_.empty()) provisionRetryAt_ = Clock::now() + pressureRetry;
  refused_.emplace_back(
      static_cast<unsigned>((completion.user_data >> runFirstShift) & runFirstMask),
      static_cast<unsigned>(completion.user_data >> runCountShift));
}

std::optional<std::chrono::steady_clock::time_point> Ring::provisionRetry() const {
  if (refused_.empty()) return std::nullopt;
  return provisionRetryAt_;
}

void Ring::retryRefusedProvisions() {
  if (refused_.empty() || Clock::now() < provisionRetryAt_) return;
  const std::vector<std::pair<unsigned, unsigned>> runs = std::move(refused_);
  refused_.clear();
  provideBuffers();
  for (const auto& [first, count] : runs) {
    returnedFirst_ = first;
    returnedCount_ = count;
    provideBuffers();
  }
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

// Buffers go back in runs of consecutive ids: as the kernel hands them out
// in the order they were provided, runs are usually long.
void Ring::provideBuffers() {
  if (returnedCount_ == 0) return;
  const unsigned count = returnedCount_;
  returnedCount_ = 0;
  if (bufferRing_ == nullptr) {
    ++provisions_;
    queueProvision(returnedFirst_, count);
  } else if (pressure_.failedProvisions > 0) {
    --pressure_.failedProvisions;
    if (refused_.empty()) provisionRetryAt_ = Clock::now() + pressureRetry;
    refused_.emplace_back(returnedFirst_, count);
  } else {
    ++provisions_;
    addToBufferRing(returnedFirst_, count);
  }
}

// The entries first, then the tail that shows them to the kernel (which
// reads it without a lock). The tail is a 16-bit field that shares the
// first entry's place (its last two bytes, unused by any entry).
void Ring::addToBufferRing(unsigned first, unsigned count) {
  const unsigned mask = bufferCount_ - 1;
  for (unsigned id = first; id != first + count; ++id) {
    io_uring_buf& entry = bufferRing_[bufferRingTail_ & mask];
    entry.addr = reinterpret_cast<std::uintptr_t>(buffer(id));
    entry.len = bufferSize_;
    entry.bid = static_cast<std::uint16_t>(id);
    ++bufferRingTail_;
  }
  auto* tail = reinterpret_cast<std::uint16_t*>(reinterpret_cast<char*>(bufferRing_) +
                                                offsetof(io_uring_buf_ring, tail));
  std::atomic_ref<std::uint16_t>(*tail).store(bufferRingTail_, std::memory_order_release);
}

// One entry provides a run of consecutive buffers.
void Ring::queueProvision(unsigned first, unsigned count) {
  io_uring_sqe& entry = nextEntry();
  entry.opcode = IORING_OP_PROVIDE_BUFFERS;
  entry.fd = static_cast<int>(count);
  entry.addr = reinterpret_cast<std::uintptr_t>(buffer(first));
  entry.len = bufferSize_;
  entry.off = first;
  entry.buf_group = 0;
  entry.flags = IOSQE_CQE_SKIP_SUCCESS;
  entry.user_data =
      ownUserData | std::uint64_t{first} << runFirstShift | std::uint64_t{count} << runCountShift;
}

void Ring::releaseBufferPages() {
  if (buffers_ != nullptr) {
    madvise(buffers_, std::size_t{bufferCount_} * bufferSize_, MADV_DONTNEED);
  }
}

}  // namespace mirabolte::server
