// Faults against the built service, one kind of bad client at a time: each
// runs while a probe connection keeps asking for the health answer, and
// afterwards the service must hold no more descriptors than before.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ring.h"
#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t headLimit = 1048576 + 4096;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.emplace(RunningService::start());
    ASSERT_GT(service_->pid(), 0);
    port_ = service_->port();
    probe_.emplace(port_);
    ASSERT_TRUE(eventually([&] { return probe_->answered() > 0; }, 10s));
    baseDescriptors_ = descriptorCount(service_->pid());
    baseResident_ = residentKilobytes(service_->pid());
  }

  void TearDown() override {
    if (!probe_) return;
    const pid_t pid = service_->pid();
    EXPECT_TRUE(eventually([&] { return descriptorCount(pid) <= baseDescriptors_; }, 10s))
        << descriptorCount(pid) << " descriptors, " << baseDescriptors_ << " at the start";
    const HealthProbe::Tally tally = probe_->stop();
    reportFigure("probe_answers", tally.answered);
    EXPECT_GT(tally.answered, 0);
    EXPECT_EQ(tally.wrong, 0) << "first wrong probe answer:\n" << tally.firstWrong;
    // Accept errors are expected here, undefined behaviour never.
    const std::string errors = service_->standardError();
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  }

  // A client with TCP no-delay, so each small send leaves as its own segment.
  int connectPromptly() {
    const int fd = connectTo(port_, 10s);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

  std::optional<RunningService> service_;
  std::optional<HealthProbe> probe_;
  int port_ = 0;
  int baseDescriptors_ = 0;
  long baseResident_ = 0;
};

// Stops the service (SIGSTOP) for its lifetime, so that what clients send
// meanwhile is all there when it goes on (SIGCONT).
class HeldStill {
 public:
  explicit HeldStill(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;
  ~HeldStill() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

void resetConnection(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

TEST_F(FaultTest, RequestSentOneByteAtATimeIsAnswered) {
  const int fd = connectPromptly();
  ASSERT_GE(fd, 0);
  for (const char byte : healthRequest) {
    sendAll(fd, std::string_view(&byte, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), maskedHealthAnswer());
  close(fd);
}

TEST_F(FaultTest, ClientsThatStopMidRequestGetNothingAndAreClosed) {
  // Cut at every length: in the request line, in a header, before the blank line.
  std::vector<int> clients;
  for (std::size_t length = 1; length < healthRequest.size(); ++length) {
    const int fd = connectPromptly();
    ASSERT_GE(fd, 0);
    sendAll(fd, healthRequest.substr(0, length));
    clients.push_back(fd);
  }
  // The service holds every one of them open, waiting for the rest.
  const int held = baseDescriptors_ + static_cast<int>(clients.size());
  EXPECT_TRUE(eventually([&] { return descriptorCount(service_->pid()) >= held; }, 10s))
      << descriptorCount(service_->pid()) << " descriptors, expected at least " << held;
  for (const int fd : clients) {
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readUntilClosed(fd), "");
    close(fd);
  }
}

TEST_F(FaultTest, ClientsThatStopMidRequestAndCloseAtOnceAreClosed) {
  {
    // Held still, the service finds the partial request and the end of the
    // stream already there when it first looks at each connection.
    HeldStill held(service_->pid());
    for (int i = 0; i < 20; ++i) {
      const int fd = connectPromptly();
      ASSERT_GE(fd, 0);
      sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: a");
      close(fd);
    }
  }
  // The accept queue is first in, first out: once a fresh connection is
  // answered, the service has taken all twenty, so the descriptor count
  // below judges how it dealt with them, not that it has not looked yet.
  EXPECT_EQ(maskDate(exchange(port_, healthRequest)), maskedHealthAnswer());
  EXPECT_TRUE(eventually([&] { return descriptorCount(service_->pid()) <= baseDescriptors_; }, 10s))
      << descriptorCount(service_->pid()) << " descriptors, " << baseDescriptors_
      << " at the start";
}

TEST_F(FaultTest, ResetMidAnswerEndsOnlyThatConnection) {
  std::string pipelined;
  for (int i = 0; i < 5000; ++i) pipelined += healthRequest;
  for (int client = 0; client < 20; ++client) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, pipelined);
    EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), maskedHealthAnswer());
    resetConnection(fd);
  }
}

