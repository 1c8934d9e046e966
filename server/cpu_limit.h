// How many CPUs the service may really use: the CPUs of its affinity mask,
// fewer when its control group limits its CPU time (cgroup v2 "cpu.max",
// cgroup v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us", rounded up). A
// container allowed half a CPU on a 64-CPU machine then runs one loop, not 64.
//
// The control group is found through /proc/self/cgroup and the mount table in
// /proc/self/mountinfo (else the usual /sys/fs/cgroup layouts), and a limit
// set on any group above it counts too. Files are read through a FileReader,
// so the lookup is a pure function of their contents.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mirabolte::server {

// The whole contents of the file at `path`, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs that the process's control group allows, rounded up and at least
// 1; nothing when no limit is set or none can be found.
std::optional<unsigned> cgroupCpuLimit(const FileReader& readFile);

// The affinity count, lowered to `cgroupLimit` if there is one; at least 1.
unsigned usableCpus(unsigned affinityCount, std::optional<unsigned> cgroupLimit);

// Reads a file of the running system (a FileReader for cgroupCpuLimit).
std::optional<std::string> readSystemFile(const std::string& path);

}  // namespace mirabolte::server
