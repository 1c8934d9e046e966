// Runs a check as a libFuzzer target: a problem it reports is printed and the
// process aborts, so libFuzzer keeps the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mirabolte::fuzz {

inline int runCheck(std::string (*check)(std::string_view), const std::uint8_t* data,
                    std::size_t size) {
  const std::string problem = check({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace mirabolte::fuzz
