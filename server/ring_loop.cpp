#include "server/ring_loop.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "net/system_error.h"
#include "server/connection_options.h"
#include "server/socket_command.h"
#include "server/system_memory.h"
#include "server/unacknowledged.h"

namespace mirabolte::server {

using http::HandlerFunction;
using http::Session;
namespace {

// Provided buffers: a request head of a probe fits one, and a full set covers
// a completion for each of as many connections as are usually busy at once.
// A connection that finds none left is armed again in the next pass.
constexpr unsigned receiveBufferCount = 128;
constexpr unsigned receiveBufferSize = 1024;
// What a receive that stays armed may bring in one pass, at most.
constexpr std::size_t armedReceiveBytes = std::size_t{receiveBufferCount} * receiveBufferSize;

// A pass's answers fill batches of this size one after another, blocks from
// the heap that never grow or move: one batch grown to hold a busy pass would
// be pages mapped, faulted in, copied and unmapped every few passes. A full
// batch's sends go at once. A pass of 64 clients pipelining 16 probes fills
// about ten; at most this many wait for reuse while traffic lasts, a few once
// it stops.
constexpr std::size_t batchBytes = 16 * 1024;
static_assert(batchBytes < largeBufferBytes, "batches come from the heap");
constexpr std::size_t keptSpareBatches = 8;
constexpr std::size_t keptIdleBatches = 2;
// Storage a pass may leave grown for the next (see EventLoop).
constexpr std::size_t keptOutputBytes = 64 * 1024;
constexpr std::size_t keptListEntries = 1024;
constexpr std::size_t trimAfterChurn = 64 * 1024;

// A large head is received straight into its inbox, this much at a time at
// most, rather than a provided buffer at a time and a copy.
constexpr std::size_t inboxReceiveBytes = 64 * 1024;

// Lists a burst of connections grew are given back after it, rather than
// pin the heap where they were made.
template <typename List>
void clearList(List& list, std::size_t& churn) {
  list.clear();
  if (list.capacity() <= keptListEntries) return;
  churn += list.capacity() * sizeof(typename List::value_type);
  List().swap(list);
}

// What a completion is for: the low bits of its user data. Connections are
// aligned well beyond eight bytes, so a pointer keeps its low three bits free.
enum Tag : std::uint64_t {
  acceptTag = 0,      // the watch on the listener, or an accept (listenerWatchData, acceptData)
  receiveTag = 1,     // a connection's receive
  freshSendTag = 2,   // a send that does not wait (the rest is its FreshSend)
  outboxSendTag = 3,  // a send of the outbox, which waits for the socket
  handOverTag = 4,    // a connection passed from the accepting loop (res: its descriptor)
  optionTag = 5,      // a socket option that failed (descriptor above the tag)
  ignoredTag = 6,     // a cancel, shutdown or close that failed: nothing to do
  ringTag = 7,        // the ring's own (Ring::ownUserData)
};
static_assert(Ring::ownUserData == ringTag);
constexpr std::uint64_t tagMask = 7;
// A connection's question to its socket once its last answer is sent (what
// is unacknowledged): its receive's tag with the bit above set (connections
// are aligned to 16 bytes).
constexpr std::uint64_t acknowledgedCheckBit = 8;
// The watch on the connection slots' wake-up: a tag with nothing above it
// otherwise, so never a connection's or a descriptor's.
constexpr std::uint64_t slotsWakeData = (std::uint64_t{1} << 3) | ignoredTag;
constexpr std::uint64_t pointerMask = ~tagMask;
constexpr std::uint64_t listenerWatchData = acceptTag;
constexpr std::uint64_t acceptData = (1 << 3) | acceptTag;

// An accept that takes what waits and then ends with EAGAIN rather than wait
// for more: IORING_ACCEPT_DONTWAIT (Linux 6.10), absent from older headers.
constexpr std::uint16_t acceptWithoutWaiting = 1U << 1;

// The ring's only operations and flags.
constexpr std::uint8_t ringOperations[] = {
    IORING_OP_POLL_ADD, IORING_OP_RECV,         IORING_OP_SEND,     IORING_OP_URING_CMD,
    IORING_OP_CLOSE,    IORING_OP_ASYNC_CANCEL, IORING_OP_MSG_RING, IORING_OP_PROVIDE_BUFFERS,
    IORING_OP_ACCEPT};
constexpr std::uint8_t ringFlags = IOSQE_BUFFER_SELECT | IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;

std::uint64_t tagged(const void* pointer, Tag tag) {
  return reinterpret_cast<std::uintptr_t>(pointer) | tag;
}
std::uint64_t taggedDescriptor(int fd, Tag tag) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 3) | tag;
}

}  // namespace

struct alignas(16) RingLoop::Connection : CoreConnection {
  explicit Connection(int socket) : fd(socket) {}