TEST_F(FaultTest, HalfCloseAfterRequestIsAnsweredThenClosed) {
  std::vector<int> clients;
  const auto connectAndHalfClose = [&] {
    const int fd = connectTo(port_, 2s);
    ASSERT_GE(fd, 0);
    sendAll(fd, healthRequest);
    shutdown(fd, SHUT_WR);
    clients.push_back(fd);
  };
  for (int i = 0; i < 10; ++i) connectAndHalfClose();
  {
    // The request and the end of the stream arrive before the service looks.
    HeldStill held(service_->pid());
    for (int i = 0; i < 10; ++i) connectAndHalfClose();
  }
  for (const int fd : clients) {
    EXPECT_EQ(maskDate(readUntilClosed(fd)), maskedHealthAnswer());
    close(fd);
  }
}

// A client that pipelines requests and never reads: once its answers back
// up, the service stops reading its requests, so they wait in the socket
// and not in the service's memory. Read at last, every answer is there.
TEST_F(FaultTest, PipelineWithoutReadingStopsTheReadingAndBoundsMemory) {
  constexpr int requests = 200000;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A small receive window makes the answers back up soon.
  const int small = 16384;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int clientPort = localPortOf(fd);

  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += healthRequest;
  std::atomic<bool> allSent{false};
  std::thread sender([&] {
    sendAll(fd, pipelined);
    allSent = true;
  });

  // The service stops reading: requests pile up unread on its side and stay
  // there while the client is still sending. How many is the kernel's choice
  // (the receive window grows with the reads the service made before).
  long unread = 0;
  bool steady = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !steady && !allSent && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    const long now = unreadBytes(port_, clientPort);
    steady = unread > 0 && now >= unread;
    unread = now;
  }
  EXPECT_TRUE(steady) << unread << " bytes unread";
  EXPECT_FALSE(allSent) << "the service read every request while nobody read its answers";
  const long resident = residentKilobytes(service_->pid());
  reportFigure("unread_request_bytes", unreadBytes(port_, clientPort));
  reportFigure("resident_kib_at_base", baseResident_);
  reportFigure("resident_kib_while_stalled", resident);
  if (residentSizeMeaningful) {
    EXPECT_LE(resident, baseResident_ + 4096);
  }

  // Now read: every request gets its answer, in one unbroken run.
  const std::string expected = maskedHealthAnswer();
  const std::size_t answerSize = healthAnswerSize();
  int answered = 0;
  for (; answered < requests; ++answered) {
    const std::string answer = readBytes(fd, answerSize);
    if (answer.size() != answerSize || !answer.starts_with("HTTP/1.1 200 OK\r\n")) break;
    if (answered % 10000 == 0 && maskDate(answer) != expected) break;
  }
  EXPECT_EQ(answered, requests);
  sender.join();
  close(fd);
}

std::string headOfSize(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string_view end = "\r\n\r\n";
  head.append(size - head.size() - end.size(), 'f');
  head.append(end);
  return head;
}

TEST_F(FaultTest, HeadAtTheSizeLimitIsServedAndOneByteMoreIsRefused) {
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, headOfSize(headLimit));
  EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), maskedHealthAnswer());
  // The connection goes on after the largest head.
  sendAll(fd, healthRequest);
  EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), maskedHealthAnswer());
  close(fd);

  const int over = connectTo(port_);
  ASSERT_GE(over, 0);
  sendAll(over, headOfSize(headLimit + 1));
  EXPECT_EQ(readUntilClosed(over),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
  close(over);
}

