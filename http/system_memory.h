// SystemMemory: how the service hands memory back to the system. It runs for
// months, and a burst of clients that hold large request heads must not leave
// it holding their memory afterwards.
#pragma once

namespace mirabolte::http {

// Call once at start, before any thread. Buffers of 32 KiB and more then come
// straight from the system and go back to it when freed; the allocator keeps
// its limits rather than raising them after each large free (which would let
// the next burst settle in the heap for good); and every thread allocates from
// one heap, whose free top trimming can give back (a per-thread heap's top it
// cannot). Serving a request allocates nothing, so the threads do not contend.
void configureAllocator();

// Gives the allocator's free pages back to the system: for a loop that has
// gone quiet after a burst of small buffers.
void returnFreeMemory();

}  // namespace mirabolte::http
