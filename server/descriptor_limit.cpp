/*
 * Reads the process's descriptor limit and writes back a raised copy.
 */
#include "server/descriptor_limit.h"

namespace mirabolte::server {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlimit raised = raisedToHard(limit);
  // Needs no privilege, since the hard part stays unchanged.
  setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace mirabolte::server
