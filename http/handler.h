// Handler: what the server calls for every sound request. It answers through
// the ResponseWriter; the server frames and sends what it wrote once it returns.
#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace mirabolte::http {

using HandlerFunction = void (*)(ResponseWriter& response, Request& request);

}  // namespace mirabolte::http
