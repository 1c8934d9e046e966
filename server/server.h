// The HTTP/1.x server: accepts connections on the listener and serves each on
// one of `plan.loopCount` worker loops (planMemory(usableMemory(),
// usableCpuCount()), read at start; 0 counts as 1), each holding for its
// clients no more than `plan.budgetPerLoop` beyond their allowances, and
// hands every sound request to `handler`. At most `plan.connectionLimit`
// connections are open at once: beyond, accepting waits until one ends, and
// new clients wait in the listener's backlog. It returns only when
// accepting fails for good, with the error text ("accept tcp [::]:8083:
// accept4: ...").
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
#include "server/memory_budget.h"

namespace mirabolte::server {

using FailureFunction = void (*)(const Error& error);

// How many loops to serve with: one per CPU this process may run on, not per
// CPU in the machine. A service pinned to one CPU then hands nothing between
// threads, and one whose control group grants it half a CPU runs one loop.
// The limit is read from files under /proc and /sys, so this is called before
// the process gives up the filesystem; at least 1.
unsigned usableCpuCount();

// How much memory the service may use: its control group's limit, or the
// machine's memory. Read from the same files, so also before confinement.
std::uint64_t usableMemory();

Error serve(net::Listener listener, MemoryPlan plan, http::HandlerFunction handler,
            void (*started)() = nullptr, FailureFunction workerFailed = nullptr);

}  // namespace mirabolte::server
