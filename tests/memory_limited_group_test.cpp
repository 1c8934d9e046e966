// The service in a real memory control group limited to 32 MiB, the limit its
// Kubernetes manifest sets, while clients do all at once what makes it hold
// memory: unfinished heads of a megabyte, pipelines never read, redirects of
// megabyte paths read slowly or not at all; then the same with the heads
// each sent from a client's own thread, so that they arrive together, and
// with heads whose redirect of several megabytes is made before the body
// they declare, which never comes. Meanwhile a probe on a fresh
// connection every 20 ms asks for the health answer, as a kubelet would. The
// kernel must never kill the service for memory, the probes must be answered
// throughout, and once the clients have gone the service must answer and be
// back near its start. The kernel itself holds the group to its limit: past
// it, the group's memory is reclaimed, then its processes are killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/load_support.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/memory_group.h"
#include "tests/support/probe_series.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t groupLimitBytes = 32 * 1024 * 1024;
// Fifty probes a second for 20 s: the clients' load is in place within the
// first few seconds, and held for the rest.
constexpr int probeCount = 1000;
constexpr auto probeInterval = 20ms;
constexpr auto probePatience = 10s;
constexpr rlim_t descriptorsNeeded = 4096;

void reportBytes(const std::string& name, std::optional<std::uint64_t> bytes) {
  if (bytes) reportFigure(name + "_kib", static_cast<long>(*bytes / 1024));
}

// Runs the service through `roadLauncher` (the ring road: none) in a group
// of its own limited to 32 MiB, and sets the clients of `mix` on it.
void holdsUnderTheWorstClients(const char* road, std::vector<std::string> roadLauncher,
                               bool ringRoad, const HostileMix& mix = {}) {
  if (!residentSizeMeaningful) {
    GTEST_SKIP() << "under the sanitizers the service's memory is mostly shadow and quarantine, "
                    "which a limit of 32 MiB was never sized for";
  }
  std::string whyNot;
  std::optional<MemoryGroup> group =
      MemoryGroup::make("mirabolte-limited-" + std::string(road) + "-" + std::to_string(getpid()),
                        groupLimitBytes, whyNot);
  if (!group) GTEST_SKIP() << "no memory control group can be made here: " << whyNot;
  ASSERT_TRUE(allowDescriptors(0, descriptorsNeeded))
      << "this test needs a hard limit of " << descriptorsNeeded << " descriptors";

  RunningService service = RunningService::startUnder(group->launcher(roadLauncher));
  const pid_t pid = service.pid();
  const int port = service.port();
  ASSERT_GT(pid, 0);
  ASSERT_NE(port, 0);
  ASSERT_EQ(group->processes(), std::vector<pid_t>{pid}) << "the service is not in the group";
  ASSERT_TRUE(allowDescriptors(pid, descriptorsNeeded));
  ASSERT_EQ(maskDate(exchange(port, healthRequest)), maskedHealthAnswer());
  // Asked once a loop has answered: the port listens before the loops exist.
  EXPECT_EQ(holdsRing(pid), ringRoad) << "the service is not on the " << road << " road";
  const long startKilobytes = residentKilobytes(pid);
  std::printf("[figure] memory group (cgroup %s): %s\n", group->hierarchy(),
              group->directory().c_str());
  reportFigure("resident_kib_at_start", startKilobytes);
  reportBytes("group_usage_at_start", group->usage());

  HostileTally tally;
  std::vector<ProbeOutcome> probes;
  {
    HostileClients clients(port, mix, 120s);
    ProbeSeries series(port, probeCount, probeInterval, probePatience);
    probes = series.outcomes();
    tally = clients.stop();
  }

  const bool survived = processRunning(pid);
  const std::optional<long> oomKills = group->oomKills();
  reportBytes("group_peak_usage", group->peakUsage());
  if (oomKills) reportFigure("group_oom_kills", *oomKills);
  reportFigure("service_peak_resident_kib", survived ? peakResidentKilobytes(pid) : -1);
  int answered = 0;
  const ProbeOutcome* firstUnanswered = nullptr;
  for (const ProbeOutcome& probe : probes) {
    if (probe.answered) {
      ++answered;
    } else if (firstUnanswered == nullptr) {
      firstUnanswered = &probe;
    }
  }
  if (firstUnanswered != nullptr) {
    reportFigure("milliseconds_until_the_first_unanswered_probe",
                 static_cast<long>(firstUnanswered - probes.data()) * probeInterval.count());
  }
  reportFigure("probes_sent", probeCount);
  reportFigure("probes_answered", answered);
  reportFigure("probe_latency_p50_us", latencyPercentile(probes, 0.50).count());
  reportFigure("probe_latency_p99_us", latencyPercentile(probes, 0.99).count());
  reportFigure("probe_latency_max_us", latencyPercentile(probes, 1.0).count());
  reportFigure("clients_connected", tally.connected);
  reportFigure("clients_not_connected", tally.notConnected);
  reportFigure("clients_cut_off", tally.cutOff);
  reportFigure("clients_that_sent_all", tally.sentAll);
  reportFigure("client_kib_sent", static_cast<long>(tally.bytesSent / 1024));
  reportFigure("client_kib_read", static_cast<long>(tally.bytesRead / 1024));

  EXPECT_TRUE(survived) << "the service has ended; standard error: " << service.standardError();
  if (oomKills) {
    EXPECT_EQ(*oomKills, 0) << "the kernel killed a process of the group for memory";
  }
  EXPECT_GE(answered * 100, probeCount * 99)
      << answered << " of " << probeCount << " probes answered; the first unanswered: "
      << (firstUnanswered != nullptr ? firstUnanswered->failure : "");
  if (!survived) return;

  // The clients have gone: so must their connections, and the memory they
  // made the service hold.
  EXPECT_TRUE(eventually([&] { return service.openConnections() == 0; }, 30s))
      << service.openConnections() << " connections left";
  EXPECT_EQ(maskDate(exchange(port, healthRequest)), maskedHealthAnswer());
  const bool back = eventually(
      [&] { return residentKilobytes(pid) <= startKilobytes + returnSlackKilobytes; }, 10s);
  reportFigure("resident_kib_after_the_clients", residentKilobytes(pid));
  EXPECT_TRUE(back) << residentKilobytes(pid) << " KiB resident, " << startKilobytes
                    << " KiB at the start";
}

