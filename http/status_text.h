// Standard reason phrases for HTTP status codes.
#pragma once

#include <string_view>

namespace mirabolte::http {

// The reason phrase for `status` ("OK" for 200), or "" for an unknown code.
std::string_view statusText(int status);

// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
constexpr bool statusAllowsBody(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace mirabolte::http
