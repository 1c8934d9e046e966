// The CPU limit of the service's control group, from fixture texts of the
// files it reads: cgroup v2 and v1, groups nested below a limit, containers
// that see only their own subtree, and machines without a limit.
#include "server/cpu_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/fixture_files.h"

namespace mirabolte::server {
namespace {

using Files = testing::FixtureFiles;
using testing::readerOf;

// Mount table lines as the kernel writes them.
const std::string v2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// In each line the fourth field is the part of the hierarchy that is mounted and the fifth is
// where; the text after " - " gives the type, source and options. The options "rw,cpu,cpuacct"
// mark the one line that leads to the CPU quota; the ext4, tmpfs and memory lines are there to be
// passed over. The closing newline matters, since the hybrid row appends another mount line.
const std::string v1Mounts =
    "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:7 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/memory rw,relatime shared:8 - cgroup cgroup rw,memory\n";

// One row of the table: the texts the code under test can read, keyed by absolute path, and the
// answer they must give.
struct Case {
  std::string name;
  Files files;
  // Whole CPUs, after rounding up; nullopt means unlimited, which is distinct from any number.
  std::optional<unsigned> limit;
};

// The quota is divided by the period and rounded up, and the lowest result from the group up to
// the mount wins: in the nested row "max" sets nothing, 250000/100000 gives 3 and 800000/100000
// gives 8, so 3 is expected.
TEST(CgroupCpuLimit, ReadsTheLimitOfTheProcessGroup) {
  // Some rows hold a decoy file that a wrong lookup would find. In the subtree row the mount shows
  // /kubepods/pod7, so that prefix must come off the group's path, leaving /c1 and a limit of 2;
  // joining the full path would read 1. In the cpuacct row a quota sits under the wrong controller
  // and must not count. The \\040 in one mount line is the kernel's octal escape for a space, to
  // be decoded before the path is opened.
  const Case cases[] = {
      {"v2, half a CPU rounds up to one",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       1},
      {"v2, one and a half CPUs round up to two",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       2},
      {"v2, max is no limit",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, a limit on a group above counts, the lowest wins",
       {{"/proc/self/cgroup", "0::/kubepods.slice/pod7/cri-abc\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/kubepods.slice/pod7/cri-abc/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/pod7/cpu.max", "250000 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/cpu.max", "800000 100000\n"}},
       3},
      {"v2, a container that sees only its subtree",
       {{"/proc/self/cgroup", "0::/kubepods/pod7/c1\n"},
        {"/proc/self/mountinfo",
         "40 30 0:26 /kubepods/pod7 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/c1/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod7/c1/cpu.max", "100000 100000\n"}},
       2},
      {"v2, mounted elsewhere with a space in the path",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", "40 30 0:26 / /run/my\\040cgroup rw - cgroup2 none rw\n"},
        {"/run/my cgroup/app/cpu.max", "300000 100000\n"}},
       3},
      {"v2 without a mount table: the usual place",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
       1},
      {"v2, a text that is no limit is ignored",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/cpu.max", "lots\n"}},
       std::nullopt},
      {"v1, quota over period",
       {{"/proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"/proc/self/mountinfo", v1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, a tiny quota is still one CPU",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo", v1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "1000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, -1 is no limit",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo", v1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, the cpuacct controller alone is not the cpu one",
       {{"/proc/self/cgroup", "2:cpuacct:/limited\n1:cpu:/\n"},
        {"/proc/self/mountinfo",
         "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"/sys/fs/cgroup/cpuacct/limited/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/limited/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: the cpu controller on v1, nothing on the unified tree",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/svc\n0::/svc\n"},
        {"/proc/self/mountinfo",
         v1Mounts + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
       4},
      {"no control group file", {}, std::nullopt},
  };
  for (const Case& row : cases) {
    // Comparing optionals keeps "no limit" apart from a number, and a failed row is named while
    // the rest still run.
    EXPECT_EQ(cgroupCpuLimit(readerOf(row.files)), row.limit) << row.name;
  }
}

// The first argument is the CPU count from the affinity, the second the limit; the smaller one
// wins, but never less than one.
TEST(CgroupCpuLimit, LoopsFollowTheAffinityBoundedByTheLimit) {
  EXPECT_EQ(usableCpus(64, 1), 1u);
  EXPECT_EQ(usableCpus(64, std::nullopt), 64u);
  // A limit above the affinity does not raise the count: of 2 and 8, 2 remains.
  EXPECT_EQ(usableCpus(2, 8), 2u);
  // A count of zero still yields one, so there is a loop to run.
  EXPECT_EQ(usableCpus(0, std::nullopt), 1u);
}

}  // namespace
}  // namespace mirabolte::server
