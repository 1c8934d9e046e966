// The descriptor limit the service serves with: its hard limit. Each open
// connection takes a descriptor, and the soft limit a process is usually
// started with (1024 under systemd) would let a thousand idle clients shut
// every later one out; how many connections the service holds is for its
// memory plan to say (MemoryPlan::connectionLimit), not for a default meant
// for programs that select() on their descriptors.
#pragma once

#include <sys/resource.h>

namespace mirabolte::server {

// `limit` with its soft part raised to its hard part.
inline rlimit raisedToHard(rlimit limit) {
  limit.rlim_cur = limit.rlim_max;
  return limit;
}

// Raises the process's soft descriptor limit to its hard one. Called at
// start, before the process confines itself; a failure leaves the limit as
// it was (the service serves with fewer descriptors, and says so when
// accepting runs out of them).
void raiseDescriptorLimit();

}  // namespace mirabolte::server
