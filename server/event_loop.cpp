#include "server/event_loop.h"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

#include "server/answer_input.h"
#include "server/connection_options.h"
#include "server/spilled_bytes.h"
#include "server/system_memory.h"

namespace mirabolte::server {

using http::HandlerFunction;
using http::Session;
namespace {

// A round's reads share this buffer: a lone connection may read all of it,
// each of a full batch a sixteenth.
constexpr std::size_t readChunk = 64 * 1024;
constexpr int maxEventsPerWait = 256;
constexpr std::size_t noOperation = SocketBatch::operationCapacity;
static_assert(SocketBatch::capacity * (std::size(connectionOptions) + 1) <=
                  SocketBatch::operationCapacity,
              "a round of new connections must fit in one batch");

// Storage a round may leave grown for the next: enough for steady traffic
// (the answers to a pipelined burst, a probe's path and answer), while what a
// hostile request made it grow to goes back at once.
constexpr std::size_t keptOutputBytes = 4 * 1024;
constexpr std::size_t keptReadyEntries = 1024;
// Memory taken and let go since the last trim that makes trimming worth a
// system call when the loop goes quiet.
constexpr std::size_t trimAfterChurn = 64 * 1024;

// A connection is read only with room for at least this much; it waits for
// its allowance's worth.
constexpr std::size_t leastRead = 1024;
// An answer is built in the loop's scratch (beside a copy of its redirect
// target), then copied into the output, whose unsent rest is copied into the
// outbox: at most about three copies at once.
constexpr std::size_t copiesOfAnAnswer = 3;

}  // namespace

struct EventLoop::Connection {
  explicit Connection(int socket) : fd(socket) {}

  int fd;
  // The socket may hold bytes not yet read: set by every readable event,
  // cleared when a read comes back short or would block.
  bool socketReadable = true;
  // The peer has shut down its side (or its end of input was read): a short
  // read may leave the end of input unread, and no further edge would
  // announce it; and no input can come to make a close reset the connection.
  bool peerClosed = false;
  // In the epoll set; a connection served at once on accepting is not, until
  // it turns out to stay open.
  bool registered = true;
  // Just accepted here: its options go with its first read.
  bool needsOptions = false;
  // Complete requests wait in the inbox because output had piled up.
  bool stalled = false;
  bool pausing = false;
  // The last answer was sent: it may wait in the socket for the close.
  bool corked = false;
  // In the ready list or the pass being served.
  bool queued = false;
  // Unserved until the budget has room for it (waitingForMemory_).
  bool waitingForMemory = false;
  // What it holds beyond its allowance, as the budget counts it, and the
  // spare it waits for.
  std::uint32_t charged = 0;
  std::uint32_t spareNeeded = 0;
  // Set by the accepting thread before the socket joins this loop's epoll
  // set, read here before the first use, so the hand-over is ordered.
  std::atomic<bool> handedOver{false};
  Session session;
  SpilledBytes spill;
};

EventLoop::EventLoop(HandlerFunction handler, std::size_t budgetBytes)
    : handler_(handler), epollFd_(epoll_create1(EPOLL_CLOEXEC)), budget_(budgetBytes) {
  void* mapped =
      mmap(nullptr, readChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    // Reported through ok(), as a loop that cannot serve.
    const int error = errno;
    if (epollFd_ >= 0) close(epollFd_);
    epollFd_ = -1;
    errno = error;
    return;
  }
  readBuffer_ = static_cast<char*>(mapped);
  // Room for the usual number of ready connections, so steady serving does
  // not grow the lists.
  ready_.reserve(64);
  passing_.reserve(64);
}

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) close(epollFd_);
  if (readBuffer_ != nullptr) munmap(readBuffer_, readChunk);
}

