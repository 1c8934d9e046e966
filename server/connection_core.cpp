#include "server/connection_core.h"

#include <algorithm>
#include <limits>

#include "server/system_memory.h"

namespace mirabolte::server {

using http::Session;
namespace {

// An answer is built in the session's scratch (beside a copy of its redirect
// target), copied to the output, and its unsent rest into the outbox: at
// most about three copies at once.
constexpr std::size_t copiesOfAnAnswer = 3;

template <typename List>
void unlist(List& list, const CoreConnection* connection) {
  list.erase(std::find_if(list.begin(), list.end(), [&](const auto& entry) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(entry)>>) {
      return entry == connection;
    } else {
      return entry.connection == connection;
    }
  }));
}

}  // namespace

ConnectionCore::ConnectionCore(http::HandlerFunction handler, std::size_t budgetBytes)
    : handler_(handler), budget_(budgetBytes) {
  resumed_.reserve(16);
  due_.reserve(16);
}

std::size_t ConnectionCore::heldBytes(const CoreConnection& connection, std::size_t pending) const {
  return connection.spill.heldBytes() + connection.outgoing + connection.receiveRoom +
         connection.session.heldBytes() + pending;
}

std::size_t ConnectionCore::spareFor(const CoreConnection& connection, std::size_t pending) const {
  if (&connection == overdraft_) return std::size_t{1} << 40;
  return budget_.spareFor(heldBytes(connection, pending), connection.charged);
}

void ConnectionCore::recharge(CoreConnection& connection, std::size_t pending) {
  budget_.charge(heldBytes(connection, pending), connection.charged);
}

bool ConnectionCore::arrived(CoreConnection& connection, std::string_view bytes,
                             std::string& output) {
  connection.heardFrom = true;
  // Lingering, or the conversation ends: what comes is dropped.
  if (connection.lingering || connection.session.next() != Session::Next::read) return true;
  // Requests wait while output does: whatever comes meanwhile is kept, and
  // answered once the output ahead of it has gone.
  const bool outputWaits = connection.stalled || connection.spill.hasOutbox() || connection.sending;
  if (!outputWaits && !connection.spill.hasInbox()) return answer(connection, bytes, false, output);
  churn_ += bytes.size();
  if (!connection.spill.inbox().append(bytes)) return false;
  if (outputWaits) {
    connection.stalled = true;
    recharge(connection);
    return true;
  }
  return answer(connection, connection.spill.inbox().view(), true, output);
}

bool ConnectionCore::arrivedInRoom(CoreConnection& connection, std::size_t count,
                                   std::string& output) {
  connection.heardFrom = true;
  connection.receiveRoom = 0;
  connection.spill.inbox().added(count);
  churn_ += count;
  if (connection.lingering) {
    connection.spill.release();
    recharge(connection);
    return true;
  }
  return answer(connection, connection.spill.inbox().view(), true, output);
}

void ConnectionCore::roomUnused(CoreConnection& connection) {
  connection.receiveRoom = 0;
  recharge(connection);
}

bool ConnectionCore::answerWaiting(CoreConnection& connection, std::string& output) {
  connection.stalled = false;
  if (!connection.spill.hasInbox()) return true;
  return answer(connection, connection.spill.inbox().view(), true, output);
}

bool ConnectionCore::answer(CoreConnection& connection, std::string_view input, bool fromInbox,
                            std::string& output) {
  // The allowance's rest takes a probe's answer whole; beyond it, the room
  // must hold each copy of the answer.
  const std::size_t spare = spareFor(connection, output.size());
  const std::size_t ownRest = std::min(spare, connectionAllowance);
  const std::size_t answerRoom = output.size() + ownRest + (spare - ownRest) / copiesOfAnAnswer;
  // The session answers what it can; what it leaves unread is kept for the
  // next arrival while it reads on.
  const std::size_t consumed =
      connection.session.receive(input, output, handler_, scratch_, answerRoom);
  connection.stalled = consumed < input.size() && connection.session.waitingForOutput();
  if (!connection.spill.keepRest(input, consumed, fromInbox,
                                 connection.session.next() == Session::Next::read, churn_)) {
    return false;
  }
  // Counted at once, so the next connection of the pass sees what is left;
  // the scratch a large answer grew goes at once, for the same reason.
  recharge(connection, output.size());
  churn_ += scratch_.trim();
  if (connection.stalled && output.empty()) {
    // Its next answer does not fit: it waits rather than come back each pass.
    waitForMemory(connection,
                  copiesOfAnAnswer * Session::answerBound(connection.spill.inboxSize()));
  }
  return true;
}

