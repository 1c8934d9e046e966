// Connections that wait for memory, on both roads, with the service in a
// memory control group of its own so that its budget is small or nothing:
// a request just over a connection's allowance must still be answered, and
// without the loop spinning; answers made before their request has ended
// must count against the budget; clients that leave while they wait must
// cost no processor time and be closed, whoever holds the overdraft; and an
// idle head must count what it holds, not the room it might be read into.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/memory_budget.h"
#include "tests/load_support.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/http_messages.h"
#include "tests/support/memory_group.h"
#include "tests/support/probe_series.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t mebibyte = 1024 * 1024;
// With 12 MiB the service's own memory, its loop's reserve and overdraft
// leave no budget at all: every byte beyond an allowance waits or overdraws.
constexpr std::uint64_t noBudgetGroup = 12 * mebibyte;
// The limit its Kubernetes manifest sets: one loop, whatever the CPUs, with
// a budget of about 5.7 MiB (half of what is spare holds connections).
constexpr std::uint64_t manifestGroup = 32 * mebibyte;

struct Road {
  const char* name;
  std::vector<std::string> launcher;  // runs the service's command
  bool ring;
};

void PrintTo(const Road& road, std::ostream* out) {
  *out << road.name << " road";
}

std::string roadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param.name;
}

// Processor time process `pid` has used so far, user and system, in clock
// ticks (100 a second).
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the name in parentheses: state, then eleven fields, then utime and stime.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skipped;
  for (int i = 0; i < 12; ++i) fields >> skipped;
  long userTicks = 0;
  long systemTicks = 0;
  fields >> userTicks >> systemTicks;
  return userTicks + systemTicks;
}

// The first `size` bytes of a GET head that never ends: one long header line.
std::string unfinishedHead(std::size_t size) {
  return openHeadOfSize(size);
}

// Whether the service has taken every byte sent on client socket `fd`:
// nothing waits in the client's send queue nor unread at the service's end.
bool serviceTookAll(int port, int fd) {
  const int clientPort = localPortOf(fd);
  return serviceQueues(clientPort, port).unsent == 0 && serviceQueues(port, clientPort).unread == 0;
}

// Whether the service has read any of the `sent` bytes of client socket `fd`
// (all of them have left the client).
bool serviceTookSome(int port, int fd, std::size_t sent) {
  const int clientPort = localPortOf(fd);
  const long unread = serviceQueues(port, clientPort).unread;
  return serviceQueues(clientPort, port).unsent == 0 && unread >= 0 &&
         static_cast<std::size_t>(unread) < sent;
}

// A client with TCP no-delay, so each send leaves at once.
int connectPromptly(int port, std::chrono::milliseconds receiveTimeout = 10s) {
  const int fd = connectTo(port, receiveTimeout);
  if (fd < 0) return fd;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sends `bytes` on every one of `fds` (non-blocking, in turn, as the service
// takes them) until all is sent or `deadline`; returns how many sent it all.
int sendToEach(const std::vector<int>& fds, std::string_view bytes, Clock::time_point deadline) {
  std::vector<std::size_t> sent(fds.size(), 0);
  int done = 0;
  while (done < static_cast<int>(fds.size()) && Clock::now() < deadline) {
    std::vector<pollfd> watched;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] == bytes.size()) continue;
      watched.push_back({fds[i], POLLOUT, 0});
      which.push_back(i);
    }
    poll(watched.data(), watched.size(), 20);
    for (std::size_t k = 0; k < watched.size(); ++k) {
      if (watched[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t count =
          send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        sent[i] += static_cast<std::size_t>(count);
        if (sent[i] == bytes.size()) ++done;
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        sent[i] = bytes.size();  // cut off: nothing more to send
      }
    }
  }
  return done;
}

