#include "cmd/mirabolte/health.h"

#include <string>

#include "cmd/mirabolte/version.h"

namespace mirabolte {

// Placeholder until the JSON writer lands: correct only for plain version texts.
void healthHandler(http::ResponseWriter& response, http::Request&) {
  response.setHeader("Content-Type", "application/json");
  response.write("{\"service\":\"mirabolte\",\"status\":\"ok\",\"version\":\"" + std::string(Version) +
                 "\"}\n");
}

}  // namespace mirabolte
