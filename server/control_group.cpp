#include "server/control_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace mirabolte::server {
namespace {

// Where one cgroup hierarchy is mounted: `root` is the group that appears at
// `mountPoint`.
struct Mount {
  std::string root;
  std::string mountPoint;
};

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool listHas(std::string_view commaList, std::string_view item) {
  const std::vector<std::string_view> items = split(commaList, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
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

// The directories of `group` and of each group above it, below `mount`.
void addGroupDirectories(const Mount& mount, std::string_view group,
                         std::vector<std::string>& directories) {
  // Inside a container the mount shows only the container's own subtree: its
  // root names where that subtree sits, and the group's path is relative to it.
  std::string_view relative;
  if (mount.root == "/") {
    relative = group;
  } else if (group.starts_with(mount.root) &&
             (group.size() == mount.root.size() || group[mount.root.size()] == '/')) {
    relative = group.substr(mount.root.size());
  }
  for (;;) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    directories.push_back(mount.mountPoint + std::string(relative));
    if (relative.empty()) return;
    relative = relative.substr(0, relative.rfind('/'));
  }
}

}  // namespace

ControlGroupDirectories controlGroupDirectories(
    const FileReader& readFile, std::string_view v1Controller,
    std::initializer_list<const char*> usualV1MountPoints) {
  ControlGroupDirectories directories;
  const std::optional<std::string> groups = readFile("/proc/self/cgroup");
  if (!groups) return directories;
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
    if (listHas(controllers, v1Controller)) v1Group = path;
  }

  // A line of the mount table: "<id> <parent> <dev> <root> <mount point>
  // <options> [<optional fields>] - <type> <source> <super options>".
  std::optional<Mount> v2Mount;
  std::optional<Mount> v1Mount;
  const std::string mounts = readFile("/proc/self/mountinfo").value_or("");
  for (std::string_view line : split(mounts, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = fieldsOf(line.substr(0, dash));
    const std::vector<std::string_view> after = fieldsOf(line.substr(dash + 3));
    if (before.size() < 5 || after.size() < 3) continue;
    Mount mount{unescapedPath(before[3]), unescapedPath(before[4])};
    if (after[0] == "cgroup2" && !v2Mount) v2Mount = std::move(mount);
    if (after[0] == "cgroup" && listHas(after[2], v1Controller) && !v1Mount) {
      v1Mount = std::move(mount);
    }
  }

  if (v2Group) {
    addGroupDirectories(v2Mount.value_or(Mount{"/", "/sys/fs/cgroup"}), *v2Group,
                        directories.unified);
  }
  if (v1Group) {
    if (v1Mount) {
      addGroupDirectories(*v1Mount, *v1Group, directories.v1);
    } else {
      for (const char* usual : usualV1MountPoints) {
        addGroupDirectories(Mount{"/", usual}, *v1Group, directories.v1);
      }
    }
  }
  return directories;
}

std::optional<std::int64_t> numberIn(std::string_view text) {
  text = trimmed(text);
  std::int64_t value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at == text.size()) return fields;
    const std::size_t start = at;
    while (at < text.size() && !blank(text[at])) ++at;
    fields.push_back(text.substr(start, at - start));
  }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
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
