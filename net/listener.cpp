/*
 * Turns port text into one listening TCP socket. The port is resolved first, so malformed text
 * fails before a socket is opened; then two probes, each run once per process and remembered,
 * choose the address family and whether Multipath TCP is tried. A try ends in either a descriptor
 * or the name of the failed call with its errno, and only the last try's failure reaches the error
 * text. On success the caller owns the descriptor.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "net/backlog.h"
#include "net/port.h"
#include "net/system_error.h"

namespace mirabolte::net {
namespace {

constexpr int multipathTcpProtocol = 262;  // IPPROTO_MPTCP, absent from older headers

bool offersMultipathTcp() {
  static const bool offered = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, multipathTcpProtocol);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // These two errors mean the kernel lacks the protocol. Another failure, such as EMFILE, does
    // not settle the question, so the answer stays yes and the plain TCP try in listenTcp covers a
    // wrong guess.
    return errno != EPROTONOSUPPORT && errno != EINVAL;
  }();
  return offered;
}

// Whether a socket of `family` can be bound to `address` (a loopback one).
bool canBind(int family, const sockaddr* address, socklen_t length, bool dualStack) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  const bool bound =
      (!dualStack || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
      bind(fd, address, length) == 0;
  close(fd);
  return bound;
}

// One IPv6 socket serves IPv4 too when the system maps IPv4 addresses into
// IPv6, and it is the only choice on a system without IPv4.
bool listensDualStack() {
  static const bool dualStack = [] {
    // The port stays 0 in both probe addresses, so the kernel picks a free one and a busy port
    // cannot make a probe fail.
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool hasIpv4 =
        canBind(AF_INET, reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4, false);

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    const bool mapsIpv4 =
        canBind(AF_INET6, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped, true);
    // False only when IPv4 works but mapping does not. When neither bind works this is true, and
    // the failure then surfaces in listenOn.
    return mapsIpv4 || !hasIpv4;
  }();
  return dualStack;
}

struct Attempt {
  int fd = -1;
  const char* failedStep = nullptr;
  int errorNumber = 0;
};

Attempt failedAt(int& fd, const char* step) {
  // errno is copied before close, which may overwrite it.
  Attempt attempt{-1, step, errno};
  if (fd >= 0) close(fd);
  fd = -1;
  return attempt;
}

Attempt listenOn(std::uint16_t port, int protocol, bool dualStack, int backlog) {
  const int family = dualStack ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return failedAt(fd, "socket");

  const int off = 0;
  const int on = 1;
  // IPV6_V6ONLY must be cleared before bind, after which Linux refuses the change. SO_REUSEADDR
  // lets a restart bind while old connections on the port are still in TIME_WAIT.
  if ((dualStack && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failedAt(fd, "setsockopt");
  }

  int bound = -1;
  if (dualStack) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return failedAt(fd, "bind");
  if (listen(fd, backlog) != 0) return failedAt(fd, "listen");
  return Attempt{fd, nullptr, 0};
}

// The port the socket is bound to, which differs from the asked one for port 0.
std::uint16_t boundPort(int fd, std::uint16_t asked) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return asked;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

Result<Listener> listenTcp(std::string_view portText) {
  const Result<std::uint16_t> port = portFromText(portText);
  if (!port) return Error{"listen tcp: " + port.error()};

  const bool dualStack = listensDualStack();
  const int backlog = systemListenBacklog();
  Attempt attempt;
  if (offersMultipathTcp()) attempt = listenOn(*port, multipathTcpProtocol, dualStack, backlog);
  // Runs when Multipath TCP is not offered and also when its try failed at any step, so a port
  // already in use is tried twice and reported from here.
  if (attempt.fd < 0) attempt = listenOn(*port, 0, dualStack, backlog);
  if (attempt.fd < 0) {
    return Error{"listen tcp :" + std::to_string(*port) + ": " + attempt.failedStep + ": " +
                 systemErrorText(attempt.errorNumber)};
  }

  const std::string host = dualStack ? "[::]" : "0.0.0.0";
  return Listener{attempt.fd, host + ":" + std::to_string(boundPort(attempt.fd, *port)), backlog};
}

}  // namespace mirabolte::net
