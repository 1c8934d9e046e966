// healthHandler: answers a health probe with the JSON object that names the
// service, says "ok" and gives the version text. It reads nothing of the request.
#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace mirabolte {

void healthHandler(http::ResponseWriter& response, http::Request& request);

}  // namespace mirabolte
