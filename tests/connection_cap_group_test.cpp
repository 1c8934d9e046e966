// The service in a real memory control group of 24 MiB, started with a soft
// descriptor limit of 1024 under a high hard one, while thousands of clients
// more than its memory plan allows connect, each ask for the health answer
// and then hold their connection idle; meanwhile a probe on a fresh
// connection comes every 50 ms. Idle connections cost the group the kernel's
// socket objects, which no budget sees: without a cap, enough of them get
// the service killed for memory. With it the service holds no more than the
// plan's count, the rest wait in the listener's backlog (or for the kernel to
// take their handshake), nothing is killed, and once the idle clients leave,
// the probes that waited and the next one are answered and memory is back
// near its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/memory_budget.h"
#include "server/server.h"
#include "tests/load_support.h"
#include "tests/support/memory_group.h"
#include "tests/support/probe_series.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t groupLimitBytes = 24 * 1024 * 1024;
// About what took the group past its limit before connections were capped.
constexpr int wantedIdleClients = 16000;
// Connections beyond the cap wait in the backlog; the listener's is at most
// the kernel's somaxconn, 4096 here. At least this many more than the cap
// must connect for the test to mean anything.
constexpr int leastClientsBeyondTheCap = 1000;
// Each loopback source address gives its own range of ephemeral ports.
constexpr int clientsPerSourceAddress = 4000;
// Probes every 50 ms for the 6 s the idle clients connect and are held; the
// ones sent meanwhile wait in the backlog (or for the kernel to take their
// handshake, retried after 1 s, 3 s, 7 s...) until there is room, so their
// patience spans the whole hold and the clients' leaving.
constexpr int probeCount = 120;
constexpr auto probeInterval = 50ms;
constexpr auto probePatience = 30s;
constexpr auto connectDeadline = 2s;

// The connections process `pid` holds: its socket descriptors, less its
// listener. Read from its descriptor table rather than the TCP tables, which
// the kernel walks while 16,000 clients come and go, and may then list a
// socket twice.
int connectionsHeld(pid_t pid) {
  int sockets = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry->path(), linkError).string();
    if (!linkError && target.starts_with("socket:[")) ++sockets;
  }
  return std::max(0, sockets - 1);
}

void reportBytes(const std::string& name, std::optional<std::uint64_t> bytes) {
  if (bytes) reportFigure(name + "_kib", static_cast<long>(*bytes / 1024));
}

// Idle keep-alive clients: each connects from 127.0.0.(2 + its index /
// clientsPerSourceAddress), sends one probe once connected, and holds its
// connection without reading until closed.
class IdleClients {
 public:
  explicit IdleClients(int port, int count) {
    sockets_.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr =
          htonl(0x7f000002u + static_cast<std::uint32_t>(index / clientsPerSourceAddress));
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(static_cast<std::uint16_t>(port));
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
          (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
           errno != EINPROGRESS)) {
        close(fd);
        continue;
      }
      sockets_.push_back({fd, POLLOUT, 0});
    }
    // Each sends its probe once its handshake is done; those the listener
    // has no room for stay connecting.
    const auto deadline = Clock::now() + connectDeadline;
    std::vector<pollfd> waiting = sockets_;
    while (!waiting.empty() && Clock::now() < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
      std::vector<pollfd> still;
      for (const pollfd& entry : waiting) {
        if (entry.revents == 0) {
          still.push_back(entry);
          continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0 && send(entry.fd, healthRequest.data(), healthRequest.size(),
                               MSG_NOSIGNAL) == static_cast<ssize_t>(healthRequest.size())) {
          ++connected_;
        }
      }
      waiting.swap(still);
    }
  }
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;
  ~IdleClients() { leave(); }

  int attempted() const { return static_cast<int>(sockets_.size()); }
  // Connected and sent their probe.
  int connected() const { return connected_; }

  void leave() {
    for (const pollfd& entry : sockets_) close(entry.fd);
    sockets_.clear();
  }

 private:
  std::vector<pollfd> sockets_;
  int connected_ = 0;
};

