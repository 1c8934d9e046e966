// The TCP services database: service names mapped to port numbers, from a
// built-in table with the TCP entries of "/etc/services" added on top.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirabolte::net {

using ServiceTable = std::map<std::string, std::uint16_t, std::less<>>;

// The built-in table with the TCP entries of `servicesText` (in the format of
// "/etc/services") added to it or overriding it.
ServiceTable parseServices(std::string_view servicesText);

// The system's table: "/etc/services" read on the first call, then kept.
const ServiceTable& systemServices();

// The port of service `name` (ASCII letters lowered first); names longer than
// 25 bytes are never found.
std::optional<std::uint16_t> lookupService(const ServiceTable& services, std::string_view name);

}  // namespace mirabolte::net
