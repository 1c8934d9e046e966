// EventLoop: one thread's epoll instance and the connections it serves. Each
// connection is registered once, edge-triggered for both directions, and
// never re-armed: the loop remembers what the socket may still hold instead.
// A connection between requests holds no buffers, only its small state.
//
// Connections that are ready together are served together: their reads go to
// the kernel in one batch, then their answers in another (see SocketBatch), so
// a busy loop spends a few system calls per round, not two per request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "http/handler.h"
#include "http/session.h"
#include "http/socket_batch.h"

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

  // Serves connections that the loop's own thread has just accepted, at once:
  // a client usually sends its request right after connecting, so most are
  // read, answered and often closed before the poller hears of them. Only
  // those that stay open are registered. Only from the loop's own thread.
  void serveAccepted(std::span<const int> fds);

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

  void serveBatch(std::span<Connection* const> ready);
  // Serves what a connection still needs after the batch; false once it is gone.
  bool serve(Connection& connection);
  bool process(Connection& connection, std::string_view input, bool fromInbox);
  // These return false once the connection is gone.
  bool sendOutput(Connection& connection);
  bool flushOutbox(Connection& connection);
  void startPause(Connection& connection);
  void destroy(Connection& connection);
  void releaseIdleBuffers(Connection& connection);

  HandlerFunction handler_;
  int epollFd_ = -1;
  SessionScratch scratch_;
  std::string output_;  // answers being built, sent at once
  // Where a connection without leftovers reads; a batch gives each of its
  // connections a slice. Its pages are touched only when used.
  std::unique_ptr<char[]> readBuffer_;
  SocketBatch batch_;
  std::array<std::string, SocketBatch::capacity> batchOutput_;  // answers per slice
  std::deque<Pause> pauses_;  // all pauses are equally long, so in order
};

}  // namespace mirabolte::http