namespace {

bool registerConnection(int epollFd, int fd, void* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool wouldBlock(long result) {
  return result == -EAGAIN || result == -EWOULDBLOCK;
}

}  // namespace

void EventLoop::adopt(int fd) {
  auto* connection = new Connection(fd);
  connection->handedOver.store(true, std::memory_order_release);
  if (registerConnection(epollFd_, fd, connection)) return;
  // Not the loop's thread: nothing of the loop's own may be touched here.
  close(fd);
  delete connection;
}

void EventLoop::serveAccepted(std::span<const int> fds) {
  std::array<Connection*, SocketBatch::capacity> round;
  std::size_t count = 0;
  for (const int fd : fds) {
    auto* connection = new Connection(fd);
    connection->registered = false;
    connection->needsOptions = true;
    round[count++] = connection;
    if (count == round.size()) {
      serveRound(round);
      count = 0;
    }
  }
  if (count > 0) serveRound({round.data(), count});
}

bool EventLoop::watchListener(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::serveOnce(std::chrono::milliseconds timeout) {
  int waitMilliseconds = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  if (!pauses_.empty()) {
    const auto untilFirst = std::chrono::ceil<std::chrono::milliseconds>(
        pauses_.front().until - std::chrono::steady_clock::now());
    const int pauseMilliseconds = std::max(0, static_cast<int>(untilFirst.count()));
    if (waitMilliseconds < 0 || pauseMilliseconds < waitMilliseconds) {
      waitMilliseconds = pauseMilliseconds;
    }
  }
  // Connections waiting for their next share must not wait for an event.
  if (!ready_.empty()) waitMilliseconds = 0;

  epoll_event events[maxEventsPerWait];
  const int count = waitForEvents(events, maxEventsPerWait, waitMilliseconds);
  bool listenerReady = false;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.ptr == nullptr) {
      listenerReady = true;
      continue;
    }
    Connection& connection = *static_cast<Connection*>(events[i].data.ptr);
    (void)connection.handedOver.load(std::memory_order_acquire);
    if (connection.pausing) continue;
    if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      connection.socketReadable = true;
    }
    if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) connection.peerClosed = true;
    enqueue(connection);
  }
  servePass();

  const auto now = std::chrono::steady_clock::now();
  while (!pauses_.empty() && pauses_.front().until <= now) {
    destroy(*pauses_.front().connection);
    pauses_.pop_front();
  }
  closeDestroyed();
  resumeWaiting();
  return listenerReady;
}

void EventLoop::run() {
  for (;;) serveOnce(std::chrono::milliseconds(-1));
}

int EventLoop::waitForEvents(epoll_event* events, int maxEvents, int waitMilliseconds) {
  if (churnSinceTrim_ >= trimAfterChurn && waitMilliseconds != 0) {
    const int count = epoll_wait(epollFd_, events, maxEvents, 0);
    if (count != 0) return count;
    returnFreedMemory();
  }
  return epoll_wait(epollFd_, events, maxEvents, waitMilliseconds);
}

void EventLoop::enqueue(Connection& connection) {
  // One waiting for memory is left unserved whatever its socket says; a
  // client that went away meanwhile is found out once it is read again.
  if (connection.queued || connection.waitingForMemory) return;
  connection.queued = true;
  ready_.push_back(&connection);
}

// Serves each connection that was ready when the pass began, once; those that
// come back join the next pass, after the events that arrive meanwhile.
void EventLoop::servePass() {
  passing_.swap(ready_);
  for (std::size_t first = 0; first < passing_.size(); first += SocketBatch::capacity) {
    const std::size_t size = std::min(SocketBatch::capacity, passing_.size() - first);
    serveRound({passing_.data() + first, size});
  }
  passing_.clear();
  if (passing_.capacity() > keptReadyEntries) std::vector<Connection*>().swap(passing_);
}

