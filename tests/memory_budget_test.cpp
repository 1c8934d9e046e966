// How the memory the service may use is split among its loops, and how a
// loop's budget counts what its connections hold beyond their allowance.
#include "server/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mirabolte::server {
namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;

TEST(MemoryPlan, SplitsWhatIsLeftAmongAsManyLoopsAsItCanFeed) {
  struct PlanCase {
    std::string name;
    std::uint64_t usable;
    unsigned cpus;
    unsigned loops;
    std::uint64_t leastShare;
    std::uint64_t mostShare;
    std::size_t connections;
  };
  const PlanCase cases[] = {
      // A third and the service's own kept, then a reserve and an
      // overdraft per loop, and of the 11.3 MiB left half for connections
      // at 4 KiB each: 32 MiB feeds one loop of 5.7 MiB and 1450
      // connections.
      {"a 32 MiB pod on two CPUs", 32 * mebibyte, 2, 1, 5 * mebibyte, 6 * mebibyte, 1450},
      {"a 32 MiB pod on 64 CPUs", 32 * mebibyte, 64, 1, 5 * mebibyte, 6 * mebibyte, 1450},
      {"a 24 MiB pod", 24 * mebibyte, 2, 1, 3 * mebibyte, 3 * mebibyte, 768},
      {"a 64 MiB pod on two CPUs", 64 * mebibyte, 2, 2, 6 * mebibyte, 7 * mebibyte, 3285},
      {"a 64 MiB pod on eight CPUs: two loops", 64 * mebibyte, 8, 2, 6 * mebibyte, 7 * mebibyte,
       3285},
      {"a 256 MiB pod on two CPUs", 256 * mebibyte, 2, 2, 38 * mebibyte, 39 * mebibyte, 19669},
      {"a 16 MiB pod: one loop", 16 * mebibyte, 8, 1, 0, 1 * mebibyte, 85},
      {"too little for any budget: one loop, none, and a few connections", 8 * mebibyte, 4, 1, 0, 0,
       leastConnectionLimit},
      {"a large machine: a loop per CPU", 24 * 1024 * mebibyte, 2, 2, 4000 * mebibyte,
       4200 * mebibyte, 2094976},
  };
  for (const PlanCase& test : cases) {
    SCOPED_TRACE(test.name);
    const MemoryPlan plan = planMemory(test.usable, test.cpus);
    EXPECT_EQ(plan.loopCount, test.loops);
    EXPECT_GE(plan.budgetPerLoop, test.leastShare);
    EXPECT_LE(plan.budgetPerLoop, test.mostShare);
    EXPECT_EQ(plan.connectionLimit, test.connections);
    // Whatever the split, the budgets, the connections and what is kept
    // back fit the limit.
    if (plan.budgetPerLoop > 0) {
      EXPECT_LE(plan.loopCount * (plan.budgetPerLoop + loopReserveBytes + largestRequestBytes) +
                    plan.connectionLimit * connectionBytes + startBytes,
                test.usable);
    }
  }
}

TEST(MemoryBudget, CountsOnlyWhatIsHeldBeyondTheAllowance) {
  MemoryBudget budget(100 * 1024);
  std::uint32_t probe = 0;
  std::uint32_t head = 0;
  budget.charge(connectionAllowance - 1, probe);
  EXPECT_EQ(budget.used(), 0u);
  // A probe within its allowance may still add its allowance's rest.
  EXPECT_EQ(budget.spareFor(connectionAllowance - 1, probe), 1 + budget.room());

  budget.charge(connectionAllowance + 60 * 1024, head);
  EXPECT_EQ(budget.used(), 60u * 1024);
  EXPECT_EQ(budget.room(), 40u * 1024);
  // Alone in the budget, a head may take anything: a request larger than
  // the share is served rather than wait for good.
  EXPECT_GT(budget.spareFor(connectionAllowance + 60 * 1024, head), 1u << 30);

  std::uint32_t other = 0;
  budget.charge(connectionAllowance + 50 * 1024, other);
  EXPECT_EQ(budget.room(), 0u);
  EXPECT_EQ(budget.spareFor(connectionAllowance + 60 * 1024, head), 0u);
  EXPECT_EQ(budget.spareFor(0, probe), connectionAllowance);

  // What is given back is room again.
  budget.charge(0, head);
  budget.charge(0, other);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.room(), 100u * 1024);
}

}  // namespace
}  // namespace mirabolte::server
