// The memory limit of the service's control group, from fixture texts of the
// files it reads (cgroup v2 and v1, limits on groups above, containers that
// see only their own subtree, machines without a limit), then from a real
// memory group that this test makes.
#include "server/memory_limit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/fixture_files.h"

namespace mirabolte::server {
namespace {

using Files = testing::FixtureFiles;
using testing::readerOf;

// Sixty-four bits wide, so that 8192 * mebibyte, 8589934592 bytes in a test below, doesn't
// overflow.
constexpr std::uint64_t mebibyte = 1024 * 1024;

// In a mount line the fourth field is the part of the hierarchy that is mounted, the fifth where
// it is seen. With / at /sys/fs/cgroup, the group /svc is looked up at /sys/fs/cgroup/svc.
const std::string v2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The cpu hierarchy comes first, as on many hosts: the memory one must be found.
const std::string v1Mounts =
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:7 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/memory rw,relatime shared:8 - cgroup cgroup rw,memory\n";
// What cgroup v1 shows for no limit, with 4 KiB pages.
const std::string noV1Limit = "9223372036854771712\n";

// The figure sits between other lines, so it must be found by its key and not by its place; the
// memsw line has a similar key. An argument with its own newline, such as noV1Limit, leaves an
// empty line after it.
std::string statWithHierarchicalLimit(const std::string& bytes) {
  return "cache 0\nrss 4096\nhierarchical_memory_limit " + bytes +
         "\nhierarchical_memsw_limit 9223372036854771712\ntotal_rss 4096\n";
}

TEST(CgroupMemoryLimit, ReadsTheLowestLimitOfTheProcessGroupAndThoseAbove) {
  struct Case {
    std::string name;
    Files files;
    // Empty where the files set no limit, which is not the same as a limit of zero.
    std::optional<std::uint64_t> limit;
  };
  // Some rows hold a lower figure in a file that must not be read. In the subtree row the mount
  // shows /kubepods/pod7, so /kubepods/pod7/c1 lies at /sys/fs/cgroup/c1 with 16777216 bytes;
  // joining the whole path to the mount point would find 8388608 and give 8 MiB. In the first v1
  // row the cpu hierarchy offers 4096 in the same way.
  const Case cases[] = {
      {"v2, memory.max",
       {{"/proc/self/cgroup", "0::/svc\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/svc/memory.max", "33554432\n"},
        {"/sys/fs/cgroup/svc/memory.high", "max\n"}},
       32 * mebibyte},
      {"v2, memory.high where it is lower",
       {{"/proc/self/cgroup", "0::/svc\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/svc/memory.max", "33554432\n"},
        {"/sys/fs/cgroup/svc/memory.high", "25165824\n"}},
       24 * mebibyte},
      {"v2, max throughout is no limit",
       {{"/proc/self/cgroup", "0::/svc\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/svc/memory.max", "max\n"},
        {"/sys/fs/cgroup/svc/memory.high", "max\n"}},
       std::nullopt},
      {"v2, a group above sets the lowest",
       {{"/proc/self/cgroup", "0::/kubepods.slice/pod7/cri-abc\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/kubepods.slice/pod7/cri-abc/memory.max", "max\n"},
        {"/sys/fs/cgroup/kubepods.slice/pod7/memory.max", "67108864\n"},
        {"/sys/fs/cgroup/kubepods.slice/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/kubepods.slice/memory.high", "134217728\n"}},
       64 * mebibyte},
      {"v2, a container that sees only its subtree",
       {{"/proc/self/cgroup", "0::/kubepods/pod7/c1\n"},
        {"/proc/self/mountinfo",
         "40 30 0:26 /kubepods/pod7 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/c1/memory.max", "16777216\n"},
        {"/sys/fs/cgroup/kubepods/pod7/c1/memory.max", "8388608\n"}},
       16 * mebibyte},
      {"v2, a text that is no limit is ignored",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/memory.max", "lots\n"},
        {"/sys/fs/cgroup/memory.high", "-1\n"}},
       std::nullopt},
      {"v1, memory.limit_in_bytes",
       {{"/proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"/proc/self/mountinfo", v1Mounts},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "33554432\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/memory.limit_in_bytes", "4096\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", noV1Limit}},
       32 * mebibyte},
      {"v1, the largest figure is no limit",
       {{"/proc/self/cgroup", "5:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", v1Mounts},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", noV1Limit},
        {"/sys/fs/cgroup/memory/docker/abc/memory.stat", statWithHierarchicalLimit(noV1Limit)},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", noV1Limit}},
       std::nullopt},
      {"v1, a limit above that a container sees only in memory.stat",
       {{"/proc/self/cgroup", "5:memory:/kubepods/pod7/c1\n"},
        {"/proc/self/mountinfo",
         "35 32 0:32 /kubepods/pod7/c1 /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", noV1Limit},
        {"/sys/fs/cgroup/memory/memory.stat", statWithHierarchicalLimit("33554432")}},
       32 * mebibyte},
      {"v1 without a mount table: the usual place, with a group above",
       {{"/proc/self/cgroup", "5:memory:/outer/inner\n"},
        {"/sys/fs/cgroup/memory/outer/inner/memory.limit_in_bytes", "67108864\n"},
        {"/sys/fs/cgroup/memory/outer/memory.limit_in_bytes", "50331648\n"}},
       48 * mebibyte},
      {"hybrid: memory on v1, nothing on the unified tree",
       {{"/proc/self/cgroup", "5:memory:/svc\n0::/svc\n"},
        {"/proc/self/mountinfo",
         v1Mounts + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "134217728\n"},
        {"/sys/fs/cgroup/unified/svc/cgroup.procs", "1\n"}},
       128 * mebibyte},
      {"no control group file", {}, std::nullopt},
  };
  // A row that fails doesn't stop those after it, and its name is printed with the mismatch.
  for (const Case& row : cases) {
    EXPECT_EQ(cgroupMemoryLimit(readerOf(row.files)), row.limit) << row.name;
  }
}

TEST(PhysicalMemory, ReadsMemTotal) {
  const Files meminfo = {{"/proc/meminfo",
                          "MemTotal:        2014584 kB\n"
                          "MemFree:          123456 kB\n"
                          "MemAvailable:     654321 kB\n"}};
  // The kB of this file are units of 1024 bytes: 2014584 of them make 2062934016 bytes.
  EXPECT_EQ(physicalMemory(readerOf(meminfo)), std::uint64_t{2014584} * 1024);
  // Without a MemTotal line there is no answer; the other figures must not stand in for it.
  const Files without = {{"/proc/meminfo", "MemFree:          123456 kB\n"}};
  EXPECT_EQ(physicalMemory(readerOf(without)), std::nullopt);
  EXPECT_EQ(physicalMemory(readerOf({})), std::nullopt);

  // This machine's, against the kernel's own count of its pages.
  const auto pages = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
  const auto pageBytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // An exact comparison holds although the file counts in KiB, since a page is a whole number of
  // KiB and nothing is rounded away.
  EXPECT_EQ(physicalMemory(readSystemFile), pages * pageBytes);
}

TEST(UsableMemory, IsPhysicalMemoryLoweredToTheLimit) {
  EXPECT_EQ(usableMemory(8192 * mebibyte, 32 * mebibyte), 32 * mebibyte);
  EXPECT_EQ(usableMemory(8192 * mebibyte, std::nullopt), 8192 * mebibyte);
  // A limit above what the machine has must not raise the result: 4096 MiB allowed on 512 MiB
  // leaves 512.
  EXPECT_EQ(usableMemory(512 * mebibyte, 4096 * mebibyte), 512 * mebibyte);
}

// Overwrites a file that must exist already: without O_CREAT, a missing control file is a failure.
// The text goes in one write, as the kernel takes each write to a control file as a whole value,
// and a short write counts as failed.
bool writeFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close comes first in the condition, so the descriptor is released even when the write
  // failed.
  return close(fd) == 0 && written;
}

// Two memory groups made below the test's own, the outer one limited: gone
// again when this goes out of scope (their processes must have ended).
class ScratchMemoryGroups {
 public:
  // Empty when none can be made here, with the reason in `failure`.
  ScratchMemoryGroups(std::uint64_t outerLimit, std::uint64_t innerLimit) {
    const ControlGroupDirectories own =
        controlGroupDirectories(readSystemFile, "memory", {"/sys/fs/cgroup/memory"});
    // Where both hierarchies offer a directory, v1 is taken, and this choice decides the file
    // names and steps below.
    const bool v1 = !own.v1.empty();
    if (!v1 && own.unified.empty()) {
      failure = "the process is in no memory control group";
      return;
    }
    const std::string base = v1 ? own.v1.front() : own.unified.front();
    // On v2 a group has memory files only if the group above lists the controller here. A file
    // that can't be read counts as an empty list.
    if (!v1 && readSystemFile(base + "/cgroup.subtree_control").value_or("").find("memory") ==
                   std::string::npos) {
      failure = base + " gives its groups no memory controller";
      return;
    }
    // The process id keeps test runs going on at the same time from using one directory.
    outer_ = base + "/mirabolte-memory-limit-" + std::to_string(getpid());
    if (mkdir(outer_.c_str(), 0755) != 0) {
      failure = "cannot make " + outer_;
      // Cleared so that the destructor doesn't remove a directory that this object didn't make,
      // for instance one that was there before.
      outer_.clear();
      return;
    }
    inner = outer_ + "/inner";
    const char* limitFile = v1 ? "/memory.limit_in_bytes" : "/memory.max";
    // The order matters: on v2 the outer group must hand on the memory controller before the inner
    // one can have a memory.max to write. The first step that fails ends the chain.
    const bool made = writeFile(outer_ + limitFile, std::to_string(outerLimit)) &&
                      (v1 || writeFile(outer_ + "/cgroup.subtree_control", "+memory")) &&
                      mkdir(inner.c_str(), 0755) == 0 &&
                      writeFile(inner + limitFile, std::to_string(innerLimit));
    // What was made up to here stays recorded in the members, so the destructor still removes it.
    if (!made) failure = "cannot limit " + outer_;
  }
  ~ScratchMemoryGroups() {
    // The inner group goes first, since a group with groups below it can't be removed. If it was
    // never made, this call fails without harm.
    if (!inner.empty()) rmdir(inner.c_str());
    if (!outer_.empty()) rmdir(outer_.c_str());
  }
  // A copy would remove the directories while the first object still uses them.
  ScratchMemoryGroups(const ScratchMemoryGroups&) = delete;
  ScratchMemoryGroups& operator=(const ScratchMemoryGroups&) = delete;

  std::string failure;
  std::string inner;

 private:
  std::string outer_;
};

// What a process moved into `group` reads as its limit; 0 for none, and
// nothing when it could not be moved there.
std::optional<std::uint64_t> limitReadInGroup(const std::string& group) {
  int results[2];
  if (pipe2(results, O_CLOEXEC) != 0) return std::nullopt;
  // A child is moved instead of the test itself, which stays in its own group and leaves the inner
  // one empty once the child has ended.
  const pid_t child = fork();
  if (child == 0) {
    // All ones stands for a failed move, as 0 already means no limit.
    std::uint64_t limit = ~std::uint64_t{0};
    if (writeFile(group + "/cgroup.procs", std::to_string(getpid()))) {
      limit = cgroupMemoryLimit(readSystemFile).value_or(0);
    }
    const bool sent = write(results[1], &limit, sizeof limit) == sizeof limit;
    // Leaves without running the exit handlers or flushing the output buffers inherited from the
    // test.
    _exit(sent ? 0 : 1);
  }
  // With the parent's writing end closed, a child that dies before it writes gives the read below
  // an end of file; otherwise that read would wait for ever.
  close(results[1]);
  std::uint64_t limit = ~std::uint64_t{0};
  const bool received = child > 0 && read(results[0], &limit, sizeof limit) == sizeof limit;
  close(results[0]);
  // The child must have ended before the caller's groups are removed, as a group with a live
  // process can't be.
  if (child > 0) waitpid(child, nullptr, 0);
  if (!received || limit == ~std::uint64_t{0}) return std::nullopt;
  return limit;
}

// The kernel's own files: the group above the process's sets the limit.
TEST(CgroupMemoryLimit, ReadsARealGroupAndTheGroupAboveIt) {
  // The inner limit is the higher one, so a reader that looked only at the process's own group
  // would report 64 MiB instead of 48.
  const ScratchMemoryGroups groups(48 * mebibyte, 64 * mebibyte);
  if (!groups.failure.empty()) GTEST_SKIP() << groups.failure;
  EXPECT_EQ(limitReadInGroup(groups.inner), 48 * mebibyte);
}

}  // namespace
}  // namespace mirabolte::server
