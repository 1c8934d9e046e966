// The ring loop under what the kernel may do to it: sends that complete
// short, submissions it does not take, buffers it refuses back (or, with a
// buffer ring, buffers that reach it late), completions
// it loses, a ring it stops serving. Every answer must reach its own client
// whole and in order, and the loop must neither lose work nor spin. The loop
// is driven in-process over socket pairs; the kernel's pressure is brought
// about through the ring (Ring::Pressure), on real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/mirabolte/health.h"
#include "http/router.h"
#include "http/session.h"
#include "server/ring_loop.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace mirabolte::server {
namespace {

// What a session answers to `input` on a fresh connection (Dates masked):
// the bytes the loop must deliver, whatever the socket takes at a time.
std::string answersTo(std::string_view input) {
  http::Session session;
  http::SessionScratch scratch;
  std::string output;
  session.receive(input, output, http::serveDefaultRouter, scratch);
  return testing::maskDate(output);
}

std::string redirectRequest(std::size_t pathBytes, std::string_view protocol) {
  return "GET //" + std::string(pathBytes, 'a') + " " + std::string(protocol) +
         (protocol == "HTTP/1.1" ? "\r\nHost: h" : "") + "\r\n\r\n";
}

// Raises this process's descriptor limit for `clientCount` loopback
// clients (both ends of each, and some to spare); false where it may not go
// that high.
bool allowDescriptorsFor(rlim_t clientCount) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t needed = 2 * clientCount + 64;
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(limit.rlim_max, needed));
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= needed;
}

// A connected pair of TCP sockets over the loopback: the client's end first,
// non-blocking.
bool tcpPair(int fds[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool listening = listener >= 0 &&
                         bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                         listen(listener, 1) == 0 &&
                         getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  fds[0] = listening ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  const bool connected =
      fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr*>(&address), length) == 0;
  fds[1] = connected ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  if (fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    return false;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return true;
}

enum class Transport { socketPair, tcp };

// One client over a socket pair (or TCP); the loop gets the other end.
struct Client {
  explicit Client(int serviceSendBuffer = 0, Transport transport = Transport::socketPair) {
    int fds[2] = {-1, -1};
    if (transport == Transport::tcp) {
      EXPECT_TRUE(tcpPair(fds));
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    }
    fd = fds[0];
    service = fds[1];
    if (serviceSendBuffer > 0) {
      EXPECT_EQ(
          setsockopt(service, SOL_SOCKET, SO_SNDBUF, &serviceSendBuffer, sizeof serviceSendBuffer),
          0);
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends what the socket takes now; the rest waits in `unsent`.
  void sendSome() {
    while (!unsent.empty()) {
      const ssize_t sent = send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) return;
      unsent.erase(0, static_cast<std::size_t>(sent));
    }
  }
  void readSome() {
    char buffer[16384];
    while (!closed) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        closed = true;
      } else {
        return;
      }
    }
  }

  int fd = -1;
  int service = -1;  // handed to the loop, which closes it
  std::string unsent;
  std::string received;
  bool closed = false;
};

class RingLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::defaultRouter().handle("/healthz", mirabolte::healthHandler);
    loop_ = RingLoop::make(http::serveDefaultRouter);
    if (loop_ == nullptr) GTEST_SKIP() << "this kernel makes no ring the loop can use";
  }

  Client& connect(int serviceSendBuffer = 0, Transport transport = Transport::socketPair) {
    clients_.push_back(std::make_unique<Client>(serviceSendBuffer, transport));
    loop_->adoptConnection(clients_.back()->service);
    return *clients_.back();
  }

  // Serves passes (waiting for completions when `mayWait`), letting every
  // client send and read between them, until `done` holds or `passes` are
  // used up; returns how many passes it took (passes + 1 when never done).
  int serveUntil(const std::function<bool()>& done, int passes, bool mayWait = false) {
    for (int pass = 1; pass <= passes; ++pass) {
      for (auto& client : clients_) client->sendSome();
      EXPECT_TRUE(loop_->serveOnce(mayWait)) << loop_->error();
      for (auto& client : clients_) client->readSome();
      if (done()) return pass;
    }
    return passes + 1;
  }

  bool allClosed() const {
    for (const auto& client : clients_) {
      if (!client->closed) return false;
    }
    return true;
  }

  // After the clients have gone, the loop lets go of every connection.
  void expectAllLetGo() {
    clients_.clear();
    serveUntil([&] { return loop_->connectionCount() == 0; }, 100000);
    EXPECT_EQ(loop_->connectionCount(), 0u);
  }

  std::unique_ptr<RingLoop> loop_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A closing answer larger than the socket takes at once is sent whole before
