// MemoryBudget: what clients may make one loop hold, and the plan that sizes
// it from the memory the service may use.
//
// A client decides how much it makes the service keep: a head of up to a
// megabyte sent slowly, answers it never reads, a redirect as long as its
// path. Any number of clients together could hold more than the service's
// memory limit, and a service killed for memory reports its node dead. So a
// loop counts what its connections hold beyond a small allowance each (their
// unfinished requests, answers built and not yet sent) against its share of
// what the limit leaves. Once the share is spent, a connection that would
// grow past its allowance is not read: the kernel holds its client back, and
// it is read again, in turn, as memory frees. A connection whose request fits
// its allowance (a probe) is read and answered all the same, and nothing on
// the wire changes, only when bytes are read.
//
// One budget per loop, used by that loop's thread only: a loop that frees
// memory is the one whose connections wait for it, so no loop wakes another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirabolte::server {

// How the loops share the memory the service may use, and how many
// connections they may hold open together.
struct MemoryPlan {
  unsigned loopCount = 1;
  std::size_t budgetPerLoop = 0;
  std::size_t connectionLimit = std::size_t{1} << 40;
};

// What a connection may hold without counting against the budget: a probe's
// request and answer with room to spare.
inline constexpr std::size_t connectionAllowance = 4 * 1024;
// What the service holds of its own, whatever its clients do: its code and
// heap at start, thread stacks, and per loop its read buffers, ring and
// answer storage. Measured, with room.
inline constexpr std::size_t startBytes = 3 * 1024 * 1024;
inline constexpr std::size_t loopReserveBytes = 1024 * 1024;
// What one connection per loop may hold beyond the budget (the overdraft, see
// EventLoop): the largest head with its redirect answer, about twice its
// size, in the copies that building and sending it take.
inline constexpr std::size_t largestRequestBytes = 6 * 1024 * 1024;
// The least share worth splitting the loops for.
inline constexpr std::size_t leastBudgetPerLoop = 4 * 1024 * 1024;
// What an open connection costs the memory group, whatever its client does:
// the kernel's socket, file and poller objects (measured on Linux 6.18: 1.25
// KB idle in a cgroup v1 group, 3.6 KB once socket memory is accounted, as
// cgroup v2 always does), this process's state for it, and the rest of a
// page for the socket buffers that v2 charges while bytes wait in them.
inline constexpr std::size_t connectionBytes = 4 * 1024;
// Fewer connections than this are not worth a cap: a group that small
// cannot serve anyway, and one loop needs a few to serve at all.
inline constexpr std::size_t leastConnectionLimit = 64;

// The budget of `usableBytes` (usableMemory()) over at most `cpuCount`
// loops: what is left after the service's own memory, each loop's reserve
// and overdraft, and a third kept for the allocator's slack and the kernel's
// share (measured, the service held up to twice its budget), half for open
// connections at connectionBytes each (connectionLimit), and the other half
// split evenly; fewer loops where each would get less than
// leastBudgetPerLoop.
MemoryPlan planMemory(std::uint64_t usableBytes, unsigned cpuCount);

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) : limit_(bytes) {}

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_; }
  // Bytes that may still be taken.
  std::size_t room() const { return used_ < limit_ ? limit_ - used_ : 0; }

  // What a connection holding `heldBytes`, of which `chargedBytes` count
  // against the budget now, may add: its allowance's rest plus the room. A
  // connection that alone holds all that the budget counts may take anything,
  // so a request larger than the whole share is still served rather than wait
  // for good.
  std::size_t spareFor(std::size_t heldBytes, std::size_t chargedBytes) const;

  // Counts a connection's new holding of `heldBytes`; `chargedBytes` is what
  // it counted before, and becomes what it counts now.
  void charge(std::size_t heldBytes, std::uint32_t& chargedBytes);

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace mirabolte::server