  int fd;
  // Its send in this pass's batch, or none yet.
  std::uint32_t freshIndex = noFresh;
  static constexpr std::uint32_t noFresh = ~std::uint32_t{0};
  // The flags are bits: an idle connection costs what this struct holds.
  bool receiving : 1 = false;  // a receive is armed: its last completion is still to come
  bool multishot : 1 = false;  // that receive stays armed after each completion with data
  // Input may wait in the socket unread: the last receive left some, or
  // receiving was stopped.
  bool inputMayWait : 1 = false;
  bool receiveCanceled : 1 = false;
  bool finished : 1 = false;  // closed or closing: nothing more is done for it
  bool touched : 1 = false;   // in this pass's list of connections to settle
  bool queued : 1 = false;    // in the ready list
  bool waitingForBuffer : 1 = false;
  // Its receive reads straight into the inbox (receiveRoom bytes of it), which
  // must then stay where it is.
  bool receivingIntoInbox : 1 = false;
  // While it waits for memory, its "receive" is a watch for the client
  // leaving (POLL_ADD), cancelled when it goes on.
  bool watchingForLeave : 1 = false;
  // The question asked behind its last answer (queueAcknowledgedCheck): in
  // the kernel, answered, and whether the client had acknowledged it all.
  bool checking : 1 = false;
  bool checked : 1 = false;
  bool allAcknowledged : 1 = false;
};

std::unique_ptr<RingLoop> RingLoop::make(HandlerFunction handler, std::size_t budgetBytes) {
  Ring::Setup setup;
  setup.entries = 512;
  setup.completionEntries = 4096;
  // Completions are run when this thread asks for them, in a batch, and by
  // this thread only.
  setup.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER |
                IORING_SETUP_DEFER_TASKRUN;
  setup.bufferCount = receiveBufferCount;
  setup.bufferSize = receiveBufferSize;
  setup.operations = ringOperations;
  setup.submissionFlags = ringFlags;
  std::unique_ptr<Ring> ring = Ring::open(setup);
  if (ring == nullptr) return nullptr;
  // A kernel or sandbox may make rings yet refuse to run them: find out now,
  // while the service can still serve without one.
  if (!ring->enter(0, nullptr)) {
    errno = ring->failure();
    return nullptr;
  }
  return std::unique_ptr<RingLoop>(new RingLoop(handler, std::move(ring), budgetBytes));
}

RingLoop::RingLoop(HandlerFunction handler, std::unique_ptr<Ring> ring, std::size_t budgetBytes)
    : core_(handler, budgetBytes), ring_(std::move(ring)) {
  // Receives stay armed only with a buffer ring: with buffers provided by
  // entries, one armed again after the set ran dry was seen never to
  // complete.
  multishotReceives_ = ring_->hasBufferRing();
  building_ = takeBatch();
  touched_.reserve(64);
  ready_.reserve(64);
  passing_.reserve(64);
}

RingLoop::~RingLoop() = default;

bool RingLoop::acceptFor(int listener, std::string listenerAddress, int backlog,
                         std::vector<int> others) {
  listener_ = listener;
  others_ = std::move(others);
  accepting_ = std::make_unique<AcceptDriver>(std::move(listenerAddress), slots_);
  listenBacklog_ = static_cast<std::size_t>(std::max(1, backlog));
  listenerWatch_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  if (listenerWatch_ < 0 || epoll_ctl(listenerWatch_, EPOLL_CTL_ADD, listener, &event) != 0) {
    return false;
  }
  watchListener();
  if (slots_ != nullptr && slots_->wakeFd() >= 0) watchSlots();
  // Connections may already wait.
  accepting_->listenerReady();
  return true;
}

std::string RingLoop::run() {
  while (serveOnce()) {
  }
  return error_;
}

bool RingLoop::serveOnce(bool mayWait) {
  const bool sendsAwaited = std::any_of(inFlight_.begin(), inFlight_.end(),
                                        [](const auto& batch) { return batch->awaited; });
  // An accept already queued completes within the enter that submits it.
  const bool acceptDue = accepting_ && !acceptQueued_ && accepting_->due(Clock::now());
  unsigned waitFor = mayWait && ready_.empty() && !acceptDue && !sendsAwaited ? 1 : 0;
  std::optional<Clock::time_point> deadline;
  if (const Clock::time_point next = core_.nextDeadline(); next != Clock::time_point::max()) {
    deadline = next;
  }
  if (const auto pauseEnd = accepting_ ? accepting_->pauseEnd() : std::nullopt;
      pauseEnd && (!deadline || *pauseEnd < *deadline)) {
    deadline = pauseEnd;
  }
  if (const auto retry = ring_->provisionRetry(); retry && (!deadline || *retry < *deadline)) {
    deadline = retry;
  }
  timespec timeout{};
  const timespec* limit = nullptr;
  if (deadline && waitFor > 0) {
    const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timeout.tv_sec = seconds.count();
    timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
    limit = &timeout;
  }
  if (waitFor > 0 && core_.churn() >= trimAfterChurn) {
    // About to wait after a burst: if nothing is ready, give back first,
    // the last answers' batches too once they are known to be sent.
    if (ring_->enter(0, nullptr) && ring_->completions().empty()) {
      concludeFreshSends(ring_->entriesTaken());
      if (inFlight_.empty()) returnFreedMemory();
      // Connections the sends' end touched settle before the loop waits.
      if (!touched_.empty()) waitFor = 0;
    }
  }
  if (!ring_->enter(waitFor, limit)) {
    // Its operations can no longer be followed: their connections would
    // hang unanswered, or the loop would spin on a ring that does nothing.
    error_ = "io_uring_enter: " + net::systemErrorText(ring_->failure());
    return false;
  }
  provisionsAtEnter_ = ring_->provisions();
  // What the kernel took by now has completed, and posted what it will.
  const std::uint64_t takenAtEnter = ring_->entriesTaken();

  completed_.clear();
  for (;;) {
    const std::span<io_uring_cqe> completions = ring_->completions();
    if (completions.empty()) break;
    completed_.insert(completed_.end(), completions.begin(), completions.end());
    ring_->done(completions.size());
  }
  // Sends first: a connection whose answers are known to have left takes
  // what it received at once, rather than keep it until they have.
  for (const io_uring_cqe& completion : completed_) {
    if ((completion.user_data & tagMask) == freshSendTag) handle(completion);
  }
  concludeFreshSends(takenAtEnter);
  for (const io_uring_cqe& completion : completed_) {
    if ((completion.user_data & tagMask) != freshSendTag) handle(completion);
  }
  clearList(completed_, core_.churn());
  // Output grown past the usual stays while traffic lasts (pipelined bursts
  // would otherwise map and unmap it every pass); it goes when the loop next
  // runs out of work.
  if (!outputGrown_ && answerScratch_.capacity() > keptOutputBytes) {
    outputGrown_ = true;
    core_.churn() += trimAfterChurn;
  }

  serveReady();
  checkLingering();
  if (accepting_ && accepting_->due(Clock::now())) acceptWaiting();
  settleTouched();
  if (resumeWaiting()) settleTouched();
  queueFreshSends();
  // Only the heap: buffers and batches may still be in the kernel's hands.
  if (core_.returnMemoryWhileBusy()) returnFreeMemory();
  return error_.empty();
}

