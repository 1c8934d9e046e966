// SystemMemory: how the service hands memory back to the system. It runs for
// months, and a burst of clients that hold large request heads must not leave
// it holding their memory afterwards.
#pragma once

#include <cstddef>

namespace mirabolte::server {

// Buffers of this size and more are taken from the system in whole pages.
inline constexpr std::size_t largeBufferBytes = 32 * 1024;

// Call once at start, before any thread. The allocator keeps its limits
// rather than raising them after each large free (which would let the next
// burst settle in the heap for good), maps its own large blocks from the
// system when its heap has no room for them, and serves every thread from one
// heap, whose free top trimming can give back (a per-thread heap's top it
// cannot). Serving a request allocates nothing, so the threads do not contend.
void configureAllocator();

// Gives the allocator's free pages back to the system: for a loop that has
// gone quiet after a burst of small buffers.
void returnFreeMemory();

// What to ask the allocator for to hold a small buffer of `bytes`: at least
// `bytes`, at most 255 more. A freed block of up to about a KiB waits in the
// freeing thread's cache until a block of its size is asked for again, which
// may be never; buffers of a few sizes only, or beyond the cache, bound what
// that cache can keep of them (and the heap pages it pins) however their
// sizes vary.
std::size_t smallBlockBytes(std::size_t bytes);

// Whole pages straight from the system, for large buffers: they never sit in
// the heap, so they cannot split it, and unmapping gives them back at once.
// `bytes` is rounded up to whole pages by the caller (wholePages).
std::size_t wholePages(std::size_t bytes);
// nullptr when the system refuses.
char* mapPages(std::size_t bytes);
// Grows or shrinks a mapping, moving page tables rather than bytes. nullptr
// when the system refuses; the old mapping then stays as it was.
char* remapPages(char* pages, std::size_t oldBytes, std::size_t newBytes);
void unmapPages(char* pages, std::size_t bytes);

}  // namespace mirabolte::server
