#include "sandbox/restricted_ring.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mirabolte::sandbox {
namespace {

long registerWithRing(int fd, unsigned operation, void* argument, unsigned count) {
  return syscall(__NR_io_uring_register, fd, operation, argument, count);
}

// Whether the kernel performs every operation in the list; a ring that knows
// an opcode but not its work would fail each such operation.
bool supportsAll(int fd, std::span<const std::uint8_t> operations) {
  constexpr unsigned slots = 256;
  std::vector<unsigned char> storage(sizeof(io_uring_probe) + slots * sizeof(io_uring_probe_op));
  auto* probe = reinterpret_cast<io_uring_probe*>(storage.data());
  if (registerWithRing(fd, IORING_REGISTER_PROBE, probe, slots) != 0) return false;
  for (const std::uint8_t operation : operations) {
    if (operation > probe->last_op || (probe->ops[operation].flags & IO_URING_OP_SUPPORTED) == 0) {
      return false;
    }
  }
  return true;
}

int fail(int fd, int error) {
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

int openRestrictedRing(unsigned entries, io_uring_params& parameters, const RingLimits& limits) {
  const std::span<const std::uint8_t> operations = limits.operations;
  // Restrictions can only be registered while the ring is still disabled.
  parameters.flags |= IORING_SETUP_R_DISABLED;
  const int fd = static_cast<int>(syscall(__NR_io_uring_setup, entries, &parameters));
  if (fd < 0) return -1;
  if (!supportsAll(fd, operations)) return fail(fd, EOPNOTSUPP);

  // Only the listed operations, submission flags and registrations (none is
  // allowed unless named).
  std::vector<io_uring_restriction> restrictions;
  const auto allow = [&](std::uint16_t kind, std::uint8_t value) {
    io_uring_restriction& restriction = restrictions.emplace_back();
    restriction.opcode = kind;
    restriction.sqe_op = value;  // shares its byte with register_op and sqe_flags
  };
  for (const std::uint8_t operation : operations) allow(IORING_RESTRICTION_SQE_OP, operation);
  for (const std::uint8_t registration : limits.registrations) {
    allow(IORING_RESTRICTION_REGISTER_OP, registration);
  }
  allow(IORING_RESTRICTION_SQE_FLAGS_ALLOWED, limits.submissionFlags);
  if (registerWithRing(fd, IORING_REGISTER_RESTRICTIONS, restrictions.data(),
                       static_cast<unsigned>(restrictions.size())) != 0 ||
      registerWithRing(fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
    return fail(fd, errno);
  }
  return fd;
}

}  // namespace mirabolte::sandbox