void RingLoop::handle(const io_uring_cqe& completion) {
  const std::uint64_t data = completion.user_data;
  if (data == slotsWakeData) {
    // A connection slot freed after none was: accepting (due() again) goes
    // on in this pass.
    if ((completion.flags & IORING_CQE_F_MORE) == 0) watchSlots();
    slots_->woken();
    return;
  }
  const auto tag = static_cast<Tag>(data & tagMask);
  switch (tag) {
    case acceptTag:
      if (data == acceptData) {
        accepted(completion.res, completion.flags);
        return;
      }
      // The listener has connections waiting (or the watch ended: renew it).
      if ((completion.flags & IORING_CQE_F_MORE) == 0) watchListener();
      accepting_->listenerReady();
      return;
    case receiveTag:
      if ((data & acknowledgedCheckBit) != 0) {
        acknowledgedChecked(
            *reinterpret_cast<Connection*>(data & pointerMask & ~acknowledgedCheckBit),
            completion.res);
        return;
      }
      received(*reinterpret_cast<Connection*>(data & pointerMask), completion.res,
               completion.flags);
      return;
    case freshSendTag: {
      FreshSend& send = *reinterpret_cast<FreshSend*>(data & pointerMask);
      send.done = true;
      sentFresh(*send.connection, completion.res, send);
      if (--send.batch->unfinished == 0) retire(*send.batch);
      return;
    }
    case outboxSendTag:
      sentOutbox(*reinterpret_cast<Connection*>(data & pointerMask), completion.res);
      return;
    case handOverTag:
      // A passed connection (res is its descriptor), or, on the accepting
      // loop, a pass that failed (the descriptor is in the user data).
      if (completion.res >= 0) {
        adopt(completion.res, true);
      } else {
        adopt(static_cast<int>(data >> 3), true);
      }
      return;
    case optionTag:
      // A kernel without socket commands: set this connection's options
      // directly, and every later one's too.
      if (socketCommandRefused(completion.res)) {
        ringSetsOptions_ = false;
        setConnectionOptions(static_cast<int>(data >> 3));
      }
      return;
    case ringTag:
      ring_->ownCompleted(completion);
      return;
    case ignoredTag:
    default:
      return;
  }
}

// The ring watches the listener only through a poller, and nothing of the
// ring waits on the listener itself: an operation left waiting there would
// hold it open in the kernel after the process ends, until the ring is torn
// down (measured: the port stayed taken for up to 70 ms after a kill, in 94
// kills of 100), and a service restarted at once could not listen on its
// port.
void RingLoop::watchListener() {
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_POLL_ADD;
  entry.fd = listenerWatch_;
  entry.poll32_events = POLLIN;
  entry.len = IORING_POLL_ADD_MULTI;
  entry.user_data = listenerWatchData;
}

// The accepting loop waits for a slot to free while all are taken; loops on
// other threads free them.
void RingLoop::watchSlots() {
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_POLL_ADD;
  entry.fd = slots_->wakeFd();
  entry.poll32_events = POLLIN;
  entry.len = IORING_POLL_ADD_MULTI;
  entry.user_data = slotsWakeData;
}

