#include "cmd/mirabolte-probe/probe_port.h"

#include <string>

#include "net/port.h"

namespace mirabolte::probe {

Result<int> probePort(std::string_view portText) {
  if (portText.empty()) return defaultPort;
  // The service's own reading of the text, so both land on the same port.
  const Result<std::uint16_t> port = net::portFromText(portText);
  if (!port) return Error{"PORT \"" + std::string(portText) + "\": " + port.error()};
  if (*port == 0) {
    return Error{"PORT \"" + std::string(portText) +
                 "\": port 0 is picked by the system and cannot be probed"};
  }
  return int{*port};
}

}  // namespace mirabolte::probe
