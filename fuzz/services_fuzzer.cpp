/*
 * Gives each libFuzzer input to checkServices as services-file text; a reported problem aborts.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/run_check.h"
#include "fuzz/services_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return mirabolte::fuzz::runCheck(mirabolte::fuzz::checkServices, data, size);
}
