// The service's one TCP listener: every local address, the port from the port
// text, Multipath TCP where the system offers it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mirabolte::net {

struct Listener {
  int fd = -1;  // non-blocking, close-on-exec, listening
  // The listener's own address in host:port form as accept errors name it:
  // "[::]:8083" for the shared IPv4/IPv6 socket, "0.0.0.0:8083" otherwise.
  std::string address;
  // How many connections its queue holds before the kernel's handshakes
  // wait: what it was opened with.
  int backlog = 0;
};

// Opens the listener for the port text (a number or a service name). The error
// is the whole text that follows "Failed to start server: ", for example
// "listen tcp :8083: bind: address already in use".
Result<Listener> listenTcp(std::string_view portText);

}  // namespace mirabolte::net
