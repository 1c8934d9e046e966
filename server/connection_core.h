// ConnectionCore: the rules of a connection's life, written once for both
// kernel back ends (RingLoop, EventLoop) and free of I/O, as http::Session is
// one level down. A back end reports what the kernel did (bytes arrived,
// bytes taken, the client's input ended, the client was seen leaving, a
// deadline passed); the core answers through the session, counts memory
// against the loop's budget, and says what the connection wants next. The
// core never calls a back end; nothing here costs a virtual call or an
// allocation per request.
//
// The rules:
// - Read only with room for at least leastRead bytes within the budget;
//   a large head is read straight into its inbox, a bounded piece at a time.
// - Answer what arrived while the answers fit the room the budget leaves;
//   requests whose answers do not fit wait in the inbox (stalled).
// - What the socket did not take waits in the outbox; nothing more is read
//   until it has gone.
// - A connection that would grow past its allowance while the budget is spent
//   waits for memory, first come first served; one at a time (the overdraft)
//   may go beyond the budget until it can go on within it.
// - One that waits to read and whose client has left is closed: its request
//   can never be completed within the budget, and its descriptor is freed.
// - A closing answer goes out on its own, and the socket is asked at once
//   what the client has not acknowledged: a close that finds unread input
//   resets the connection, and a reset loses what the client has not
//   received yet. With all acknowledged (a nearby client acknowledges
//   within the send) its sending side is shut down and it is closed there
//   and then. Otherwise the sending side
//   is shut down and the connection lingers: what the client still sends is
//   read and dropped, and the socket is closed once the client has ended its
//   input (the usual end: a client closes once it has the answer), or once a
//   later check finds all acknowledged. A refusal of a body too large to
//   read lingers at least Session::pauseBeforeClose, its end sent with its
//   answer.
// - Everything a connection makes the service hold counts against the
//   budget: its inbox and outbox, answers handed to the kernel and not yet
//   taken, inbox room a receive may fill, and an answer that waits for its
//   request's body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/session.h"
#include "server/memory_budget.h"
#include "server/spilled_bytes.h"

namespace mirabolte::server {

using Clock = std::chrono::steady_clock;

// What the core keeps of a connection; each back end derives its own from it
// and adds only its kernel state.
struct CoreConnection {
  http::Session session;
  SpilledBytes spill;
  // What it holds beyond its allowance, as the budget counts it, and the
  // spare it waits for while waiting for memory.
  std::uint32_t charged = 0;
  std::uint32_t spareNeeded = 0;
  // Answers handed to the kernel whose sends are not known to be done, and
  // inbox room a receive in the kernel may fill.
  std::uint32_t outgoing = 0;
  std::uint32_t receiveRoom = 0;
  bool stalled : 1 = false;     // complete requests wait in the inbox
  bool inputEnded : 1 = false;  // a read found the end of the client's input
  bool clientLeft : 1 = false;  // the client was seen ending its side
  bool waitingForMemory : 1 = false;
  bool lingering : 1 = false;     // output shut down; reads are dropped
  bool pausing : 1 = false;       // lingering, and not to close before its pause ends
  bool lingerListed : 1 = false;  // in the linger checks
  bool sending : 1 = false;       // a send of its answers is in the kernel
  // Its socket options are set (or not wanted: a socket they do not fit).
  bool optionsSet : 1 = false;
  bool heardFrom : 1 = false;  // bytes have arrived from its client
  // Waiting for its first bytes without its options: listed, in the order
  // of their deadlines (ConnectionCore::optionsPending).
  CoreConnection* optionsPrevious = nullptr;
  CoreConnection* optionsNext = nullptr;
  Clock::time_point optionsDeadline{};
  // Waited to read after its client left, while another held the overdraft:
  // its request can never be completed within the budget.
  bool abandoned : 1 = false;
};

// What a connection wants next (ConnectionCore::settle).
enum class Step : std::uint8_t {
  wait,                // nothing until the kernel or a timer reports
  read,                // read: readLimit() and readRoom() say how much, and where
  answer,              // requests wait in the inbox and may be answered: answerWaiting()
  sendOutbox,          // the outbox waits for the socket
  endInput,            // the client ended its input: tell the session (inputEnded())
  waitForMemory,       // waits in line; watch for the client leaving unless it has
  askAcknowledged,     // its last answer is taken: ask what is unacknowledged (acknowledged())
  shutDownThenLinger,  // shut down sending, then shutDown()
  shutDownThenClose,   // shut down sending, and close at once
  discard,             // lingering: read and drop what comes
  close,               // close the socket now, then forget()
};

class ConnectionCore {
 public:
  // A connection is read only with room for at least this much.
  static constexpr std::size_t leastRead = 1024;
  // A large head is read into its inbox at most this much at a time, so that
  // the room a receive holds stays bounded.
  static constexpr std::size_t inboxReadBytes = 64 * 1024;
  // How often a lingering connection is asked whether its client has
  // acknowledged all it was sent. Rarely: a client usually ends its input
  // once it has the answer, which the read that lingers for it finds at no
  // further cost; the checks are for the client that stays silent.
  static constexpr std::chrono::milliseconds lingerCheckInterval{50};
  // How long a connection may wait for its first bytes before it gets its
  // options: a small part of the keep-alive's idle time, so that a client
  // that vanishes before it sends is still found out by the probes.
  static constexpr std::chrono::milliseconds optionsWait{100};
  // Memory let go while busy that is worth a trim without waiting for the
  // loop to run out of work.
  static constexpr std::size_t busyTrimBytes = 1024 * 1024;

