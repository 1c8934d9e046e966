// ConnectionSlots: how many connections the service holds open, against the
// most its memory plan lets it hold (MemoryPlan::connectionLimit).
//
// Every open connection costs memory that no budget sees: the kernel's socket
// objects, about a kilobyte and a half each, charged to the service's memory
// group. A client that opens connections and leaves them idle would make the
// service hold them until the group is killed. So the accepting thread takes
// a slot for each connection it accepts (AcceptDriver), stops accepting while
// none is free (the kernel completes the handshakes and keeps them queued in
// the backlog), and whichever loop closes a connection gives its slot back.
//
// The loops run on threads of their own, so the count is atomic; the loop
// that frees the first slot after the count reached the limit wakes the
// accepting thread through wakeFd(), which it watches beside the listener.
// Nothing is written while slots are free, so serving below the limit costs
// one atomic add per connection and nothing more.
#pragma once

#include <atomic>
#include <cstddef>

namespace mirabolte::server {

class ConnectionSlots {
 public:
  // `limit` slots (at least 1). wakeFd() is -1 (errno set) when no event
  // descriptor could be made: then only the accepting thread's own loop
  // frees slots it will notice.
  explicit ConnectionSlots(std::size_t limit);
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t open() const { return open_.load(std::memory_order_acquire); }
  bool full() const { return open() >= limit_; }

  // A connection was accepted (by the accepting thread only).
  void take() { open_.fetch_add(1, std::memory_order_acq_rel); }
  // `count` connections' descriptors were closed; from any loop's thread.
  void giveBack(std::size_t count = 1);

  // Readable once a slot was given back after none was free: watched by the
  // accepting thread while it waits (non-blocking, close-on-exec).
  int wakeFd() const { return wakeFd_; }
  // Empties wakeFd() once it has been seen readable.
  void woken();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> open_{0};
  int wakeFd_ = -1;
};

}  // namespace mirabolte::server
