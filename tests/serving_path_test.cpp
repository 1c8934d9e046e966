// Which road the service serves by: through rings of its own where the kernel
// makes them, through its poller where the ring is refused (as container
// runtimes' default system-call profiles do). Both answer alike; the whole
// process suite runs both ways in CI (MIRABOLTE_TEST_EMULATOR set to the
// mirabolte_without_ring launcher), and these cases show the road taken.
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/mirabolte/version.h"
#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

bool straceInstalled() {
  return std::system("command -v strace >/dev/null 2>&1") == 0;
}

// The launcher that runs the service with io_uring_enter refused (see it).
const std::string refuseRingEnter = MIRABOLTE_SOURCE_DIR "/tests/support/refuse_ring_enter";

// Keep-alive, pipelining, a request split across writes, then a close the
// client asked for: the answers in order, then the end of the connection.
void expectConversation(int port) {
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, healthRequest);
  EXPECT_EQ(maskDate(readResponse(fd)), maskedHealthAnswer());
  std::string pipelined(healthRequest);
  pipelined += healthRequest;
  pipelined += "GET /healthz HTTP/1.1\r\nHo";
  sendAll(fd, pipelined);
  sendAll(fd, "st: split\r\nConnection: close\r\n\r\n");
  std::string closing = maskedHealthAnswer();
  closing.insert(closing.find("\r\n\r\n") + 2, "Connection: close\r\n");
  EXPECT_EQ(maskDate(readUntilClosed(fd)), maskedHealthAnswer() + maskedHealthAnswer() + closing);
  close(fd);
}

TEST(ServingPath, ThroughRingsWhereTheKernelMakesThem) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  RunningService service = RunningService::start();
  ASSERT_GT(service.pid(), 0);
  // Asked after a conversation: the port listens before the loops and their
  // rings are made, and only a loop answers.
  expectConversation(service.port());
  EXPECT_TRUE(holdsRing(service.pid()));
}

TEST(ServingPath, ThroughThePollerWhereTheRingIsRefused) {
  if (const char* emulator = emulatorInUse()) GTEST_SKIP() << "the service runs under " << emulator;
  setenv("MIRABOLTE_TEST_EMULATOR", MIRABOLTE_WITHOUT_RING, 1);
  RunningService service = RunningService::start();
  unsetenv("MIRABOLTE_TEST_EMULATOR");
  ASSERT_GT(service.pid(), 0);
  EXPECT_FALSE(holdsRing(service.pid()));
  expectConversation(service.port());
}

// A sandbox may let rings be made and refuse to run them: the service finds
// out before it serves, and serves through its poller instead of spinning on
// a ring that does nothing.
TEST(ServingPath, ThroughThePollerWhereRingsAreMadeButNotRun) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  if (!straceInstalled()) GTEST_SKIP() << "strace is not installed (scripts/install-test-tools)";
  setenv("MIRABOLTE_TEST_EMULATOR", refuseRingEnter.c_str(), 1);
  RunningService service = RunningService::start();
  unsetenv("MIRABOLTE_TEST_EMULATOR");
  ASSERT_GT(service.pid(), 0);
  expectConversation(service.port());
}

// A ring the kernel stops running once the loops serve ends the service with
// the fatal line and status 1: its connections could never be answered.
TEST(ServingPath, ARingRefusedWhileServingEndsTheServiceWithTheFatalLine) {
  if (const std::string why = whyNoRingRoad(); !why.empty()) GTEST_SKIP() << why;
  if (!straceInstalled()) GTEST_SKIP() << "strace is not installed (scripts/install-test-tools)";
  setenv("MIRABOLTE_TEST_EMULATOR", refuseRingEnter.c_str(), 1);
  // Each loop's first enter is the check at start; the third comes once the
  // accepting loop serves.
  const Finished finished = runToExit(
      {"PORT=0", "PATH=" + std::string(std::getenv("PATH")), "MIRABOLTE_REFUSE_ENTER_FROM=3"});
  unsetenv("MIRABOLTE_TEST_EMULATOR");
  ASSERT_FALSE(finished.timedOut);
  ASSERT_TRUE(WIFEXITED(finished.waitStatus)) << finished.waitStatus;
  EXPECT_EQ(WEXITSTATUS(finished.waitStatus), 1);
  EXPECT_EQ(finished.standardOutput,
            "Starting Korvanthes Mirabolte version " + std::string(Version) + " on port 0...\n");
  ASSERT_GE(finished.standardError.size(), 20u);
  EXPECT_EQ(finished.standardError.substr(20),
            "Failed to start server: io_uring_enter: operation not permitted\n");
}

}  // namespace
}  // namespace mirabolte::testing
