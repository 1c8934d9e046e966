// How many serving loops the built service runs: one per CPU it may use, and a
// control group that grants it half a CPU leaves it one, whatever its
// affinity. The group is a real one, made here under the kernel's CPU
// controller, and the service joins it before it starts; its loops are counted
// from outside as the rings (or, without rings, the epoll instances) it holds.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool writeTo(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

std::vector<std::string> fieldsOf(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
  return fields;
}

bool listHas(const std::string& list, const std::string& item) {
  const std::vector<std::string> items = fieldsOf(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Where this process's group lies in the hierarchy of `wanted`: the mount
// point of a v1 hierarchy with the cpu controller ("cgroup"), or of the
// unified one ("cgroup2"), joined with the group's path from /proc/self/cgroup.
std::optional<fs::path> ownGroupDirectory(const std::string& wanted) {
  std::optional<fs::path> mountPoint;
  std::istringstream mounts(contentsOf("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> before = fieldsOf(line.substr(0, dash), ' ');
    const std::vector<std::string> after = fieldsOf(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3 || after[0] != wanted) continue;
    // A mount of a subtree only (root not "/") would need the path mapped.
    if (before[3] != "/") continue;
    if (wanted == "cgroup" && !listHas(after[2], "cpu")) continue;
    mountPoint = before[4];
    break;
  }
  if (!mountPoint) return std::nullopt;
  std::istringstream groups(contentsOf("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool matches = wanted == "cgroup2" ? line.substr(0, first) == "0" && controllers.empty()
                                             : listHas(controllers, "cpu");
    if (matches) return *mountPoint / fs::path(line.substr(second + 1)).relative_path();
  }
  return std::nullopt;
}

// A child control group that grants half a CPU, removed when destroyed. Its
// `joinFile` is where a process writes its own ID to join it.
class HalfCpuGroup {
 public:
  static std::optional<HalfCpuGroup> make(std::string& whyNot) {
    const std::string name = "mirabolte-loop-count-" + std::to_string(getpid());
    if (std::optional<fs::path> parent = ownGroupDirectory("cgroup")) {
      HalfCpuGroup group(*parent / name);
      if (group.made_ && writeTo(group.directory_ / "cpu.cfs_period_us", "100000") &&
          writeTo(group.directory_ / "cpu.cfs_quota_us", "50000")) {
        return group;
      }
      whyNot = "no CPU-limited group could be made under " + parent->string();
    } else if (std::optional<fs::path> unified = ownGroupDirectory("cgroup2")) {
      // The controller must be handed down to the children first; a group
      // holding processes of its own may refuse that.
      writeTo(*unified / "cgroup.subtree_control", "+cpu");
      HalfCpuGroup group(*unified / name);
      if (group.made_ && writeTo(group.directory_ / "cpu.max", "50000 100000")) return group;
      whyNot = "no CPU-limited group could be made under " + unified->string();
    } else {
      whyNot = "no CPU controller is mounted";
    }
    return std::nullopt;
  }

  HalfCpuGroup(HalfCpuGroup&& other) noexcept
      : directory_(std::move(other.directory_)), made_(std::exchange(other.made_, false)) {}
  HalfCpuGroup& operator=(HalfCpuGroup&&) = delete;
  // The group can be removed once empty: its service has been killed and
  // reaped by then.
  ~HalfCpuGroup() {
    if (!made_) return;
    std::error_code ignored;
    fs::remove(directory_, ignored);
  }

  fs::path joinFile() const { return directory_ / "cgroup.procs"; }

 private:
  explicit HalfCpuGroup(fs::path directory) : directory_(std::move(directory)) {
    std::error_code error;
    made_ = fs::create_directory(directory_, error);
  }
  fs::path directory_;
  bool made_ = false;
};

// The serving loops of process `pid`: each holds one ring, or, where the
// service serves without rings, one epoll instance. (On the ring road the
// loop that accepts also watches the listener through an epoll instance.)
int loopsOf(pid_t pid) {
  int rings = 0;
  int pollers = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target == "anon_inode:[io_uring]") ++rings;
    if (target == "anon_inode:[eventpoll]") ++pollers;
  }
  return rings > 0 ? rings : pollers;
}

int affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Starts the service through `launcher` and counts its loops once it has
// answered, by when every loop has been made; -1 when it did not start.
int loopsOfServiceUnder(const std::vector<std::string>& launcher) {
  RunningService service = RunningService::startUnder(launcher);
  if (service.port() == 0) return -1;
  if (exchange(service.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").empty()) return -1;
  return loopsOf(service.pid());
}

// The limit must be read before the service gives up the filesystem, or it
// goes unseen and the service runs a loop per CPU regardless.
TEST(LoopCount, AControlGroupGrantingHalfACpuLeavesOneLoop) {
  if (affinityCpus() < 2) GTEST_SKIP() << "one CPU only: a loop per CPU is one loop already";
  const int unlimited = loopsOfServiceUnder({});
  if (unlimited == 1) GTEST_SKIP() << "the service runs one loop outside the group too";
  ASSERT_GE(unlimited, 2);
  std::string whyNot;
  std::optional<HalfCpuGroup> group = HalfCpuGroup::make(whyNot);
  if (!group) GTEST_SKIP() << whyNot;
  // The shell joins the group, then becomes the service (with the same ID).
  EXPECT_EQ(loopsOfServiceUnder(
                {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group->joinFile().string()}),
            1)
      << unlimited << " loops outside the group";
}

}  // namespace
}  // namespace mirabolte::testing