void holdsNoMoreThanItsMemoryAllows(const char* road, std::vector<std::string> roadLauncher,
                                    bool ringRoad) {
  if (!residentSizeMeaningful) {
    GTEST_SKIP() << "under the sanitizers the service's memory is mostly shadow and quarantine, "
                    "which a limit of 24 MiB was never sized for";
  }
  std::string whyNot;
  std::optional<MemoryGroup> group =
      MemoryGroup::make("mirabolte-capped-" + std::string(road) + "-" + std::to_string(getpid()),
                        groupLimitBytes, whyNot);
  if (!group) GTEST_SKIP() << "no memory control group can be made here: " << whyNot;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::size_t cap =
      server::planMemory(groupLimitBytes, server::usableCpuCount()).connectionLimit;
  const int clientCount = static_cast<int>(
      std::min<rlim_t>(wantedIdleClients, own.rlim_max > 512 ? own.rlim_max - 512 : 0));
  ASSERT_GE(clientCount, static_cast<int>(cap) + leastClientsBeyondTheCap)
      << "this test needs a hard limit of at least " << cap + leastClientsBeyondTheCap + 512
      << " descriptors";
  ASSERT_TRUE(allowDescriptors(0, static_cast<rlim_t>(clientCount) + 256));

  // The soft descriptor limit lowered as systemd does: the service is to
  // raise it again itself.
  RunningService service =
      RunningService::startUnder(group->launcher(roadLauncher, "ulimit -Sn 1024"));
  const pid_t pid = service.pid();
  const int port = service.port();
  ASSERT_GT(pid, 0);
  ASSERT_NE(port, 0);
  ASSERT_EQ(group->processes(), std::vector<pid_t>{pid}) << "the service is not in the group";
  ASSERT_EQ(maskDate(exchange(port, healthRequest)), maskedHealthAnswer());
  EXPECT_EQ(holdsRing(pid), ringRoad) << "the service is not on the " << road << " road";
  const long startKilobytes = residentKilobytes(pid);
  const std::optional<std::uint64_t> startUsage = group->usage();
  std::printf("[figure] memory group (cgroup %s): %s\n", group->hierarchy(),
              group->directory().c_str());
  reportFigure("connection_cap", static_cast<long>(cap));
  reportFigure("resident_kib_at_start", startKilobytes);
  reportBytes("group_usage_at_start", startUsage);

  std::vector<ProbeOutcome> probes;
  int heldAtMost = 0;
  {
    const auto holdEnd = Clock::now() + probeCount * probeInterval;
    ProbeSeries series(port, probeCount, probeInterval, probePatience);
    IdleClients clients(port, clientCount);
    reportFigure("idle_clients_attempted", clients.attempted());
    reportFigure("idle_clients_connected", clients.connected());
    EXPECT_GE(clients.connected(), static_cast<int>(cap) + leastClientsBeyondTheCap)
        << "too few clients got past the handshake to fill the cap";
    // Held until the probes have all been sent, looking at what the service
    // holds meanwhile.
    while (Clock::now() < holdEnd) {
      heldAtMost = std::max(heldAtMost, connectionsHeld(pid));
      std::this_thread::sleep_for(500ms);
    }
    reportBytes("group_usage_while_full", group->usage());
    clients.leave();
    probes = series.outcomes();
  }

  const std::optional<long> oomKills = group->oomKills();
  reportBytes("group_peak_usage", group->peakUsage());
  if (oomKills) reportFigure("group_oom_kills", *oomKills);
  reportFigure("service_connections_at_most", heldAtMost);
  int answered = 0;
  for (const ProbeOutcome& probe : probes) answered += probe.answered ? 1 : 0;
  reportFigure("probes_sent", probeCount);
  reportFigure("probes_answered", answered);
  reportFigure("probe_latency_max_us", latencyPercentile(probes, 1.0).count());

  if (oomKills) {
    EXPECT_EQ(*oomKills, 0) << "the kernel killed a process of the group for memory";
  }
  ASSERT_TRUE(processRunning(pid))
      << "the service has ended; standard error: " << service.standardError();
  // The cap, and the probes of the moment the count was read, each accepted
  // only as another connection ended.
  EXPECT_LE(heldAtMost, static_cast<int>(cap) + 4);
  EXPECT_GE(heldAtMost, static_cast<int>(cap) - 4) << "the service never filled its cap";
  // Every probe waited its turn and none was dropped to make room.
  EXPECT_EQ(answered, probeCount);

  const auto asked = Clock::now();
  EXPECT_EQ(maskDate(exchange(port, healthRequest)), maskedHealthAnswer());
  reportFigure(
      "microseconds_to_answer_the_next_probe",
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count()));
  EXPECT_TRUE(eventually([&] { return connectionsHeld(service.pid()) == 0; }, 30s))
      << connectionsHeld(service.pid()) << " connections left";
  const bool back = eventually(
      [&] { return residentKilobytes(pid) <= startKilobytes + returnSlackKilobytes; }, 10s);
  reportFigure("resident_kib_after_the_clients", residentKilobytes(pid));
  EXPECT_TRUE(back) << residentKilobytes(pid) << " KiB resident, " << startKilobytes
                    << " KiB at the start";
  if (startUsage) {
    // The kernel's share goes with the sockets: what the group is charged
    // comes back too.
    const bool groupBack = eventually(
        [&] { return group->usage().value_or(0) <= *startUsage + 2 * 1024 * 1024; }, 10s);
    reportBytes("group_usage_after_the_clients", group->usage());
    EXPECT_TRUE(groupBack) << "the group still holds " << group->usage().value_or(0) / 1024
                           << " KiB, " << *startUsage / 1024 << " KiB at the start";
  }
}

