// Ring: one thread's submission and completion queues (io_uring), mapped and
// driven with the raw system calls. Entries are filled in place, handed to
// the kernel with the next enter(), and their completions read straight from
// the shared completion queue.
//
// A ring may carry a set of provided buffers: receives that ask for one get
// the next free buffer when data arrives, so a connection that waits holds no
// buffer of its own. The caller gives each buffer back once it has taken what
// it needs from it. The set is a buffer ring registered with the kernel where
// it allows one (from 5.19): a buffer goes back by writing the ring's tail,
// with no entry and no call. Elsewhere buffers go back with an entry each
// run, submitted with the next enter().
//
// Under memory pressure the kernel may take only some of the queued entries,
// refuse to take buffers back, or, at worst, lose completions. Entries it did
// not take stay queued, in order, for the next enter(); buffers it refused are
// offered again after a pause; lost completions, and an enter() the kernel
// refuses outright, make the ring fail for good (failure()), since the caller
// can no longer know what its operations did.
#pragma once

#include <linux/io_uring.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "server/ring_mapping.h"

namespace mirabolte::server {

class Ring {
 public:
  struct Setup {
    unsigned entries = 256;
    unsigned completionEntries = 1024;
    std::uint32_t flags = 0;  // IORING_SETUP_ values
    // Provided buffers, group 0: this many (a power of two), each this long.
    unsigned bufferCount = 0;
    unsigned bufferSize = 0;
    std::span<const std::uint8_t> operations;
    std::uint8_t submissionFlags = 0;
  };

  // What the kernel does under memory pressure, brought about on demand so
  // that tests can drive a loop through its rare paths. Each count is used up
  // as the ring meets the case.
  struct Pressure {
    unsigned refusedSubmits = 0;  // enters that take no entry (as EAGAIN)
    std::uint32_t sendLimit = 0;  // sends cut to at most this many bytes (0: none)
    // Runs of buffers given back that the kernel refuses (a buffer ring,
    // which cannot refuse, holds them back as long instead).
    unsigned failedProvisions = 0;
    unsigned lostCompletions = 0;
    int enterError = 0;  // every enter from now on fails with this errno
    // Receives refuse to stay armed (multishot), as before Linux 6.0.
    bool multishotRefused = false;
  };

  // A ring restricted to `setup`'s operations and flags, or null with errno
  // set when the kernel cannot make one.
  static std::unique_ptr<Ring> open(const Setup& setup);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int fd() const { return fd_; }

  // The tag in the low bits of the user data of the ring's own entries
  // (providing buffers), whose completions the caller hands to ownCompleted().
  static constexpr std::uint64_t ownUserData = 7;

  // A cleared entry to fill in, queued for the next enter(). When the
  // submission queue is full, what waits is submitted first; what the kernel
  // will not take yet is kept in order.
  io_uring_sqe& nextEntry();
  // Whether the next `count` entries will be taken by the kernel in one
  // submission, submitting what waits first where the queue has less room.
  // Entries linked into a chain must be: a chain cut short by the end of a
  // submission is run later, on a thread of the kernel's, after entries
  // queued behind it. False when the kernel will not take enough now.
  bool roomFor(unsigned count);
  // Entries queued and not yet taken by the kernel.
  std::size_t unsubmitted() const;
  // Entries queued since the ring was made, and how many of those the
  // kernel has taken: it takes them in the order they were queued.
  std::uint64_t entriesQueued() const { return entriesQueued_; }
  std::uint64_t entriesTaken() const { return entriesQueued_ - unsubmitted(); }

  // Submits what is queued and waits until at least `waitFor` completions
  // are ready, or until `timeout` (null: no limit) has passed. Interrupted
  // waits return early; the caller looks at what completed either way. When
  // the kernel took only part of the queue, the wait lasts a few
  // milliseconds at most, so that the rest is offered again soon. Returns
  // false once the ring has failed for good.
  bool enter(unsigned waitFor, const timespec* timeout);
  // The errno value that made the ring fail for good, or 0.
  int failure() const { return failure_; }
  // Completions the queue had no room for wait in the kernel; they come with
  // the next enter().
  bool completionsHeldBack() const;