void EventLoop::serveRound(std::span<Connection* const> round) {
  const std::size_t slice = readChunk / round.size();

  // Reads, together: each connection that wants input, into its slice.
  std::array<std::size_t, SocketBatch::capacity> readIndex;
  std::array<std::span<char>, SocketBatch::capacity> readInto;
  std::array<bool, SocketBatch::capacity> readsIntoInbox;
  batch_.clear();
  for (std::size_t place = 0; place < round.size(); ++place) {
    Connection& connection = *round[place];
    connection.queued = false;
    if (connection.needsOptions) {
      connection.needsOptions = false;
      for (const ConnectionOption& option : connectionOptions) {
        batch_.setOption(connection.fd, option.level, option.name, option.value);
      }
    }
    bool wantsInput = connection.socketReadable && !connection.stalled &&
                      !connection.spill.hasOutbox() &&
                      connection.session.next() == Session::Next::read;
    // What it reads may all be kept, so it reads no more than it may hold.
    const std::size_t spare = wantsInput ? spareFor(connection) : 0;
    const std::size_t readLimit = std::min(slice, spare);
    if (wantsInput && readLimit < leastRead) {
      waitForMemory(connection, connectionAllowance);
      wantsInput = false;
    }
    readInto[place] = {readBuffer_ + place * slice, readLimit};
    readsIntoInbox[place] = false;
    if (wantsInput && connection.spill.hasInbox() &&
        connection.spill.inbox().size() >= largeBufferBytes) {
      // A large head on its way: read it straight into the inbox, as much as
      // has come and the budget allows, not a slice at a time through this
      // buffer and a copy.
      const std::span<char> room = connection.spill.inbox().room(readLimit);
      if (!room.empty()) {
        readInto[place] = room.first(std::min(room.size(), spare));
        readsIntoInbox[place] = true;
      }
    }
    readIndex[place] =
        wantsInput ? batch_.receive(connection.fd, readInto[place].data(), readInto[place].size())
                   : noOperation;
  }
  if (batch_.size() > 0) batch_.run();

  // Answers: what each read brought, or requests that waited in the inbox.
  std::array<bool, SocketBatch::capacity> alive;
  for (std::size_t place = 0; place < round.size(); ++place) {
    Connection& connection = *round[place];
    std::string& output = output_[place];
    output.clear();
    if (readIndex[place] != noOperation) {
      alive[place] = take(connection, batch_.result(readIndex[place]), readInto[place],
                          readsIntoInbox[place], output);
    } else if (connection.stalled && !connection.spill.hasOutbox() &&
               !connection.waitingForMemory) {
      connection.stalled = false;
      alive[place] = answer(connection, connection.spill.inbox().view(), true, output);
    } else {
      alive[place] = true;
    }
  }

  // Sends, together: new answers, or what a slow reader left in the outbox
  // (a connection with an outbox reads nothing, so has nothing new).
  std::array<std::size_t, SocketBatch::capacity> sendIndex;
  batch_.clear();
  for (std::size_t place = 0; place < round.size(); ++place) {
    sendIndex[place] = noOperation;
    if (!alive[place]) continue;
    Connection& connection = *round[place];
    const std::string_view pending = connection.spill.hasOutbox()
                                         ? connection.spill.outbox().view()
                                         : std::string_view(output_[place]);
    if (pending.empty()) continue;
    // The last answer before a close leaves with the close: one segment
    // for the client to take in, not two.
    const bool closing = connection.session.next() != Session::Next::read;
    connection.corked = closing;
    sendIndex[place] = batch_.send(connection.fd, pending.data(), pending.size(), closing);
  }
  if (batch_.size() > 0) batch_.run();

  for (std::size_t place = 0; place < round.size(); ++place) {
    if (!alive[place]) continue;
    Connection& connection = *round[place];
    if (sendIndex[place] != noOperation &&
        !keepUnsent(connection, batch_.result(sendIndex[place]), output_[place])) {
      continue;
    }
    if (output_[place].capacity() > keptOutputBytes) {
      // Sent or kept in the outbox: a large answer's first copy goes now.
      churnSinceTrim_ += output_[place].capacity();
      std::string().swap(output_[place]);
    }
    settle(connection);
  }
  closeDestroyed();
  releaseRoundStorage(round.size());
}

bool EventLoop::take(Connection& connection, long received, std::span<const char> into,
                     bool intoInbox, std::string& output) {
  if (wouldBlock(received)) {
    connection.socketReadable = false;
    return true;
  }
  // Still readable: the read is made again next round.
  if (received == -EINTR) return true;
  if (received < 0) {
    // A read that fails mid-conversation ends it without an answer.
    destroy(connection);
    return false;
  }
  if (received == 0) {
    connection.socketReadable = false;
    connection.peerClosed = true;
    connection.session.endOfInput(output, scratch_);
    return true;
  }
  // On a stream socket a short read means the socket is drained for now; the
  // next arrival raises a new edge. A shutdown that came with the data raises
  // none, so then the end of input is read too.
  const auto size = static_cast<std::size_t>(received);
  if (size < into.size() && !connection.peerClosed) connection.socketReadable = false;
  const std::string_view input(into.data(), size);
  if (intoInbox) {
    connection.spill.inbox().added(size);
  } else if (!connection.spill.hasInbox()) {
    return answer(connection, input, false, output);
  } else if (!connection.spill.inbox().append(input)) {
    destroy(connection);
    return false;
  }
  churnSinceTrim_ += size;
  return answer(connection, connection.spill.inbox().view(), true, output);
}

