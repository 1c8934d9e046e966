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

// What a ring may do once enabled.
struct RingLimits {
  std::span<const std::uint8_t> operations;  // IORING_OP_ values
  std::uint8_t submissionFlags = 0;          // IOSQE_ flags an entry may carry
  // Registrations still allowed once enabled (IORING_REGISTER_ values).
  std::span<const std::uint8_t> registrations = {};
};

// io_uring_setup(entries, parameters) for a ring that accepts only the
// operations and submission flags in `limits`, and no registration once
// enabled but those `limits` names. Returns the ring's descriptor, or -1 with errno set when the
// kernel cannot make such a ring (then the caller should do without one).
int openRestrictedRing(unsigned entries, io_uring_params& parameters, const RingLimits& limits);

// The same without submission flags.
inline int openRestrictedRing(unsigned entries, io_uring_params& parameters,
                              std::span<const std::uint8_t> operations) {
  return openRestrictedRing(entries, parameters, RingLimits{operations});
}

}  // namespace mirabolte::sandbox
