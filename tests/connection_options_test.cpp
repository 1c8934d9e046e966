// The options a kept connection carries, and that a connection answered and
// closed at once never gets, read from the service's own sockets: the test
// takes a copy of each descriptor (pidfd_getfd) and asks the kernel, so it
// sees what the service set, however it set it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/load_support.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using namespace std::chrono_literals;

int portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return -1;
  // A dual-stack listener's connections are IPv6 sockets, with mapped
  // addresses for IPv4 clients.
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  return -1;
}

// Copies of the service's connected sockets, by the client port each serves.
class ServiceSockets {
 public:
  explicit ServiceSockets(pid_t pid) {
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) return;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      const int target = std::atoi(entry.path().filename().c_str());
      const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidFd, target, 0));
      if (copy < 0) continue;
      if (portOf(copy, true) > 0) {
        copies_.push_back(copy);
      } else {
        close(copy);
      }
    }
    close(pidFd);
  }
  ~ServiceSockets() {
    for (const int copy : copies_) close(copy);
  }
  // The service's end of the connection from client port `clientPort`.
  int servingClient(int clientPort) const {
    for (const int copy : copies_) {
      if (portOf(copy, true) == clientPort) return copy;
    }
    return -1;
  }

 private:
  std::vector<int> copies_;
};

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

void expectAllFive(int served) {
  EXPECT_EQ(option(served, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(served, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(served, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(served, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(served, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

// Clients that connect together are accepted and first read together, so
// both a lone connection and a batch of them are covered.
TEST(ConnectionOptions, EveryAcceptedConnectionCarriesTheFive) {
  RunningService service = RunningService::start();
  ASSERT_GT(service.port(), 0);
  constexpr int clientCount = 24;
  std::vector<int> clients;
  for (int i = 0; i < clientCount; ++i) {
    const int fd = connectTo(service.port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (const int fd : clients) sendAll(fd, getHealth11);
  for (const int fd : clients) ASSERT_EQ(maskDate(readResponse(fd)), maskedHealthAnswer());
  const int lone = connectTo(service.port());
  ASSERT_GE(lone, 0);
  sendAll(lone, getHealth11);
  ASSERT_EQ(maskDate(readResponse(lone)), maskedHealthAnswer());
  clients.push_back(lone);

  const ServiceSockets sockets(service.pid());
  for (const int fd : clients) {
    const int served = sockets.servingClient(localPortOf(fd));
    ASSERT_GE(served, 0) << "no service socket for client port " << localPortOf(fd);
    expectAllFive(served);
    close(fd);
  }
}

// Neither option could act on it: the shutdown after its answer pushes the
// last segment out, and it is never idle. A client that does not read keeps
// it open, lingering behind its answer, for the test to look at.
TEST(ConnectionOptions, AConnectionAnsweredAndClosedFromItsFirstReadGetsNone) {
  RunningService service = RunningService::start();
  ASSERT_GT(service.port(), 0);
  // The request waits in the socket before the service accepts it, so that
  // its first read holds all of it: a read that found nothing yet would be
  // followed by a wait for input, and the options.
  ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
  siginfo_t stopped{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(service.pid()), &stopped, WSTOPPED), 0);
  // A small window, so that the answer waits in the service's socket.
  const int client = connectTo(service.port(), 5s, 1024);
  ASSERT_GE(client, 0);
  // A redirect whose answer is six times its request, which arrives in one
  // read: a head under a kilobyte.
  const std::string request =
      "GET //" + std::string(950, '"') + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_LE(request.size(), 1024u);
  sendAll(client, request);
  ASSERT_EQ(kill(service.pid(), SIGCONT), 0);
  // Its head answered, the service's socket exists until the client has it
  // all; the first bytes of the answer say the request was read.
  char first[16];
  ASSERT_EQ(recv(client, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));

  const ServiceSockets sockets(service.pid());
  const int served = sockets.servingClient(localPortOf(client));
  ASSERT_GE(served, 0) << "no service socket for client port " << localPortOf(client);
  EXPECT_EQ(option(served, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(option(served, SOL_SOCKET, SO_KEEPALIVE), 0);
  close(client);
}

// Keep-alive probes are what find a client gone that connected and never
// sent: it gets them a moment after it is accepted. Polled on the service's
// socket, with a deadline far beyond that moment.
TEST(ConnectionOptions, AClientThatSendsNothingGetsThemOnceItHasWaited) {
  RunningService service = RunningService::start();
  ASSERT_GT(service.port(), 0);
  const int client = connectTo(service.port());
  ASSERT_GE(client, 0);
  int served = -1;
  std::optional<ServiceSockets> sockets;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    sockets.emplace(service.pid());
    served = sockets->servingClient(localPortOf(client));
    if (served >= 0 && option(served, SOL_SOCKET, SO_KEEPALIVE) == 1) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(served, 0) << "no service socket for client port " << localPortOf(client);
  expectAllFive(served);
  close(client);
}

}  // namespace
}  // namespace mirabolte::testing
