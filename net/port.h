// Port text: a decimal number (one optional leading sign, leading zeros
// allowed) or a TCP service name, turned into a port number.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "net/services.h"

namespace mirabolte::net {

// The port for `portText`, names looked up in `services`. The error is the
// text that follows "listen tcp: ", such as "address 70000: invalid port" or
// "lookup tcp/nosuch: unknown port".
Result<std::uint16_t> portFromText(std::string_view portText, const ServiceTable& services);

// As above with the system's services, which are read only when the text is
// a name.
Result<std::uint16_t> portFromText(std::string_view portText);

}  // namespace mirabolte::net
