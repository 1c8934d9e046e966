#include "server/memory_budget.h"

#include <algorithm>
#include <limits>

namespace mirabolte::server {

MemoryPlan planMemory(std::uint64_t usableBytes, unsigned cpuCount) {
  cpuCount = std::max(1u, cpuCount);
  const std::uint64_t kept = usableBytes / 3 + startBytes;
  const std::uint64_t left = usableBytes > kept ? usableBytes - kept : 0;
  const std::uint64_t perLoopKept = loopReserveBytes + largestRequestBytes;
  // Fewer loops rather than shares too small to be worth the split; one loop
  // whatever is left.
  std::uint64_t loops = cpuCount;
  while (loops > 1 && left < loops * (2 * leastBudgetPerLoop + perLoopKept)) --loops;
  const std::uint64_t reserves = loops * perLoopKept;
  const std::uint64_t spare = left > reserves ? left - reserves : 0;
  // An idle connection costs the group the same however many loops there
  // are, and a request's memory the same however many connections: half of
  // what is spare holds connections open, half serves what they send.
  const std::uint64_t forConnections = spare / 2;
  const std::uint64_t share = (spare - forConnections) / loops;
  MemoryPlan plan;
  plan.loopCount = static_cast<unsigned>(loops);
  plan.budgetPerLoop = static_cast<std::size_t>(
      std::min<std::uint64_t>(share, std::numeric_limits<std::size_t>::max() / 2));
  plan.connectionLimit = static_cast<std::size_t>(std::max<std::uint64_t>(
      leastConnectionLimit,
      std::min<std::uint64_t>(forConnections / connectionBytes, std::uint64_t{1} << 40)));
  return plan;
}

std::size_t MemoryBudget::spareFor(std::size_t heldBytes, std::size_t chargedBytes) const {
  if (chargedBytes > 0 && chargedBytes >= used_) return std::numeric_limits<std::size_t>::max() / 2;
  const std::size_t ownRest = heldBytes < connectionAllowance ? connectionAllowance - heldBytes : 0;
  return ownRest + room();
}

void MemoryBudget::charge(std::size_t heldBytes, std::uint32_t& chargedBytes) {
  const std::size_t over = heldBytes > connectionAllowance ? heldBytes - connectionAllowance : 0;
  const std::size_t now = std::min<std::size_t>(over, std::numeric_limits<std::uint32_t>::max());
  used_ = used_ - chargedBytes + now;
  chargedBytes = static_cast<std::uint32_t>(now);
}

}  // namespace mirabolte::server
