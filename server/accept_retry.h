// AcceptRetry: what the accept loop does after each accept4 result, kept
// apart from the sockets so that a run of results can be checked as a table.
//
// A connection is served; an interrupted call, or a failure that belongs to
// one pending connection (aborted, reset by a network error, refused by a
// packet filter), is followed by the next accept at once and silently; an
// empty queue means waiting for the listener to report a connection; the
// process or the system running short (descriptors, buffers, memory), a
// time-out, or a refusal right after a refusal (the call itself is refused)
// is logged and followed by a pause, 5 ms after the first failure in a row,
// doubled each time after, at most 1 s, and afresh after a connection;
// anything else ends serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/connection_slots.h"

namespace mirabolte::server {

enum class AcceptAction : std::uint8_t {
  serve,           // a connection came: serve it, then accept again
  acceptAgain,     // accept again at once
  waitForReady,    // the queue is empty: wait until the listener is ready
  pauseThenRetry,  // log `logLine`, sleep `delay`, then accept again
  stop,            // serving has failed for good with `error`
};

struct AcceptStep {
  AcceptAction action = AcceptAction::serve;
  std::chrono::milliseconds delay{0};  // for pauseThenRetry
  std::string logLine;                 // for pauseThenRetry, without the line end
  std::string error;                   // for stop
};

class AcceptRetry {
 public:
  // `listenerAddress` in host:port form ("[::]:8083"), as failures name it.
  explicit AcceptRetry(std::string listenerAddress);

  // The step after an accept4 that gave a connection (`error` 0) or failed
  // with errno `error`.
  AcceptStep after(int error);

 private:
  std::string failureText(int error) const;

  std::string listenerAddress_;
  std::chrono::milliseconds delay_{0};  // of the last pause in the current run of failures
  bool lastRefused_ = false;            // the last result was a refusal (EPERM)
};

// When a loop accepts, the same on both roads: once the listener reports
// connections, it accepts until the queue is empty; after a failure worth a
// pause it waits the pause out and then accepts once more, whether or not the
// listener spoke meanwhile. While every connection slot is taken it accepts
// nothing, and takes up again where it left off once one is given back
// (watch slots->wakeFd() meanwhile); nothing is logged for that, since the
// service is not failing, only full. The loop makes the accept4 calls.
class AcceptDriver {
 public:
  using Clock = std::chrono::steady_clock;

  // `slots`, when given, outlives the driver; without, connections are not
  // counted.
  explicit AcceptDriver(std::string listenerAddress, ConnectionSlots* slots = nullptr)
      : retry_(std::move(listenerAddress)), slots_(slots) {}

  // The listener has connections waiting (or may have: at start).
  void listenerReady() { pending_ = true; }
  // Whether to accept now; a pause that is over ends here.
  bool due(Clock::time_point now);
  // Whether accepting waits for a connection to end.
  bool full() const { return slots_ != nullptr && slots_->full(); }
  // How many more connections may be accepted before it is full.
  std::size_t room() const {
    if (slots_ == nullptr) return SIZE_MAX;
    const std::size_t open = slots_->open();
    return open >= slots_->limit() ? 0 : slots_->limit() - open;
  }
  // When the pause that runs ends.
  std::optional<Clock::time_point> pauseEnd() const { return pausedUntil_; }

  // After one accept4 that gave a connection (`error` 0) or failed with
  // errno `error`: serve (then accept again), acceptAgain, or stop accepting
  // for now (waitForReady, pauseThenRetry: its line is logged here) or for
  // good (stop: error()).
  AcceptAction after(int error, Clock::time_point now);
  const std::string& error() const { return error_; }

 private:
  AcceptRetry retry_;
  ConnectionSlots* slots_;
  bool pending_ = false;
  std::optional<Clock::time_point> pausedUntil_;
  std::string error_;
};

// A delay as the log line writes it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds delay);

}  // namespace mirabolte::server
