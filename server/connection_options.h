// The options every accepted connection carries: no delay, and keep-alive
// probes after 15 s idle, every 15 s, 9 of them. They are set on each
// accepted connection rather than once on the listener, which carries address
// reuse and nothing else. Failures are ignored: a connection without them is
// still served.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace mirabolte::server {

struct ConnectionOption {
  int level;
  int name;
  int value;
};

inline constexpr ConnectionOption connectionOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},   {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, 15}, {IPPROTO_TCP, TCP_KEEPINTVL, 15},
    {IPPROTO_TCP, TCP_KEEPCNT, 9},
};

// Sets them with one direct call each.
inline void setConnectionOptions(int fd) {
  for (const ConnectionOption& option : connectionOptions) {
    setsockopt(fd, option.level, option.name, &option.value, sizeof option.value);
  }
}

}  // namespace mirabolte::server