// Accepts what waits. On the ring: one accept that takes every connection
// waiting, each a completion, and ends with EAGAIN rather than wait, all
// within the enter that submits it, with no call of its own. It never
// outlives that enter, so a pause or anything else that stops accepting has
// nothing to cancel: no accept is queued until accepting is due again. It
// may take a whole backlog, so it is made only while the connection slots
// have room for one; nearer the cap, and where the kernel cannot accept so,
// with direct calls, a pass's share at a time and no more than the slots
// free. Either way each result takes the accept loop's steps (AcceptDriver).
void RingLoop::acceptWaiting() {
  if (acceptsOnRing_ && accepting_->room() >= listenBacklog_) {
    if (acceptQueued_) return;
    io_uring_sqe& entry = ring_->nextEntry();
    entry.opcode = IORING_OP_ACCEPT;
    entry.fd = listener_;
    entry.ioprio = IORING_ACCEPT_MULTISHOT | acceptWithoutWaiting;
    // Blocking sockets: the ring waits for them, where a non-blocking one
    // would have it answer "try again".
    entry.accept_flags = SOCK_CLOEXEC;
    entry.user_data = acceptData;
    acceptQueued_ = true;
    return;
  }
  constexpr int acceptsPerPass = 64;
  for (int count = 0; count < acceptsPerPass && !accepting_->full(); ++count) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (!acceptedOne(fd >= 0 ? fd : -errno)) return;
  }
}

void RingLoop::accepted(int result, std::uint32_t flags) {
  if ((flags & IORING_CQE_F_MORE) == 0) acceptQueued_ = false;
  if (result == -EINVAL && acceptsOnRing_) {
    // A kernel without such accepts (before 6.10) refuses the entry; a
    // listener that no longer listens fails the same way. The direct call
    // tells them apart: it accepts, or fails as it would have anyway.
    acceptsOnRing_ = false;
    return;
  }
  acceptedOne(result);
}

bool RingLoop::acceptedOne(int result) {
  switch (accepting_->after(result >= 0 ? 0 : -result, Clock::now())) {
    case AcceptAction::serve:
      serveAccepted(result);
      return true;
    case AcceptAction::acceptAgain:
      return true;
    case AcceptAction::stop:
      error_ = accepting_->error();
      return false;
    case AcceptAction::waitForReady:
    case AcceptAction::pauseThenRetry:
      return false;
  }
  return false;
}

void RingLoop::serveAccepted(int fd) {
  if (nextLoop_ == 0 || others_.empty()) {
    adopt(fd, true);
  } else {
    // Passed as a message that completes on the other loop's ring.
    io_uring_sqe& entry = ring_->nextEntry();
    entry.opcode = IORING_OP_MSG_RING;
    entry.fd = others_[nextLoop_ - 1];
    entry.addr = IORING_MSG_DATA;
    entry.len = static_cast<std::uint32_t>(fd);
    entry.off = handOverTag;
    entry.flags = IOSQE_CQE_SKIP_SUCCESS;
    entry.user_data = taggedDescriptor(fd, handOverTag);
  }
  nextLoop_ = (nextLoop_ + 1) % (others_.size() + 1);
}

// Both complete silently unless they fail, and then nothing is to be done:
// the operation was over, or the socket is being closed anyway.
void RingLoop::cancel(std::uint64_t userData, std::uint8_t linkFlags) {
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_ASYNC_CANCEL;
  entry.addr = userData;
  entry.flags = IOSQE_CQE_SKIP_SUCCESS | linkFlags;
  entry.user_data = ignoredTag;
}

void RingLoop::adoptConnection(int fd) {
  // The ring waits for a blocking socket; for a non-blocking one it would
  // answer "try again".
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  adopt(fd, false);
}

void RingLoop::adopt(int fd, bool optionsWanted) {
  auto* connection = new Connection(fd);
  ++connectionCount_;
  core_.churn() += sizeof(Connection);
  connection->optionsSet = !optionsWanted;
  core_.optionsPending(*connection, Clock::now());
  queueReceive(*connection, {}, false, false);
}

// Queued ahead of what is queued next for the connection (its answers'
// send), so they act on it.
void RingLoop::setOptions(Connection& connection) {
  if (!ringSetsOptions_) {
    setConnectionOptions(connection.fd);
    return;
  }
  for (const ConnectionOption& option : connectionOptions) {
    io_uring_sqe& entry = ring_->nextEntry();
    prepareSetOption(entry, connection.fd, option.level, option.name, &option.value);
    entry.flags = IOSQE_CQE_SKIP_SUCCESS;
    entry.user_data = taggedDescriptor(connection.fd, optionTag);
  }
}

// A connection's first receive is made once: most probes send one request
// and are closed after its answer, with no receive left to cancel. Later ones
// stay armed (multishot, where buffers go back through a buffer ring) while
// the connection is read, so that a kept connection's requests cost no
// receive each; the loop cancels one when it stops reading. A receive that
// finds no free buffer ends (-ENOBUFS) and is made again once buffers are
// back, rather than wait for an event on its socket that may never come. A
// receive into `room` (a large head's inbox) reads there instead.
void RingLoop::queueReceive(Connection& connection, std::span<char> room, bool socketEmpty,
                            bool multishot) {
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_RECV;
  entry.fd = connection.fd;
  // When the client is known to wait for an answer, trying to read first
  // would find nothing.
  entry.ioprio = socketEmpty ? IORING_RECVSEND_POLL_FIRST : 0;
  connection.multishot = false;
  if (room.empty()) {
    entry.flags = IOSQE_BUFFER_SELECT;
    entry.buf_group = 0;
    if (multishot && multishotReceives_) {
      entry.ioprio |= IORING_RECV_MULTISHOT;
      connection.multishot = true;
    }
  } else {
    entry.addr = reinterpret_cast<std::uintptr_t>(room.data());
    entry.len = static_cast<std::uint32_t>(room.size());
    connection.receivingIntoInbox = true;
  }
  entry.user_data = tagged(&connection, receiveTag);
  connection.receiving = true;
  connection.receiveCanceled = false;
}

