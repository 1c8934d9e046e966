// The two roads the service serves by, each the other's oracle: one service
// serving through its rings, one where the kernel refuses rings (through its
// poller), both given the same conversations by slow readers, must send the
// same bytes (Date values aside) and end each connection the same way. And
// while one client's closing answers overflow its socket, clients that
// connect meanwhile each get their own answer and nothing else.
//
// Run through tests/roads/in_private_network (ctest does): a network
// namespace whose loopback has an Ethernet MTU, where answers leave in the
// pieces a real network takes and sends complete short as they do there.
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/load_support.h"
#include "tests/roads/road_cases.h"
#include "tests/roads/slow_client.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;

constexpr int ethernetMtu = 1500;
// Each conversation ends in well under a second; this bounds a broken one.
constexpr auto conversationLimit = 10s;

int loopbackMtu() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool known = fd >= 0 && ioctl(fd, SIOCGIFMTU, &request) == 0;
  if (fd >= 0) close(fd);
  return known ? request.ifr_mtu : -1;
}

// Bytes for a failure message: printable ASCII as it is, the rest escaped.
std::string shown(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c >= 0x20 && c < 0x7f) {
      text += c;
    } else {
      constexpr char digits[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
  }
  return text;
}

// Where two byte strings part, with a little of each from there.
std::string firstDifference(std::string_view ring, std::string_view epoll,
                            std::string_view ringName = "ring road",
                            std::string_view epollName = "epoll road") {
  const auto parting = std::mismatch(ring.begin(), ring.end(), epoll.begin(), epoll.end());
  const auto at = static_cast<std::size_t>(parting.first - ring.begin());
  constexpr std::size_t context = 60;
  return "first difference at byte " + std::to_string(at) + ": " + std::string(ringName) + " \"" +
         shown(ring.substr(at, context)) + "\", " + std::string(epollName) + " \"" +
         shown(epoll.substr(at, context)) + "\"";
}

std::string sendingNote(const Transcript& transcript) {
  return transcript.sendingStopped.empty()
             ? ""
             : " (the client could not send all: " + transcript.sendingStopped + ")";
}

// Where the client sends in several pieces, the service may end the
// connection while later ones are on their way: its close then finds input
// unread and resets the connection rather than end it, on either road, as
// the timing falls. The bytes before it must still be the same.
std::string comparableCourse(const Conversation& conversation, const Transcript& transcript) {
  if (conversation.pieces.size() > 1 && transcript.course.starts_with("reset: ")) return "closed";
  return transcript.course;
}

class RoadDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* emulator = emulatorInUse()) {
      GTEST_SKIP() << "the service runs under " << emulator
                   << "; the roads are compared where it runs directly";
    }
    ASSERT_EQ(loopbackMtu(), ethernetMtu)
        << "run through tests/roads/in_private_network, which gives the loopback a real "
           "network's MTU (ctest does)";
    ring_.emplace(RunningService::start());
    setenv("MIRABOLTE_TEST_EMULATOR", MIRABOLTE_WITHOUT_RING, 1);
    epoll_.emplace(RunningService::start());
    unsetenv("MIRABOLTE_TEST_EMULATOR");
    ASSERT_GT(ring_->port(), 0);
    ASSERT_GT(epoll_->port(), 0);
    // Which road each took is asked once each has answered: the port listens
    // before the loops and their rings are made.
    ASSERT_EQ(maskDate(exchange(ring_->port(), healthRequest)), maskedHealthAnswer());
    ASSERT_EQ(maskDate(exchange(epoll_->port(), healthRequest)), maskedHealthAnswer());
    ASSERT_FALSE(holdsRing(epoll_->pid()));
    if (!holdsRing(ring_->pid())) {
      if (!kernelMakesRings()) GTEST_SKIP() << "this kernel makes no rings: one road only";
      FAIL() << "the service made no ring where the kernel makes them";
    }
  }

  // Holds each conversation with both services and compares what the
  // clients saw.
  void expectAlike(const std::vector<Conversation>& conversations) {
    std::size_t bytes = 0;
    for (const Conversation& conversation : conversations) {
      SCOPED_TRACE(conversation.name);
      const Transcript ring = converse(ring_->port(), conversation, conversationLimit);
      const Transcript epoll = converse(epoll_->port(), conversation, conversationLimit);
      const std::string ringBytes = maskDate(ring.received);
      const std::string epollBytes = maskDate(epoll.received);
      const std::string ringCourse = comparableCourse(conversation, ring);
      const std::string epollCourse = comparableCourse(conversation, epoll);
      // The poller road is the reference; the table says how it ends.
      EXPECT_EQ(epollCourse, intendedCourse(conversation.ending))
          << "on the epoll road" << sendingNote(epoll);
      EXPECT_TRUE(ringBytes == epollBytes && ringCourse == epollCourse)
          << "ring road: " << ring.received.size() << " bytes, " << ring.course << sendingNote(ring)
          << "\nepoll road: " << epoll.received.size() << " bytes, " << epoll.course
          << sendingNote(epoll) << "\n"
          << (ringBytes == epollBytes ? "the same bytes" : firstDifference(ringBytes, epollBytes));
      bytes += epoll.received.size();
    }
    reportFigure("conversations", static_cast<long>(conversations.size()));
    reportFigure("bytes_received_per_road", static_cast<long>(bytes));
  }

  const RunningService& service(bool ring) const { return ring ? *ring_ : *epoll_; }

 private:
  std::optional<RunningService> ring_;
  std::optional<RunningService> epoll_;
};

TEST_F(RoadDifferential, WireConversationsGoAlike) {
  expectAlike(wireConversations());
}

