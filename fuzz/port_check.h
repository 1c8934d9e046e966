// Port check: the port text rules, for any text, against a small services
// table. The rules are short enough to state again here as the oracle:
//   - ":" , "[" or "]" anywhere: the address fault, ":" first;
//   - one optional sign and ASCII digits only (a bare sign or nothing is 0):
//     that number when it lies in 0..65535, else "invalid port", whatever
//     the number of digits;
//   - anything else: a service name, found with ASCII letters lowered when
//     it is 25 bytes or shorter, else "unknown port".
//
// Shared by the fuzzer and by the test that replays saved inputs; returns ""
// when all holds, else what broke.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/port.h"
#include "net/services.h"

namespace mirabolte::fuzz {

std::string checkPortText(std::string_view text);

namespace port_detail {

inline const net::ServiceTable& table() {
  static const net::ServiceTable services =
      net::parseServices("web 8080/tcp www\nlongest-name-of-twentyfive 7/tcp\nudpname 9/udp\n");
  return services;
}

// The expected port, or the expected error text.
inline std::string expected(std::string_view text, std::optional<std::uint16_t>& port) {
  port.reset();
  if (text.find(':') != std::string_view::npos) {
    return "address :" + std::string(text) + ": too many colons in address";
  }
  if (text.find('[') != std::string_view::npos) {
    return "address :" + std::string(text) + ": unexpected '[' in address";
  }
  if (text.find(']') != std::string_view::npos) {
    return "address :" + std::string(text) + ": unexpected ']' in address";
  }
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    const std::string_view significant = digits.substr(first);
    const bool zero = significant.empty();
    if ((negative && !zero) || significant.size() > 5 ||
        (significant.size() == 5 && significant > "65535")) {
      return "address " + std::string(text) + ": invalid port";
    }
    port = static_cast<std::uint16_t>(zero ? 0 : std::stoul(std::string(significant)));
    return "";
  }
  if (text.size() <= 25) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (const auto found = table().find(lowered); found != table().end()) {
      port = found->second;
      return "";
    }
  }
  return "lookup tcp/" + std::string(text) + ": unknown port";
}

}  // namespace port_detail

inline std::string checkPortText(std::string_view text) {
  std::optional<std::uint16_t> port;
  const std::string error = port_detail::expected(text, port);
  const Result<std::uint16_t> result = net::portFromText(text, port_detail::table());
  if (port) {
    if (!result) return "expected port " + std::to_string(*port) + ", got: " + result.error();
    if (*result != *port) {
      return "expected port " + std::to_string(*port) + ", got " + std::to_string(*result);
    }
    return "";
  }
  if (result) return "expected \"" + error + "\", got port " + std::to_string(*result);
  if (result.error() != error) return "expected \"" + error + "\", got \"" + result.error() + "\"";
  return "";
}

}  // namespace mirabolte::fuzz