class WaitingForMemory : public ::testing::TestWithParam<Road> {
 protected:
  // Starts the service on the road under test in a memory group of its own
  // limited to `limitBytes`; skips where none can be made.
  void startInGroup(std::uint64_t limitBytes) {
    const Road& road = GetParam();
    if (!residentSizeMeaningful) {
      GTEST_SKIP() << "under the sanitizers the service's memory is mostly shadow and "
                      "quarantine, which these small limits were never sized for";
    }
    if (const char* emulator = emulatorInUse())
      GTEST_SKIP() << "the service runs under " << emulator;
    if (road.ring && !kernelMakesRings()) GTEST_SKIP() << "this kernel makes no rings";
    std::string whyNot;
    std::optional<MemoryGroup> made = MemoryGroup::make(
        "mirabolte-waiting-" + std::string(road.name) + "-" + std::to_string(getpid()), limitBytes,
        whyNot);
    if (made) group_.emplace(std::move(*made));
    if (!group_) GTEST_SKIP() << "no memory control group can be made here: " << whyNot;
    // The service reads its limit as it starts.
    service_.emplace(RunningService::startUnder(group_->launcher(road.launcher)));
    ASSERT_GT(service_->pid(), 0);
    ASSERT_NE(service_->port(), 0);
    ASSERT_EQ(group_->processes(), std::vector<pid_t>{service_->pid()});
    ASSERT_EQ(maskDate(exchange(service_->port(), healthRequest)), maskedHealthAnswer());
    // Asked once a loop has answered: the port listens before the loops exist.
    ASSERT_EQ(holdsRing(service_->pid()), road.ring)
        << "the service is not on the " << road.name << " road";
  }

  // Spends the budget of a service started in the manifest's group: more
  // clients than it has room for send a megabyte of a head each and never
  // end it. The service reads the first whole, each counted, then one more
  // beyond the budget (the one connection that may overdraw, which it then
  // holds for good), and leaves the rest waiting. Returns once it has
  // stopped reading them: what they left unread is the same twice running.
  std::vector<int> spendTheBudget() {
    std::vector<int> heads;
    for (int i = 0; i < 14; ++i) {
      heads.push_back(connectPromptly(port()));
      EXPECT_GE(heads.back(), 0);
    }
    sendToEach(heads, unfinishedHead(1000000), Clock::now() + 10s);
    // The service stops reading them within a pass; the same figures for a
    // quarter of a second, while it is busy with nothing else, say it has.
    std::vector<long> seen;
    Clock::time_point seenSince = Clock::now();
    const bool stopped = eventually(
        [&] {
          std::vector<long> unread;
          long total = 0;
          for (const int fd : heads) {
            unread.push_back(serviceQueues(port(), localPortOf(fd)).unread);
            total += unread.back();
          }
          if (unread != seen) {
            seen = unread;
            seenSince = Clock::now();
          }
          return total > 0 && Clock::now() - seenSince >= 250ms;
        },
        20s);
    EXPECT_TRUE(stopped) << "the service went on reading heads beyond its budget";
    return heads;
  }

  // A client that sends `size` bytes of a head it never ends, more than its
  // allowance, and waits for memory once the service has read what it may.
  int waitingClient(std::size_t size) {
    const int fd = connectPromptly(port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return fd;
    sendAll(fd, unfinishedHead(size));
    return fd;
  }

  pid_t pid() const { return service_->pid(); }
  int port() const { return service_->port(); }

  // Declared first, so destroyed last: the service is killed and reaped
  // before its group is removed.
  std::optional<MemoryGroup> group_;
  std::optional<RunningService> service_;
};

// A request just over the allowance, sent in two pieces while the budget is
// nothing: the second piece finds the connection past its allowance, with
// no room, and it must overdraw rather than wait for room that never comes;
// the loop must sleep meanwhile, not go round and round.
TEST_P(WaitingForMemory, AHeadJustOverTheAllowanceIsAnsweredWithoutSpinning) {
  startInGroup(noBudgetGroup);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(4950, 'p') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 4993u);
  ASSERT_GT(request.size(), server::connectionAllowance);
  const int fd = connectPromptly(port());
  ASSERT_GE(fd, 0);
  sendAll(fd, std::string_view(request).substr(0, 3500));
  ASSERT_TRUE(eventually([&] { return serviceTookAll(port(), fd); }, 10s))
      << "the service did not read the first piece";
  const long ticksBefore = cpuTicks(pid());
  const Clock::time_point start = Clock::now();
  sendAll(fd, std::string_view(request).substr(3500));
  const std::string answer = readResponse(fd);  // waits up to 10 s
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const long ticks = cpuTicks(pid()) - ticksBefore;
  close(fd);
  reportFigure("milliseconds_until_answered", waited.count());
  reportFigure("cpu_ticks_meanwhile", ticks);
  EXPECT_EQ(maskDate(answer), maskedHealthAnswer()) << "no answer in " << waited.count() << " ms";
  // Half the wall time, and at least 20 ticks: one tick is a tenth of the
  // wait's floor of 200 ms.
  EXPECT_LE(ticks * 10, std::max<long>(waited.count(), 400) / 2)
      << ticks << " ticks of processor time in " << waited.count() << " ms";
}

