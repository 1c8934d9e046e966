#include "net/port.h"

#include <optional>
#include <string>

namespace mirabolte::net {
namespace {

constexpr long highestPort = 65535;

// The value of a text made of at most one sign and ASCII digits (a bare sign
// is 0); nothing for any other text, which is a service name.
std::optional<long> signedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates just past the range, so any length of digits stays out of it.
    if (magnitude <= highestPort) magnitude = magnitude * 10 + (c - '0');
  }
  return negative ? -magnitude : magnitude;
}

// The characters that make the listen address itself malformed.
std::optional<std::string_view> addressFault(std::string_view portText) {
  if (portText.find(':') != std::string_view::npos) return "too many colons in address";
  if (portText.find('[') != std::string_view::npos) return "unexpected '[' in address";
  if (portText.find(']') != std::string_view::npos) return "unexpected ']' in address";
  return std::nullopt;
}

template <typename ServicesSource>
Result<std::uint16_t> resolvePort(std::string_view portText, ServicesSource&& services) {
  if (const std::optional<std::string_view> fault = addressFault(portText)) {
    return Error{"address :" + std::string(portText) + ": " + std::string(*fault)};
  }
  if (const std::optional<long> number = signedDecimal(portText)) {
    if (*number < 0 || *number > highestPort) {
      return Error{"address " + std::string(portText) + ": invalid port"};
    }
    return static_cast<std::uint16_t>(*number);
  }
  if (const std::optional<std::uint16_t> port = lookupService(services(), portText)) return *port;
  return Error{"lookup tcp/" + std::string(portText) + ": unknown port"};
}

}  // namespace

Result<std::uint16_t> portFromText(std::string_view portText, const ServiceTable& services) {
  return resolvePort(portText, [&]() -> const ServiceTable& { return services; });
}

Result<std::uint16_t> portFromText(std::string_view portText) {
  return resolvePort(portText, systemServices);
}

}  // namespace mirabolte::net
