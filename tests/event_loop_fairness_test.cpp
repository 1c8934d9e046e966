// One connection that keeps its socket full must not hold its loop: each gets
// a bounded share per wake-up, and probes on the same loop keep being
// answered. Both loops are driven here in-process over socket pairs, so the
// hostile client and the probe share one loop for certain: the poller loop
// and, where the kernel makes rings, the ring loop.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "cmd/mirabolte/health.h"
#include "http/router.h"
#include "server/event_loop.h"
#include "server/ring_loop.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace mirabolte::server {
namespace {

constexpr std::string_view probe = "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string healthAnswer = testing::healthAnswer("HTTP/1.1");
const std::size_t healthAnswerSize = healthAnswer.size() - std::string_view("<date>").size() + 29;

// Wake-ups within which an answer must come; a count, not a time.
constexpr int wakeUpsPerAnswer = 1000;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    service = fds[1];
  }
  ~SocketPair() { closeClient(); }
  void closeClient() {
    if (client >= 0) close(client);
    client = -1;
  }
  int client;
  int service;  // handed to the loop, which closes it
};

int unreadBytes(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Fills the client's side until the socket takes no more; returns the bytes.
std::size_t stuff(int fd, std::string_view bytes) {
  std::size_t total = 0;
  for (;;) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) return total;
    total += static_cast<std::size_t>(sent);
  }
}

// One loop of either kind, as the tests drive it: a pass that does not wait.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void adopt(int fd) = 0;
  virtual void serveOnce() = 0;
  // Serves until the loop holds no connection, as far as it can tell.
  virtual void serveUntilIdle() = 0;
};

class PollerLoop : public Loop {
 public:
  PollerLoop() { EXPECT_TRUE(loop_.ok()); }
  void adopt(int fd) override { loop_.adopt(fd); }
  void serveOnce() override { loop_.serveOnce(std::chrono::milliseconds(0)); }
  // It reads all a socket holds in a few passes, and keeps no count.
  void serveUntilIdle() override {
    for (int wakeUp = 0; wakeUp < 10; ++wakeUp) serveOnce();
  }

 private:
  EventLoop loop_{http::serveDefaultRouter};
};

class RingOnlyLoop : public Loop {
 public:
  explicit RingOnlyLoop(std::unique_ptr<RingLoop> loop) : loop_(std::move(loop)) {}
  void adopt(int fd) override { loop_->adoptConnection(fd); }
  void serveOnce() override { loop_->serveOnce(false); }
  // A receive takes a buffer's worth, so a stuffed socket takes many passes
  // to drain before its end is seen.
  void serveUntilIdle() override {
    for (int wakeUp = 0; wakeUp < 10000000 && loop_->connectionCount() > 0; ++wakeUp) serveOnce();
    EXPECT_EQ(loop_->connectionCount(), 0u);
  }

 private:
  std::unique_ptr<RingLoop> loop_;
};

enum class LoopKind { poller, ring };

std::string loopName(LoopKind kind) {
  return kind == LoopKind::poller ? "Poller" : "Ring";
}

// Sends a probe and serves the loop until its answer is complete.
std::string probeThrough(Loop& loop, int client) {
  EXPECT_EQ(send(client, probe.data(), probe.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(probe.size()));
  std::string answer;
  char buffer[1024];
  for (int wakeUp = 0; wakeUp < wakeUpsPerAnswer && answer.size() < healthAnswerSize; ++wakeUp) {
    loop.serveOnce();
    const ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  return testing::maskDate(answer);
}

// Two clients on one loop: one hostile, one probing.
class TwoClientsOnOneLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    http::defaultRouter().handle("/healthz", mirabolte::healthHandler);
    if (kind() == LoopKind::poller) {
      loop_ = std::make_unique<PollerLoop>();
    } else {
      std::unique_ptr<RingLoop> ring = RingLoop::make(http::serveDefaultRouter);
      if (ring == nullptr) GTEST_SKIP() << "this kernel makes no ring the loop can use";
      loop_ = std::make_unique<RingOnlyLoop>(std::move(ring));
    }
    loop_->adopt(hostile_.service);
    loop_->adopt(prober_.service);
  }

  void TearDown() override {
    if (loop_ == nullptr) return;
    // The loop sees both clients go and closes its ends.
    hostile_.closeClient();
    prober_.closeClient();
    loop_->serveUntilIdle();
  }

  virtual LoopKind kind() const = 0;

  std::unique_ptr<Loop> loop_;
  SocketPair hostile_;
  SocketPair prober_;
};

class LoopFairness : public TwoClientsOnOneLoop, public ::testing::WithParamInterface<LoopKind> {
 protected:
  LoopKind kind() const override { return GetParam(); }
};