// the close, and none of it reaches the client that connects next (which may
// be given the closed descriptor's number).
TEST_F(RingLoopTest, AClosingAnswerTheSocketTakesInPartsArrivesWholeAndOnlyAtItsClient) {
  for (std::string_view protocol : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(protocol);
    std::string request = redirectRequest(60000, protocol);
    if (protocol == "HTTP/1.1") request.insert(request.size() - 2, "Connection: close\r\n");
    Client& slow = connect(4096);
    slow.unsent = request;
    // The slow client reads nothing until its answer has been sent in part.
    for (int pass = 0; pass < 50; ++pass) {
      ASSERT_TRUE(loop_->serveOnce(false)) << loop_->error();
      slow.sendSome();
    }
    ASSERT_TRUE(slow.unsent.empty());
    Client& next = connect();
    next.unsent = testing::getHealth11;
    const std::string nextAnswer = testing::healthAnswer("HTTP/1.1");
    serveUntil(
        [&] { return slow.closed && testing::maskDate(next.received).size() >= nextAnswer.size(); },
        100000);
    EXPECT_EQ(testing::maskDate(slow.received), answersTo(request));
    EXPECT_TRUE(slow.closed);
    EXPECT_EQ(testing::maskDate(next.received), nextAnswer);
    EXPECT_FALSE(next.closed);
    expectAllLetGo();
  }
}

// A closing answer reaches its client whole although more input arrives
// between the read that brought its request and the close: a close that finds
// input unread resets the connection, and must not take the answer with it.
TEST_F(RingLoopTest, AClosingAnswerArrivesWholeWhileMoreInputComes) {
  const std::string request = "GET /healthz HTTP/1.0\r\n\r\n";
  Client& client = connect(0, Transport::tcp);
  client.unsent = request;
  // The client sends a byte more after every pass, until it sees the end.
  serveUntil(
      [&] {
        if (!client.closed) client.unsent += 'x';
        return client.closed;
      },
      1000);
  EXPECT_TRUE(client.closed);
  EXPECT_EQ(testing::maskDate(client.received), answersTo(request));
  expectAllLetGo();
}

struct PressureCase {
  const char* name;
  Ring::Pressure pressure;
};

class RingLoopUnderPressure : public RingLoopTest,
                              public ::testing::WithParamInterface<PressureCase> {};

