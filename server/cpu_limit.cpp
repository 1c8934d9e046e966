#include "server/cpu_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mirabolte::server {
namespace {

// Where one cgroup hierarchy is mounted: `root` is the group that appears at
// `mountPoint`.
struct Mount {
  std::string root;
  std::string mountPoint;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  for (std::string_view part : split(text, ' ')) {
    if (!part.empty()) result.push_back(part);
  }
  return result;
}

bool listHas(std::string_view commaList, std::string_view item) {
  const std::vector<std::string_view> items = split(commaList, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

template <typename Number>
std::optional<Number> numberIn(std::string_view text) {
  text = trimmed(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// The mount table writes a space, tab, newline or backslash in a path as "\ooo".
std::string unescapedPath(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
      if (isOctal(text[i + 1]) && isOctal(text[i + 2]) && isOctal(text[i + 3])) {
        path.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                         text[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    path.push_back(text[i]);
  }
  return path;
}

std::optional<unsigned> roundedUp(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return {};
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

// cgroup v2 "cpu.max": "<quota> <period>", or "max <period>" for no limit.
std::optional<unsigned> limitFromCpuMax(std::string_view text) {
  const std::vector<std::string_view> fields = words(trimmed(text));
  if (fields.size() != 2 || fields[0] == "max") return {};
  const auto quota = numberIn<std::uint64_t>(fields[0]);
  const auto period = numberIn<std::uint64_t>(fields[1]);
  if (!quota || !period) return {};
  return roundedUp(*quota, *period);
}

// cgroup v1: a quota of -1 means no limit.
std::optional<unsigned> limitFromQuota(std::string_view quotaText, std::string_view periodText) {
  const auto quota = numberIn<std::int64_t>(quotaText);
  const auto period = numberIn<std::int64_t>(periodText);
  if (!quota || !period || *quota <= 0 || *period <= 0) return {};
  return roundedUp(static_cast<std::uint64_t>(*quota), static_cast<std::uint64_t>(*period));
}

std::optional<unsigned> lower(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The directories of `group` and of each group above it, below `mount`.
std::vector<std::string> groupDirectories(const Mount& mount, std::string_view group) {
  // Inside a container the mount shows only the container's own subtree: its
  // root names where that subtree sits, and the group's path is relative to it.
  std::string_view relative;
  if (mount.root == "/") {
    relative = group;
  } else if (group.starts_with(mount.root) &&
             (group.size() == mount.root.size() || group[mount.root.size()] == '/')) {
    relative = group.substr(mount.root.size());
  }
  std::vector<std::string> directories;
  for (;;) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    directories.push_back(mount.mountPoint + std::string(relative));
    if (relative.empty()) return directories;
    relative = relative.substr(0, relative.rfind('/'));
  }
}

std::optional<unsigned> limitOfV2Group(const Mount& mount, std::string_view group,
                                       const FileReader& readFile) {
  std::optional<unsigned> limit;
  for (const std::string& directory : groupDirectories(mount, group)) {
    if (const auto text = readFile(directory + "/cpu.max")) {
      limit = lower(limit, limitFromCpuMax(*text));
    }
  }
  return limit;
}

std::optional<unsigned> limitOfV1Group(const Mount& mount, std::string_view group,
                                       const FileReader& readFile) {
  std::optional<unsigned> limit;
  for (const std::string& directory : groupDirectories(mount, group)) {
    const auto quota = readFile(directory + "/cpu.cfs_quota_us");
    const auto period = readFile(directory + "/cpu.cfs_period_us");
    if (quota && period) limit = lower(limit, limitFromQuota(*quota, *period));
  }
  return limit;
}

}  // namespace

std::optional<unsigned> cgroupCpuLimit(const FileReader& readFile) {
  const std::optional<std::string> groups = readFile("/proc/self/cgroup");
  if (!groups) return {};
  // "0::<path>" names the group in the unified (v2) hierarchy;
  // "<id>:<controllers>:<path>" the group of a v1 hierarchy.
  std::optional<std::string_view> v2Group;
  std::optional<std::string_view> v1Group;
  for (std::string_view line : split(*groups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) v2Group = path;
    if (listHas(controllers, "cpu")) v1Group = path;
  }

  // A line of the mount table: "<id> <parent> <dev> <root> <mount point>
  // <options> [<optional fields>] - <type> <source> <super options>".
  std::optional<Mount> v2Mount;
  std::optional<Mount> v1Mount;
  const std::string mounts = readFile("/proc/self/mountinfo").value_or("");
  for (std::string_view line : split(mounts, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = words(line.substr(0, dash));
    const std::vector<std::string_view> after = words(line.substr(dash + 3));
    if (before.size() < 5 || after.size() < 3) continue;
    Mount mount{unescapedPath(before[3]), unescapedPath(before[4])};
    if (after[0] == "cgroup2" && !v2Mount) v2Mount = std::move(mount);
    if (after[0] == "cgroup" && listHas(after[2], "cpu") && !v1Mount) v1Mount = std::move(mount);
  }

  std::optional<unsigned> limit;
  if (v2Group) {
    limit = limitOfV2Group(v2Mount.value_or(Mount{"/", "/sys/fs/cgroup"}), *v2Group, readFile);
  }
  if (v1Group) {
    if (v1Mount) {
      limit = lower(limit, limitOfV1Group(*v1Mount, *v1Group, readFile));
    } else {
      for (const char* usual : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        limit = lower(limit, limitOfV1Group(Mount{"/", usual}, *v1Group, readFile));
      }
    }
  }
  return limit;
}

unsigned usableCpus(unsigned affinityCount, std::optional<unsigned> cgroupLimit) {
  const unsigned count = cgroupLimit ? std::min(affinityCount, *cgroupLimit) : affinityCount;
  return std::max(1u, count);
}

std::optional<std::string> readSystemFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string contents;
  char buffer[4096];
  // The mount table of a busy host runs to some hundred kilobytes at most.
  constexpr std::size_t longest = 4 << 20;
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      close(fd);
      return {};
    }
    if (count == 0 || contents.size() >= longest) break;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  return contents;
}

}  // namespace mirabolte::server
