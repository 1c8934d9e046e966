// Framing of the one HTTP/1.x answer the probe reads: where it ends and what
// its status and body are. Chunked bodies are refused; the health body is
// far too small to be sent that way.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace mirabolte::probe {

struct Answer {
  int status = 0;
  std::string_view body;  // a view into the received bytes
};

// Reads the answer from `received`. An empty optional means it is not
// complete yet and more bytes may follow; once `peerClosed`, an incomplete
// answer is an error.
Result<std::optional<Answer>> readAnswer(std::string_view received, bool peerClosed);

}  // namespace mirabolte::probe
