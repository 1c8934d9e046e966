// The HTTP/1.x server: accepts connections on the listener and serves each on
// one of the worker loops (one per CPU the process may use), handing every
// sound request to `handler`. It returns only when accepting fails for good,
// with the error text ("accept tcp [::]:8083: accept4: ...").
//
// `started`, when given, runs once, after everything serving needs is made
// and the worker threads run, before the first connection is accepted.
#pragma once

#include "base/result.h"
#include "http/handler.h"
#include "net/listener.h"

namespace mirabolte::server {

Error serve(net::Listener listener, http::HandlerFunction handler, void (*started)() = nullptr);

}  // namespace mirabolte::server
