#include "server/socket_batch.h"

#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sandbox/restricted_ring.h"
#include "server/ring_mapping.h"
#include "server/socket_command.h"

namespace mirabolte::server {
namespace {

constexpr unsigned receiveFlags = MSG_DONTWAIT;
constexpr unsigned sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

int ringEnter(int fd, unsigned toSubmit, unsigned minComplete) {
  return static_cast<int>(
      syscall(__NR_io_uring_enter, fd, toSubmit, minComplete, IORING_ENTER_GETEVENTS, nullptr, 0));
}

// The only operations the loop submits; the ring refuses any other.
// A socket command (IORING_OP_URING_CMD) sets options, which the system-call
// filter lets the loop do directly too.
constexpr std::uint8_t ringOperations[] = {IORING_OP_SEND, IORING_OP_RECV, IORING_OP_URING_CMD,
                                           IORING_OP_CLOSE};

}  // namespace

struct SocketBatch::Ring {
  int fd = -1;
  RingMapping mapping;
  io_uring_sqe* entries = nullptr;
  unsigned* submissionTail = nullptr;
  unsigned* submissionMask = nullptr;
  unsigned* submissionArray = nullptr;
  unsigned* completionHead = nullptr;
  unsigned* completionTail = nullptr;
  unsigned* completionMask = nullptr;
  io_uring_cqe* completions = nullptr;

  ~Ring() {
    if (fd >= 0) ::close(fd);
  }