bool EventLoop::answer(Connection& connection, std::string_view input, bool fromInbox,
                       std::string& output) {
  // The allowance's rest takes a probe's answer whole; beyond it, the room
  // must hold each copy of the answer.
  const std::size_t spare = spareFor(connection, output.size());
  const std::size_t ownRest = std::min(spare, connectionAllowance);
  const std::size_t answerRoom = output.size() + ownRest + (spare - ownRest) / copiesOfAnAnswer;
  if (!answerInput(connection, input, fromInbox, output, handler_, scratch_, churnSinceTrim_,
                   answerRoom)) {
    destroy(connection);
    return false;
  }
  // Counted at once, so the next connection of the round sees what is left;
  // the scratch a large answer grew goes at once, for the same reason.
  recharge(connection, output.size());
  if (output.size() > keptOutputBytes) churnSinceTrim_ += scratch_.trim();
  if (connection.stalled && output.empty()) {
    // Its next answer does not fit: it waits rather than come back each round.
    waitForMemory(connection,
                  copiesOfAnAnswer * Session::answerBound(connection.spill.inboxSize()));
  }
  return true;
}

std::size_t EventLoop::spareFor(const Connection& connection, std::size_t pending) const {
  if (&connection == overdraft_) return std::size_t{1} << 40;
  return budget_.spareFor(connection.spill.heldBytes() + pending, connection.charged);
}

void EventLoop::recharge(Connection& connection, std::size_t pending) {
  budget_.charge(connection.spill.heldBytes() + pending, connection.charged);
}

void EventLoop::waitForMemory(Connection& connection, std::size_t spareNeeded) {
  if (connection.waitingForMemory) return;
  connection.waitingForMemory = true;
  connection.spareNeeded =
      static_cast<std::uint32_t>(std::min<std::size_t>(spareNeeded, ~std::uint32_t{0}));
  waitingForMemory_.push_back(&connection);
}

// While connections wait, the first in line may go beyond the budget, one at
// a time, until it holds no more than its allowance or ends. A client that
// has gone is found out only by reading what it sent up to its end (its
// kernel sends the close behind the bytes we left unread), so without it,
// waiting connections would hold the budget for good once their clients
// left; and one large request is served however the budget is spent. One
// whose client has closed goes first. What it may hold is a request's most:
// the largest head and its answer, which the memory plan keeps back.
void EventLoop::overdraw() {
  if (waitingForMemory_.empty()) return;
  auto next = std::find_if(waitingForMemory_.begin(), waitingForMemory_.end(),
                           [](const Connection* waiting) { return waiting->peerClosed; });
  if (next == waitingForMemory_.end()) next = waitingForMemory_.begin();
  Connection& connection = **next;
  waitingForMemory_.erase(next);
  connection.waitingForMemory = false;
  overdraft_ = &connection;
  enqueue(connection);
}

// First come, first served: the first in line goes on once the budget has
// the spare it waits for, then the next, each counting what the ones before
// it may take; none overtakes a larger request ahead of it.
void EventLoop::resumeWaiting() {
  std::size_t promised = 0;
  while (!waitingForMemory_.empty()) {
    Connection& connection = *waitingForMemory_.front();
    const std::size_t spare = spareFor(connection);
    if (spare < promised || spare - promised < connection.spareNeeded) break;
    promised += connection.spareNeeded;
    waitingForMemory_.pop_front();
    connection.waitingForMemory = false;
    enqueue(connection);
  }
  if (overdraft_ == nullptr && !waitingForMemory_.empty()) overdraw();
}

bool EventLoop::keepUnsent(Connection& connection, long sent, std::string_view output) {
  if (wouldBlock(sent) || sent == -EINTR) sent = 0;
  if (sent < 0) {
    // The client went away: only this connection ends.
    destroy(connection);
    return false;
  }
  const auto count = static_cast<std::size_t>(sent);
  if (connection.spill.hasOutbox()) {
    connection.spill.outbox().consume(count);
    return true;
  }
  if (count == output.size()) return true;
  churnSinceTrim_ += output.size() - count;
  if (!connection.spill.outbox().append(output.substr(count))) {
    destroy(connection);
    return false;
  }
  return true;
}

