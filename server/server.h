// The HTTP/1.x server: accepts connections on the listener and serves each on
// one of the worker loops (one per CPU the process may use), handing every
// sound request to `handler`. It returns only when accepting fails for good,
// with the error text ("accept tcp [::]:8083: accept4: ...").
//
// `started`, when given, runs once, after everything serving needs is made
// and the worker threads run, before the first connection is accepted.
//
// A worker loop whose kernel ring fails for good cannot hand its connections
// to anyone: it calls `workerFailed` with the error on its own thread, which
// is to end the process (without one, the process exits with status 1).
#pragma once

#include "base/result.h"
#include "http/handler.h"
#include "net/listener.h"

namespace mirabolte::server {

using FailureFunction = void (*)(const Error& error);

Error serve(net::Listener listener, http::HandlerFunction handler, void (*started)() = nullptr,
            FailureFunction workerFailed = nullptr);

}  // namespace mirabolte::server