void RingLoop::stopReceiving(Connection& connection) {
  connection.inputMayWait = true;
  if (!connection.receiving || connection.receiveCanceled) return;
  connection.receiveCanceled = true;
  cancel(tagged(&connection, receiveTag));
}

void RingLoop::touch(Connection& connection) {
  if (connection.touched) return;
  connection.touched = true;
  touched_.push_back(&connection);
}

void RingLoop::received(Connection& connection, int result, std::uint32_t flags) {
  // A receive that stays armed says so in each completion but its last.
  connection.receiving = (flags & IORING_CQE_F_MORE) != 0;
  touch(connection);
  if (connection.watchingForLeave) {
    // The client closed or reset its side while the connection waited for
    // memory (or the watch was cancelled as it goes on).
    connection.watchingForLeave = false;
    if (result > 0 && !connection.finished) core_.clientLeft(connection);
    return;
  }
  if (result >= 0) connection.inputMayWait = (flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
  std::string& output = answerScratch_;
  output.clear();
  if (connection.receivingIntoInbox) {
    connection.receivingIntoInbox = false;
    if (result > 0 && !connection.finished) {
      answered(connection,
               core_.arrivedInRoom(connection, static_cast<std::size_t>(result), output));
      return;
    }
    core_.roomUnused(connection);
  } else if ((flags & IORING_CQE_F_BUFFER) != 0) {
    const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    if (result > 0 && !connection.finished) {
      const std::string_view bytes(ring_->buffer(id), static_cast<std::size_t>(result));
      answered(connection, core_.arrived(connection, bytes, output));
    }
    ring_->giveBack(id);
    return;
  }
  if (connection.finished) return;
  if (result == 0) {
    core_.inputEnded(connection, output);
    answered(connection, true);
  } else if (result == -EINVAL && connection.multishot) {
    // A kernel without receives that stay armed: one per arrival from now on.
    multishotReceives_ = false;
  } else if (result == -ENOBUFS) {
    // The set was empty after every provision made so far: wait for the next.
    connection.waitingForBuffer = true;
    waitingForBuffers_.push_back(&connection);
    provisionsBeforeWait_ = provisionsAtEnter_;
  } else if (result < 0 && result != -ECANCELED) {
    // A receive that fails mid-conversation ends it without an answer.
    finish(connection);
  }
}

// After the core took an arrival: the answers it made join this pass's batch.
void RingLoop::answered(Connection& connection, bool kept) {
  if (!kept) {
    finish(connection);
    return;
  }
  std::string& output = answerScratch_;
  addOutput(connection, output);
  if (output.size() > keptOutputBytes) {
    // A redirect to a long path: its copies go as soon as it is in the batch.
    core_.churn() += output.capacity();
    std::string().swap(output);
  }
}

// Adds answers to this pass's batch; a connection's answers of one pass
// stay together, so they leave in one send. The caller settles the
// connection (touch()) after.
void RingLoop::addOutput(Connection& connection, std::string_view output) {
  if (output.empty()) return;
  if (core_.optionsDue(connection)) setOptions(connection);
  if (connection.freshIndex == Connection::noFresh && !building_->bytes.empty() &&
      building_->bytes.size() + output.size() > batchBytes) {
    // Full: its sends go now, and these answers start the next batch.
    queueFreshSends();
  }
  std::string& bytes = building_->bytes;
  std::vector<FreshSend>& sends = building_->sends;
  if (connection.freshIndex == Connection::noFresh) {
    connection.freshIndex = static_cast<std::uint32_t>(sends.size());
    sends.push_back({&connection, building_.get(), bytes.size(), 0});
  } else {
    FreshSend& send = sends[connection.freshIndex];
    if (send.offset + send.size != bytes.size()) {
      // Others answered in between: move this connection's earlier answers
      // to the end, where the new ones follow.
      const std::size_t offset = bytes.size();
      bytes.append(bytes, send.offset, send.size);
      send.offset = offset;
    }
  }
  bytes.append(output);
  sends[connection.freshIndex].size += output.size();
  connection.outgoing = static_cast<std::uint32_t>(sends[connection.freshIndex].size);
  // Counted at once, so the next connection of the pass sees what is left.
  core_.recharge(connection);
}

void RingLoop::sentFresh(Connection& connection, int result, const FreshSend& send) {
  connection.sending = false;
  connection.outgoing = 0;
  touch(connection);
  if (connection.finished) return;
  if (result == -EAGAIN || result == -EINTR) result = 0;
  // What the socket did not take goes from the outbox, by a send that waits;
  // a closing connection is closed only after that one took it all. A
  // failure means the client went away: only this connection ends.
  const std::string_view handed =
      std::string_view(send.batch->bytes).substr(send.offset, send.size);
  if (result < 0 || !core_.taken(connection, handed, static_cast<std::size_t>(result))) {
    finish(connection);
  }
}

// Sends complete within the enter() that submits them, and only those the
// socket did not take whole post a completion. So once the kernel has taken
// a batch's sends and every completion it posted since is in, a send that
// posted none took all it was given. While the kernel holds completions
// back for want of room, any send may still be one of those.
void RingLoop::concludeFreshSends(std::uint64_t entriesTaken) {
  if (inFlight_.empty() || ring_->completionsHeldBack()) return;
  // From the last: retiring a batch takes it out of the list.
  for (std::size_t index = inFlight_.size(); index-- > 0;) {
    OutputBatch& batch = *inFlight_[index];
    if (batch.lastEntry > entriesTaken) continue;
    for (FreshSend& send : batch.sends) {
      if (send.done) continue;
      send.done = true;
      sentFresh(*send.connection, static_cast<int>(send.size), send);
    }
    retire(batch);
  }
}

// A batch whose sends have all completed is kept for reuse, a few at most.
void RingLoop::retire(OutputBatch& batch) {
  const auto place = std::find_if(inFlight_.begin(), inFlight_.end(),
                                  [&](const auto& held) { return held.get() == &batch; });
  std::unique_ptr<OutputBatch> retired = std::move(*place);
  inFlight_.erase(place);
  retired->clear();
  // A connection's answers of one pass stay together, and may have grown
  // their batch past its size: that one is not kept.
  if (retired->bytes.capacity() <= batchBytes && spare_.size() < keptSpareBatches) {
    spare_.push_back(std::move(retired));
  } else {
    core_.churn() += retired->bytes.capacity();
  }
}

std::unique_ptr<RingLoop::OutputBatch> RingLoop::takeBatch() {
  if (spare_.empty()) {
    auto batch = std::make_unique<OutputBatch>();
    batch->bytes.reserve(batchBytes);
    batch->sends.reserve(64);
    return batch;
  }
  std::unique_ptr<OutputBatch> batch = std::move(spare_.back());
  spare_.pop_back();
  return batch;
}

void RingLoop::sentOutbox(Connection& connection, int result) {
  connection.sending = false;
  touch(connection);
  if (connection.finished) return;
  if (result < 0) {
    finish(connection);
    return;
  }
  core_.taken(connection, connection.spill.outbox().view(), static_cast<std::size_t>(result));
}

// Decides what follows for each connection this pass touched: send its
// answers, close, pause, read on, or wait.
void RingLoop::settleTouched() {
  // Buffers given back in this pass are provided again before any receive
  // queued below asks for one.
  ring_->provideBuffers();
  rearmWaitingForBuffers();
  // By index: settling one may touch another (overdraw).
  for (std::size_t index = 0; index < touched_.size(); ++index) {
    Connection* connection = touched_[index];
    connection->touched = false;
    settle(*connection);
  }
  clearList(touched_, core_.churn());
}

void RingLoop::settle(Connection& connection) {
  if (connection.finished) {
    forgetIfDone(connection);
    return;
  }
  // Its answers wait in this pass's batch: it settles once they are sent.
  if (connection.freshIndex != Connection::noFresh) return;
  for (;;) {
    Step step = core_.settle(connection, Clock::now());
    if (core_.optionsDue(connection)) setOptions(connection);
    if (step == Step::askAcknowledged) {
      if (connection.checking) return;  // its answer settles it again
      step = askedAcknowledged(connection);
    }
    switch (step) {
      case Step::wait:
      case Step::askAcknowledged:
        return;
      case Step::shutDownThenClose:
        shutdown(connection.fd, SHUT_WR);
        [[fallthrough]];
      case Step::close:
        finish(connection);
        forgetIfDone(connection);
        return;
      case Step::shutDownThenLinger:
        linger(connection);
        continue;
      case Step::waitForMemory:
        // Brought back by resumeWaiting once memory frees; meanwhile it
        // watches for its client leaving, unless it has seen it leave.
        if (!connection.receiving) {
          if (!connection.clientLeft) watchForLeave(connection);
        } else if (!connection.watchingForLeave) {
          stopReceiving(connection);
        }
        return;
      case Step::sendOutbox:
        stopReceiving(connection);
        queueOutboxSend(connection);
        return;
      case Step::answer:
        // Stop taking input until the inbox is answered: what the client
        // sends meanwhile waits in its socket.
        stopReceiving(connection);
        if (!connection.queued) {
          connection.queued = true;
          ready_.push_back(&connection);
        }
        return;
      case Step::endInput:
        // Nothing more will come: an answer that waited for the rest of a
        // body goes out, then the connection ends.
        answerScratch_.clear();
        core_.inputEnded(connection, answerScratch_);
        if (!answerScratch_.empty()) {
          answered(connection, true);
          return;
        }
        continue;
      case Step::read:
      case Step::discard:
        if (readOn(connection)) return;
        continue;
    }
  }
}

// Keeps a receive armed while the connection reads (or lingers, dropping
// what comes). False when it must wait for memory first.
bool RingLoop::readOn(Connection& connection) {
  if (connection.waitingForBuffer) return true;
  // Waiting for the client: keep what it sent of its next request, no more.
  core_.idle(connection);
  if (connection.receiving) {
    if (!connection.multishot) return true;
    // A receive that stays armed reads on only while the budget has room for
    // all it may bring before the loop hears of it (a pass's worth of
    // buffers); then one receive at a time, each counted as it lands.
    if (core_.readLimit(connection, receiveBufferSize) == 0) {
      stopReceiving(connection);
      return false;
    }
    if (core_.spareFor(connection) < armedReceiveBytes) stopReceiving(connection);
    // The rest of a long request is read straight into the inbox, counted
    // before it arrives, once this receive (a buffer and a copy a kilobyte,
    // counted only after) ends.
    if (ConnectionCore::readsIntoInbox(connection)) stopReceiving(connection);
    return true;
  }
  const std::size_t limit = core_.readLimit(connection, inboxReceiveBytes);
  if (limit == 0) return false;
  queueReceive(connection, core_.readRoom(connection, limit, limit), false,
               core_.spareFor(connection) >= armedReceiveBytes);
  return true;
}

void RingLoop::queueOutboxSend(Connection& connection) {
  const std::string_view pending = connection.spill.outbox().view();
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_SEND;
  entry.fd = connection.fd;
  entry.addr = reinterpret_cast<std::uintptr_t>(pending.data());
  entry.len = static_cast<std::uint32_t>(std::min<std::size_t>(pending.size(), 1u << 30));
  // Waits for the socket to take it all; the outbox is not touched meanwhile.
  entry.msg_flags = MSG_NOSIGNAL | MSG_WAITALL;
  entry.user_data = tagged(&connection, outboxSendTag);
  connection.sending = true;
}

void RingLoop::queueFreshSends() {
  OutputBatch& batch = *building_;
  for (FreshSend& send : batch.sends) {
    Connection& connection = *send.connection;
    connection.freshIndex = Connection::noFresh;
    if (connection.finished) {
      send.done = true;
      forgetIfDone(connection);
      continue;
    }
    const bool closing = ConnectionCore::lastAnswer(connection);
    const bool corked = ConnectionCore::corkWithEnd(connection);
    // The send and the check linked behind it go in one submission; where
    // they cannot, the check is made directly once the send is done.
    const bool asks = closing && !corked && ringChecksAcknowledged_ && ring_->roomFor(2);
    io_uring_sqe& entry = ring_->nextEntry();
    entry.opcode = IORING_OP_SEND;
    entry.fd = connection.fd;
    entry.addr = reinterpret_cast<std::uintptr_t>(batch.bytes.data() + send.offset);
    entry.len = static_cast<std::uint32_t>(send.size);
    // Never waits for the socket; one it did not take whole fails, with the
    // count it took, and so is the only kind that posts a completion. An
    // answer before a pause waits in the socket for the shutdown, queued once
    // this send is known to have taken it all, to join it in one segment.
    entry.msg_flags = MSG_DONTWAIT | MSG_WAITALL | MSG_NOSIGNAL | (corked ? MSG_MORE : 0);
    entry.flags = IOSQE_CQE_SKIP_SUCCESS | (asks ? IOSQE_IO_HARDLINK : 0);
    entry.user_data = tagged(&send, freshSendTag);
    connection.sending = true;
    ++batch.unfinished;
    if (closing) {
      // Closed, or shut down, once the send is known to have taken
      // everything.
      if (asks) queueAcknowledgedCheck(connection);
      batch.awaited = true;
    } else if (!connection.stalled && !connection.inputEnded && !connection.spill.hasInbox() &&
               !connection.waitingForMemory &&
               (connection.receiving ? !connection.receiveCanceled
                                     : core_.spareFor(connection) >= receiveBufferSize)) {
      // The next request is read for in the same submission as this answer,
      // or by the receive that stays armed: the client sends it once it has
      // the answer, and that wakes the loop.
      if (!connection.receiving) queueReceive(connection, {}, !connection.inputMayWait);
    } else {
      // What it does next waits for this send.
      batch.awaited = true;
    }
  }
  batch.lastEntry = ring_->entriesQueued();
  // What the answers hold goes back to the budget only once they are sent.
  if (core_.anyWaitingForMemory()) batch.awaited = true;
  if (batch.unfinished == 0) {
    batch.clear();
    return;
  }
  inFlight_.push_back(std::move(building_));
  building_ = takeBatch();
}

void RingLoop::rearmWaitingForBuffers() {
  if (waitingForBuffers_.empty() || ring_->provisions() == provisionsBeforeWait_) return;
  for (Connection* connection : waitingForBuffers_) {
    connection->waitingForBuffer = false;
    touch(*connection);
  }
  clearList(waitingForBuffers_, core_.churn());
}

// Cancels the receive and closes, in that order; after this nothing names
// the descriptor again. The end of output went first where the connection
// lingered (linger()).
void RingLoop::queueClose(Connection& connection) {
  if (connection.receiving && !connection.receiveCanceled) {
    connection.receiveCanceled = true;
    cancel(tagged(&connection, receiveTag), IOSQE_IO_HARDLINK);
  }
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_CLOSE;
  entry.fd = connection.fd;
  entry.flags = IOSQE_CQE_SKIP_SUCCESS;
  entry.user_data = ignoredTag;
}

// Closes the connection now (nothing of its output is pending); it is freed
// once the kernel holds no operation of it.
void RingLoop::finish(Connection& connection) {
  if (connection.finished) return;
  connection.finished = true;
  if (connection.sending) cancel(tagged(&connection, outboxSendTag));
  queueClose(connection);
}

void RingLoop::forgetIfDone(Connection& connection) {
  if (!connection.finished || connection.receiving || connection.sending || connection.checking ||
      connection.touched || connection.queued || connection.waitingForBuffer ||
      connection.freshIndex != Connection::noFresh) {
    return;
  }
  core_.forget(connection);
  core_.churn() += sizeof(Connection);
  delete &connection;
  --connectionCount_;
  if (slots_ != nullptr) slots_->giveBack();
}

// Asked right behind a last answer's send, linked to it in the same enter: a
// nearby client has acknowledged the answer by the time its send returns,
// and the connection is then shut down and closed without a linger.
void RingLoop::queueAcknowledgedCheck(Connection& connection) {
  static_assert(alignof(Connection) > acknowledgedCheckBit);
  io_uring_sqe& entry = ring_->nextEntry();
  prepareUnacknowledgedQuery(entry, connection.fd);
  entry.user_data = tagged(&connection, receiveTag) | acknowledgedCheckBit;
  connection.checking = true;
}

// Behind a send that fell short, the answer is of no use: the rest goes from
// the outbox, and the socket holds bytes by then anyway, so it lingers.
void RingLoop::acknowledgedChecked(Connection& connection, int result) {
  connection.checking = false;
  touch(connection);
  // A kernel without socket commands: asked directly from now on; this
  // connection lingers.
  if (socketCommandRefused(result)) ringChecksAcknowledged_ = false;
  connection.checked = true;
  connection.allAcknowledged = result == 0;
}

// The last answer is taken (Step::askAcknowledged): close or linger.
Step RingLoop::askedAcknowledged(Connection& connection) {
  if (!connection.checked) {
    return core_.acknowledged(connection, unacknowledgedBytes(connection.fd));
  }
  return core_.acknowledged(connection, connection.allAcknowledged ? 0 : 1);
}

// The last answer is in the socket: the end of output follows it, and the
// connection lingers, its receive armed, until its client ends its input or
// has it all (ConnectionCore). The shutdown is called, not queued: the ring
// runs a shutdown on a worker thread, which costs twice the call.
void RingLoop::linger(Connection& connection) {
  shutdown(connection.fd, SHUT_WR);
  core_.shutDown(connection, Clock::now());
}

void RingLoop::checkLingering() {
  const Clock::time_point now = Clock::now();
  for (CoreConnection* waited : core_.dueOptions(now)) {
    Connection& connection = static_cast<Connection&>(*waited);
    if (!connection.finished) setOptions(connection);
  }
  for (CoreConnection* due : core_.dueChecks(now)) {
    Connection& connection = static_cast<Connection&>(*due);
    if (connection.finished) continue;
    if (core_.lingerChecked(connection, unacknowledgedBytes(connection.fd), now) == Step::close) {
      finish(connection);
    }
    touch(connection);
  }
}

// Connections whose requests waited in the inbox for their output to leave.
void RingLoop::serveReady() {
  passing_.swap(ready_);
  for (Connection* connection : passing_) {
    connection->queued = false;
    if (!connection->finished && !connection->sending && !connection->spill.hasOutbox()) {
      answerScratch_.clear();
      answered(*connection, core_.answerWaiting(*connection, answerScratch_));
    }
    touch(*connection);
  }
  clearList(passing_, core_.churn());
}

// A connection left unread learns from no receive that its client has
// gone; a watch on its socket does. It stands in for the receive.
void RingLoop::watchForLeave(Connection& connection) {
  io_uring_sqe& entry = ring_->nextEntry();
  entry.opcode = IORING_OP_POLL_ADD;
  entry.fd = connection.fd;
  entry.poll32_events = POLLRDHUP;
  entry.user_data = tagged(&connection, receiveTag);
  connection.receiving = true;
  connection.multishot = false;
  connection.receiveCanceled = false;
  connection.watchingForLeave = true;
}

// Those in line for memory that may go on now (ConnectionCore): the watch
// for their client leaving, which stood in for their receive, is cancelled.
// True when any went on (they are touched, to be settled).
bool RingLoop::resumeWaiting() {
  bool resumed = false;
  for (CoreConnection* waiting : core_.resumeWaiting()) {
    Connection& connection = static_cast<Connection&>(*waiting);
    if (connection.watchingForLeave && connection.receiving && !connection.receiveCanceled) {
      connection.receiveCanceled = true;
      cancel(tagged(&connection, receiveTag));
    }
    touch(connection);
    resumed = true;
  }
  return resumed;
}

void RingLoop::returnFreedMemory() {
  if (spare_.size() > keptIdleBatches) spare_.resize(keptIdleBatches);
  if (outputGrown_) {
    if (answerScratch_.capacity() > keptOutputBytes) std::string().swap(answerScratch_);
    outputGrown_ = false;
  }
  core_.scratch().trim();
  returnFreeMemory();
  ring_->releaseBufferPages();
  core_.memoryReturned();
}

}  // namespace mirabolte::server
