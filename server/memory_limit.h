// How much memory the service may really use: the machine's physical memory
// ("MemTotal" in /proc/meminfo), less when its control group limits it:
// cgroup v2 "memory.max", or "memory.high" where lower (past it the kernel
// throttles the group and reclaims from it hard); cgroup v1
// "memory.limit_in_bytes" and the "hierarchical_memory_limit" line of
// "memory.stat", which counts groups above that a container cannot see. The
// lowest limit on the process's group or any group above it wins.
//
// Read once at start, like the CPU limit (cpu_limit.h): a service in a pod
// limited to 32 MiB must budget for 32 MiB, not for the host's gigabytes.
#pragma once

#include <cstdint>
#include <optional>

#include "server/control_group.h"

namespace mirabolte::server {

// The bytes that the process's control group allows; nothing when no limit
// is set or none can be found.
std::optional<std::uint64_t> cgroupMemoryLimit(const FileReader& readFile);

// The machine's physical memory in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> physicalMemory(const FileReader& readFile);

// `physicalBytes`, lowered to `cgroupLimit` if there is one.
std::uint64_t usableMemory(std::uint64_t physicalBytes, std::optional<std::uint64_t> cgroupLimit);

}  // namespace mirabolte::server
