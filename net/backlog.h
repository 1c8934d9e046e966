// The listen backlog: the kernel's somaxconn setting, or 128 when it gives no
// usable value.
#pragma once

#include <string_view>

namespace mirabolte::net {

// The backlog for the contents of "/proc/sys/net/core/somaxconn" on a kernel
// of release `kernelRelease` (as uname reports it, "6.1.0-18-amd64").
int listenBacklog(std::string_view somaxconnContents, std::string_view kernelRelease);

// The backlog for this system, read on each call.
int systemListenBacklog();

}  // namespace mirabolte::net
