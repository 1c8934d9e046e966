// How many CPUs the service may really use: the CPUs of its affinity mask,
// fewer when its control group limits its CPU time (cgroup v2 "cpu.max",
// cgroup v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us", rounded up). A
// container allowed half a CPU on a 64-CPU machine then runs one loop, not 64.
//
// A limit set on any group above the process's counts too (control_group.h
// finds them).
#pragma once

#include <optional>

#include "server/control_group.h"

namespace mirabolte::server {

// The CPUs that the process's control group allows, rounded up and at least
// 1; nothing when no limit is set or none can be found.
std::optional<unsigned> cgroupCpuLimit(const FileReader& readFile);

// The affinity count, lowered to `cgroupLimit` if there is one; at least 1.
unsigned usableCpus(unsigned affinityCount, std::optional<unsigned> cgroupLimit);

}  // namespace mirabolte::server
