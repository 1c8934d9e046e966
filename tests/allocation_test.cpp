// A keep-alive connection that keeps asking for /healthz must cost no heap
// allocation per request once its loop is warm: through the parser, the
// default router, the health handler and the framing, and through the socket
// loops themselves, the poller loop and the ring loop.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/mirabolte/health.h"
#include "http/router.h"
#include "http/session.h"
#include "server/event_loop.h"
#include "server/ring_loop.h"
#include "tests/support/allocation_count.h"
#include "tests/support/service.h"

namespace mirabolte::http {
namespace {

constexpr std::string_view probe =
    "GET /healthz HTTP/1.1\r\n"
    "Host: 10.1.2.3:8083\r\n"
    "User-Agent: kube-probe/1.29\r\n"
    "Accept: */*\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

const std::string healthAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Date: <date>\r\n"
    "Content-Length: 54\r\n"
    "\r\n"
    R"({"service":"mirabolte","status":"ok","version":"dev"})"
    "\n";

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text);
  return out;
}

void registerHealth() {
  defaultRouter().handle("/healthz", mirabolte::healthHandler);
}

struct SteadyCase {
  const char* name;
  std::string input;     // what arrives in one read
  std::string expected;  // the answers, Date masked
};

TEST(SteadyKeepAlive, SessionAllocatesNothingPerRequest) {
  registerHealth();
  const std::string head = R"(HEAD /healthz?verbose=1 HTTP/1.1)"
                           "\r\nHost: localhost\r\n\r\n";
  const std::string headAnswer = healthAnswer.substr(0, healthAnswer.find("\r\n\r\n") + 4);
  const SteadyCase cases[] = {
      {"one probe", std::string(probe), healthAnswer},
      {"HEAD with a query", head, headAnswer},
      {"16 pipelined probes", repeated(probe, 16), repeated(healthAnswer, 16)},
  };
  for (const SteadyCase& steady : cases) {
    SCOPED_TRACE(steady.name);
    Session session;
    SessionScratch scratch;
    std::string output;
    // The first request grows the scratch storage and the output buffer.
    ASSERT_EQ(session.receive(steady.input, output, serveDefaultRouter, scratch),
              steady.input.size());
    output.clear();

    for (int round = 0; round < 200; ++round) {
      std::size_t consumed = 0;
      std::size_t allocated = 0;
      {
        const testing::AllocationCount allocations;
        consumed = session.receive(steady.input, output, serveDefaultRouter, scratch);
        allocated = allocations.count();
      }
      ASSERT_EQ(allocated, 0u) << "round " << round;
      ASSERT_EQ(consumed, steady.input.size());
      ASSERT_EQ(session.next(), Session::Next::read);
      ASSERT_EQ(testing::maskDate(output), steady.expected) << "round " << round;
      output.clear();
    }
  }
}

// Sends probes on a kept connection, serving the loop a pass at a time
// (`serveOnce`) until each answer is in; after the first exchange, which
// warms the loop up, no pass may allocate.
void expectNoAllocationPerRequest(int client, const std::function<void()>& serveOnce,
                                  int passesPerAnswer) {
  auto exchange = [&](std::size_t& allocated) {
    EXPECT_EQ(write(client, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    std::string answer;
    char buffer[4096];
    for (int pass = 0; pass < passesPerAnswer && answer.size() < healthAnswer.size() - 6 + 29;
         ++pass) {
      {
        const testing::AllocationCount allocations;
        serveOnce();
        allocated += allocations.count();
      }
      const ssize_t got = read(client, buffer, sizeof buffer);
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    return testing::maskDate(answer);
  };

  std::size_t warmUp = 0;
  ASSERT_EQ(exchange(warmUp), healthAnswer);
  for (int round = 0; round < 100; ++round) {
    std::size_t allocated = 0;
    ASSERT_EQ(exchange(allocated), healthAnswer) << "round " << round;
    ASSERT_EQ(allocated, 0u) << "round " << round;
  }
}

// The same through the loops, over a socket pair: reading, answering and
// sending on a kept connection allocate nothing either.
TEST(SteadyKeepAlive, EventLoopAllocatesNothingPerRequest) {
  registerHealth();
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets), 0);
  server::EventLoop loop(serveDefaultRouter);
  ASSERT_TRUE(loop.ok());
  loop.adopt(sockets[1]);
  expectNoAllocationPerRequest(
      sockets[0], [&] { loop.serveOnce(std::chrono::milliseconds(100)); }, 50);
  close(sockets[0]);
  // The loop sees the end of input and closes its side.
  loop.serveOnce(std::chrono::milliseconds(100));
}

TEST(SteadyKeepAlive, RingLoopAllocatesNothingPerRequest) {
  registerHealth();
  std::unique_ptr<server::RingLoop> loop = server::RingLoop::make(serveDefaultRouter);
  if (loop == nullptr) GTEST_SKIP() << "this kernel makes no ring the loop can use";
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets), 0);
  loop->adoptConnection(sockets[1]);
  // Passes that do not wait: a pass sends what the one before answered.
  expectNoAllocationPerRequest(
      sockets[0], [&] { loop->serveOnce(false); }, 1000);
  close(sockets[0]);
  for (int pass = 0; pass < 1000 && loop->connectionCount() > 0; ++pass) loop->serveOnce(false);
  EXPECT_EQ(loop->connectionCount(), 0u);
}

}  // namespace
}  // namespace mirabolte::http
