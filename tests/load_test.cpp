// Load against the built service: thousands of keep-alive connections at
// once, and storms of clients that misbehave, while a probe connection keeps
// asking for the health answer. After each round the service must be back to
// the descriptors it had before, and its memory must not creep up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;

// Memory that a round may add over the first round's without counting as
// growth: allocator slack, not a per-connection leak (which 5,000
// connections a round would make megabytes).
constexpr long residentSlackKilobytes = 2048;

constexpr int heldConnections = 5000;
constexpr rlim_t descriptorsNeeded = heldConnections + 1000;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test holds every client end, and the service one descriptor per
    // connection too.
    ASSERT_TRUE(allowDescriptors(0, descriptorsNeeded))
        << "this test needs a hard limit of " << descriptorsNeeded << " descriptors";
    service_.emplace(RunningService::start());
    ASSERT_GT(service_->pid(), 0);
    ASSERT_TRUE(allowDescriptors(service_->pid(), descriptorsNeeded));
    probe_.emplace(service_->port());
    ASSERT_TRUE(eventually([&] { return probe_->answered() > 0; }, 10s));
    baseDescriptors_ = descriptorCount(service_->pid());
    reportFigure("descriptors_at_base", baseDescriptors_);
    reportFigure("resident_kib_at_base", residentKilobytes(service_->pid()));
  }

  void TearDown() override {
    if (!probe_) return;
    const HealthProbe::Tally tally = probe_->stop();
    reportFigure("probe_answers", tally.answered);
    EXPECT_GT(tally.answered, 0);
    EXPECT_EQ(tally.wrong, 0) << "first wrong probe answer:\n" << tally.firstWrong;
    EXPECT_EQ(service_->standardError(), "");
  }

  // Waits until the service holds no more descriptors than at the start.
  void expectDescriptorsBackToBase(const std::string& after) {
    const pid_t pid = service_->pid();
    EXPECT_TRUE(eventually([&] { return descriptorCount(pid) <= baseDescriptors_; }, 15s))
        << "after " << after << ": " << descriptorCount(pid) << " descriptors, " << baseDescriptors_
        << " at the start";
  }

  std::optional<RunningService> service_;
  std::optional<HealthProbe> probe_;
  int baseDescriptors_ = 0;
};

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) close(fd);
  fds.clear();
}

TEST_F(LoadTest, FiveThousandKeepAliveConnectionsAnsweredWhileProbed) {
  const int port = service_->port();
  const pid_t pid = service_->pid();
  const std::string expected = maskedHealthAnswer();
  long residentAfterFirst = 0;
  for (int round = 1; round <= 3; ++round) {
    std::vector<int> clients;
    for (int i = 0; i < heldConnections; ++i) {
      const int fd = connectTo(port, 20s);
      ASSERT_GE(fd, 0) << "connection " << i << " of round " << round;
      clients.push_back(fd);
    }
    // Two requests on every connection, all sent before any answer is read:
    // the second proves each connection was kept open.
    for (int request = 0; request < 2; ++request) {
      for (const int fd : clients) sendAll(fd, healthRequest);
      int correct = 0;
      for (const int fd : clients) {
        const std::string answer = readBytes(fd, healthAnswerSize());
        if (answer.size() == healthAnswerSize() && maskDate(answer) == expected) ++correct;
      }
      EXPECT_EQ(correct, heldConnections) << "round " << round << ", request " << request + 1;
    }
    const int held = descriptorCount(pid) - baseDescriptors_;
    EXPECT_GE(held, heldConnections);
    if (round == 1) reportFigure("connections_held", held);
    closeAll(clients);
    expectDescriptorsBackToBase("round " + std::to_string(round));

    const long resident = residentKilobytes(pid);
    reportFigure("resident_kib_after_round_" + std::to_string(round), resident);
    if (round == 1) {
      residentAfterFirst = resident;
    } else if (residentSizeMeaningful) {
      EXPECT_LE(resident, residentAfterFirst + residentSlackKilobytes) << "round " << round;
    }
  }
  reportFigure("descriptors_after", descriptorCount(pid));
}

// Ends a connection with a reset instead of an orderly close.
void resetConnection(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// One storm: clients that stop mid-request, reset mid-answer, pipeline and
// leave, half-close, and behave, all connected at once.
void misbehavingStorm(int port, int clients) {
  const std::string expected = maskedHealthAnswer();
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = connectTo(port, 10s);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += healthRequest;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    switch (i % 5) {
      case 0:
        sendAll(fds[i], healthRequest);
        break;
      case 1:
        sendAll(fds[i], "GET /healthz HTTP/1.1\r\nHo");
        break;
      case 2:
      case 4:
        sendAll(fds[i], pipelined);
        break;
      case 3:
        sendAll(fds[i], healthRequest);
        shutdown(fds[i], SHUT_WR);
        break;
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const int fd = fds[i];
    switch (i % 5) {
      case 0:
        EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), expected);
        close(fd);
        break;
      case 1:
        close(fd);
        break;
      case 2:
        // Mid-answer: some of the answers read, the rest refused by a reset.
        readBytes(fd, healthAnswerSize() * 3 / 2);
        resetConnection(fd);
        break;
      case 3:
        EXPECT_EQ(maskDate(readUntilClosed(fd)), expected);
        close(fd);
        break;
      case 4:
        resetConnection(fd);
        break;
    }
  }
}

TEST_F(LoadTest, MisbehavingStormsLeaveDescriptorsAtBaseAndMemoryWhereTheFirstLeftIt) {
  const pid_t pid = service_->pid();
  long residentAfterFirst = 0;
  for (int storm = 1; storm <= 4; ++storm) {
    misbehavingStorm(service_->port(), 1000);
    expectDescriptorsBackToBase("storm " + std::to_string(storm));
    const long resident = residentKilobytes(pid);
    reportFigure("resident_kib_after_storm_" + std::to_string(storm), resident);
    if (storm == 1) {
      residentAfterFirst = resident;
    } else if (residentSizeMeaningful) {
      EXPECT_LE(resident, residentAfterFirst + residentSlackKilobytes) << "storm " << storm;
    }
  }
  reportFigure("descriptors_after", descriptorCount(pid));
}

}  // namespace
}  // namespace mirabolte::testing
