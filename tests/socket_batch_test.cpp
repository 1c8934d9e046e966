#include "server/socket_batch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace mirabolte::server {
namespace {

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  }
  ~SocketPair() {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
  }
  void closeEnd(int index) {
    close(ends[index]);
    ends[index] = -1;
  }
  int ends[2] = {-1, -1};
};

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Both ways of running a batch must give what the direct calls give.
class SocketBatchTest : public ::testing::TestWithParam<SocketBatch::Mode> {};

TEST_P(SocketBatchTest, EachOperationGetsWhatItsOwnCallWouldGet) {
  SocketBatch batch(GetParam());
  SocketPair withData, empty, forSending, peerGone;
  ASSERT_EQ(write(withData.ends[1], "hello", 5), 5);
  peerGone.closeEnd(1);

  // Data that arrives late must not be waited for: an empty socket answers
  // EAGAIN at once, and a batch that waited would take these bytes instead.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    [[maybe_unused]] const ssize_t written = write(empty.ends[1], "late", 4);
  });

  char first[16];
  char second[16];
  char third[16];
  const std::size_t hello = batch.receive(withData.ends[0], first, sizeof first);
  const std::size_t nothing = batch.receive(empty.ends[0], second, sizeof second);
  const std::size_t ping = batch.send(forSending.ends[0], "ping", 4);
  const std::size_t ended = batch.receive(peerGone.ends[0], third, sizeof third);
  const std::size_t broken = batch.send(peerGone.ends[0], "x", 1);
  batch.run();
  late.join();

  EXPECT_EQ(batch.result(hello), 5);
  EXPECT_EQ(std::string(first, 5), "hello");
  EXPECT_EQ(batch.result(nothing), -EAGAIN);
  EXPECT_EQ(batch.result(ping), 4);
  EXPECT_EQ(readAll(forSending.ends[1]), "ping");
  EXPECT_EQ(batch.result(ended), 0);
  // A peer that has gone gives an error, not SIGPIPE.
  EXPECT_EQ(batch.result(broken), -EPIPE);
}

TEST_P(SocketBatchTest, AFullSocketTakesPartOfASendThenAnswersEagain) {
  SocketBatch batch(GetParam());
  SocketPair pair;
  const std::string large(8 * 1024 * 1024, 'x');
  batch.send(pair.ends[0], large.data(), large.size());
  batch.send(pair.ends[0], large.data(), large.size());
  batch.run();
  EXPECT_GT(batch.result(0), 0);
  EXPECT_LT(batch.result(0), static_cast<long>(large.size()));
  EXPECT_EQ(batch.result(1), -EAGAIN);

  // The batch is used again after clear().
  batch.clear();
  EXPECT_EQ(batch.size(), 0u);
  char byte;
  batch.receive(pair.ends[1], &byte, 1);
  batch.run();
  EXPECT_EQ(batch.result(0), 1);
  EXPECT_EQ(byte, 'x');
}

// Options set in the same batch as reads, as a new connection's are; a bad
// option fails alone, with the error its own call would give.
TEST_P(SocketBatchTest, SetsSocketOptionsBesideReads) {
  SocketBatch batch(GetParam());
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int served = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ASSERT_EQ(write(client, "hi", 2), 2);

  const std::size_t noDelay = batch.setOption(served, IPPROTO_TCP, TCP_NODELAY, 1);
  const std::size_t idle = batch.setOption(served, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  const std::size_t count = batch.setOption(served, IPPROTO_TCP, TCP_KEEPCNT, 9);
  const std::size_t bad = batch.setOption(served, IPPROTO_TCP, TCP_KEEPCNT, -1);
  char buffer[8];
  const std::size_t read = batch.receive(served, buffer, sizeof buffer);
  batch.run();

  EXPECT_EQ(batch.result(noDelay), 0);
  EXPECT_EQ(batch.result(idle), 0);
  EXPECT_EQ(batch.result(count), 0);
  EXPECT_EQ(batch.result(bad), -EINVAL);
  EXPECT_EQ(batch.result(read), 2);
  const auto option = [&](int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(served, IPPROTO_TCP, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(TCP_NODELAY), 1);
  EXPECT_EQ(option(TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(TCP_KEEPCNT), 9);
  for (const int fd : {served, client, listener}) close(fd);
}

TEST_P(SocketBatchTest, ClosesSocketsTogether) {
  SocketBatch batch(GetParam());
  SocketPair first, second;
  batch.close(first.ends[0]);
  batch.close(second.ends[0]);
  batch.run();
  EXPECT_EQ(batch.result(0), 0);
  EXPECT_EQ(batch.result(1), 0);
  // Closed, not merely shut: the descriptors are free and the peers see the end.
  EXPECT_EQ(fcntl(first.ends[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(second.ends[0], F_GETFD), -1);
  char byte;
  EXPECT_EQ(read(first.ends[1], &byte, 1), 0);
  EXPECT_EQ(read(second.ends[1], &byte, 1), 0);
  first.ends[0] = second.ends[0] = -1;
}

INSTANTIATE_TEST_SUITE_P(BothWays, SocketBatchTest,
                         ::testing::Values(SocketBatch::Mode::ring, SocketBatch::Mode::direct),
                         [](const auto& mode) {
                           return mode.param == SocketBatch::Mode::ring ? "ring" : "direct";
                         });

TEST(SocketBatch, UsesTheRingWhereTheKernelOffersIt) {
  // The direct mode is the fallback; the ring must not be lost silently on a
  // kernel that has it (this one may refuse it, which the test then reports).
  SocketBatch batch;
  if (!batch.usesRing()) GTEST_SKIP() << "no io_uring here; the direct calls serve";
  EXPECT_FALSE(SocketBatch(SocketBatch::Mode::direct).usesRing());
}

}  // namespace
}  // namespace mirabolte::server