TEST_F(RoadDifferential, FuzzerInputsGoAlike) {
  const std::vector<Conversation> conversations = fuzzerConversations();
  ASSERT_FALSE(conversations.empty()) << "no saved inputs of the connection fuzzer";
  expectAlike(conversations);
}

TEST_F(RoadDifferential, LargeAnswersGoAlike) {
  expectAlike(largeAnswerConversations());
}

// Each of a slow reader's connections asks for a redirect of about 1 MB and
// the close, and reads nothing until the probes are done; the probes connect
// one after another meanwhile (at least 40, and on until the slow reader has
// asked for all its answers), and each asks for the health answer and the
// close and reads to the end.
void expectEachClientGetsItsOwnAnswer(int port) {
  constexpr int slowClients = 12;
  constexpr std::size_t leastProbes = 40;
  constexpr std::size_t mostProbes = 4000;
  // Bounds the probing where the service stops answering them.
  constexpr auto probingLimit = 30s;
  constexpr std::size_t pathSize = 500000;
  constexpr std::string_view probe =
      "GET /healthz HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  const std::string probeAnswer = healthAnswer("HTTP/1.1", "close");

  std::atomic<int> slowAsked{0};
  std::atomic<bool> slowDone{false};
  std::vector<std::string> probeAnswers;
  std::thread prober([&] {
    // The probes start once the first closing answer is on its way.
    slowAsked.wait(0);
    const auto deadline = std::chrono::steady_clock::now() + probingLimit;
    while (probeAnswers.size() < mostProbes && std::chrono::steady_clock::now() < deadline &&
           (probeAnswers.size() < leastProbes || !slowDone.load())) {
      const int fd = connectTo(port, 5s);
      if (fd < 0) {
        probeAnswers.emplace_back("(could not connect)");
        continue;
      }
      sendAll(fd, probe);
      probeAnswers.push_back(readUntilClosed(fd));
      close(fd);
    }
  });

  std::vector<int> slow;
  std::vector<std::string> paths;
  for (int i = 0; i < slowClients; ++i) {
    paths.push_back(std::string(pathSize, static_cast<char>('a' + i)));
    const int fd = connectTo(port, 5s, 4096);
    EXPECT_GE(fd, 0) << "slow client " << i;
    if (fd >= 0) {
      // Where the service stops reading, the request fails rather than hangs.
      const timeval sendLimit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
      sendAll(fd, "GET //" + paths.back() + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    }
    slow.push_back(fd);
    slowAsked.fetch_add(1);
    slowAsked.notify_all();
  }
  slowDone = true;
  prober.join();

  int probesWrong = 0;
  for (std::size_t i = 0; i < probeAnswers.size(); ++i) {
    const std::string& answer = probeAnswers[i];
    if (maskDate(answer) == probeAnswer) continue;
    if (++probesWrong <= 3) {
      ADD_FAILURE() << "probe " << i << " got " << answer.size() << " bytes, beginning \""
                    << shown(std::string_view(answer).substr(0, 80)) << "\"";
    }
  }
  EXPECT_EQ(probesWrong, 0) << "of " << probeAnswers.size() << " probes";

  int slowWrong = 0;
  for (int i = 0; i < slowClients; ++i) {
    if (slow[i] < 0) continue;
    // A body this long leaves chunked, in one chunk.
    const std::string body = "<a href=\"/" + paths[i] + "\">Moved Permanently</a>.\n\n";
    char chunkSize[16];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", body.size());
    const std::string expected =
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /" +
        paths[i] + "\r\nDate: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunkSize + "\r\n" + body + "\r\n0\r\n\r\n";
    const std::string answer = readUntilClosed(slow[i]);
    close(slow[i]);
    if (maskDate(answer) == expected) continue;
    ++slowWrong;
    ADD_FAILURE() << "slow client " << i << " ('" << static_cast<char>('a' + i) << "') got "
                  << answer.size() << " bytes of a " << expected.size() - 6 + 29 << "-byte answer";
  }
  EXPECT_EQ(slowWrong, 0) << "of " << slowClients << " slow clients";
  reportFigure("probes", static_cast<long>(probeAnswers.size()));
}

TEST_F(RoadDifferential, EachClientGetsOnlyItsOwnAnswer) {
  for (const bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "ring road" : "epoll road");
    expectEachClientGetsItsOwnAnswer(service(ring).port());
  }
}

// A service that ends a connection after its answer must not lose the
// answer to a client that is still sending: closing with input unread, or
// before the client has read what was sent, resets the connection, and the
// reset throws away what had not reached the client yet.
TEST_F(RoadDifferential, ClosingAnswersReachClientsThatKeepSending) {
  constexpr auto limit = 20s;
  for (const InsistentConversation& conversation : insistentConversations()) {
    for (const bool ring : {true, false}) {
      SCOPED_TRACE(conversation.name + (ring ? ", ring road" : ", epoll road"));
      const Transcript transcript = converseWhileSending(service(ring).port(), conversation, limit);
      const std::string received = maskDate(transcript.received);
      EXPECT_TRUE(received == conversation.expected)
          << transcript.received.size() << " bytes of a " << conversation.expected.size() - 6 + 29
          << "-byte answer, then " << transcript.course << sendingNote(transcript) << "; "
          << (received.size() < conversation.expected.size() &&
                      conversation.expected.starts_with(received)
                  ? "the start of the answer"
                  : firstDifference(received, conversation.expected, "received", "expected"));
      EXPECT_EQ(transcript.course, "closed") << sendingNote(transcript);
    }
  }
}

}  // namespace
}  // namespace mirabolte::testing