void EventLoop::settle(Connection& connection) {
  recharge(connection);
  // Back within its allowance: the next in line may go beyond the budget.
  if (overdraft_ == &connection && connection.charged == 0 && !connection.stalled) {
    overdraft_ = nullptr;
  }
  if (!connection.spill.hasOutbox()) {
    switch (connection.session.next()) {
      case Session::Next::read:
        break;
      case Session::Next::close:
        destroy(connection);
        return;
      case Session::Next::closeAfterPause:
        startPause(connection);
        return;
    }
  }
  if (!ensureRegistered(connection)) return;
  // Brought back by resumeWaiting once memory frees.
  if (connection.waitingForMemory) return;
  // A slow reader: its writable edge brings it back.
  if (connection.spill.hasOutbox()) return;
  if (connection.stalled || connection.socketReadable) {
    enqueue(connection);
    return;
  }
  // Waiting for the client: keep what it sent of its next request, no more.
  connection.spill.fit();
}

bool EventLoop::ensureRegistered(Connection& connection) {
  if (connection.registered) return true;
  connection.registered = true;
  if (registerConnection(epollFd_, connection.fd, &connection)) return true;
  destroy(connection);
  return false;
}

void EventLoop::startPause(Connection& connection) {
  // Shutting down our side first lets the client read the answer before the
  // close; closing at once could reset the connection under it.
  shutdown(connection.fd, SHUT_WR);
  connection.corked = false;
  connection.pausing = true;
  churnSinceTrim_ += connection.spill.heldBytes();
  connection.spill.release();
  recharge(connection);
  pauses_.push_back({std::chrono::steady_clock::now() + Session::pauseBeforeClose, &connection});
}

void EventLoop::destroy(Connection& connection) {
  // Shutting down sends what waits, with the end of output, before the close:
  // closing with unread input resets the connection and drops what of the
  // answer has not reached the client. Input may arrive after the last read
  // drained the socket, until the close itself; only a client that ended its
  // input sends none.
  if (connection.corked && !connection.peerClosed) shutdown(connection.fd, SHUT_WR);
  // Closed with the others the round is done with, in one batch. A round
  // ends at most a batch of connections, so the list fills only in the pause
  // sweep, between rounds: closing then cannot clear a round's results.
  static_assert(SocketBatch::operationCapacity >= SocketBatch::capacity);
  if (destroyedCount_ == destroyedFds_.size()) closeDestroyed();
  destroyedFds_[destroyedCount_++] = connection.fd;
  churnSinceTrim_ += sizeof(Connection) + connection.spill.heldBytes();
  budget_.charge(0, connection.charged);
  if (connection.waitingForMemory) {
    waitingForMemory_.erase(
        std::find(waitingForMemory_.begin(), waitingForMemory_.end(), &connection));
  }
  if (overdraft_ == &connection) overdraft_ = nullptr;
  delete &connection;
}

void EventLoop::closeDestroyed() {
  if (destroyedCount_ == 0) return;
  batch_.clear();
  for (std::size_t index = 0; index < destroyedCount_; ++index) batch_.close(destroyedFds_[index]);
  batch_.run();
  batch_.clear();
  destroyedCount_ = 0;
}

// Called when the loop has nothing to do after a burst: what the burst freed
// goes back to the system rather than stay with the process for its life.
void EventLoop::returnFreedMemory() {
  returnFreeMemory();
  // The pages a burst of reads touched; the next read finds them zeroed.
  madvise(readBuffer_, readChunk, MADV_DONTNEED);
  churnSinceTrim_ = 0;
}

void EventLoop::releaseRoundStorage(std::size_t roundSize) {
  bool largeAnswers = false;
  for (std::size_t place = 0; place < roundSize; ++place) {
    std::string& output = output_[place];
    if (output.capacity() <= keptOutputBytes) continue;
    largeAnswers = true;
    churnSinceTrim_ += output.capacity();
    std::string().swap(output);
  }
  // A redirect to a target of a megabyte grows the answer to as much; an
  // answer cannot grow large without large output.
  if (largeAnswers) churnSinceTrim_ += scratch_.trim();
}

}  // namespace mirabolte::server
