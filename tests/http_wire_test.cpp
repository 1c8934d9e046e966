// The HTTP server over real sockets: the built service, bytes sent, the exact
// bytes back (Date masked) and whether the connection stays open. The session
// table covers each answer in depth; these prove the socket path carries them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/load_support.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace {

using namespace mirabolte::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t headLimit = requestHeadLimit;

std::string health(std::string_view protocol, std::string_view connection = {},
                   bool withBody = true) {
  return healthAnswer(protocol, connection, withBody);
}

const std::string& get11 = getHealth11;
const std::string ok11 = health("HTTP/1.1");
const std::string ok11Close = health("HTTP/1.1", "close");

std::string post11(std::string_view headers, std::string_view body = {}) {
  return postHealth11(headers, body);
}

// How many bytes `expected` stands for on the wire, each "<date>" being a
// 29-byte date.
std::size_t wireSize(std::string_view expected) {
  std::size_t size = expected.size();
  for (std::size_t at = expected.find("<date>"); at != std::string_view::npos;
       at = expected.find("<date>", at + 1)) {
    size += 29 - 6;
  }
  return size;
}

class HttpWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_.emplace(RunningService::start()); }
  static void TearDownTestSuite() { service_.reset(); }
  static int port() { return service_->port(); }

  static std::optional<RunningService> service_;
};

std::optional<RunningService> HttpWire::service_;

struct WireCase {
  std::string name;
  std::string sent;
  std::string expected;  // Date masked
  bool kept;
};

TEST_F(HttpWire, AnswersAndKeepsOrClosesEachConnection) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const WireCase cases[] = {
      {"1.1 kept", get11, ok11, true},
      {"pipelined in one write",
       get11 + "HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n" +
           "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n",
       ok11 + health("HTTP/1.1", {}, false) + notFoundAnswer11, true},
      {"1.0 closed", "GET /healthz HTTP/1.0\r\n\r\n", health("HTTP/1.0"), false},
      {"1.0 keep-alive kept", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       health("HTTP/1.0", "keep-alive"), true},
      {"1.1 close", "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", ok11Close,
       false},
      {"head exactly at the limit", headOfSize(headLimit), ok11, true},
      {"declared body just below the limit discarded",
       post11("Content-Length: 262143\r\n", std::string(262143, 'b')) + get11, ok11 + ok11, true},
      {"declared body at the limit", post11("Content-Length: 262144\r\n"), ok11Close, false},
      {"chunked body discarded", post11(chunked, "5\r\nhello\r\n0\r\n\r\n") + get11, ok11 + ok11,
       true},
      {"100-continue with a body", post11("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"),
       ok11Close, false},
      {"417", "GET /healthz HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"400 missing Host", "GET /healthz HTTP/1.1\r\n\r\n",
       refusal("400 Bad Request: missing required Host header"), false},
      {"400 plain", "GET /healthz HTTP/1.x\r\nHost: a\r\n\r\n", refusal("400 Bad Request"), false},
      {"501", post11("Transfer-Encoding: gzip\r\n"), unsupportedEncodingAnswer, false},
      {"505", "GET /healthz HTTP/3.0\r\nHost: a\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version"), false},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"PRI preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const WireCase& row : cases) {
    SCOPED_TRACE(row.name);
    const int fd = connectTo(port());
    ASSERT_GE(fd, 0);
    sendAll(fd, row.sent);
    EXPECT_EQ(maskDate(readBytes(fd, wireSize(row.expected))), row.expected);
    if (row.kept) {
      // Still open, and still answering.
      sendAll(fd, get11);
      EXPECT_EQ(maskDate(readResponse(fd)), ok11);
    } else {
      EXPECT_TRUE(closedWithin(fd, 5s));
    }
    close(fd);
  }
}

// The client shuts down its sending side: what it sent whole is answered,
// a request cut short is not, and the server closes.
TEST_F(HttpWire, AnswersWhatIsCompleteWhenTheClientStopsSending) {
  const WireCase cases[] = {
      {"one request", get11, ok11, false},
      {"two requests", get11 + get11, ok11 + ok11, false},
      {"a head cut short", "GET /healthz HTTP/1.1\r\nHost: a\r\n", "", false},
      {"a request and a head cut short", get11 + "GET /heal", ok11, false},
  };
  for (const WireCase& row : cases) {
    SCOPED_TRACE(row.name);
    const int fd = connectTo(port(), 2s);
    ASSERT_GE(fd, 0);
    sendAll(fd, row.sent);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(maskDate(readUntilClosed(fd)), row.expected);
    EXPECT_TRUE(closedWithin(fd, 1s));
    close(fd);
  }
}

