#include "server/memory_limit.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::server {
namespace {

// cgroup v1 writes "no limit" as the largest count of pages it can hold, just
// under 2^63 bytes; no machine has a quarter of that.
constexpr std::int64_t noV1Limit = std::int64_t{1} << 61;

// A limit of bytes: "max" (v2) or the v1 figure for none are no limit.
std::optional<std::uint64_t> limitIn(std::string_view text) {
  const std::optional<std::int64_t> bytes = numberIn(text);
  if (!bytes || *bytes <= 0 || *bytes >= noV1Limit) return {};
  return static_cast<std::uint64_t>(*bytes);
}

// The number on the line of `text` that starts with the field `name`.
std::optional<std::string_view> valueOf(std::string_view text, std::string_view name) {
  for (std::string_view line : split(text, '\n')) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() >= 2 && fields[0] == name) return fields[1];
  }
  return {};
}

std::optional<std::uint64_t> lower(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<std::uint64_t> cgroupMemoryLimit(const FileReader& readFile) {
  const ControlGroupDirectories groups =
      controlGroupDirectories(readFile, "memory", {"/sys/fs/cgroup/memory"});
  std::optional<std::uint64_t> limit;
  for (const std::string& directory : groups.unified) {
    for (const char* file : {"/memory.max", "/memory.high"}) {
      if (const auto text = readFile(directory + file)) limit = lower(limit, limitIn(*text));
    }
  }
  for (const std::string& directory : groups.v1) {
    if (const auto text = readFile(directory + "/memory.limit_in_bytes")) {
      limit = lower(limit, limitIn(*text));
    }
    if (const auto stat = readFile(directory + "/memory.stat")) {
      if (const auto value = valueOf(*stat, "hierarchical_memory_limit")) {
        limit = lower(limit, limitIn(*value));
      }
    }
  }
  return limit;
}

std::optional<std::uint64_t> physicalMemory(const FileReader& readFile) {
  const std::optional<std::string> info = readFile("/proc/meminfo");
  if (!info) return {};
  // "MemTotal:       16318536 kB"
  const std::optional<std::string_view> kilobytes = valueOf(*info, "MemTotal:");
  if (!kilobytes) return {};
  const std::optional<std::int64_t> value = numberIn(*kilobytes);
  if (!value || *value <= 0 || *value >= noV1Limit / 1024) return {};
  return static_cast<std::uint64_t>(*value) * 1024;
}

std::uint64_t usableMemory(std::uint64_t physicalBytes, std::optional<std::uint64_t> cgroupLimit) {
  return cgroupLimit ? std::min(physicalBytes, *cgroupLimit) : physicalBytes;
}

}  // namespace mirabolte::server
