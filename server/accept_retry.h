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
#include <cstdint>
#include <string>
#include <string_view>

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

// A delay as the log line writes it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds delay);

}  // namespace mirabolte::server
