// Memory that clients make the running service hold. The service has no time
// limits, so a client may send most of a request head and wait for ever: it
// must cost the service what it sent and little more, and when it leaves, the
// memory must go back to the system, whatever came before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t descriptorsNeeded = 6000;
// Held once however many clients there are (loop storage, code pages).
constexpr long heldSlackKilobytes = 512;

// Bytes waiting unread in the service's sockets on `servicePort`: zero once it
// has taken in all that its clients sent.
long unreadOnPort(int servicePort) {
  long total = 0;
  forEachTcpSocket([&](int localPort, int, ServiceQueues queues) {
    if (localPort == servicePort) total += queues.unread;
  });
  return total;
}

// The first `size` bytes of a request head that has not ended.
std::string unfinishedHead(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  head.resize(size, 'a');
  return head;
}

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) close(fd);
  fds.clear();
}

struct HeldHeads {
  const char* name;
  int clients;
  std::size_t headBytes;
  int waves;
};

// What one client holding `headBytes` may cost: the bytes, the connection's
// own state, and for buffers the system maps whole, the rest of the last page.
std::size_t allowedBytesPerClient(std::size_t headBytes) {
  constexpr std::size_t page = 4096;
  constexpr std::size_t connectionState = 384;
  if (headBytes < 32 * 1024) return headBytes + connectionState;
  return (headBytes + page - 1) / page * page + page + connectionState;
}

class MemoryLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allowDescriptors(0, descriptorsNeeded))
        << "this test needs a hard limit of " << descriptorsNeeded << " descriptors";
    service_.emplace(RunningService::start());
    ASSERT_GT(service_->pid(), 0);
    ASSERT_TRUE(allowDescriptors(service_->pid(), descriptorsNeeded));
    // One answered request first: what serving at all takes is in the start.
    ASSERT_EQ(maskDate(exchange(service_->port(), healthRequest)), maskedHealthAnswer());
    startKilobytes_ = residentKilobytes(service_->pid());
    reportFigure("resident_kib_at_start", startKilobytes_);
  }

  void TearDown() override {
    if (!service_) return;
    EXPECT_EQ(service_->standardError(), "");
  }

  // Waits until the service has read everything its clients sent.
  void expectAllRead(const std::string& after) {
    EXPECT_TRUE(eventually([&] { return unreadOnPort(service_->port()) == 0; }, 60s))
        << after << ": " << unreadOnPort(service_->port()) << " bytes left unread";
  }

  // Waits until the service is back within the slack of its start; polled,
  // since the loops give memory back once they have nothing left to do.
  void expectMemoryBack(const std::string& after, long slackKilobytes = returnSlackKilobytes) {
    const pid_t pid = service_->pid();
    const bool back =
        eventually([&] { return residentKilobytes(pid) <= startKilobytes_ + slackKilobytes; }, 10s);
    reportFigure("resident_kib_after_" + after, residentKilobytes(pid));
    if (residentSizeMeaningful) {
      EXPECT_TRUE(back) << "after " << after << ": " << residentKilobytes(pid) << " KiB resident, "
                        << startKilobytes_ << " KiB at the start";
    }
  }

  // Each client of `shape` sends its unfinished head and waits, wave after
  // wave: the service must hold about what they sent, and give it back when
  // they close.
  void holdAndRelease(const HeldHeads& shape) {
    const int port = service_->port();
    const pid_t pid = service_->pid();
    // Under the sanitizers the figures mean nothing and every reallocation
    // copies, so a tenth of the clients take the same roads.
    const int clientShare = residentSizeMeaningful ? 1 : 10;
    SCOPED_TRACE(shape.name);
    const std::string head = unfinishedHead(shape.headBytes);
    for (int wave = 1; wave <= shape.waves; ++wave) {
      std::vector<int> clients;
      for (int i = 0; i < shape.clients / clientShare; ++i) {
        const int fd = connectTo(port, 20s);
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
        sendAll(fd, head);
      }
      expectAllRead(shape.name);
      const long held = residentKilobytes(pid);
      reportFigure(std::string("resident_kib_holding_") + shape.name, held);
      const long allowed =
          startKilobytes_ + heldSlackKilobytes +
          static_cast<long>(shape.clients * allowedBytesPerClient(shape.headBytes) / 1024);
      if (residentSizeMeaningful) {
        EXPECT_LE(held, allowed) << "wave " << wave << ", "
                                 << (held - startKilobytes_) * 1024 / shape.clients
                                 << " bytes per client for a head of " << shape.headBytes;
      }
      closeAll(clients);
      expectMemoryBack(std::string(shape.name) + "_wave_" + std::to_string(wave));
    }
  }

  std::optional<RunningService> service_;
  long startKilobytes_ = 0;
};

TEST_F(MemoryLoadTest, UnfinishedHeadsCostWhatWasSentAndGoBackWhenClosed) {
  const HeldHeads shapes[] = {
      {"5000x1000", 5000, 1000, 1},
      {"300x1000000", 300, 1000000, 1},
      {"2000x100000", 2000, 100000, 1},
  };
  for (const HeldHeads& shape : shapes) holdAndRelease(shape);
}

// Wave after wave of large heads: each wave grows, splits and frees buffers
// all over the heap, and whatever of that memory outlives a wave (pieces the
// allocator caches per thread, say) must not pile up from one wave to the next.
TEST_F(MemoryLoadTest, RepeatedWavesOfLargeHeadsGoBackToo) {
  holdAndRelease({"2000x100000", 2000, 100000, 8});
}

