// EventLoop: one thread's epoll instance and the connections it serves. Each
// connection is registered once, edge-triggered for both directions, and
// never re-armed: the loop remembers what the socket may still hold instead.
//
// Every connection takes the same road, one round at a time: its read, its
// session's answers, its send, then settling (keep what the client has not
// taken, close, pause, come back next round, or wait for the next edge).
// Connections that are ready together share a round, so their reads go to the
// kernel in one batch and their answers in another (see SocketBatch); a lone
// connection is a round of one.
//
// What each connection does next is the connection core's to say
// (connection_core.h); this loop only reads, sends and closes as it says, and
// follows the socket's edges.
//
// Fair shares: in a round a connection reads at most its slice of the loop's
// read buffer and answers until Session::outputHighWater bytes wait. One that
// may have more to give joins the ready list behind the others, since an
// edge-triggered socket that still holds bytes raises no new event.
//
// Memory follows what a connection holds: between requests, its small state
// only; with a request half arrived, those bytes and no spare room. What the
// connections hold beyond their allowance counts against the loop's budget
// (memory_budget.h); once it is spent, a connection that would grow is left
// unread, and one whose answer may not fit is left unanswered, each waiting
// in turn for memory to free. Storage
// that one odd round grew is given back after it, and what the loop freed goes
// back to the system once it has nothing to do (never on a timer).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/session.h"
#include "server/connection_core.h"
#include "server/connection_slots.h"
#include "server/socket_batch.h"

struct epoll_event;

namespace mirabolte::server {

class EventLoop {
 public:
  // `budgetBytes`: what clients may make this loop hold (MemoryPlan).
  explicit EventLoop(http::HandlerFunction handler, std::size_t budgetBytes = std::size_t{1} << 62);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the epoll instance or the read buffer could not be made;
  // errno tells why.
  bool ok() const { return epollFd_ >= 0; }

  // Takes over an accepted, non-blocking connection. Safe from any thread.
  void adopt(int fd);

  // Serves connections that the loop's own thread has just accepted, at once:
  // a client usually sends its request right after connecting, so most are
  // read, answered and often closed before the poller hears of them. Only
  // those that stay open are registered. Only from the loop's own thread.
  void serveAccepted(std::span<const int> fds);

  // Watches a non-blocking listener (edge-triggered); serveOnce reports it.
  bool watchListener(int fd);

  // Gives each connection's slot back to `slots` once its descriptor is
  // closed; with `watchWake`, this is the accepting loop, and serveOnce also
  // reports the listener ready when a slot frees after none was free. Before
  // the loop runs.
  bool countConnectionsIn(ConnectionSlots* slots, bool watchWake);

  // Waits up to `timeout` (negative: without limit) for events, unless
  // connections already wait for their next share, then gives every ready
  // connection one round, and looks at lingering connections that are due.
  // Returns true when the listener has become ready.
  bool serveOnce(std::chrono::milliseconds timeout);

  // Serves for the life of the process.
  [[noreturn]] void run();

 private:
  struct Connection;

  int waitForEvents(::epoll_event* events, int maxEvents, int waitMilliseconds);
  void enqueue(Connection& connection);
  void servePass();
  void serveRound(std::span<Connection* const> round);
  // These return false once the connection is gone.
  // `into` is where the read went: this loop's buffer, or the inbox's room
  // when `intoInbox`.
  bool take(Connection& connection, long received, std::span<const char> into, bool intoInbox,
            std::string& output);
  bool keepUnsent(Connection& connection, long sent, std::string_view output);
  void settle(Connection& connection);
  bool ensureRegistered(Connection& connection);
  Step endOrSettle(Connection& connection, Step step, Clock::time_point now);
  void checkLingering();
  void destroy(Connection& connection);
  // Closes the sockets destroy() left, together; called before the loop
  // waits again, so no event can name a connection that is gone.
  void closeDestroyed();
  void releaseRoundStorage(std::size_t roundSize);
  void returnFreedMemory();

  ConnectionCore core_;
  int epollFd_ = -1;
  ConnectionSlots* slots_ = nullptr;
  // Where connections read, a slice each in a round: mapped from the system,
  // so its pages are touched only when used and can be handed back.
  char* readBuffer_ = nullptr;
  SocketBatch batch_;
  std::array<int, SocketBatch::operationCapacity> destroyedFds_{};
  std::size_t destroyedCount_ = 0;
  std::array<std::string, SocketBatch::capacity> output_;  // answers per place in a round
  std::vector<Connection*> ready_;                         // to be served in the next pass
  std::vector<Connection*> passing_;                       // the pass being served
};

}  // namespace mirabolte::server
