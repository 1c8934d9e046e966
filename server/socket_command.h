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

// What a socket is asked; the values are the kernel's command numbers.
enum class SocketQuery : std::uint32_t {
  unacknowledged = 1,  // bytes sent, or held to send, the peer has not acknowledged (SIOCOUTQ)
};

// Fills `entry` to ask socket `fd` `query`: the completion's result is what
// the ioctl gives.
inline void prepareSocketQuery(io_uring_sqe& entry, int fd, SocketQuery query) {
  entry.opcode = IORING_OP_URING_CMD;
  entry.fd = fd;
  entry.off = static_cast<std::uint32_t>(query);
}

// What a kernel without socket commands answers.
inline bool socketCommandRefused(long result) {
  return result == -EOPNOTSUPP || result == -EINVAL;
}

}  // namespace mirabolte::server
