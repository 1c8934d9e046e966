// Confinement: once start-up is done, the service takes from itself what a
// compromised parser could use: new privileges, the filesystem, new sockets,
// other programs, executable memory. Two steps, because the kernel applies
// them to threads differently:
//
// 1. dropFilesystemAndNetwork(), before the worker threads are started: no new
//    privileges, and a Landlock domain that grants no filesystem access and no
//    TCP bind or connect. Landlock binds the calling thread and the threads it
//    starts afterwards, not the ones already running.
// 2. filterSystemCalls(), once every thread runs: a seccomp filter, put on all
//    threads at once, that lets through only the calls a serving process makes
//    and answers every other one with EPERM, so a path that was missed fails
//    as an error instead of killing the process.
//
// Each step does what the kernel offers and silently skips the rest; nothing
// the service prints or sends depends on them.
#pragma once

namespace mirabolte::sandbox {

// The sanitized builds leave the service unconfined (their runtimes need the
// filesystem and other processes to report); the functions below still work.
inline constexpr bool serviceConfinesItself = MIRABOLTE_CONFINE_SERVICE != 0;

// Step 1, for the calling thread and the threads it starts afterwards. Returns
// the Landlock ABI version applied, 0 when Landlock is not offered.
int dropFilesystemAndNetwork();

// Step 2, for every thread of the process. False when the kernel refused it
// (then no thread is filtered).
bool filterSystemCalls();

}  // namespace mirabolte::sandbox
