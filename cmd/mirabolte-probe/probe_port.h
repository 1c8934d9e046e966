// The port the probe knocks on, from the same PORT text the service reads and
// read the same way: a number, or a service name from the built-in table or
// /etc/services.
#pragma once

#include <string_view>

#include "base/result.h"

namespace mirabolte::probe {

constexpr int defaultPort = 8083;

// Empty text gives the default port. Port 0 is refused: the service then
// listens on a port the system picked, which nothing outside it can know.
Result<int> probePort(std::string_view portText);

}  // namespace mirabolte::probe
