// Socket commands through a ring (IORING_OP_URING_CMD), which kernels from 6.7
// perform like setsockopt and ioctl. Older ones refuse them, and the caller
// makes the direct call instead.
#pragma once

#include <linux/io_uring.h>

#include <cerrno>
#include <cstdint>

namespace mirabolte::server {

// Fills `entry` to set option `name` at `level` of socket `fd` to `*value`,
// which must stay put until the entry is submitted.
inline void prepareSetOption(io_uring_sqe& entry, int fd, int level, int name, const int* value) {
  constexpr std::uint32_t setOptionCommand = 3;  // the kernel's number; older headers lack it
  entry.opcode = IORING_OP_URING_CMD;
  entry.fd = fd;
  entry.off = setOptionCommand;  // the command, in the low half
  entry.addr = static_cast<std::uint32_t>(level) | std::uint64_t{static_cast<std::uint32_t>(name)}
                                                       << 32;
  entry.splice_fd_in = sizeof *value;  // the option's length
  entry.addr3 = reinterpret_cast<std::uintptr_t>(value);
}

// Fills `entry` to ask socket `fd` what it has sent, or holds to send, that
// its peer has not acknowledged: the completion's result is what SIOCOUTQ
// gives.
inline void prepareUnacknowledgedQuery(io_uring_sqe& entry, int fd) {
  // SOCKET_URING_OP_SIOCOUTQ; older headers lack it.
  constexpr std::uint32_t outputQueueCommand = 1;
  entry.opcode = IORING_OP_URING_CMD;
  entry.fd = fd;
  entry.off = outputQueueCommand;
}

// What a kernel without socket commands answers.
inline bool socketCommandRefused(long result) {
  return result == -EOPNOTSUPP || result == -EINVAL;
}

}  // namespace mirabolte::server