// Heads for a path of a million double quotes, each declaring a body of ten
// bytes that never comes: each redirect, about 6 MB with every quote written
// as "&#34;", is made at once and kept until the body has come. Kept outside
// the budget, five of them are more than the group's limit.
TEST_P(WaitingForMemory, AnswersKeptForAMissingBodyCountAgainstTheBudget) {
  startInGroup(manifestGroup);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(allowDescriptors(0, 1024));
  constexpr int probeCount = 400;  // 8 s
  std::vector<ProbeOutcome> probes;
  HostileTally tally;
  {
    HostileClients clients(
        port(), {.unfinishedHeads = 0, .pipeliners = 0, .redirected = 0, .awaitingBody = 10}, 60s);
    ProbeSeries series(port(), probeCount, 20ms, 10s);
    probes = series.outcomes();
    tally = clients.stop();
  }
  const bool survived = processRunning(pid());
  const std::optional<long> oomKills = group_->oomKills();
  int answered = 0;
  for (const ProbeOutcome& probe : probes) answered += probe.answered ? 1 : 0;
  if (const std::optional<std::uint64_t> peak = group_->peakUsage()) {
    reportFigure("group_peak_usage_kib", static_cast<long>(*peak / 1024));
  }
  if (oomKills) reportFigure("group_oom_kills", *oomKills);
  reportFigure("probes_answered", answered);
  reportFigure("clients_that_sent_all", tally.sentAll);
  EXPECT_TRUE(survived) << "the service has ended";
  if (oomKills) {
    EXPECT_EQ(*oomKills, 0) << "the kernel killed the service for memory";
  }
  EXPECT_GE(answered * 100, probeCount * 99) << answered << " of " << probeCount << " answered";
  if (!survived) return;
  EXPECT_TRUE(eventually([&] { return service_->openConnections() == 0; }, 10s))
      << service_->openConnections() << " connections left";
}

// The budget is spent by clients that never end their heads, one of them
// holding the overdraft; others send more than their allowance, wait for
// memory, and leave. The loop must not
// keep watching for their leaving over and over: once quiet, it sleeps.
TEST_P(WaitingForMemory, ClientsThatLeaveWhileWaitingCostNoProcessorTime) {
  startInGroup(manifestGroup);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<int> heads = spendTheBudget();
  constexpr std::size_t waitingSize = 16 * 1024;
  std::vector<int> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(waitingClient(waitingSize));
  for (const int fd : waiting) {
    ASSERT_TRUE(eventually([&] { return serviceTookSome(port(), fd, waitingSize); }, 10s))
        << "a waiting client was never read";
  }
  // A probe is answered meanwhile, after the reads above have been handled.
  ASSERT_EQ(maskDate(exchange(port(), healthRequest)), maskedHealthAnswer());
  for (const int fd : waiting) close(fd);
  ASSERT_EQ(maskDate(exchange(port(), healthRequest)), maskedHealthAnswer());

  // The window the processor time is measured over, not a synchronisation:
  // a loop that spins uses most of it, a sleeping one next to nothing.
  const long before = cpuTicks(pid());
  std::this_thread::sleep_for(2s);
  const long ticks = cpuTicks(pid()) - before;
  reportFigure("cpu_ticks_in_2s_after_the_clients_left", ticks);
  EXPECT_LT(ticks, 20) << "clock ticks (100 a second) used in 2 s by the quiet service";
  for (const int fd : heads) close(fd);
}

