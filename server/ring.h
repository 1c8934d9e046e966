// Ring: one thread's submission and completion queues (io_uring), mapped and
// driven with the raw system calls. Entries are filled in place, handed to
// the kernel with the next enter(), and their completions read straight from
// the shared completion queue.
//
// A ring may carry a set of provided buffers: receives that ask for one get
// the next free buffer when data arrives, so a connection that waits holds no
// buffer of its own. The caller gives each buffer back once it has taken what
// it needs from it; buffers go back to the kernel with the next enter().
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>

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

  // A ring restricted to `setup`'s operations and flags, or null with errno
  // set when the kernel cannot make one.
  static std::unique_ptr<Ring> open(const Setup& setup);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int fd() const { return fd_; }

  // The user data of the ring's own entries (providing buffers), whose
  // completions come only when they fail.
  static constexpr std::uint64_t ownUserData = 7;

  // A cleared entry to fill in, queued for the next enter(); when the queue
  // is full, what waits is submitted first.
  io_uring_sqe& nextEntry();
  unsigned queued() const { return queued_; }

  // Submits what is queued and waits until at least `waitFor` completions
  // are ready, or until `timeout` (null: no limit) has passed. Interrupted
  // waits return early; the caller looks at what completed either way.
  void enter(unsigned waitFor, const timespec* timeout);

  // The completions ready now, oldest first; done(count) releases them.
  std::span<io_uring_cqe> completions();
  void done(std::size_t count);

  // The bytes of provided buffer `id`, and giving it back to the kernel.
  char* buffer(unsigned id) const { return buffers_ + std::size_t{id} * bufferSize_; }
  void giveBack(unsigned id);
  // Queues the buffers given back so far (enter() does so too).
  void provideBuffers();
  // Lets the system take back the pages of buffers that are not in use.
  void releaseBufferPages();

 private:
  Ring() = default;
  bool map(const io_uring_params& parameters);
  bool mapBuffers(unsigned count, unsigned size);
  void submitQueued();

  int fd_ = -1;
  RingMapping mapping_;
  io_uring_sqe* entries_ = nullptr;
  unsigned* submissionTail_ = nullptr;
  unsigned submissionMask_ = 0;
  unsigned submissionEntries_ = 0;
  unsigned* completionHead_ = nullptr;
  unsigned* completionTail_ = nullptr;
  unsigned completionMask_ = 0;
  io_uring_cqe* completions_ = nullptr;
  unsigned* completionOverflow_ = nullptr;
  // Entries filled since the last enter: from *submissionTail_ on.
  unsigned queued_ = 0;
  unsigned localTail_ = 0;

  char* buffers_ = nullptr;
  unsigned bufferCount_ = 0;
  unsigned bufferSize_ = 0;
  // Buffers given back and not yet provided again: a run of ids.
  unsigned returnedFirst_ = 0;
  unsigned returnedCount_ = 0;
};

}  // namespace mirabolte::server
