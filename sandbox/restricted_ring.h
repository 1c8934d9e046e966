// A submission ring (io_uring) that can do only the operations it is made for.
// A ring performs its operations in the kernel, past the system-call filter,
// and could otherwise open files or connect; so it is created disabled, told
// the operations it may take, then enabled, after which neither its operations
// nor its registrations can be widened.
#pragma once

#include <linux/io_uring.h>

#include <cstdint>
#include <span>

namespace mirabolte::sandbox {

// io_uring_setup(entries, parameters) for a ring that accepts only
// `operations` (IORING_OP_ values), without submission flags, and no further
// registration. Returns the ring's descriptor, or -1 with errno set when the
// kernel cannot make such a ring (then the caller should do without one).
int openRestrictedRing(unsigned entries, io_uring_params& parameters,
                       std::span<const std::uint8_t> operations);

}  // namespace mirabolte::sandbox