// The same, with the service's descriptors limited to 64 and sixty clients
// leaving, ten at a time, while the budget is spent and the overdraft held
// by clients that never end their heads: the connections of those that left must be closed, or the
// service runs out of descriptors and a probe is never accepted.
TEST_P(WaitingForMemory, ClientsThatLeaveWhileWaitingAreClosed) {
  startInGroup(manifestGroup);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<int> heads = spendTheBudget();
  ASSERT_TRUE(setDescriptorLimit(pid(), 64));
  constexpr std::size_t waitingSize = 8 * 1024;
  const Clock::time_point deadline = Clock::now() + 15s;
  int neverRead = 0;
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<int> leaving;
    for (int i = 0; i < 10; ++i) leaving.push_back(waitingClient(waitingSize));
    for (const int fd : leaving) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!eventually([&] { return serviceTookSome(port(), fd, waitingSize); },
                      std::max(left, 0ms))) {
        ++neverRead;
      }
    }
    for (const int fd : leaving) close(fd);
  }
  reportFigure("clients_never_read", neverRead);
  EXPECT_EQ(neverRead, 0) << "of 60 clients that sent part of a head, then left";
  EXPECT_EQ(maskDate(exchange(port(), healthRequest)), maskedHealthAnswer());
  EXPECT_TRUE(eventually([&] { return service_->openConnections() == 14; }, 5s))
      << service_->openConnections() << " connections open; only the 14 heads should be";
  for (const int fd : heads) close(fd);
}

// Idle clients have each sent a megabyte of a head they have not ended, as
// many as the budget holds with a tenth to spare (five of about 5.7 MiB): a
// head just past the allowance of one more client must still find room.
TEST_P(WaitingForMemory, IdleLargeHeadsCountWhatTheyHold) {
  startInGroup(manifestGroup);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr std::size_t headSize = 1000000;
  const int headCount = static_cast<int>(server::planMemory(manifestGroup, 1).budgetPerLoop /
                                         (headSize + headSize / 10));
  ASSERT_GE(headCount, 2);
  std::vector<int> idle;
  for (int i = 0; i < headCount; ++i) {
    idle.push_back(connectPromptly(port()));
    ASSERT_GE(idle.back(), 0);
  }
  const Clock::time_point deadline = Clock::now() + 10s;
  sendToEach(idle, unfinishedHead(headSize), deadline);
  int taken = 0;
  for (const int fd : idle) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (eventually([&] { return serviceTookAll(port(), fd); }, std::max(left, 0ms))) ++taken;
  }
  reportFigure("idle_heads_read_whole", taken);
  EXPECT_EQ(taken, headCount) << "of " << headCount << " idle heads of 1 MB, read whole";

  const int fd = connectPromptly(port(), 5s);
  ASSERT_GE(fd, 0);
  sendAll(fd, headOfSize(20000));
  EXPECT_EQ(maskDate(readResponse(fd)), maskedHealthAnswer())
      << "a 20 KB request beside " << headCount
      << " idle heads of 1 MB was not answered within 5 s";
  close(fd);
  for (const int head : idle) close(head);
}

INSTANTIATE_TEST_SUITE_P(Roads, WaitingForMemory,
                         ::testing::Values(Road{"ring", {}, true},
                                           Road{"epoll", {MIRABOLTE_WITHOUT_RING}, false}),
                         roadName);

}  // namespace
}  // namespace mirabolte::testing
