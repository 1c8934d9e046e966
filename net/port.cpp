#include "net/port.h"

#include <optional>
#include <string>

namespace mirabolte::net {
namespace {

enum class Number { notANumber, outOfRange };

// The value of an optionally signed run of digits; a bare sign counts as 0.
// Text that is not of that form is a service name.
std::optional<std::uint16_t> signedDecimal(std::string_view text, Number& failure) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      failure = Number::notANumber;
      return std::nullopt;
    }
    // Saturate: any length of digits must still end as "invalid port".
    if (magnitude <= 65535) magnitude = magnitude * 10 + (c - '0');
  }
  if (magnitude > 65535 || (negative && magnitude != 0)) {
    failure = Number::outOfRange;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(magnitude);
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
  Number failure{};
  if (const std::optional<std::uint16_t> port = signedDecimal(portText, failure)) return *port;
  if (failure == Number::outOfRange) {
    return Error{"address " + std::string(portText) + ": invalid port"};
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
