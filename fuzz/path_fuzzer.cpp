/*
 * Runs checkPath on each libFuzzer input; a problem it reports aborts the process.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/path_check.h"
#include "fuzz/run_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return mirabolte::fuzz::runCheck(mirabolte::fuzz::checkPath, data, size);
}
