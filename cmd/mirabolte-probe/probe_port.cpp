#include "cmd/mirabolte-probe/probe_port.h"

#include <array>
#include <string>

#include "cmd/mirabolte-probe/ascii_case.h"

namespace mirabolte::probe {
namespace {

struct NamedPort {
  std::string_view name;
  int port;
};

constexpr std::array<NamedPort, 14> builtInServices{{
    {"ftp", 21},
    {"ftps", 990},
    {"gopher", 70},
    {"http", 80},
    {"https", 443},
    {"imap2", 143},
    {"imap3", 220},
    {"imaps", 993},
    {"pop3", 110},
    {"pop3s", 995},
    {"smtp", 25},
    {"submissions", 465},
    {"ssh", 22},
    {"telnet", 23},
}};

Error portError(std::string_view portText, std::string_view reason) {
  return Error{"PORT \"" + std::string(portText) + "\": " + std::string(reason)};
}

}  // namespace

Result<int> probePort(std::string_view portText) {
  if (portText.empty()) return defaultPort;

  std::string_view digits = portText;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  const bool numeric = digits.find_first_not_of("0123456789") == std::string_view::npos;

  if (!numeric) {
    for (const NamedPort& service : builtInServices) {
      if (equalIgnoringCase(portText, service.name)) return service.port;
    }
    return portError(portText, "not a port number nor a service name the probe knows");
  }

  long port = 0;
  for (char c : digits) {
    port = port * 10 + (c - '0');
    if (port > 65535) return portError(portText, "invalid port");
  }
  if (port == 0) return portError(portText, "port 0 is picked by the system and cannot be probed");
  if (negative) return portError(portText, "invalid port");
  return static_cast<int>(port);
}

}  // namespace mirabolte::probe