void ConnectionCore::inputEnded(CoreConnection& connection, std::string& output) {
  connection.inputEnded = true;
  connection.clientLeft = true;
  if (connection.lingering || connection.waitingForMemory) return;
  // Told to the session once what came before is answered (Step::endInput).
  if (connection.stalled || connection.spill.hasOutbox() || connection.sending) return;
  // An answer that waited for the rest of its body goes out now: its copies
  // on the way out must fit the budget as any answer's do, or it waits.
  const std::size_t pendingAnswer = connection.session.heldBytes();
  const std::size_t outgoingCopies = (copiesOfAnAnswer - 1) * pendingAnswer;
  if (pendingAnswer > connectionAllowance && spareFor(connection) < outgoingCopies) {
    waitForMemory(connection, outgoingCopies);
    return;
  }
  connection.session.endOfInput(output, scratch_);
  recharge(connection, output.size());
}

void ConnectionCore::clientLeft(CoreConnection& connection) {
  connection.clientLeft = true;
  if (!connection.waitingForMemory || connection.stalled) return;
  if (overdraft_ != nullptr && overdraft_ != &connection) {
    leaveLine(connection);
    connection.abandoned = true;
  }
}

bool ConnectionCore::taken(CoreConnection& connection, std::string_view handed, std::size_t count) {
  if (connection.spill.hasOutbox()) {
    connection.spill.outbox().consume(count);
    return true;
  }
  if (count >= handed.size()) return true;
  churn_ += handed.size() - count;
  return connection.spill.outbox().append(handed.substr(count));
}

Step ConnectionCore::settle(CoreConnection& connection, Clock::time_point now) {
  recharge(connection);
  if (connection.abandoned) return Step::close;
  // The overdraft passes on once its holder can go on within the budget:
  // back within its allowance, with room for a read of its own. Taken back
  // any sooner, a request just over the allowance would be given it and lose
  // it again before it could read, for ever.
  if (overdraft_ == &connection && connection.charged == 0 && !connection.stalled &&
      budget_.spareFor(heldBytes(connection), 0) >= leastRead) {
    overdraft_ = nullptr;
  }
  if (connection.lingering) {
    if (connection.inputEnded && !connection.pausing) {
      unlistChecks(connection);
      return Step::close;
    }
    return connection.inputEnded ? Step::wait : Step::discard;
  }
  if (connection.waitingForMemory) return Step::waitForMemory;
  if (connection.sending) return Step::wait;
  if (connection.spill.hasOutbox()) return Step::sendOutbox;
  switch (connection.session.next()) {
    case Session::Next::read:
      break;
    case Session::Next::close:
      return endConversation(connection, false, now);
    case Session::Next::closeAfterPause:
      return endConversation(connection, true, now);
  }
  if (connection.stalled) return Step::answer;
  if (connection.inputEnded) return Step::endInput;
  return Step::read;
}

// All answers have been handed to the socket. A client that has ended its
// input can send nothing that would make the close a reset; any other may,
// so the socket is asked first whether a reset would lose anything.
Step ConnectionCore::endConversation(CoreConnection& connection, bool pause,
                                     Clock::time_point now) {
  if (connection.receiveRoom == 0) {
    churn_ += connection.spill.heldBytes();
    connection.spill.release();
    recharge(connection);
  }
  if (!pause) return connection.inputEnded ? Step::close : Step::askAcknowledged;
  // A refusal's pause reads for what comes from the start: the client may
  // still be sending the body it was refused.
  connection.lingering = true;
  connection.pausing = true;
  pauses_.push_back({now + Session::pauseBeforeClose, &connection});
  return Step::shutDownThenLinger;
}

Step ConnectionCore::acknowledged(CoreConnection& connection, std::size_t unacknowledged) {
  if (unacknowledged == 0) return Step::shutDownThenClose;
  connection.lingering = true;
  return Step::shutDownThenLinger;
}