  bool open() {
    // A kernel that cannot restrict the ring gets none: the direct calls
    // stay under the system-call filter, where a ring would not.
    io_uring_params parameters{};
    parameters.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
    fd = sandbox::openRestrictedRing(SocketBatch::operationCapacity, parameters, ringOperations);
    if (fd < 0 && errno == EINVAL) {
      parameters = {};
      fd = sandbox::openRestrictedRing(SocketBatch::operationCapacity, parameters, ringOperations);
    }
    if (fd < 0 || !mapping.map(fd, parameters)) return false;
    const io_sqring_offsets& submission = parameters.sq_off;
    const io_cqring_offsets& completion = parameters.cq_off;
    entries = mapping.entries();
    submissionTail = mapping.field<unsigned>(submission.tail);
    submissionMask = mapping.field<unsigned>(submission.ring_mask);
    submissionArray = mapping.field<unsigned>(submission.array);
    completionHead = mapping.field<unsigned>(completion.head);
    completionTail = mapping.field<unsigned>(completion.tail);
    completionMask = mapping.field<unsigned>(completion.ring_mask);
    completions = mapping.field<io_uring_cqe>(completion.cqes);
    return true;
  }
};

SocketBatch::SocketBatch(Mode mode) {
  if (mode != Mode::ring) return;
  auto ring = std::make_unique<Ring>();
  if (ring->open()) ring_ = std::move(ring);
}

SocketBatch::~SocketBatch() = default;

std::size_t SocketBatch::receive(int fd, char* buffer, std::size_t size) {
  operations_[count_] = {fd, Kind::receive, false, buffer, size, 0, 0, 0};
  return count_++;
}

std::size_t SocketBatch::send(int fd, const char* data, std::size_t size, bool closing) {
  operations_[count_] = {fd, Kind::send, closing, const_cast<char*>(data), size, 0, 0, 0};
  return count_++;
}

std::size_t SocketBatch::close(int fd) {
  operations_[count_] = {fd, Kind::close, false, nullptr, 0, 0, 0, 0};
  return count_++;
}

std::size_t SocketBatch::setOption(int fd, int level, int name, int value) {
  operations_[count_] = {fd, Kind::setOption, false, nullptr, 0, level, name, value};
  return count_++;
}

void SocketBatch::runDirectly(std::size_t index) {
  const Operation& operation = operations_[index];
  // A close interrupted by a signal has still released the descriptor, which
  // another thread may already have again: it is never retried.
  if (operation.kind == Kind::close) {
    results_[index] = ::close(operation.fd) == 0 ? 0 : -errno;
    return;
  }
  ssize_t done = 0;
  do {
    switch (operation.kind) {
      case Kind::receive:
        done = ::recv(operation.fd, operation.data, operation.size, static_cast<int>(receiveFlags));
        break;
      case Kind::send:
        done = ::send(operation.fd, operation.data, operation.size, static_cast<int>(sendFlags));
        break;
      case Kind::setOption:
        done = setsockopt(operation.fd, operation.level, operation.name, &operation.value,
                          sizeof operation.value);
        break;
      case Kind::close:
        break;
    }
  } while (done < 0 && errno == EINTR);
  results_[index] = done < 0 ? -errno : static_cast<long>(done);
}

void SocketBatch::run() {
  // One operation gains nothing from the ring.
  if (ring_ == nullptr || count_ == 1) {
    for (std::size_t index = 0; index < count_; ++index) runDirectly(index);
    return;
  }
  runOnRing();
}

void SocketBatch::runOnRing() {
  Ring& ring = *ring_;
  // The batch's operations in the order they were submitted; options the ring
  // has refused before are set directly instead.
  std::array<std::size_t, operationCapacity> submittedIndex;
  std::size_t queued = 0;
  const unsigned tail = *ring.submissionTail;
  for (std::size_t index = 0; index < count_; ++index) {
    Operation& operation = operations_[index];
    if (operation.kind == Kind::setOption && !ringSetsOptions_) {
      runDirectly(index);
      continue;
    }
    io_uring_sqe& entry = ring.entries[queued];
    std::memset(&entry, 0, sizeof entry);
    entry.fd = operation.fd;
    entry.user_data = index;
    if (operation.kind == Kind::close) {
      entry.opcode = IORING_OP_CLOSE;
    } else if (operation.kind == Kind::setOption) {
      prepareSetOption(entry, operation.fd, operation.level, operation.name, &operation.value);
    } else {
      const bool isSend = operation.kind == Kind::send;
      entry.opcode = isSend ? IORING_OP_SEND : IORING_OP_RECV;
      entry.addr = reinterpret_cast<std::uintptr_t>(operation.data);
      entry.len = static_cast<std::uint32_t>(operation.size);
      // MSG_DONTWAIT makes the ring answer EAGAIN as recv and send would,
      // rather than wait for the socket. The last answer before a close
      // waits for the close to join it in one segment.
      entry.msg_flags = !isSend             ? receiveFlags
                        : operation.closing ? sendFlags | MSG_MORE
                                            : sendFlags;
    }
    ring.submissionArray[(tail + queued) & *ring.submissionMask] = static_cast<unsigned>(queued);
    submittedIndex[queued++] = index;
  }
  storeRelease(ring.submissionTail, tail + static_cast<unsigned>(queued));

  std::size_t submitted = 0;
  std::size_t completed = 0;
  bool refused = false;
  while (completed < queued) {
    const int entered = ringEnter(ring.fd, static_cast<unsigned>(queued - submitted),
                                  static_cast<unsigned>(queued - completed));
    if (entered > 0) {
      submitted += static_cast<std::size_t>(entered);
    } else if (entered < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY &&
               submitted < queued) {
      // The ring refused the rest: make those calls directly, and close the
      // ring once the rest is in, which drops its stale entries.
      for (std::size_t slot = submitted; slot < queued; ++slot) runDirectly(submittedIndex[slot]);
      completed += queued - submitted;
      submitted = queued;
      refused = true;
    }
    unsigned head = *ring.completionHead;
    const unsigned end = loadAcquire(ring.completionTail);
    for (; head != end; ++head) {
      const io_uring_cqe& completion = ring.completions[head & *ring.completionMask];
      results_[completion.user_data] = completion.res;
      ++completed;
    }
    storeRelease(ring.completionHead, head);
  }

  // A kernel without socket commands refuses each option: set it directly,
  // and if that works, set the rest directly from now on.
  for (std::size_t slot = 0; slot < queued; ++slot) {
    const std::size_t index = submittedIndex[slot];
    if (operations_[index].kind != Kind::setOption || !socketCommandRefused(results_[index]))
      continue;
    runDirectly(index);
    if (results_[index] >= 0) ringSetsOptions_ = false;
  }
  if (refused) ring_.reset();
}

}  // namespace mirabolte::server
