// The probe's one exchange with the service: connect to 127.0.0.1:<port>,
// send GET /healthz with "Connection: close", and read the answer, all
// under one deadline so a service that hangs fails the check instead of
// hanging it.
#pragma once

#include <chrono>
#include <span>

#include "base/result.h"
#include "cmd/mirabolte-probe/answer.h"

namespace mirabolte::probe {

// The answer's status and body; the body views `buffer`. An answer that does
// not fit in `buffer` is an error.
Result<Answer> fetchHealth(int port, std::chrono::milliseconds timeLimit, std::span<char> buffer);

}  // namespace mirabolte::probe
