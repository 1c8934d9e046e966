// SocketBatch: many non-blocking socket reads and writes for the price of one
// system call. A small request costs the kernel less than the system calls
// around it, so a loop that has several ready connections queues their reads
// here, runs them together, then does the same with their answers.
//
// The kernel's submission ring (io_uring) takes the whole batch in one call and
// completes each operation at once, exactly as the direct call would: nothing
// waits, a socket with nothing to give answers EAGAIN. Where the ring is not
// offered (older kernels, seccomp profiles that refuse it), each operation is
// made as a direct call instead, with the same results.
//
// A new connection's socket options can travel in the same batch as its first
// read: kernels from 6.7 set options through the ring; where the ring refuses
// them, they are set with direct calls, once the ring has said no. The
// sockets a round is done with are closed together the same way.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace mirabolte::server {

class SocketBatch {
 public:
  // Reads or sends a round makes: one per connection.
  static constexpr std::size_t capacity = 16;
  // Every operation a round may queue: besides its read, each connection may
  // have a few socket options set.
  static constexpr std::size_t operationCapacity = capacity * 8;

  enum class Mode { ring, direct };
  // Uses the ring when the kernel offers it (Mode::ring), else direct calls.
  explicit SocketBatch(Mode mode = Mode::ring);
  ~SocketBatch();
  SocketBatch(const SocketBatch&) = delete;
  SocketBatch& operator=(const SocketBatch&) = delete;

  bool usesRing() const { return ring_ != nullptr; }
  std::size_t size() const { return count_; }

  // Queue recv(fd, buffer, size) or send(fd, data, size) (without SIGPIPE);
  // each returns the operation's index in the batch. `closing`: the socket is
  // shut or closed right after, so its end may leave with these bytes in one
  // segment rather than in a segment of its own (MSG_MORE).
  std::size_t receive(int fd, char* buffer, std::size_t size);
  std::size_t send(int fd, const char* data, std::size_t size, bool closing = false);
  // Queue setsockopt(fd, level, name, &value, sizeof value).
  std::size_t setOption(int fd, int level, int name, int value);
  // Queue close(fd); the descriptor is gone once run() returns, whatever the
  // result.
  std::size_t close(int fd);

  // Performs every queued operation. Then result(index) is what the call gave:
  // a byte count, or the negated errno.
  void run();
  long result(std::size_t index) const { return results_[index]; }
  // Empties the batch for the next round.
  void clear() { count_ = 0; }

 private:
  enum class Kind : unsigned char { receive, send, setOption, close };
  struct Operation {
    int fd;
    Kind kind;
    bool closing;
    char* data;
    std::size_t size;
    // For setOption: level, name, and the value the kernel reads.
    int level;
    int name;
    int value;
  };
  struct Ring;

  void runDirectly(std::size_t index);
  void runOnRing();

  std::unique_ptr<Ring> ring_;
  // Cleared when the ring refuses a socket option (kernels before 6.7).
  bool ringSetsOptions_ = true;
  std::array<Operation, operationCapacity> operations_{};
  std::array<long, operationCapacity> results_{};
  std::size_t count_ = 0;
};

}  // namespace mirabolte::server
