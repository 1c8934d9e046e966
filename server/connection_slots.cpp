#include "server/connection_slots.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace mirabolte::server {

ConnectionSlots::ConnectionSlots(std::size_t limit)
    : limit_(std::max<std::size_t>(1, limit)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ConnectionSlots::~ConnectionSlots() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ConnectionSlots::giveBack(std::size_t count) {
  // Only the give-back that ends a full count wakes: the accepting thread,
  // having found the count full, waits for exactly this. Accepting may run a
  // little past the limit (connections already taken from the kernel when
  // the count filled); then the wake comes with the give-back that brings the
  // count under it.
  const std::size_t before = open_.fetch_sub(count, std::memory_order_acq_rel);
  if (before < limit_ || before - count >= limit_ || wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void ConnectionSlots::woken() {
  if (wakeFd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
}

}  // namespace mirabolte::server