// Lingering, it reads for what comes: the end of input closes it, anything
// else is dropped (left unread, a client that sends could fill its window
// and never read the rest of the answer). The checks are for a client that
// stays silent, and begin after a pause's end.
void ConnectionCore::shutDown(CoreConnection& connection, Clock::time_point now) {
  if (!connection.pausing) listLingerCheck(connection, now);
}

void ConnectionCore::listLingerCheck(CoreConnection& connection, Clock::time_point now) {
  if (connection.lingerListed) return;
  connection.lingerListed = true;
  checks_.push_back({now + lingerCheckInterval, &connection});
}

Step ConnectionCore::lingerChecked(CoreConnection& connection, std::size_t unacknowledged,
                                   Clock::time_point now) {
  if (connection.pausing) return connection.inputEnded ? Step::wait : Step::discard;
  // A client keeps what it has received even if a reset follows; what is
  // not acknowledged may still be lost.
  if (unacknowledged == 0 || connection.inputEnded) {
    unlistChecks(connection);
    return Step::close;
  }
  listLingerCheck(connection, now);
  return Step::discard;
}

std::size_t ConnectionCore::readLimit(CoreConnection& connection, std::size_t most) {
  if (connection.lingering) return most;
  // What it reads may all be kept, so it reads no more than it may hold.
  const std::size_t limit = std::min(most, spareFor(connection));
  if (limit < std::min(most, leastRead)) {
    waitForMemory(connection, connectionAllowance);
    return 0;
  }
  return limit;
}

std::span<char> ConnectionCore::readRoom(CoreConnection& connection, std::size_t least,
                                         std::size_t most) {
  if (connection.lingering || !readsIntoInbox(connection)) return {};
  std::span<char> room = connection.spill.inbox().room(least);
  room = room.first(std::min(room.size(), most));
  connection.receiveRoom = static_cast<std::uint32_t>(room.size());
  recharge(connection);
  return room;
}

void ConnectionCore::idle(CoreConnection& connection) {
  // A receive may still write into the inbox's room; a large head's pages
  // beyond what arrived were never touched, and it is read into next.
  if (connection.receiveRoom != 0) return;
  if (connection.spill.hasInbox() && connection.spill.inbox().size() >= largeBufferBytes) return;
  connection.spill.fit();
}

void ConnectionCore::waitForMemory(CoreConnection& connection, std::size_t spareNeeded) {
  if (connection.waitingForMemory || connection.abandoned) return;
  if (connection.clientLeft && !connection.stalled && overdraft_ != nullptr &&
      overdraft_ != &connection) {
    connection.abandoned = true;
    return;
  }
  connection.waitingForMemory = true;
  connection.spareNeeded =
      static_cast<std::uint32_t>(std::min<std::size_t>(spareNeeded, ~std::uint32_t{0}));
  waitingForMemory_.push_back(&connection);
}

void ConnectionCore::leaveLine(CoreConnection& connection) {
  if (!connection.waitingForMemory) return;
  connection.waitingForMemory = false;
  unlist(waitingForMemory_, &connection);
}

// First come, first served: the first in line goes on once the budget has
// the spare it waits for, then the next, each counting what the ones before
// it may take; none overtakes a larger request ahead of it.
std::span<CoreConnection* const> ConnectionCore::resumeWaiting() {
  resumed_.clear();
  std::size_t promised = 0;
  while (!waitingForMemory_.empty()) {
    CoreConnection& connection = *waitingForMemory_.front();
    const std::size_t spare = spareFor(connection);
    if (spare < promised || spare - promised < connection.spareNeeded) break;
    promised += connection.spareNeeded;
    waitingForMemory_.pop_front();
    connection.waitingForMemory = false;
    resumed_.push_back(&connection);
  }
  if (overdraft_ == nullptr && !waitingForMemory_.empty()) overdraw();
  return resumed_;
}