// With two loops, the accepting loop must take up again when a connection
// ends on the other loop, which wakes it across threads. A group of 64 MiB
// feeds two loops (3,285 connections): the cap is filled with kept
// connections, accepted in turn by each loop, and then, one at a time, a
// probe comes while the count is full and one of the first kept connections
// is closed. Each probe must be answered; the cap is filled again before the
// next.
void takesUpWhenAConnectionEndsOnEitherLoop(const char* road,
                                            std::vector<std::string> roadLauncher) {
  constexpr std::uint64_t twoLoopGroupBytes = 64 * 1024 * 1024;
  const server::MemoryPlan plan = server::planMemory(twoLoopGroupBytes, server::usableCpuCount());
  if (plan.loopCount < 2) GTEST_SKIP() << "the service runs one loop here: one CPU";
  if (!residentSizeMeaningful) GTEST_SKIP() << "the sanitizers' memory was never sized for this";
  std::string whyNot;
  std::optional<MemoryGroup> group =
      MemoryGroup::make("mirabolte-two-loops-" + std::string(road) + "-" + std::to_string(getpid()),
                        twoLoopGroupBytes, whyNot);
  if (!group) GTEST_SKIP() << "no memory control group can be made here: " << whyNot;
  const int cap = static_cast<int>(plan.connectionLimit);
  ASSERT_TRUE(allowDescriptors(0, static_cast<rlim_t>(cap) + 256));
  RunningService service = RunningService::startUnder(group->launcher(roadLauncher));
  const int port = service.port();
  ASSERT_NE(port, 0);

  // Kept connections, each answered once, so each is held by a loop.
  std::vector<int> kept;
  const auto keepOne = [&] {
    const int fd = connectTo(port, 10s);
    if (fd < 0) return false;
    sendAll(fd, healthRequest);
    kept.push_back(fd);
    return maskDate(readResponse(fd)) == maskedHealthAnswer();
  };
  for (int i = 0; i < cap; ++i) ASSERT_TRUE(keepOne()) << "kept connection " << i;
  ASSERT_TRUE(eventually([&] { return connectionsHeld(service.pid()) == cap; }, 10s))
      << connectionsHeld(service.pid()) << " connections open, the cap is " << cap;

  constexpr int rounds = 6;  // each loop's connections closed at least twice
  for (int round = 0; round < rounds; ++round) {
    const int probe = connectTo(port, 10s);
    ASSERT_GE(probe, 0);
    sendAll(probe, healthRequest);
    close(kept[static_cast<std::size_t>(round)]);
    EXPECT_EQ(maskDate(readResponse(probe)), maskedHealthAnswer())
        << "round " << round
        << ": a probe waiting at the cap was not taken when a connection ended";
    close(probe);
    ASSERT_TRUE(eventually([&] { return connectionsHeld(service.pid()) == cap - 1; }, 10s));
    ASSERT_TRUE(keepOne());
    ASSERT_TRUE(eventually([&] { return connectionsHeld(service.pid()) == cap; }, 10s));
  }
  for (std::size_t i = rounds; i < kept.size(); ++i) close(kept[i]);
}