  // The completions ready now, oldest first; done(count) releases them.
  std::span<io_uring_cqe> completions();
  void done(std::size_t count);
  // A completion of the ring's own (only failures complete).
  void ownCompleted(const io_uring_cqe& completion);

  // The bytes of provided buffer `id`, and giving it back to the kernel.
  char* buffer(unsigned id) const { return buffers_ + std::size_t{id} * bufferSize_; }
  void giveBack(unsigned id);
  // Hands the kernel the buffers given back so far (enter() does so too).
  void provideBuffers();
  // Whether the buffers go back through a registered buffer ring.
  bool hasBufferRing() const { return bufferRing_ != nullptr; }
  // How many times buffers were queued to go back: a receive that found none
  // is worth making again once this has moved.
  std::uint64_t provisions() const { return provisions_; }
  // When buffers the kernel refused are to be offered again, if any wait.
  std::optional<std::chrono::steady_clock::time_point> provisionRetry() const;
  // Lets the system take back the pages of buffers that are not in use.
  void releaseBufferPages();

  void bringAbout(const Pressure& pressure) { pressure_ = pressure; }

 private:
  Ring() = default;
  bool map(const io_uring_params& parameters);
  bool mapBuffers(unsigned count, unsigned size);
  void registerBufferRing();
  void queueProvision(unsigned first, unsigned count);
  void addToBufferRing(unsigned first, unsigned count);
  void fillFromBacklog();
  void publish();
  long submit(unsigned waitFor, unsigned flags, const void* argument, std::size_t argumentSize);
  void registerDescriptor();
  long enterKernel(unsigned toSubmit, unsigned waitFor, unsigned flags, const void* argument,
                   std::size_t argumentSize);
  void failForGood(int error);
  void retryRefusedProvisions();

  int fd_ = -1;
  // What enter() names the ring by: its descriptor, or its index among the
  // thread's registered rings (which spares the kernel a descriptor lookup
  // on every call), with the flag that says which.
  int enterFd_ = -1;
  unsigned enterFlags_ = 0;
  int registeredBy_ = 0;  // the thread that registered it
  int failure_ = 0;
  RingMapping mapping_;
  io_uring_sqe* entries_ = nullptr;
  unsigned* submissionHead_ = nullptr;
  unsigned* submissionTail_ = nullptr;
  const unsigned* submissionFlags_ = nullptr;
  unsigned submissionMask_ = 0;
  unsigned submissionEntries_ = 0;
  unsigned* completionHead_ = nullptr;
  unsigned* completionTail_ = nullptr;
  unsigned completionMask_ = 0;
  io_uring_cqe* completions_ = nullptr;
  unsigned* completionOverflow_ = nullptr;
  // Entries filled and not yet published stand from publishedTail_ to
  // localTail_; entries the queue had no room for wait in backlog_.
  unsigned localTail_ = 0;
  unsigned publishedTail_ = 0;
  std::deque<io_uring_sqe> backlog_;
  std::uint64_t entriesQueued_ = 0;

  char* buffers_ = nullptr;
  // The registered buffer ring, if any, and its tail as written so far.
  io_uring_buf* bufferRing_ = nullptr;
  std::uint16_t bufferRingTail_ = 0;
  unsigned bufferCount_ = 0;
  unsigned bufferSize_ = 0;
  // Buffers given back and not yet provided again: a run of ids.
  unsigned returnedFirst_ = 0;
  unsigned returnedCount_ = 0;
  std::uint64_t provisions_ = 0;
  // Runs of buffers (first id, count) the kernel refused to take back.
  std::vector<std::pair<unsigned, unsigned>> refused_;
  std::chrono::steady_clock::time_point provisionRetryAt_{};

  Pressure pressure_;
  unsigned lostCount_ = 0;
};

}  // namespace mirabolte::server
