/*
 * Opens real listening sockets and inspects them through the kernel: their options, the port they
 * are bound to, and whether a loopback client gets through. The expectations adapt to the machine,
 * because the listener may be IPv6 or IPv4, and Multipath TCP or plain TCP. The failure tests
 * compare whole error texts, which name the step that failed. A test that obtains a listener
 * closes its descriptor itself.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/system_error.h"
#include "tests/support/service.h"

namespace {

using mirabolte::net::Listener;
using mirabolte::net::listenTcp;
using mirabolte::net::systemErrorText;

// Linux's protocol number for Multipath TCP, used both to open a probe socket and to compare with
// what SO_PROTOCOL reports.
constexpr int multipathTcpProtocol = 262;

// Finds out by trying: creating the socket fails where the kernel lacks the protocol or has it
// switched off. The answer decides which protocol the listener is expected to have.
bool systemOffersMultipathTcp() {
  const int fd = socket(AF_INET, SOCK_STREAM, multipathTcpProtocol);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  // A failed call is recorded without ending the test, and value then stays at -1, which none of
  // the callers expects.
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
  return value;
}

// The port a socket is bound to (sin_port and sin6_port share their place).
int boundPort(int fd) {
  // The IPv6 structure is the larger of the two, so it has room for an address of either family.
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin6_port);
}

// The connection succeeds without anyone calling accept, because the kernel completes the
// handshake for a listening socket and queues the result. It uses the loopback address of the
// given family, and the connection is dropped at once.
bool connectsOver(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result = -1;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(fd);
  return result == 0;
}

TEST(ListenerTest, ListensOnEveryAddressWithTheExpectedOptions) {
  auto listener = listenTcp("0");
  ASSERT_TRUE(listener.ok()) << listener.error();
  const int fd = listener->fd;
  const int port = boundPort(fd);

  // Two different sets of flags: F_GETFL reads those of the open file, F_GETFD those of the
  // descriptor.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_PROTOCOL),
            systemOffersMultipathTcp() ? multipathTcpProtocol : IPPROTO_TCP);

  const int family = intOption(fd, SOL_SOCKET, SO_DOMAIN);
  if (family == AF_INET6) {
    EXPECT_EQ(listener->address, "[::]:" + std::to_string(port));
    // With IPV6_V6ONLY off, the one IPv6 socket also takes IPv4 clients, which is why the IPv4
    // connection below is expected for both families.
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_TRUE(connectsOver(AF_INET6, port));
  } else {
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(listener->address, "0.0.0.0:" + std::to_string(port));
  }
  EXPECT_TRUE(connectsOver(AF_INET, port));
  close(fd);
}

TEST(ListenerTest, PortZeroReportsTheChosenPort) {
  auto listener = listenTcp("-");  // a bare sign is port 0 too
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::string& address = listener->address;
  // The port follows the last colon; an address such as "[::]:41234" has others before it.
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  EXPECT_GT(port, 0) << address;
  EXPECT_EQ(port, boundPort(listener->fd)) << address;
  EXPECT_TRUE(connectsOver(AF_INET, port));
  close(listener->fd);
}

TEST(ListenerTest, PortInUseNamesThePortNumberAsParsed) {
  auto first = listenTcp("0");
  ASSERT_TRUE(first.ok()) << first.error();
  const int port = boundPort(first->fd);
  const std::string expected =
      "listen tcp :" + std::to_string(port) + ": bind: address already in use";
  // The three spellings, for example 41234, +41234 and 00041234, must give the same message, so
  // the error is built from the parsed number and not from the text. SO_REUSEADDR does not help
  // the second listener while the first still listens.
  for (const std::string& text :
       {std::to_string(port), "+" + std::to_string(port), "000" + std::to_string(port)}) {
    auto second = listenTcp(text);
    ASSERT_FALSE(second.ok()) << text;
    EXPECT_EQ(second.error(), expected) << text;
  }
  close(first->fd);
}

// One case for each way the text can be refused: a number above 65535, a name that is no known
// service, and a text with a colon of its own. Only the last is reported with a colon put in
// front.
TEST(ListenerTest, PortTextErrorsCarryTheListenPrefix) {
  EXPECT_EQ(listenTcp("70000").error(), "listen tcp: address 70000: invalid port");
  EXPECT_EQ(listenTcp("nosuch").error(), "listen tcp: lookup tcp/nosuch: unknown port");
  EXPECT_EQ(listenTcp("a:b").error(), "listen tcp: address :a:b: too many colons in address");
}

TEST(ListenerTest, ExhaustedDescriptorsFailAtTheSocketStep) {
  // In a child, so the lowered limit cannot touch the test process.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    // open returns the lowest free number, so every descriptor below next is in use. With the
    // limit set to next, say 5, only 0 to 4 are allowed and the next socket call fails with
    // EMFILE. Descriptors already open keep working, so the result can still be written to
    // ends[1].
    const int next = open("/dev/null", O_RDONLY);
    close(next);
    const rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    setrlimit(RLIMIT_NOFILE, &limit);
    auto listener = listenTcp("8083");
    const std::string text = listener.ok() ? "listening" : listener.error();
    if (write(ends[1], text.data(), text.size()) < 0) _exit(2);
    // _exit leaves the child without running the test framework's remaining work or exit handlers,
    // which belong to the parent.
    _exit(0);
  }
  // The parent must drop its own copy of this end, or the read below would not see the end of the
  // stream when the child exits.
  close(ends[1]);
  const std::string text = mirabolte::testing::readUntilClosed(ends[0]);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(text, "listen tcp :8083: socket: too many open files");
}

// These texts are appended after a prefix such as "bind: ", hence the lower case. EMFILE and
// ENFILE differ only by "in system", which separates the limit of the process from that of the
// whole machine.
TEST(SystemErrorTest, TextsAreLowerCase) {
  EXPECT_EQ(systemErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
  EXPECT_EQ(systemErrorText(EMFILE), "too many open files");
  EXPECT_EQ(systemErrorText(ENFILE), "too many open files in system");
  EXPECT_EQ(systemErrorText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(systemErrorText(ETIMEDOUT), "connection timed out");
  // Outside the fixed wordings, the C library's text with its first letter lowered.
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(systemErrorText(EHOSTUNREACH), "no route to host");
}

}  // namespace
