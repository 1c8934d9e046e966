// The health endpoint as the service sets it up, for checks that dispatch
// through the default router and compare its answers.
#pragma once

#include <string>

#include "cmd/mirabolte/health.h"
#include "cmd/mirabolte/version.h"
#include "http/router.h"
#include "json/writer.h"

namespace mirabolte::fuzz {

// Registers healthHandler under "/healthz" in the default router, once.
inline void registerHealthEndpoint() {
  static const bool registered = [] {
    http::defaultRouter().handle("/healthz", healthHandler);
    return true;
  }();
  (void)registered;
}

// The body of the health answer in this build.
inline std::string expectedHealthBody() {
  std::string version(json::maxStringSize(Version.size()), '\0');
  version.resize(json::writeString(Version, version.data()));
  return R"({"service":"mirabolte","status":"ok","version":)" + version + "}\n";
}

}  // namespace mirabolte::fuzz