  // `budgetBytes`: what clients may make this loop hold (MemoryPlan).
  ConnectionCore(http::HandlerFunction handler, std::size_t budgetBytes);

  // What the kernel did.
  //
  // `bytes` arrived (in the back end's own buffer): answered into `output`,
  // or kept for later. False when memory ran out: close the connection.
  bool arrived(CoreConnection& connection, std::string_view bytes, std::string& output);
  // `count` bytes arrived in the room readRoom() gave.
  bool arrivedInRoom(CoreConnection& connection, std::size_t count, std::string& output);
  // A read found the end of the client's input.
  void inputEnded(CoreConnection& connection, std::string& output);
  // The client was seen ending its side (an edge, a watch) before a read found it.
  void clientLeft(CoreConnection& connection);
  // `handed` bytes were given to the kernel in one send (the outbox's own
  // when it had one); it took `count`. The rest goes to the outbox. False
  // when memory ran out.
  bool taken(CoreConnection& connection, std::string_view handed, std::size_t count);

  // Decisions.
  //
  // What the connection wants next.
  Step settle(CoreConnection& connection, Clock::time_point now);
  // How much it may read now, at most `most`; 0 when it must wait for memory
  // first (it is then in line, and settle() says waitForMemory).
  std::size_t readLimit(CoreConnection& connection, std::size_t most);
  // Where to read: a large head's inbox room, grown to at least `least`
  // bytes and given as at most `most`, counted until the bytes arrive;
  // empty to read elsewhere.
  std::span<char> readRoom(CoreConnection& connection, std::size_t least, std::size_t most);
  // A request already beyond the allowance is read straight into its inbox
  // (readRoom()), counted before the kernel writes there, not a buffer at a
  // time and a copy.
  static bool readsIntoInbox(const CoreConnection& connection) {
    return connection.spill.inboxSize() >= connectionAllowance;
  }
  // The read into readRoom() ended without bytes.
  void roomUnused(CoreConnection& connection);
  // Answers the requests that waited in the inbox (Step::answer).
  bool answerWaiting(CoreConnection& connection, std::string& output);
  // The answer being sent is the last: the connection ends once the socket
  // has taken it.
  static bool lastAnswer(const CoreConnection& connection) {
    return connection.session.next() != http::Session::Next::read;
  }
  // The answer being sent is the last before a shutdown that surely follows
  // (a refusal's pause): it may wait in the socket to leave with the end
  // (MSG_MORE). Any other last answer leaves at once, so that the client may
  // have acknowledged it by the time the socket is asked
  // (Step::askAcknowledged).
  static bool corkWithEnd(const CoreConnection& connection) {
    return connection.session.next() == http::Session::Next::closeAfterPause;
  }
  // Whether to set the connection's socket options (connectionOptions) now:
  // once, before it waits for input, for memory or out a pause, or before an
  // answer that keeps it open is sent. Neither no-delay nor keep-alive can
  // act on a connection answered and closed from its first read (its
  // shutdown pushes the last segment out, and it is never idle), so that one
  // never gets them. A connection still waiting for its first bytes gets
  // them once it has waited optionsWait (dueOptions()): a client mostly
  // sends its request a moment after its connection is accepted, and the
  // first read, or the back end, is mostly that moment early.
  bool optionsDue(CoreConnection& connection);
  // The connection waits for its first bytes (it was just accepted, or its
  // first read found nothing): listed to get its options once it has waited
  // optionsWait without them.
  void optionsPending(CoreConnection& connection, Clock::time_point now);
  // Connections whose options are due because they waited (to be set now).
  std::span<CoreConnection* const> dueOptions(Clock::time_point now);
  // The connection waits for its client: keeps what it has of the next
  // request, no more (a large head's untouched room stays to be read into).
  void idle(CoreConnection& connection);
  // What the socket holds that the client has not acknowledged (SIOCOUTQ),
  // asked once the last answer was taken (Step::askAcknowledged). With all
  // acknowledged a reset loses nothing: shutDownThenClose (the end of output
  // goes ahead of any reset that input arriving unread brings, so that the
  // client reads the whole answer and then its end). Otherwise
  // shutDownThenLinger.
  Step acknowledged(CoreConnection& connection, std::size_t unacknowledged);
  // The sending side was shut down (Step::shutDownThenLinger): the linger's
  // checks begin. To be settled again.
  void shutDown(CoreConnection& connection, Clock::time_point now);
  // When dueChecks() says: what the socket has sent that the client has not
  // acknowledged yet (SIOCOUTQ). Says close, wait (the end of input has been
  // read; a pause runs) or discard (read and drop what comes meanwhile).
  Step lingerChecked(CoreConnection& connection, std::size_t unacknowledged, Clock::time_point now);

