// What a lingering connection asks of its socket: what it has sent, or still
// holds to send, that its peer has not acknowledged (SIOCOUTQ), since a reset
// would throw that away.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstddef>

namespace mirabolte::server {

// Where the kernel cannot tell, as if all were acknowledged: the connection
// is then closed as it would have been without lingering.
inline std::size_t unacknowledgedBytes(int fd) {
  int bytes = 0;
  if (ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

}  // namespace mirabolte::server
