/*
 * Turns each group's quota and period into a whole number of CPUs and folds the results through
 * lower(), so that the tightest limit in either hierarchy wins. Text that is missing or does not
 * parse counts as no limit, not as an error.
 */
#include "server/cpu_limit.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mirabolte::server {
namespace {

std::optional<unsigned> roundedUp(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return {};
  // Rounded up without adding to the quota first, which could overflow: 150000 over 100000 gives 1
  // + 1 = 2, 50000 gives 0 + 1 = 1.
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  // Capped before the cast, which would otherwise cut off the high bits of a huge quotient.
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, 1 << 20));
}

// cgroup v2 "cpu.max": "<quota> <period>", or "max <period>" for no limit.
std::optional<unsigned> limitFromCpuMax(std::string_view text) {
  const std::vector<std::string_view> fields = fieldsOf(text);
  if (fields.size() != 2) return {};
  // "max" is not a number, so numberIn() gives nothing and the group sets no limit.
  const auto quota = numberIn(fields[0]);
  const auto period = numberIn(fields[1]);
  if (!quota || !period) return {};
  return roundedUp(*quota, *period);
}

// cgroup v1: a quota of -1 means no limit.
std::optional<unsigned> limitFromQuota(std::string_view quotaText, std::string_view periodText) {
  const auto quota = numberIn(quotaText);
  const auto period = numberIn(periodText);
  if (!quota || !period) return {};
  // -1 parses as a number; roundedUp() turns it into no limit.
  return roundedUp(*quota, *period);
}

// Nothing means unlimited here, whereas std::optional's own ordering would make it the smallest.
std::optional<unsigned> lower(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<unsigned> cgroupCpuLimit(const FileReader& readFile) {
  const ControlGroupDirectories groups = controlGroupDirectories(
      readFile, "cpu", {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"});
  std::optional<unsigned> limit;
  for (const std::string& directory : groups.unified) {
    if (const auto text = readFile(directory + "/cpu.max")) {
      limit = lower(limit, limitFromCpuMax(*text));
    }
  }
  for (const std::string& directory : groups.v1) {
    const auto quota = readFile(directory + "/cpu.cfs_quota_us");
    const auto period = readFile(directory + "/cpu.cfs_period_us");
    if (quota && period) limit = lower(limit, limitFromQuota(*quota, *period));
  }
  return limit;
}

unsigned usableCpus(unsigned affinityCount, std::optional<unsigned> cgroupLimit) {
  const unsigned count = cgroupLimit ? std::min(affinityCount, *cgroupLimit) : affinityCount;
  // A count of 0 still gives 1.
  return std::max(1u, count);
}

}  // namespace mirabolte::server