// Small heads of every size up to a KiB. The allocator keeps a few freed
// blocks of each small size per thread for good, each pinning a page of the
// heap; what stays behind must not grow with the number of sizes the clients
// chose, so it comes back well within what any shape may leave.
TEST_F(MemoryLoadTest, SmallHeadsOfEverySizeGoBackToo) {
  const std::string head = unfinishedHead(1100);
  const int clients = residentSizeMeaningful ? 5000 : 500;
  for (int wave = 1; wave <= 2; ++wave) {
    std::vector<int> fds;
    std::size_t allowedBytes = 0;
    for (int i = 0; i < clients; ++i) {
      const int fd = connectTo(service_->port(), 20s);
      ASSERT_GE(fd, 0) << "client " << i;
      fds.push_back(fd);
      const std::size_t size = 40 + static_cast<std::size_t>(i) % 1060;
      sendAll(fd, std::string_view(head).substr(0, size));
      allowedBytes += allowedBytesPerClient(size);
    }
    expectAllRead("assorted small heads");
    const long held = residentKilobytes(service_->pid());
    if (residentSizeMeaningful) {
      EXPECT_LE(held, startKilobytes_ + heldSlackKilobytes + static_cast<long>(allowedBytes / 1024))
          << "wave " << wave;
    }
    closeAll(fds);
    expectMemoryBack("assorted_small_heads_wave_" + std::to_string(wave), returnSlackKilobytes / 2);
  }
}

// A head of 262,000 header lines, within the head limit, parses into a
// quarter of a million header entries: the loop must not keep that storage.
TEST_F(MemoryLoadTest, RequestsWithManyHeaderLinesLeaveNoStorageBehind) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: h\r\n";
  for (int line = 0; line < 262000; ++line) head += "a:\r\n";
  head += "\r\n";
  const std::string expected = maskedHealthAnswer();
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    const int fd = connectTo(service_->port(), 20s);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sendAll(fd, head);
    EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), expected) << "request " << i + 1;
  }
  // The connections stay open: the storage goes when the requests are done.
  expectMemoryBack("many_header_lines");
  closeAll(clients);
}

// Clients that do their worst with memory, all at once: heads near the limit
// left unfinished, heads over it, requests of many header lines, pipelines
// that are never read, endless empty lines, and resets in the middle.
void memoryStorm(int port) {
  const std::string nearLimit = unfinishedHead(1000000);
  const std::string overLimit = unfinishedHead(1052672 + 1);
  std::string manyLines = "GET /healthz HTTP/1.1\r\nHost: h\r\n";
  for (int line = 0; line < 100000; ++line) manyLines += "a:\r\n";
  manyLines += "\r\n";
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += healthRequest;
  const std::string emptyLines(256 * 1024, '\n');
  const std::string* kinds[] = {&nearLimit, &overLimit, &manyLines, &pipelined, &emptyLines};

  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    const int fd = connectTo(port, 10s);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sendAll(fd, *kinds[i % 5]);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i % 2 == 0) {
      const linger reset{1, 0};
      setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  closeAll(fds);
}

TEST_F(MemoryLoadTest, RepeatedHostileStormsGiveTheirMemoryBack) {
  for (int storm = 1; storm <= 3; ++storm) {
    memoryStorm(service_->port());
    EXPECT_TRUE(eventually([&] { return service_->openConnections() == 0; }, 15s))
        << "storm " << storm << ": " << service_->openConnections() << " connections left";
    expectMemoryBack("storm_" + std::to_string(storm));
  }
}

// Reads an answer with a chunked body, and nothing after it, through its last
// chunk (or until the peer closes or the receive timeout passes).
std::string readChunkedAnswer(int fd) {
  std::string answer;
  char buffer[64 * 1024];
  while (!answer.ends_with("\r\n0\r\n\r\n")) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer;
}

// A redirect to a path of a megabyte carries the path twice, in its Location
// and its body: the answer, and the storage it is built in, grow to
// megabytes. Once such answers have gone, that storage goes back too, on the
// ring's road and on the poller's alike.
TEST(MemoryAfterLargeAnswers, GoesBackOnEitherRoad) {
  const struct {
    const char* road;
    std::vector<std::string> launcher;
  } roads[] = {{"ring", {}}, {"poller", {MIRABOLTE_WITHOUT_RING}}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    RunningService service = RunningService::startUnder(road.launcher);
    const pid_t pid = service.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(maskDate(exchange(service.port(), healthRequest)), maskedHealthAnswer());
    const long start = residentKilobytes(pid);
    // One after the other: with a loop per CPU, each goes to another loop.
    for (const char letter : {'a', 'b'}) {
      const int fd = connectTo(service.port(), 20s);
      ASSERT_GE(fd, 0);
      const std::string path(1000000, letter);
      sendAll(fd, "GET //" + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string answer = readChunkedAnswer(fd);
      close(fd);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 301 Moved Permanently\r\n"))
          << answer.substr(0, 200);
      EXPECT_NE(answer.find("\r\nLocation: /" + path + "\r\n"), std::string::npos);
      // The body, chunked, holds the path once more and ends.
      EXPECT_GT(answer.size(), 2 * path.size());
      EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n"));
    }
    const auto answered = std::chrono::steady_clock::now();
    const bool back =
        eventually([&] { return residentKilobytes(pid) <= start + returnSlackKilobytes; }, 10s);
    reportFigure(std::string("resident_kib_at_start_") + road.road, start);
    reportFigure(std::string("resident_kib_after_large_answers_") + road.road,
                 residentKilobytes(pid));
    reportFigure(
        std::string("milliseconds_until_back_") + road.road,
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered)
            .count());
    if (residentSizeMeaningful) {
      EXPECT_TRUE(back) << residentKilobytes(pid) << " KiB resident, " << start
                        << " KiB at the start";
    }
  }
}

}  // namespace
}  // namespace mirabolte::testing
