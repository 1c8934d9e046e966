/*
 * Makes a child control group below the test's own, limits its memory through the kernel's control
 * files, and reads usage and OOM kills back from them. make() prefers a v1 memory hierarchy and
 * falls back to the unified one; unified_ keeps that choice and decides which files the later
 * readers open. Processes join through the command from launcher(), and the destructor kills those
 * left before it removes the directory.
 */
#include "tests/support/memory_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "server/control_group.h"

namespace mirabolte::testing {
namespace {

using server::fieldsOf;
using server::numberIn;
using server::readSystemFile;
using server::split;

// Opens without O_CREAT, so a control file the kernel does not offer is a failure. The text goes
// in one write, since the kernel takes each write as a setting of its own.
bool writeFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The number after `key` in a file of "key value" lines.
std::optional<long> keyedValue(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  for (const std::string_view line : split(*text, '\n')) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() == 2 && fields[0] == key) {
      if (const std::optional<std::int64_t> value = numberIn(fields[1])) return *value;
    }
  }
  return std::nullopt;
}

// Whether a list of controllers ("cpu io memory") names the memory one.
bool listsMemory(const std::optional<std::string>& controllers) {
  if (!controllers) return false;
  for (const std::string_view controller : fieldsOf(*controllers)) {
    if (controller == "memory") return true;
  }
  return false;
}

std::optional<std::uint64_t> bytesIn(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::optional<std::int64_t> value = numberIn(*text);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

std::optional<MemoryGroup> MemoryGroup::make(const std::string& name, std::uint64_t limitBytes,
                                             std::string& whyNot) {
  const server::ControlGroupDirectories own =
      server::controlGroupDirectories(readSystemFile, "memory", {"/sys/fs/cgroup/memory"});
  const std::string limit = std::to_string(limitBytes);
  if (!own.v1.empty()) {
    const std::string directory = own.v1.front() + "/" + name;
    if (mkdir(directory.c_str(), 0755) != 0) {
      whyNot = "cannot make " + directory;
      return std::nullopt;
    }
    // Owns the directory from here on, so the early return below removes it again through the
    // destructor.
    MemoryGroup group(directory, false);
    // The limit with swap may not be set below the limit without it, so
    // this one comes first.
    const std::string withSwap = directory + "/memory.memsw.limit_in_bytes";
    // The memsw file counts memory and swap together, so it gets the same limit: with 64 MiB in
    // both, 64 MiB of memory leaves nothing for swap. Where the kernel does not account for swap
    // the file is absent and skipped.
    if (!writeFile(directory + "/memory.limit_in_bytes", limit) ||
        (exists(withSwap) && !writeFile(withSwap, limit))) {
      whyNot = "cannot limit " + directory;
      return std::nullopt;
    }
    return group;
  }
  if (own.unified.empty()) {
    whyNot = "the test runs in no memory control group";
    return std::nullopt;
  }
  const std::string& parent = own.unified.front();
  if (!listsMemory(readSystemFile(parent + "/cgroup.controllers"))) {
    whyNot = parent + " is given no memory controller";
    return std::nullopt;
  }
  // The controller must be handed down to the children; a group that holds
  // processes of its own (other than the root) refuses that.
  if (!listsMemory(readSystemFile(parent + "/cgroup.subtree_control")) &&
      !writeFile(parent + "/cgroup.subtree_control", "+memory")) {
    whyNot = parent + " does not hand the memory controller to its groups";
    return std::nullopt;
  }
  const std::string directory = parent + "/" + name;
  if (mkdir(directory.c_str(), 0755) != 0) {
    whyNot = "cannot make " + directory;
    return std::nullopt;
  }
  MemoryGroup group(directory, true);
  const std::string swap = directory + "/memory.swap.max";
  // memory.swap.max counts swap alone, unlike the v1 file, so it is set to 0 and not to the limit.
  if (!writeFile(directory + "/memory.max", limit) || (exists(swap) && !writeFile(swap, "0"))) {
    whyNot = "cannot limit " + directory;
    return std::nullopt;
  }
  return group;
}

// An empty directory_ makes the destructor of the moved-from group do nothing; otherwise it would
// kill the processes and remove the group of the new owner.
MemoryGroup::MemoryGroup(MemoryGroup&& other) noexcept
    : directory_(std::exchange(other.directory_, std::string())), unified_(other.unified_) {}

MemoryGroup::~MemoryGroup() {
  if (directory_.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // SIGKILL may take effect after kill() returns, and a process may fork meanwhile, so the list is
  // read again every 20 ms until it is empty or the deadline passes.
  for (;;) {
    const std::vector<pid_t> left = processes();
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    for (const pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The kernel refuses this while processes remain, so the directory can outlast a missed
  // deadline.
  rmdir(directory_.c_str());
}

std::vector<std::string> MemoryGroup::launcher(const std::vector<std::string>& command,
                                               const std::string& first) const {
  // sh takes the argument after the script as $0, here the join file, and the rest as "$@". The
  // shell writes its own ID, which exec keeps; the && chain stops the command from running if
  // joining or `first` fails.
  std::vector<std::string> whole = {
      "/bin/sh", "-c",
      "echo $$ > \"$0\" && " + (first.empty() ? "" : first + " && ") + "exec \"$@\"", joinFile()};
  whole.insert(whole.end(), command.begin(), command.end());
  return whole;
}

std::vector<pid_t> MemoryGroup::processes() const {
  std::vector<pid_t> pids;
  for (const std::string_view line : split(read("cgroup.procs").value_or(""), '\n')) {
    if (const std::optional<std::int64_t> pid = numberIn(line); pid && *pid > 0) {
      pids.push_back(static_cast<pid_t>(*pid));
    }
  }
  return pids;
}

std::optional<long> MemoryGroup::oomKills() const {
  return keyedValue(read(unified_ ? "memory.events" : "memory.oom_control"), "oom_kill");
}

std::optional<std::uint64_t> MemoryGroup::peakUsage() const {
  return bytesIn(read(unified_ ? "memory.peak" : "memory.max_usage_in_bytes"));
}

std::optional<std::uint64_t> MemoryGroup::usage() const {
  return bytesIn(read(unified_ ? "memory.current" : "memory.usage_in_bytes"));
}

std::optional<std::string> MemoryGroup::read(const char* file) const {
  return readSystemFile(directory_ + "/" + file);
}

}  // namespace mirabolte::testing
