// Which road the service serves by: through rings of its own where the kernel
// makes them, through its poller where the ring is refused (as container
// runtimes' default system-call profiles do). Both answer alike; the whole
// process suite runs both ways in CI (MIRABOLTE_TEST_EMULATOR set to the
// mirabolte_without_ring launcher), and these cases show the road taken.
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

// Whether process `pid` holds a submission ring.
bool holdsRing(pid_t pid) {
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[io_uring]") {
      return true;
    }
  }
  return false;
}

bool kernelMakesRings() {
  io_uring_params parameters{};
  const long fd = syscall(SYS_io_uring_setup, 4, &parameters);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

const char* emulatorInUse() {
  const char* emulator = std::getenv("MIRABOLTE_TEST_EMULATOR");
  return emulator != nullptr && *emulator != '\0' ? emulator : nullptr;
}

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
  if (const char* emulator = emulatorInUse()) GTEST_SKIP() << "the service runs under " << emulator;
  if (!kernelMakesRings()) GTEST_SKIP() << "this kernel makes no rings";
  RunningService service = RunningService::start();
  ASSERT_GT(service.pid(), 0);
  EXPECT_TRUE(holdsRing(service.pid()));
  expectConversation(service.port());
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

}  // namespace
}  // namespace mirabolte::testing