// Where a proxy in front could end a body elsewhere than we do, the bytes
// after it are never answered as a request of ours: the connection closes
// with the one answer, and nothing is reset under it.
TEST_F(HttpWire, ClosesAfterFramingAProxyCouldReadOtherwise) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string smuggled = "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n";
  const WireCase cases[] = {
      {"chunked beside Content-Length",
       post11("Content-Length: 35\r\n" + chunked, "0\r\n\r\n" + smuggled) + get11, ok11Close,
       false},
      {"chunked on 1.0",
       "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked + "\r\n0\r\n\r\n" +
           smuggled,
       health("HTTP/1.0"), false},
      {"malformed chunk extension", post11(chunked, "5;bad[=x\r\nhello\r\n0\r\n\r\n" + smuggled),
       refusal("400 Bad Request"), false},
  };
  for (const WireCase& row : cases) {
    SCOPED_TRACE(row.name);
    const int fd = connectTo(port(), 5s);
    ASSERT_GE(fd, 0);
    sendAll(fd, row.sent);
    EXPECT_EQ(maskDate(readUntilClosed(fd)), row.expected);
    EXPECT_TRUE(closedWithin(fd, 1s));
    close(fd);
  }
}

// A client that goes on sending after a request that ends the connection:
// bytes that arrive between the server's last read and its close must not
// make the close a reset, which drops whatever of the answer has not yet
// reached the client (a reset discards the unsent and unacknowledged).
TEST_F(HttpWire, AClosingAnswerArrivesWholeWhileTheClientKeepsSending) {
  const std::string expected = health("HTTP/1.0");
  constexpr int connectionCount = 200;
  int whole = 0;
  for (int attempt = 0; attempt < connectionCount; ++attempt) {
    const int fd = connectTo(port(), 5s);
    ASSERT_GE(fd, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::atomic<bool> stop = false;
    std::thread sender([&] {
      sendAll(fd, "GET /healthz HTTP/1.0\r\n\r\n");
      // A byte at a time, so that some arrive after every read; bounded.
      for (int count = 0; count < 100000 && !stop; ++count) {
        if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) break;
      }
    });
    std::string received;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, count);
    const bool reset = count < 0;
    stop = true;
    sender.join();
    close(fd);
    // Whole, and ended by the server's end of output rather than a reset,
    // which could have dropped the answer on its way.
    if (maskDate(received) == expected && !reset) ++whole;
  }
  EXPECT_EQ(whole, connectionCount);
}

TEST_F(HttpWire, ReadsARequestSentAByteAtATime) {
  const int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string sent = post11("Content-Length: 5\r\n", "hello") + get11;
  for (const char byte : sent) {
    sendAll(fd, std::string_view(&byte, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(maskDate(readBytes(fd, 2 * wireSize(ok11))), ok11 + ok11);
  close(fd);
}

TEST_F(HttpWire, LeavesASilentClientConnected) {
  const int silent = connectTo(port());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(maskDate(exchange(port(), get11)), ok11);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(closedWithin(silent, 100ms));
  // The silent connection was kept, not merely slow to close.
  sendAll(silent, get11);
  EXPECT_EQ(maskDate(readResponse(silent)), ok11);
  close(silent);
}

// A client that sends a long pipeline before it reads: the server stops
// while its answers wait, then goes on once they are taken. The answers
// (about 9 MB) outgrow the largest send buffer the kernel grants by default
// (4 MB) and the client's small window, so the server must stop.
TEST_F(HttpWire, AnswersALongPipelineSentBeforeReading) {
  constexpr std::size_t requestCount = 60000;
  const int fd = connectTo(port(), 5s, 16384);
  ASSERT_GE(fd, 0);
  std::string pipeline;
  for (std::size_t i = 0; i < requestCount; ++i) pipeline += get11;

  std::thread sender([&] { sendAll(fd, pipeline); });
  // Nothing is read until answers have piled up on the service's side.
  const int clientPort = localPortOf(fd);
  long unsent = 0;
  for (const auto deadline = Clock::now() + 10s; unsent < 1024 * 1024 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    unsent = serviceQueues(port(), clientPort).unsent;
  }
  EXPECT_GE(unsent, 1024 * 1024) << "bytes of answers waiting for the client";
  const std::string received = readBytes(fd, requestCount * wireSize(ok11));
  sender.join();

  std::string expected;
  for (std::size_t i = 0; i < requestCount; ++i) expected += ok11;
  EXPECT_EQ(received.size(), expected.size() + requestCount * (29 - 6));
  EXPECT_TRUE(maskDate(received) == expected);
  close(fd);
}

// After the 431 answer the server shuts down its sending side at once, so the
// client sees the end, but keeps the connection for a pause before closing.
TEST(HttpWirePause, ClosesAfterAPauseWhenTheHeadIsTooLarge) {
  RunningService service = RunningService::start();
  const int fd = connectTo(service.port());
  ASSERT_GE(fd, 0);
  const std::string head = openHeadOfSize(headLimit + 1);

  const auto sending = Clock::now();
  sendAll(fd, head);
  EXPECT_EQ(readUntilClosed(fd), headTooLargeAnswer);

  // Other connections are served meanwhile.
  EXPECT_EQ(maskDate(exchange(service.port(), get11)), ok11);

  const auto deadline = sending + 10s;
  while (service.openConnections() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto closedAfter = Clock::now() - sending;
  ASSERT_EQ(service.openConnections(), 0) << "still open 10 s after the answer";
  // Not before the pause, which starts only after the answer.
  EXPECT_GE(closedAfter, 400ms);
  close(fd);
}

}  // namespace