// A socket stuffed with empty lines and a probe become ready together: the
// probe is answered while the stuffed socket still holds most of its bytes,
// and the loop comes back for them with no new event to tell it.
TEST_P(LoopFairness, AFullSocketGetsAShareAndComesBackWithoutANewEvent) {
  const int size = 4 * 1024 * 1024;
  setsockopt(hostile_.client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const std::string emptyLines(64 * 1024, '\n');
  const std::size_t stuffed = stuff(hostile_.client, emptyLines);
  ASSERT_GT(stuffed, 2 * emptyLines.size()) << "the socket pair holds too little to show a share";
  ASSERT_EQ(send(prober_.client, probe.data(), probe.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(probe.size()));

  // The ring loop sends what a pass answered with the next pass.
  std::string answer;
  for (int wakeUp = 0; wakeUp < 2 && answer.size() < healthAnswerSize; ++wakeUp) {
    loop_->serveOnce();
    char buffer[1024];
    const ssize_t got = recv(prober_.client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(testing::maskDate(answer), healthAnswer);
  EXPECT_GT(unreadBytes(hostile_.service), 0) << "the wake-ups read all " << stuffed << " bytes";

  for (int wakeUp = 0; wakeUp < wakeUpsPerAnswer * 64 && unreadBytes(hostile_.service) > 0;
       ++wakeUp) {
    loop_->serveOnce();
  }
  EXPECT_EQ(unreadBytes(hostile_.service), 0);
  // Empty lines alone ask for nothing.
  char byte;
  EXPECT_EQ(recv(hostile_.client, &byte, 1, MSG_DONTWAIT), -1);
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopFairness, ::testing::Values(LoopKind::poller, LoopKind::ring),
                         [](const ::testing::TestParamInfo<LoopKind>& kind) {
                           return loopName(kind.param);
                         });

enum class Hostile { emptyLines, pipelineWhileReading };

// A client that keeps its socket full for as long as the probes run: each
// probe is answered within a bounded number of wake-ups.
class LoopFairnessUnderLoad : public TwoClientsOnOneLoop,
                              public ::testing::WithParamInterface<std::tuple<LoopKind, Hostile>> {
 protected:
  LoopKind kind() const override { return std::get<0>(GetParam()); }
  Hostile hostile() const { return std::get<1>(GetParam()); }
};

TEST_P(LoopFairnessUnderLoad, ProbesKeepBeingAnswered) {
  std::string stream;
  while (stream.size() < 64 * 1024) {
    stream += hostile() == Hostile::emptyLines ? std::string_view("\r\n") : probe;
  }
  // Blocking from here on: the writer waits while the socket is full.
  const int blocking = 0;
  ioctl(hostile_.client, FIONBIO, &blocking);
  constexpr std::size_t writeCap = std::size_t{4} << 30;
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    while (written < writeCap) {
      const ssize_t sent = send(hostile_.client, stream.data(), stream.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      written += static_cast<std::size_t>(sent);
    }
  });
  std::thread reader([&] {
    char buffer[64 * 1024];
    while (recv(hostile_.client, buffer, sizeof buffer, 0) > 0) {
    }
  });

  // The hostile client is under way: the loop has taken in several socketfuls.
  constexpr std::size_t underWay = 8 * 1024 * 1024;
  for (int wakeUp = 0; wakeUp < 10000000 && written < underWay; ++wakeUp) loop_->serveOnce();
  const std::size_t writtenBefore = written;
  // Twenty probes at least, and more until the hostile client has been seen
  // sending meanwhile (its thread may not have run during the first ones).
  int probes = 0;
  int answered = 0;
  for (; probes < 20 || (written == writtenBefore && probes < 2000); ++probes) {
    if (probeThrough(*loop_, prober_.client) == healthAnswer) ++answered;
  }
  const std::size_t writtenAfter = written;
  shutdown(hostile_.client, SHUT_RDWR);
  writer.join();
  reader.join();

  EXPECT_GE(writtenBefore, underWay);
  EXPECT_EQ(answered, probes);
  EXPECT_GT(writtenAfter, writtenBefore) << "the hostile client sent nothing while probes ran";
  EXPECT_LT(writtenAfter, writeCap) << "the hostile client ran out before the probes ended";
}

INSTANTIATE_TEST_SUITE_P(
    Hostiles, LoopFairnessUnderLoad,
    ::testing::Combine(::testing::Values(LoopKind::poller, LoopKind::ring),
                       ::testing::Values(Hostile::emptyLines, Hostile::pipelineWhileReading)),
    [](const ::testing::TestParamInfo<std::tuple<LoopKind, Hostile>>& parameters) {
      return loopName(std::get<0>(parameters.param)) +
             (std::get<1>(parameters.param) == Hostile::emptyLines ? "EmptyLines" : "Pipeline");
    });

}  // namespace
}  // namespace mirabolte::server
