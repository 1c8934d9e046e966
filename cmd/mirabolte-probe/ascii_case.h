// ASCII letter case for protocol tokens: header names and service names
// compare without regard to it, whatever the C locale says.
#pragma once

#include <string_view>

namespace mirabolte::probe {

inline char lowered(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowered(a[i]) != lowered(b[i])) return false;
  }
  return true;
}

}  // namespace mirabolte::probe
