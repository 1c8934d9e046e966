// EventLoop: one thread's epoll instance and the connections it serves. Each
// connection is registered once, edge-triggered for both directions, and
// never re-armed: the loop remembers what the socket may still hold instead.
// A connection between requests holds no buffers, only its small state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "http/handler.h"
#include "http/session.h"

namespace mirabolte::http {

class EventLoop {
 public:
  explicit EventLoop(HandlerFunction handler);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the epoll instance could not be made; errno tells why.
  bool ok() const { return epollFd_ >= 0; }

  // Takes over an accepted, non-blocking connection. Safe from any thread.
  void adopt(int fd);

  // Watches a non-blocking listener (edge-triggered); serveOnce reports it.
  bool watchListener(int fd);

  // Waits up to `timeout` (negative: without limit) for events, serves them,
  // and closes connections whose pause has run out. Returns true when the
  // listener has become ready.
  bool serveOnce(std::chrono::milliseconds timeout);

  // Serves for the life of the process.
  [[noreturn]] void run();

 private:
  struct Connection;
  struct Pause {
    std::chrono::steady_clock::time_point until;
    Connection* connection;
  };

  void serve(Connection& connection, std::uint32_t events);
  bool process(Connection& connection, std::string_view input, bool fromInbox);
  bool sendOutput(Connection& connection);
  bool flushOutbox(Connection& connection);
  void startPause(Connection& connection);
  void destroy(Connection& connection);
  void releaseIdleBuffers(Connection& connection);

  HandlerFunction handler_;
  int epollFd_ = -1;
  SessionScratch scratch_;
  std::string output_;        // answers being built, sent at once
  std::string readBuffer_;    // where a connection without leftovers reads
  std::deque<Pause> pauses_;  // all pauses are equally long, so in order
};

}  // namespace mirabolte::http