TEST(MemoryLimitedGroup, OnTheRingRoadNoClientMixKillsTheServiceOrStarvesItsProbes) {
  // The suite's run with the ring refused takes the epoll road below.
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  holdsUnderTheWorstClients("ring", {}, true);
}

TEST(MemoryLimitedGroup, OnTheEpollRoadNoClientMixKillsTheServiceOrStarvesItsProbes) {
  holdsUnderTheWorstClients("epoll", {MIRABOLTE_WITHOUT_RING}, false);
}

// Two hundred clients on as many threads each send a megabyte of a head as
// fast as the service reads it, beside the pipelines: the heads arrive
// together, each read before the loop has counted the others.
constexpr HostileMix headsTogether{.redirected = 0, .headsOnOwnThreads = true};

TEST(MemoryLimitedGroup, OnTheRingRoadHeadsThatArriveTogetherKillNothing) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  holdsUnderTheWorstClients("ring", {}, true, headsTogether);
}

TEST(MemoryLimitedGroup, OnTheEpollRoadHeadsThatArriveTogetherKillNothing) {
  holdsUnderTheWorstClients("epoll", {MIRABOLTE_WITHOUT_RING}, false, headsTogether);
}

// The first mix, and ten heads whose redirect of about 6 MB is made at once
// while the body they declare never comes: an answer kept for a request not
// yet ended holds memory like one being sent.
constexpr HostileMix withAnswersAwaitingBodies{.awaitingBody = 10};

TEST(MemoryLimitedGroup, OnTheRingRoadAnswersAwaitingTheirBodiesKillNothing) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  holdsUnderTheWorstClients("ring", {}, true, withAnswersAwaitingBodies);
}

TEST(MemoryLimitedGroup, OnTheEpollRoadAnswersAwaitingTheirBodiesKillNothing) {
  holdsUnderTheWorstClients("epoll", {MIRABOLTE_WITHOUT_RING}, false, withAnswersAwaitingBodies);
}

}  // namespace
}  // namespace mirabolte::testing
