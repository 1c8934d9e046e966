#include "server/accept_retry.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "log/logger.h"
#include "net/system_error.h"

namespace mirabolte::server {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds firstRetryDelay{5};
constexpr milliseconds longestRetryDelay{1000};

// Linux hands a pending error of the new connection to accept4 as its own
// result, and EPERM is how a packet filter's refusal of the connection is
// documented to come. Either costs that one connection and says nothing about
// the listener, so one peer's bad packet must not end the service.
bool isConnectionFailure(int error) {
  switch (error) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Shortages that pass once something is given back, and the passing network
// failures: worth a pause, not the end.
bool isPassingFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

AcceptRetry::AcceptRetry(std::string listenerAddress)
    : listenerAddress_(std::move(listenerAddress)) {}

std::string AcceptRetry::failureText(int error) const {
  return "accept tcp " + listenerAddress_ + ": accept4: " + net::systemErrorText(error);
}

AcceptStep AcceptRetry::after(int error) {
  // A refusal that cost one connection leaves the next accept to find
  // another connection or an empty queue. A refusal straight after a refusal
  // means the call itself is refused (a system-call filter, or a security
  // module, which decides before any connection is taken): accepting again
  // at once would fail the same way for ever, so it waits like a shortage.
  const bool refusedAgain = error == EPERM && lastRefused_;
  lastRefused_ = error == EPERM;
  AcceptStep step;
  if (error == 0) {
    delay_ = milliseconds{0};
  } else if (error == EAGAIN || error == EWOULDBLOCK) {
    step.action = AcceptAction::waitForReady;
  } else if (!refusedAgain && (error == EINTR || isConnectionFailure(error))) {
    step.action = AcceptAction::acceptAgain;
  } else if (!refusedAgain && !isPassingFailure(error)) {
    step.action = AcceptAction::stop;
    step.error = failureText(error);
  } else {
    delay_ = delay_.count() == 0 ? firstRetryDelay : std::min(delay_ * 2, longestRetryDelay);
    step.action = AcceptAction::pauseThenRetry;
    step.delay = delay_;
    step.logLine =
        "http: Accept error: " + failureText(error) + "; retrying in " + durationText(delay_);
  }
  return step;
}

std::string durationText(milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

bool AcceptDriver::due(Clock::time_point now) {
  if (pausedUntil_ && now >= *pausedUntil_) {
    pausedUntil_.reset();
    pending_ = true;
  }
  return pending_ && !pausedUntil_ && !full();
}

AcceptAction AcceptDriver::after(int error, Clock::time_point now) {
  AcceptStep step = retry_.after(error);
  switch (step.action) {
    case AcceptAction::serve:
      if (slots_ != nullptr) slots_->take();
      break;
    case AcceptAction::acceptAgain:
      break;
    case AcceptAction::waitForReady:
      pending_ = false;
      break;
    case AcceptAction::pauseThenRetry:
      logger::logLine(step.logLine);
      pausedUntil_ = now + step.delay;
      break;
    case AcceptAction::stop:
      pending_ = false;
      error_ = std::move(step.error);
      break;
  }
  return step.action;
}

}  // namespace mirabolte::server
