// Test support: a memory control group of the test's own, made below the
// group the test process is in, that limits what the processes put in it may
// use: cgroup v1 "memory.limit_in_bytes" (and "memory.memsw.limit_in_bytes",
// so that swap cannot stretch it), or on the unified hierarchy "memory.max"
// (and "memory.swap.max" 0). What the kernel records of the group, its OOM
// kills and its peak, is read back from the group's own files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirabolte::testing {

class MemoryGroup {
 public:
  // A group named `name` limited to `limitBytes`; nothing where none can be
  // made here, with the reason in `whyNot`.
  static std::optional<MemoryGroup> make(const std::string& name, std::uint64_t limitBytes,
                                         std::string& whyNot);
  MemoryGroup(MemoryGroup&& other) noexcept;
  MemoryGroup& operator=(MemoryGroup&&) = delete;
  // Kills whatever still runs in the group (only the test's own processes
  // join it), waits up to 10 s for the kernel to empty it, and removes it.
  ~MemoryGroup();

  const std::string& directory() const { return directory_; }
  // A process that writes its ID here joins the group.
  std::string joinFile() const { return directory_ + "/cgroup.procs"; }
  // A command that joins the group and then becomes `command` (with the same
  // ID), so that all the command ever uses is charged to the group; `first`,
  // shell text, runs in between.
  std::vector<std::string> launcher(const std::vector<std::string>& command,
                                    const std::string& first = "") const;
  // "v1" or "v2".
  const char* hierarchy() const { return unified_ ? "v2" : "v1"; }

  std::vector<pid_t> processes() const;
  // How many processes of the group the kernel's OOM killer has killed
  // (v1 "oom_kill" of memory.oom_control, v2 "oom_kill" of memory.events);
  // nothing where the kernel does not count them.
  std::optional<long> oomKills() const;
  // The most the group has used (v1 memory.max_usage_in_bytes, v2
  // memory.peak), and what it uses now; nothing where not kept.
  std::optional<std::uint64_t> peakUsage() const;
  std::optional<std::uint64_t> usage() const;

 private:
  MemoryGroup(std::string directory, bool unified)
      : directory_(std::move(directory)), unified_(unified) {}
  std::optional<std::string> read(const char* file) const;

  std::string directory_;
  bool unified_ = false;
};

}  // namespace mirabolte::testing