  // Memory freed: those in line that may go on now, first come first served,
  // and the overdraft's next holder. To be settled again.
  std::span<CoreConnection* const> resumeWaiting();
  // Lingering connections due to be checked (lingerChecked()).
  std::span<CoreConnection* const> dueChecks(Clock::time_point now);
  // When dueChecks() has something next; max() when nothing lingers.
  Clock::time_point nextDeadline() const;
  bool anyWaitingForMemory() const { return !waitingForMemory_.empty(); }

  // The kernel holds nothing of the connection any more: uncounted and
  // unlisted. The back end frees it.
  void forget(CoreConnection& connection);

  // What the connection may add to what it holds now.
  std::size_t spareFor(const CoreConnection& connection, std::size_t pending = 0) const;
  // Counts what it holds now (beside `pending` bytes of answers being built).
  void recharge(CoreConnection& connection, std::size_t pending = 0);

  http::SessionScratch& scratch() { return scratch_; }
  // Bytes taken from the allocator and let go since the back end last gave
  // memory back to the system.
  std::size_t& churn() { return churn_; }
  // The back end gave freed memory back to the system (when it ran out of
  // work, after churn() passed its threshold).
  void memoryReturned() { churn_ = busyTrimmedAt_ = 0; }
  // Whether to give freed memory back now although the loop stays busy:
  // buffers that grow as clients send (heads arriving a kilobyte at a time
  // on many connections) leave the heap in pieces that a busy loop would
  // otherwise keep for as long as the load lasts.
  bool returnMemoryWhileBusy() {
    if (churn_ < busyTrimmedAt_ + busyTrimBytes) return false;
    busyTrimmedAt_ = churn_;
    return true;
  }
  const MemoryBudget& budget() const { return budget_; }

 private:
  struct Check {
    Clock::time_point due;
    CoreConnection* connection;
  };

  bool answer(CoreConnection& connection, std::string_view input, bool fromInbox,
              std::string& output);
  std::size_t heldBytes(const CoreConnection& connection, std::size_t pending = 0) const;
  void waitForMemory(CoreConnection& connection, std::size_t spareNeeded);
  void leaveLine(CoreConnection& connection);
  void overdraw();
  Step endConversation(CoreConnection& connection, bool pause, Clock::time_point now);
  void listLingerCheck(CoreConnection& connection, Clock::time_point now);
  void unlistChecks(CoreConnection& connection);
  void unlistOptions(CoreConnection& connection);

  http::HandlerFunction handler_;
  http::SessionScratch scratch_;
  MemoryBudget budget_;
  std::deque<CoreConnection*> waitingForMemory_;  // in the order they began to wait
  CoreConnection* overdraft_ = nullptr;           // may go beyond the budget
  std::vector<CoreConnection*> resumed_;
  // Pauses all last the same, and checks come at one interval: each list is
  // in order of its deadlines.
  std::deque<Check> pauses_;
  std::deque<Check> checks_;
  std::vector<CoreConnection*> due_;
  // Waiting for their first bytes without options, oldest first (linked
  // through the connections, so that one closed leaves at no cost).
  CoreConnection* optionsFirst_ = nullptr;
  CoreConnection* optionsLast_ = nullptr;
  std::vector<CoreConnection*> optionsDue_;
  std::size_t churn_ = 0;
  std::size_t busyTrimmedAt_ = 0;
};

}  // namespace mirabolte::server
