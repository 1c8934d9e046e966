// Where the files of the process's control groups are, for the limits read
// at start (CPUs, memory): the directory of its own group and of every group
// above it, in the unified (v2) hierarchy and in the v1 hierarchy of one
// controller. A limit set on any of them binds the process.
//
// The groups are found through /proc/self/cgroup and the mount table in
// /proc/self/mountinfo (else the usual /sys/fs/cgroup layouts). Files are read
// through a FileReader, so the lookup is a pure function of their contents.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::server {

// The whole contents of the file at `path`, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

struct ControlGroupDirectories {
  // Own group first, then each group above it up to the hierarchy's root as
  // the process sees it.
  std::vector<std::string> unified;
  std::vector<std::string> v1;
};

// The process's groups in the unified hierarchy and in the v1 hierarchy that
// holds `v1Controller` ("cpu", "memory"). Where the mount table shows no v1
// hierarchy of that controller, the group is looked for below each of
// `usualV1MountPoints`. Either list is empty where the process is in no
// such group.
ControlGroupDirectories controlGroupDirectories(
    const FileReader& readFile, std::string_view v1Controller,
    std::initializer_list<const char*> usualV1MountPoints);

// The one whole number a control file holds, blanks around it allowed;
// nothing for any other text ("max", "-", "12k").
std::optional<std::int64_t> numberIn(std::string_view text);

// The blank-separated fields of `text`.
std::vector<std::string_view> fieldsOf(std::string_view text);

// `text` split at each `separator`, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char separator);

// Reads a file of the running system (the FileReader used in service).
std::optional<std::string> readSystemFile(const std::string& path);

}  // namespace mirabolte::server
