// Load and fault test support: watching the running service from outside
// (its descriptors, resident memory and unread socket bytes, from /proc), its
// descriptor limit, and a probe connection that keeps asking for the health
// answer while other clients do their worst.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/mirabolte/version.h"
#include "json/writer.h"
#include "tests/support/service.h"

namespace mirabolte::testing {

inline constexpr std::string_view healthRequest = "GET /healthz HTTP/1.1\r\nHost: load\r\n\r\n";

// The health answer with its Date masked, as maskDate leaves it.
inline std::string maskedHealthAnswer() {
  std::string version(json::maxStringSize(Version.size()), '\0');
  version.resize(json::writeString(Version, version.data()));
  const std::string body = R"({"service":"mirabolte","status":"ok","version":)" + version + "}\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Its length on the wire: a Date value is always 29 bytes.
inline std::size_t healthAnswerSize() {
  return maskedHealthAnswer().size() - std::string_view("<date>").size() + 29;
}

// How many descriptors process `pid` has open.
inline int descriptorCount(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// The highest descriptor number process `pid` has open.
inline int highestDescriptor(pid_t pid) {
  int highest = -1;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    highest = std::max(highest, std::stoi(entry->path().filename().string()));
  }
  return highest;
}

// Under the sanitizers, freed memory sits in quarantine and shadow memory
// grows with use, so the resident size says nothing about leaks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool residentSizeMeaningful = false;
#else
inline constexpr bool residentSizeMeaningful = true;
#endif

// What the service may hold over its start once its clients have gone: code
// paged in by the first use, loop storage kept for steady traffic.
inline constexpr long returnSlackKilobytes = 1024;

// A figure in KiB of /proc/<pid>/status ("VmRSS:", say), or -1.
inline long statusKilobytes(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// The resident set of process `pid` in KiB (VmRSS), or -1.
inline long residentKilobytes(pid_t pid) {
  return statusKilobytes(pid, "VmRSS:");
}

// The most process `pid` has had resident, in KiB (VmHWM), or -1.
inline long peakResidentKilobytes(pid_t pid) {
  return statusKilobytes(pid, "VmHWM:");
}

// The queues of the service's end of a loopback connection, the one between
// `servicePort` and `clientPort`: answers it has written that the client has
// not taken yet, and bytes that arrived and wait unread. -1 when not found.
struct ServiceQueues {
  long unsent = -1;
  long unread = -1;
};

// Calls `visit(localPort, remotePort, queues)` for every TCP socket of the
// machine's network namespace, IPv4 and IPv6.
template <typename Visit>
void forEachTcpSocket(Visit visit) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      visit(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16),
            std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16),
            ServiceQueues{std::stol(queues.substr(0, queues.find(':')), nullptr, 16),
                          std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)});
    }
  }
}

inline ServiceQueues serviceQueues(int servicePort, int clientPort) {
  ServiceQueues found;
  forEachTcpSocket([&](int localPort, int remotePort, ServiceQueues queues) {
    if (localPort == servicePort && remotePort == clientPort) found = queues;
  });
  return found;
}

inline long unreadBytes(int servicePort, int clientPort) {
  return serviceQueues(servicePort, clientPort).unread;
}

inline int localPortOf(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin6_port);  // sin_port sits at the same offset
}

// Sets the soft limit on the number of descriptors of process `pid` (0: this
// process). The hard limit stays: raising it takes a capability that test
// machines need not grant, so a limit above it fails.
inline bool setDescriptorLimit(pid_t pid, rlim_t limit) {
  rlimit value{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &value) != 0 || limit > value.rlim_max) return false;
  value.rlim_cur = limit;
  return prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0;
}

inline rlim_t descriptorLimit(pid_t pid) {
  rlimit value{};
  prlimit(pid, RLIMIT_NOFILE, nullptr, &value);
  return value.rlim_cur;
}

// Lets process `pid` (0: this process) hold at least `needed` descriptors;
// false when its hard limit is lower.
inline bool allowDescriptors(pid_t pid, rlim_t needed) {
  return descriptorLimit(pid) >= needed || setDescriptorLimit(pid, needed);
}

// Polls `condition` until it holds or `wait` has passed; returns the last result.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reads exactly `size` bytes, or fewer if the peer closes or the receive
// timeout passes.
inline std::string readBytes(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const ssize_t count = recv(fd, bytes.data() + have, size - have, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    have += static_cast<std::size_t>(count);
  }
  bytes.resize(have);
  return bytes;
}

// One keep-alive connection that asks for the health answer over and over,
// on its own thread, until stopped, and tallies what came back.
class HealthProbe {
 public:
  struct Tally {
    int answered = 0;  // correct health answers
    int wrong = 0;     // anything else: a wrong answer, none, a lost connection
    std::string firstWrong;
  };

  explicit HealthProbe(int port) : thread_([this, port] { run(port); }) {}
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;
  ~HealthProbe() { stop(); }

  int answered() const { return answered_.load(); }

  Tally stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(lock_);
    tally_.answered = answered_.load();
    return tally_;
  }

 private:
  void run(int port) {
    const std::string expected = maskedHealthAnswer();
    int fd = -1;
    while (!stopping_) {
      if (fd < 0) fd = connectTo(port, std::chrono::seconds(20));
      std::string answer;
      if (fd >= 0 && send(fd, healthRequest.data(), healthRequest.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(healthRequest.size())) {
        answer = readBytes(fd, healthAnswerSize());
      }
      if (answer.size() == healthAnswerSize() && maskDate(answer) == expected) {
        ++answered_;
      } else {
        std::lock_guard guard(lock_);
        if (tally_.wrong++ == 0) tally_.firstWrong = answer.empty() ? "(nothing)" : answer;
        if (fd >= 0) close(fd);
        fd = -1;
      }
      // Steady, not flat out: the machine is shared with the load itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd >= 0) close(fd);
  }

  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::mutex lock_;
  Tally tally_;
  std::thread thread_;
};

// Writes a figure for the record: into the test's XML properties, and on
// standard output where ctest --output-on-failure or -V shows it.
inline void reportFigure(const std::string& name, long value) {
  ::testing::Test::RecordProperty(name, std::to_string(value));
  std::printf("[figure] %s = %ld\n", name.c_str(), value);
  std::fflush(stdout);
}

}  // namespace mirabolte::testing