// Connections that pile up in the backlog while the service cannot run (a
// stopped process, a starved CPU) are all waiting at the first accept after:
// an accept that takes whatever waits must not be made when the cap has less
// room than the backlog holds.
void takesNoMoreThanTheCapFromAFullBacklog(const char* road,
                                           std::vector<std::string> roadLauncher) {
  if (!residentSizeMeaningful) GTEST_SKIP() << "the sanitizers' memory was never sized for this";
  std::string whyNot;
  std::optional<MemoryGroup> group =
      MemoryGroup::make("mirabolte-backlog-" + std::string(road) + "-" + std::to_string(getpid()),
                        groupLimitBytes, whyNot);
  if (!group) GTEST_SKIP() << "no memory control group can be made here: " << whyNot;
  const int cap = static_cast<int>(
      server::planMemory(groupLimitBytes, server::usableCpuCount()).connectionLimit);
  constexpr int beyondTheCap = 300;
  ASSERT_TRUE(allowDescriptors(0, static_cast<rlim_t>(cap + beyondTheCap) + 256));
  RunningService service = RunningService::startUnder(group->launcher(roadLauncher));
  const pid_t pid = service.pid();
  ASSERT_NE(service.port(), 0);
  ASSERT_EQ(maskDate(exchange(service.port(), healthRequest)), maskedHealthAnswer());

  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  siginfo_t stopped{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &stopped, WSTOPPED), 0);
  std::vector<int> waiting;
  for (int i = 0; i < cap + beyondTheCap; ++i) {
    const int fd = connectTo(service.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    waiting.push_back(fd);
  }
  ASSERT_EQ(kill(pid, SIGCONT), 0);

  ASSERT_TRUE(eventually([&] { return connectionsHeld(pid) >= cap; }, 10s))
      << connectionsHeld(pid) << " connections open, the cap is " << cap;
  EXPECT_LE(connectionsHeld(pid), cap + 4) << "the cap is " << cap;
  for (const int fd : waiting) close(fd);
}

TEST(ConnectionCapGroup, OnTheRingRoadAFullBacklogIsTakenNoFurtherThanTheCap) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  takesNoMoreThanTheCapFromAFullBacklog("ring", {});
}

TEST(ConnectionCapGroup, OnTheEpollRoadAFullBacklogIsTakenNoFurtherThanTheCap) {
  takesNoMoreThanTheCapFromAFullBacklog("epoll", {MIRABOLTE_WITHOUT_RING});
}

TEST(ConnectionCapGroup, OnTheRingRoadAConnectionEndingOnEitherLoopLetsTheNextIn) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  takesUpWhenAConnectionEndsOnEitherLoop("ring", {});
}

TEST(ConnectionCapGroup, OnTheEpollRoadAConnectionEndingOnEitherLoopLetsTheNextIn) {
  takesUpWhenAConnectionEndsOnEitherLoop("epoll", {MIRABOLTE_WITHOUT_RING});
}

TEST(ConnectionCapGroup, OnTheRingRoadIdleClientsBeyondTheCapWaitAndKillNothing) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  holdsNoMoreThanItsMemoryAllows("ring", {}, true);
}

TEST(ConnectionCapGroup, OnTheEpollRoadIdleClientsBeyondTheCapWaitAndKillNothing) {
  holdsNoMoreThanItsMemoryAllows("epoll", {MIRABOLTE_WITHOUT_RING}, false);
}

}  // namespace
}  // namespace mirabolte::testing