// While connections wait, the first in line may go beyond the budget, one at
// a time, until it can go on within it or ends, so that one large request is
// served however the budget is spent. One whose client has left goes first:
// it is read to its end and freed. What it may hold is a request's most: the
// largest head and its answer, which the memory plan keeps back. Once it is
// given, those in line to read whose clients have left are abandoned rather
// than hold their descriptors for as long as it lasts.
void ConnectionCore::overdraw() {
  auto next = std::find_if(waitingForMemory_.begin(), waitingForMemory_.end(),
                           [](const CoreConnection* waiting) { return waiting->clientLeft; });
  if (next == waitingForMemory_.end()) next = waitingForMemory_.begin();
  CoreConnection& connection = **next;
  waitingForMemory_.erase(next);
  connection.waitingForMemory = false;
  overdraft_ = &connection;
  resumed_.push_back(&connection);
  for (auto waiting = waitingForMemory_.begin(); waiting != waitingForMemory_.end();) {
    CoreConnection& left = **waiting;
    if (!left.clientLeft || left.stalled) {
      ++waiting;
      continue;
    }
    waiting = waitingForMemory_.erase(waiting);
    left.waitingForMemory = false;
    left.abandoned = true;
    resumed_.push_back(&left);
  }
}

bool ConnectionCore::optionsDue(CoreConnection& connection) {
  if (connection.optionsSet) return false;
  if (!connection.waitingForMemory) {
    if (connection.session.next() == Session::Next::close) return false;
    // Waiting for its first bytes: once it has waited (optionsPending()).
    if (!connection.heardFrom) return false;
  }
  unlistOptions(connection);
  connection.optionsSet = true;
  return true;
}

void ConnectionCore::optionsPending(CoreConnection& connection, Clock::time_point now) {
  if (connection.optionsSet || connection.optionsDeadline != Clock::time_point{}) return;
  connection.optionsDeadline = now + optionsWait;
  connection.optionsPrevious = optionsLast_;
  connection.optionsNext = nullptr;
  (optionsLast_ != nullptr ? optionsLast_->optionsNext : optionsFirst_) = &connection;
  optionsLast_ = &connection;
}

void ConnectionCore::unlistOptions(CoreConnection& connection) {
  if (connection.optionsDeadline == Clock::time_point{}) return;
  (connection.optionsPrevious != nullptr ? connection.optionsPrevious->optionsNext
                                         : optionsFirst_) = connection.optionsNext;
  (connection.optionsNext != nullptr ? connection.optionsNext->optionsPrevious : optionsLast_) =
      connection.optionsPrevious;
  connection.optionsPrevious = connection.optionsNext = nullptr;
  connection.optionsDeadline = {};
}

std::span<CoreConnection* const> ConnectionCore::dueOptions(Clock::time_point now) {
  optionsDue_.clear();
  while (optionsFirst_ != nullptr && optionsFirst_->optionsDeadline <= now) {
    CoreConnection& connection = *optionsFirst_;
    unlistOptions(connection);
    connection.optionsSet = true;
    optionsDue_.push_back(&connection);
  }
  return optionsDue_;
}

std::span<CoreConnection* const> ConnectionCore::dueChecks(Clock::time_point now) {
  due_.clear();
  while (!pauses_.empty() && pauses_.front().due <= now) {
    CoreConnection* connection = pauses_.front().connection;
    pauses_.pop_front();
    connection->pausing = false;
    due_.push_back(connection);
  }
  while (!checks_.empty() && checks_.front().due <= now) {
    CoreConnection* connection = checks_.front().connection;
    checks_.pop_front();
    connection->lingerListed = false;
    due_.push_back(connection);
  }
  return due_;
}

Clock::time_point ConnectionCore::nextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  if (!pauses_.empty()) next = pauses_.front().due;
  if (!checks_.empty()) next = std::min(next, checks_.front().due);
  if (optionsFirst_ != nullptr) next = std::min(next, optionsFirst_->optionsDeadline);
  return next;
}

void ConnectionCore::unlistChecks(CoreConnection& connection) {
  if (connection.pausing) {
    connection.pausing = false;
    unlist(pauses_, &connection);
  }
  if (connection.lingerListed) {
    connection.lingerListed = false;
    unlist(checks_, &connection);
  }
}

void ConnectionCore::forget(CoreConnection& connection) {
  leaveLine(connection);
  unlistChecks(connection);
  unlistOptions(connection);
  churn_ += connection.spill.heldBytes();
  budget_.charge(0, connection.charged);
  if (overdraft_ == &connection) overdraft_ = nullptr;
}

}  // namespace mirabolte::server