// Keep-alive probes, a redirect larger than a provided buffer, and a closing
// request, pipelined by several clients at once: each gets its answers
// whole, in order, then the close.
TEST_P(RingLoopUnderPressure, EveryAnswerArrivesWholeInOrderThenTheClose) {
  const std::string conversation = testing::getHealth11 + testing::getHealth11 +
                                   redirectRequest(5000, "HTTP/1.1") + testing::getHealth11 +
                                   "GET /healthz HTTP/1.0\r\n\r\n";
  const std::string expected = answersTo(conversation);
  loop_->bringAbout(GetParam().pressure);
  for (int count = 0; count < 4; ++count) connect().unsent = conversation;
  serveUntil([&] { return allClosed(); }, 100000);
  for (const auto& client : clients_) {
    EXPECT_EQ(testing::maskDate(client->received), expected);
    EXPECT_TRUE(client->closed);
  }
  expectAllLetGo();
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, RingLoopUnderPressure,
    ::testing::Values(PressureCase{"SendsCompleteShort", {.sendLimit = 100}},
                      PressureCase{"SubmissionsRefused", {.refusedSubmits = 5}},
                      PressureCase{"BuffersRefusedBack", {.failedProvisions = 3}},
                      PressureCase{"ReceivesRefuseToStayArmed", {.multishotRefused = true}},
                      PressureCase{"AllAtOnce",
                                   {.refusedSubmits = 5,
                                    .sendLimit = 7,
                                    .failedProvisions = 3,
                                    .multishotRefused = true}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// More connections than the submission queue has entries, while the kernel
// refuses submissions now and then: what did not fit waits in order, so each
// client is answered exactly once.
TEST_F(RingLoopTest, MoreEntriesThanTheQueueHoldsAreKeptInOrder) {
  constexpr rlim_t clientCount = 700;
  if (!allowDescriptorsFor(clientCount)) GTEST_SKIP() << "too few descriptors allowed";
  loop_->bringAbout({.refusedSubmits = 20});
  const std::string expected = testing::healthAnswer("HTTP/1.1");
  for (rlim_t count = 0; count < clientCount; ++count) connect().unsent = testing::getHealth11;
  serveUntil(
      [&] {
        for (const auto& client : clients_) {
          if (testing::maskDate(client->received).size() < expected.size()) return false;
        }
        return true;
      },
      100000);
  for (const auto& client : clients_) {
    ASSERT_EQ(testing::maskDate(client->received), expected);
    ASSERT_FALSE(client->closed);
  }
  expectAllLetGo();
}

// Closing answers for many clients at once fill the submission queue, so
// that now and then a send, linked to the socket checks behind it, is the
// last entry a submission takes. The kernel hands such an entry to a thread
// of the ring's rather than run it within the enter, and the checks, then
// the close, may run before it. The loop runs here on a thread bound to one
// processor and scheduled first in, first out, with passes that never wait:
// the kernel's thread, which inherits both, runs only once the clients have
// been read, and an answer left to it reaches its client after the close or
// never.
TEST(RingLoopClosing, EveryClosingAnswerLeavesWithinItsPassWhenTheQueueFills) {
  http::defaultRouter().handle("/healthz", mirabolte::healthHandler);
  constexpr rlim_t clientCount = 300;
  if (!allowDescriptorsFor(clientCount)) GTEST_SKIP() << "too few descriptors allowed";
  const std::string request = "GET /healthz HTTP/1.0\r\n\r\n";
  const std::string expected = answersTo(request);

  std::string skipped;
  std::string loopError;
  bool loopMade = false;
  std::vector<std::string> received;
  std::vector<bool> closed;
  std::thread serving([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    const sched_param priority{.sched_priority = 1};
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0) {
      skipped = "this thread may not be scheduled first in, first out";
      return;
    }
    std::unique_ptr<RingLoop> loop = RingLoop::make(http::serveDefaultRouter);
    if (loop == nullptr) {
      skipped = "this kernel makes no ring the loop can use";
      return;
    }
    loopMade = true;
    std::vector<std::unique_ptr<Client>> clients;
    for (rlim_t count = 0; count < clientCount; ++count) {
      clients.push_back(std::make_unique<Client>(0, Transport::tcp));
      clients.back()->unsent = request;
      loop->adoptConnection(clients.back()->service);
    }
    const auto allClosed = [&] {
      return std::all_of(clients.begin(), clients.end(),
                         [](const auto& client) { return client->closed; });
    };
    for (int pass = 0; pass < 100000 && !allClosed() && loopError.empty(); ++pass) {
      for (auto& client : clients) client->sendSome();
      if (!loop->serveOnce(false)) loopError = loop->error();
      for (auto& client : clients) client->readSome();
    }
    for (const auto& client : clients) {
      received.push_back(testing::maskDate(client->received));
      closed.push_back(client->closed);
    }
    // Back among the others, the loop may wait: what the kernel still holds
    // of its work completes before the loop goes.
    const sched_param usual{.sched_priority = 0};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &usual);
    clients.clear();
    for (int pass = 0; pass < 100 && loop->connectionCount() > 0; ++pass) loop->serveOnce(true);
  });
  serving.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(loopMade);
  EXPECT_EQ(loopError, "");
  ASSERT_EQ(received.size(), clientCount);
  int unanswered = 0;
  for (std::size_t index = 0; index < received.size(); ++index) {
    if (received[index] == expected && closed[index]) continue;
    ++unanswered;
    ADD_FAILURE() << "client " << index << " received \"" << received[index]
                  << "\", closed: " << closed[index];
  }
  EXPECT_EQ(unanswered, 0);
}

// Buffers the kernel refuses back (or that reach its buffer ring late) leave
// receives without one; the loop waits for buffers to be offered again
// instead of asking each pass. Counted in passes that may wait: a loop that
// spun would make thousands while the refused buffers wait to be offered
// again.
TEST_F(RingLoopTest, ReceivesWithoutBuffersWaitWithoutSpinning) {
  loop_->bringAbout({.failedProvisions = 10});
  const std::string expected = testing::healthAnswer("HTTP/1.1");
  for (int count = 0; count < 200; ++count) connect().unsent = testing::getHealth11;
  for (auto& client : clients_) client->sendSome();
  // The clients read on a thread of their own, since a loop that waits
  // returns only for news of its own (answers sent whole bring none): once
  // every answer is in, or after 20 s, they end their input, which wakes it.
  std::atomic<bool> answered = false;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto allAnswered = [&] {
      for (const auto& client : clients_) {
        if (testing::maskDate(client->received).size() < expected.size()) return false;
      }
      return true;
    };
    while (!allAnswered() && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> waiting;
      for (const auto& client : clients_) waiting.push_back({client->fd, POLLIN, 0});
      poll(waiting.data(), waiting.size(), 100);
      for (auto& client : clients_) client->readSome();
    }
    answered = true;
    for (const auto& client : clients_) shutdown(client->fd, SHUT_WR);
  });
  int passes = 0;
  while (!answered && passes < 10000) {
    ++passes;
    if (!loop_->serveOnce(true)) {
      ADD_FAILURE() << loop_->error();
      break;
    }
  }
  reader.join();
  EXPECT_LE(passes, 200);
  for (const auto& client : clients_) EXPECT_EQ(testing::maskDate(client->received), expected);
  expectAllLetGo();
}

// A ring whose completions are lost, or that the kernel stops serving, ends
// its loop with the error rather than hang its connections or spin. The loop
// runs in a child process: a loop that failed keeps the connections it can no
// longer follow, as the service does until it exits.
TEST_F(RingLoopTest, ARingThatFailsForGoodEndsTheLoopWithTheError) {
  struct Case {
    Ring::Pressure pressure;
    const char* error;
  };
  for (const Case& failure :
       {Case{{.lostCompletions = 1}, "io_uring_enter: invalid request descriptor"},
        Case{{.enterError = EPERM}, "io_uring_enter: operation not permitted"}}) {
    SCOPED_TRACE(failure.error);
    EXPECT_EXIT(
        {
          std::unique_ptr<RingLoop> loop = RingLoop::make(http::serveDefaultRouter);
          if (loop == nullptr) _exit(2);
          Client client;
          loop->adoptConnection(client.service);
          client.unsent = testing::getHealth11;
          client.sendSome();
          loop->bringAbout(failure.pressure);
          int pass = 0;
          while (pass < 10 && loop->serveOnce(false)) ++pass;
          _exit(pass < 10 && loop->error() == failure.error ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace mirabolte::server