TEST_F(FaultTest, BodyAtTheDiscardLimitClosesAndOneByteLessIsDiscarded) {
  constexpr std::size_t discardLimit = 262144;
  const std::string post = "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: ";

  const int kept = connectTo(port_);
  ASSERT_GE(kept, 0);
  sendAll(kept, post + std::to_string(discardLimit - 1) + "\r\n\r\n");
  sendAll(kept, std::string(discardLimit - 1, 'b'));
  EXPECT_EQ(maskDate(readBytes(kept, healthAnswerSize())), maskedHealthAnswer());
  sendAll(kept, healthRequest);
  EXPECT_EQ(maskDate(readBytes(kept, healthAnswerSize())), maskedHealthAnswer());
  close(kept);

  const int closed = connectTo(port_);
  ASSERT_GE(closed, 0);
  sendAll(closed, post + std::to_string(discardLimit) + "\r\n\r\n");
  // The body is sent while the answer comes; what the service never reads
  // may turn into a reset, which is fine once the answer is in.
  std::thread body([&] {
    const std::string bytes(discardLimit, 'b');
    send(closed, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  std::string expected = maskedHealthAnswer();
  expected.insert(expected.find("\r\n\r\n") + 2, "Connection: close\r\n");
  EXPECT_EQ(maskDate(readBytes(closed, expected.size() - 6 + 29)), expected);
  EXPECT_TRUE(closedWithin(closed, 10s));
  body.join();
  close(closed);
}

// With its descriptors used up the service logs the accept failure and
// retries; once descriptors are free again it accepts and answers every
// client that waited, and nothing is left behind. Three times over.
TEST_F(FaultTest, DescriptorExhaustionIsLoggedThenEveryWaitingClientIsServed) {
  const pid_t pid = service_->pid();
  const rlim_t normalLimit = descriptorLimit(pid);
  std::size_t logged = 0;
  for (int storm = 1; storm <= 3; ++storm) {
    // Room for two more connections, then the limit.
    ASSERT_TRUE(setDescriptorLimit(pid, static_cast<rlim_t>(highestDescriptor(pid) + 3)));
    std::vector<int> clients;
    for (int i = 0; i < 12; ++i) {
      const int fd = connectTo(port_, 20s);
      ASSERT_GE(fd, 0);
      sendAll(fd, healthRequest);
      clients.push_back(fd);
    }
    const std::string errors = service_->waitForStandardError("; retrying in 10ms\n", 10s, logged);
    const std::string first = "http: Accept error: accept tcp ";
    EXPECT_NE(errors.find(first, logged), std::string::npos) << errors.substr(logged);
    EXPECT_NE(errors.find(
                  ":" + std::to_string(port_) + ": accept4: too many open files; retrying in 5ms\n",
                  logged),
              std::string::npos)
        << errors.substr(logged);
    logged = errors.size();

    ASSERT_TRUE(setDescriptorLimit(pid, normalLimit));
    for (const int fd : clients) {
      EXPECT_EQ(maskDate(readBytes(fd, healthAnswerSize())), maskedHealthAnswer());
      close(fd);
    }
    EXPECT_TRUE(eventually([&] { return descriptorCount(pid) <= baseDescriptors_; }, 10s))
        << "storm " << storm;
    reportFigure("resident_kib_after_exhaustion_" + std::to_string(storm), residentKilobytes(pid));
  }
  if (residentSizeMeaningful) {
    EXPECT_LE(residentKilobytes(pid), baseResident_ + 2048);
  }
}

// CPU time process `pid` has used so far, user and system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the name in parentheses: state, then eleven fields, then utime and stime.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skipped;
  for (int i = 0; i < 12; ++i) fields >> skipped;
  long userTicks = 0;
  long systemTicks = 0;
  fields >> userTicks >> systemTicks;
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Once descriptors are free again after running out, an idle service sleeps
// until the next client: it must not go on calling accept with nothing queued.
TEST(AcceptAfterExhaustion, IdleServiceUsesNoProcessorTime) {
  RunningService service = RunningService::start();
  const pid_t pid = service.pid();
  ASSERT_GT(pid, 0);
  // The port listens before the loops are made (their rings and the watch on
  // the listener are descriptors too): an answer shows they all exist.
  ASSERT_TRUE(exchange(service.port(), healthRequest).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(eventually([&] { return service.openConnections() == 0; }, 10s));
  const int baseDescriptors = descriptorCount(pid);
  // Room for two connections, then the limit.
  ASSERT_TRUE(setDescriptorLimit(pid, static_cast<rlim_t>(highestDescriptor(pid) + 3)));
  std::vector<int> clients;
  std::string errors;
  for (int i = 0; i < 16 && errors.find("http: Accept error: ") == std::string::npos; ++i) {
    const int fd = connectTo(service.port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    errors = service.waitForStandardError("http: Accept error: ", 1s);
  }
  ASSERT_NE(errors.find("accept4: too many open files; retrying in 5ms"), std::string::npos)
      << errors;
  for (const int fd : clients) close(fd);
  // Every client, accepted or queued, is taken and closed: the queue is empty.
  ASSERT_TRUE(eventually([&] { return descriptorCount(pid) <= baseDescriptors; }, 10s))
      << descriptorCount(pid) << " descriptors, " << baseDescriptors << " at the start";

  // The figure is the processor time used while idle; the wait is the window
  // it is measured over, not a synchronisation. A loop that accepts back to
  // back uses most of a CPU in it; an idle one next to nothing.
  const double before = cpuSeconds(pid);
  std::this_thread::sleep_for(3s);
  const double used = cpuSeconds(pid) - before;
  reportFigure("idle_cpu_milliseconds_in_3s_after_exhaustion", std::lround(used * 1000));
  EXPECT_LT(used, 0.3) << "processor seconds used in 3 s by the idle service";
}

// Whether this kernel accepts on a ring as the ring road does (Linux 6.10 on):
// one accept that takes what waits and ends with EAGAIN rather than wait.
bool kernelAcceptsOnTheRing() {
  constexpr std::uint8_t operations[] = {IORING_OP_ACCEPT};
  server::Ring::Setup setup;
  setup.operations = operations;
  const std::unique_ptr<server::Ring> ring = server::Ring::open(setup);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepts = false;
  if (ring != nullptr && listener >= 0 &&
      bind(listener, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0 &&
      listen(listener, 1) == 0) {
    io_uring_sqe& entry = ring->nextEntry();
    entry.opcode = IORING_OP_ACCEPT;
    entry.fd = listener;
    entry.ioprio = IORING_ACCEPT_MULTISHOT | (1U << 1);  // IORING_ACCEPT_DONTWAIT
    const timespec patience{5, 0};
    if (ring->enter(1, &patience) && !ring->completions().empty()) {
      accepts = ring->completions().front().res == -EAGAIN;
    }
  }
  if (listener >= 0) close(listener);
  return accepts;
}

// A filter that refuses accept4 itself, rather than one connection, refuses
// every call after: the accepting loop must pause and say so, as when
// descriptors run out, not call again and again. The poller's road, where
// the ring is refused too, accepts with that call; so does the ring road
// where the kernel cannot accept on the ring, and where it can, the filter
// never sees its accepts, and it serves.
TEST(AcceptRefused, ACallRefusedForGoodIsLoggedWithPausesNotRetriedAtOnce) {
  const struct {
    const char* road;
    const char* refused;
  } roads[] = {{"ring", "accept4"}, {"poller", "accept4,io_uring_setup"}};
  const bool ringAccepts = kernelAcceptsOnTheRing();
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    RunningService service = RunningService::startUnder({MIRABOLTE_REFUSING, road.refused});
    const pid_t pid = service.pid();
    ASSERT_GT(pid, 0);
    // Where rings are allowed the service makes its ring as it starts to
    // serve, which may come a moment after its port is found listening.
    bool onRing = false;
    if (ringAccepts && std::string_view(road.road) == "ring") {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!(onRing = holdsRing(pid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (onRing) {
      EXPECT_TRUE(exchange(service.port(), healthRequest).starts_with("HTTP/1.1 200 OK\r\n"));
      EXPECT_EQ(service.standardError(), "");
      continue;
    }
    // A client waits in the queue throughout, so the listener stays ready.
    const int client = connectTo(service.port());
    ASSERT_GE(client, 0);
    sendAll(client, healthRequest);
    const double before = cpuSeconds(pid);

    // The pauses double from 5 ms and stay at 1 s: the second line at 1 s
    // comes about 2.3 s after the first.
    const std::string atCap = "retrying in 1s\n";
    std::string errors = service.waitForStandardError(atCap, 10s);
    const size_t firstAtCap = errors.find(atCap);
    if (firstAtCap != std::string::npos) {
      errors = service.waitForStandardError(atCap, 10s, firstAtCap + 1);
    }
    // The processor time used over those seconds of refusals.
    const double used = cpuSeconds(pid) - before;
    close(client);
    reportFigure(std::string("cpu_milliseconds_while_refused_") + road.road,
                 std::lround(used * 1000));
    EXPECT_LT(used, 0.3) << "processor seconds used while accept4 was refused";

    size_t from = 0;
    for (const char* delay :
         {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
      const std::string line =
          ": accept4: operation not permitted; retrying in " + std::string(delay) + "\n";
      const size_t at = errors.find(line, from);
      ASSERT_NE(at, std::string::npos) << "no line ending \"" << line << "\" in:\n" << errors;
      const size_t lineEnd = errors.rfind('\n', at);
      const size_t lineStart = lineEnd == std::string::npos ? 0 : lineEnd + 1;
      // After the stamp ("2026/12/15 16:49:26 ").
      EXPECT_EQ(errors.substr(lineStart + 20, 31), "http: Accept error: accept tcp ");
      from = at + line.size();
    }
  }
}

}  // namespace
}  // namespace mirabolte::testing
