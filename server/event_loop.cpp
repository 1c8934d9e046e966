#include "server/event_loop.h"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

#include "server/connection_options.h"
#include "server/system_memory.h"
#include "server/unacknowledged.h"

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
              "a round's sends, each with the options due before it, must fit in one batch");

// Storage a round may leave grown for the next: enough for steady traffic
// (the answers to a pipelined burst, a probe's path and answer), while what a
// hostile request made it grow to goes back at once.
constexpr std::size_t keptOutputBytes = 4 * 1024;
constexpr std::size_t keptReadyEntries = 1024;
// Memory taken and let go since the last trim that makes trimming worth a
// system call when the loop goes quiet.
constexpr std::size_t trimAfterChurn = 64 * 1024;

}  // namespace

struct EventLoop::Connection : CoreConnection {
  explicit Connection(int socket) : fd(socket) {}

  int fd;
  // The socket may hold bytes not yet read: set by every readable event,
  // cleared when a read comes back short or would block.
  bool socketReadable = true;
  // In the epoll set; a connection served at once on accepting is not, until
  // it turns out to stay open.
  bool registered = true;
  // In the ready list or the pass being served.
  bool queued = false;
  // Lingering unregistered, it was read once more before being registered.
  bool lingerReadTried = false;
  // Writable edges are watched (an outbox has waited).
  bool watchingWritable = false;
  // Set by the accepting thread before the socket joins this loop's epoll
  // set, read here before the first use, so the hand-over is ordered.
  std::atomic<bool> handedOver{false};
};

EventLoop::EventLoop(HandlerFunction handler, std::size_t budgetBytes)
    : core_(handler, budgetBytes), epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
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

// Writable is watched only once an outbox waits (watchWritable()): a fresh
// socket is writable at once, and the event would wake the loop for nothing
// on every connection.
bool registerConnection(int epollFd, int fd, void* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool watchWritable(int epollFd, int fd, void* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) == 0;
}

bool wouldBlock(long result) {
  return result == -EAGAIN || result == -EWOULDBLOCK;
}

}  // namespace

void EventLoop::adopt(int fd) {
  auto* connection = new Connection(fd);
  connection->optionsSet = true;  // by the accepting thread
  connection->handedOver.store(true, std::memory_order_release);
  if (registerConnection(epollFd_, fd, connection)) return;
  // Not the loop's thread: nothing of the loop's own may be touched here.
  close(fd);
  if (slots_ != nullptr) slots_->giveBack();
  delete connection;
}

// A client mostly sends its request a moment after its connection is
// accepted: a read now would mostly find nothing. Its readable edge brings
// it, or says at once that the request is already there.
void EventLoop::serveAccepted(std::span<const int> fds) {
  const Clock::time_point now = Clock::now();
  for (const int fd : fds) {
    auto* connection = new Connection(fd);
    connection->socketReadable = false;
    connection->registered = false;
    core_.optionsPending(*connection, now);
    ensureRegistered(*connection);
  }
}

bool EventLoop::watchListener(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::countConnectionsIn(ConnectionSlots* slots, bool watchWake) {
  slots_ = slots;
  if (slots == nullptr || !watchWake || slots->wakeFd() < 0) return true;
  // Named by the loop's own address, which no connection has.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = this;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, slots->wakeFd(), &event) == 0;
}

bool EventLoop::serveOnce(std::chrono::milliseconds timeout) {
  int waitMilliseconds = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  if (const Clock::time_point deadline = core_.nextDeadline();
      deadline != Clock::time_point::max()) {
    const auto untilFirst = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int deadlineMilliseconds = std::max(0, static_cast<int>(untilFirst.count()));
    if (waitMilliseconds < 0 || deadlineMilliseconds < waitMilliseconds) {
      waitMilliseconds = deadlineMilliseconds;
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
    if (events[i].data.ptr == this) {
      // A slot freed: accepting goes on where it stopped.
      slots_->woken();
      listenerReady = true;
      continue;
    }
    Connection& connection = *static_cast<Connection*>(events[i].data.ptr);
    (void)connection.handedOver.load(std::memory_order_acquire);
    if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      connection.socketReadable = true;
    }
    if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) core_.clientLeft(connection);
    enqueue(connection);
  }
  servePass();
  checkLingering();
  closeDestroyed();
  for (CoreConnection* resumed : core_.resumeWaiting()) enqueue(static_cast<Connection&>(*resumed));
  if (core_.returnMemoryWhileBusy()) returnFreeMemory();
  return listenerReady;
}

void EventLoop::run() {
  for (;;) serveOnce(std::chrono::milliseconds(-1));
}

int EventLoop::waitForEvents(epoll_event* events, int maxEvents, int waitMilliseconds) {
  if (core_.churn() >= trimAfterChurn && waitMilliseconds != 0) {
    const int count = epoll_wait(epollFd_, events, maxEvents, 0);
    if (count != 0) return count;
    returnFreedMemory();
  }
  return epoll_wait(epollFd_, events, maxEvents, waitMilliseconds);
}

void EventLoop::enqueue(Connection& connection) {
  // One waiting for memory is left unserved whatever its socket says.
  if (connection.queued || connection.waitingForMemory) return;
  connection.queued = true;
  ready_.push_back(&connection);
}

// Serves each connection that was ready when the pass began, once; those that
// come back join the next pass, after the events that arrive meanwhile.
void EventLoop::servePass() {
  passing_.swap(ready_);
  // Connections closed while they waited for the pass left an empty place.
  passing_.erase(std::remove(passing_.begin(), passing_.end(), nullptr), passing_.end());
  for (std::size_t first = 0; first < passing_.size(); first += SocketBatch::capacity) {
    const std::size_t size = std::min(SocketBatch::capacity, passing_.size() - first);
    serveRound({passing_.data() + first, size});
  }
  passing_.clear();
  if (passing_.capacity() > keptReadyEntries) std::vector<Connection*>().swap(passing_);
}

void EventLoop::serveRound(std::span<Connection* const> round) {
  const std::size_t slice = readChunk / round.size();
  const Clock::time_point now = Clock::now();

  // What each connection does this round, as the core says; reads go
  // together: each connection that wants input, into its slice.
  std::array<Step, SocketBatch::capacity> steps;
  std::array<std::size_t, SocketBatch::capacity> readIndex;
  std::array<std::span<char>, SocketBatch::capacity> readInto;
  std::array<bool, SocketBatch::capacity> readsIntoInbox;
  std::array<bool, SocketBatch::capacity> alive;
  batch_.clear();
  for (std::size_t place = 0; place < round.size(); ++place) {
    Connection& connection = *round[place];
    connection.queued = false;
    readIndex[place] = noOperation;
    alive[place] = true;
    steps[place] = endOrSettle(connection, core_.settle(connection, now), now);
    if (steps[place] == Step::close) {
      destroy(connection);
      alive[place] = false;
      continue;
    }
    const bool wantsInput = steps[place] == Step::read || steps[place] == Step::discard;
    if (!wantsInput || !connection.socketReadable) continue;
    const std::size_t readLimit = core_.readLimit(connection, slice);
    if (readLimit == 0) continue;
    // A large head on its way is read straight into the inbox, as much as
    // has come and the budget allows, not a slice at a time through this
    // buffer and a copy.
    const std::span<char> room = core_.readRoom(connection, readLimit, core_.spareFor(connection));
    readsIntoInbox[place] = !room.empty();
    readInto[place] = room.empty() ? std::span<char>(readBuffer_ + place * slice, readLimit) : room;
    readIndex[place] =
        batch_.receive(connection.fd, readInto[place].data(), readInto[place].size());
  }
  if (batch_.size() > 0) batch_.run();

  // Answers: what each read brought, or requests that waited in the inbox.
  for (std::size_t place = 0; place < round.size(); ++place) {
    if (!alive[place]) continue;
    Connection& connection = *round[place];
    std::string& output = output_[place];
    output.clear();
    if (readIndex[place] != noOperation) {
      alive[place] = take(connection, batch_.result(readIndex[place]), readInto[place],
                          readsIntoInbox[place], output);
    } else if (steps[place] == Step::answer) {
      if (!core_.answerWaiting(connection, output)) {
        destroy(connection);
        alive[place] = false;
      }
    } else if (steps[place] == Step::endInput) {
      core_.inputEnded(connection, output);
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
    // An answer that keeps the connection open goes with its options set.
    if (core_.optionsDue(connection)) {
      for (const ConnectionOption& option : connectionOptions) {
        batch_.setOption(connection.fd, option.level, option.name, option.value);
      }
    }
    sendIndex[place] = batch_.send(connection.fd, pending.data(), pending.size(),
                                   ConnectionCore::corkWithEnd(connection));
  }
  if (batch_.size() > 0) batch_.run();

  for (std::size_t place = 0; place < round.size(); ++place) {
    if (!alive[place]) continue;
    Connection& connection = *round[place];
    if (sendIndex[place] != noOperation) {
      const std::string_view pending = connection.spill.hasOutbox()
                                           ? connection.spill.outbox().view()
                                           : std::string_view(output_[place]);
      if (!keepUnsent(connection, batch_.result(sendIndex[place]), pending)) continue;
    }
    if (output_[place].capacity() > keptOutputBytes) {
      // Sent or kept in the outbox: a large answer's first copy goes now.
      core_.churn() += output_[place].capacity();
      std::string().swap(output_[place]);
    }
    settle(connection);
  }
  closeDestroyed();
  releaseRoundStorage(round.size());
}

bool EventLoop::take(Connection& connection, long received, std::span<const char> into,
                     bool intoInbox, std::string& output) {
  if (received <= 0 && intoInbox) core_.roomUnused(connection);
  if (wouldBlock(received)) {
    connection.socketReadable = false;
    if (!connection.heardFrom) core_.optionsPending(connection, Clock::now());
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
    core_.inputEnded(connection, output);
    return true;
  }
  // On a stream socket a short read means the socket is drained for now; the
  // next arrival raises a new edge. A shutdown that came with the data raises
  // none, so then the end of input is read too.
  const auto size = static_cast<std::size_t>(received);
  if (size < into.size() && !connection.clientLeft) connection.socketReadable = false;
  const bool kept = intoInbox ? core_.arrivedInRoom(connection, size, output)
                              : core_.arrived(connection, {into.data(), size}, output);
  if (!kept) {
    destroy(connection);
    return false;
  }
  return true;
}

bool EventLoop::keepUnsent(Connection& connection, long sent, std::string_view output) {
  if (wouldBlock(sent) || sent == -EINTR) sent = 0;
  if (sent < 0) {
    // The client went away: only this connection ends.
    destroy(connection);
    return false;
  }
  if (!core_.taken(connection, output, static_cast<std::size_t>(sent))) {
    destroy(connection);
    return false;
  }
  return true;
}

// After a round: what the connection does next, and what brings it back.
void EventLoop::settle(Connection& connection) {
  const Clock::time_point now = Clock::now();
  const Step step = endOrSettle(connection, core_.settle(connection, now), now);
  if (core_.optionsDue(connection)) setConnectionOptions(connection.fd);
  switch (step) {
    case Step::close:
      destroy(connection);
      return;
    case Step::wait:
      // A pause's end brings it back.
      return;
    default:
      break;
  }
  if (step == Step::discard && !connection.registered && !connection.lingerReadTried) {
    // A client usually closes once it has the answer, and by the next pass
    // its end has mostly come: one read then finds it, and the connection
    // never needs a place in the epoll set.
    connection.lingerReadTried = true;
    connection.socketReadable = true;
    enqueue(connection);
    return;
  }
  if (!ensureRegistered(connection)) return;
  switch (step) {
    case Step::answer:
    case Step::endInput:
      enqueue(connection);
      return;
    case Step::read:
    case Step::discard:
      if (connection.socketReadable) {
        enqueue(connection);
      } else {
        core_.idle(connection);
      }
      return;
    case Step::sendOutbox:
      // Brought back by the writable edge.
      if (!connection.watchingWritable) {
        connection.watchingWritable = true;
        if (!watchWritable(epollFd_, connection.fd, &connection)) destroy(connection);
      }
      return;
    default:
      // Brought back by memory freeing.
      return;
  }
}

bool EventLoop::ensureRegistered(Connection& connection) {
  if (connection.registered) return true;
  connection.registered = true;
  if (registerConnection(epollFd_, connection.fd, &connection)) return true;
  destroy(connection);
  return false;
}

// The last answer has been handed to the socket: closed at once when its
// client has acknowledged it all, or else the end of output follows it and
// the connection lingers, read for, until its client ends its input or has
// it all. Returns what it wants next.
Step EventLoop::endOrSettle(Connection& connection, Step step, Clock::time_point now) {
  if (step == Step::askAcknowledged) {
    step = core_.acknowledged(connection, unacknowledgedBytes(connection.fd));
  }
  if (step != Step::shutDownThenLinger && step != Step::shutDownThenClose) return step;
  shutdown(connection.fd, SHUT_WR);
  if (step == Step::shutDownThenClose) return Step::close;
  core_.shutDown(connection, now);
  return core_.settle(connection, now);
}

void EventLoop::checkLingering() {
  const Clock::time_point now = Clock::now();
  for (CoreConnection* waited : core_.dueOptions(now)) {
    setConnectionOptions(static_cast<Connection&>(*waited).fd);
  }
  for (CoreConnection* due : core_.dueChecks(now)) {
    Connection& connection = static_cast<Connection&>(*due);
    const Step step = core_.lingerChecked(connection, unacknowledgedBytes(connection.fd), now);
    if (step == Step::close) {
      destroy(connection);
    } else if (step == Step::discard && ensureRegistered(connection) && connection.socketReadable) {
      enqueue(connection);
    }
  }
}

void EventLoop::destroy(Connection& connection) {
  // Closed with the others the round is done with, in one batch. A round
  // ends at most a batch of connections, so the list fills only in the
  // linger checks, between rounds: closing then cannot clear a round's
  // results.
  static_assert(SocketBatch::operationCapacity >= SocketBatch::capacity);
  if (destroyedCount_ == destroyedFds_.size()) closeDestroyed();
  destroyedFds_[destroyedCount_++] = connection.fd;
  core_.forget(connection);
  core_.churn() += sizeof(Connection);
  if (connection.queued) {
    // Still listed for the next pass: the pass skips it.
    std::replace(ready_.begin(), ready_.end(), &connection, static_cast<Connection*>(nullptr));
  }
  delete &connection;
}

void EventLoop::closeDestroyed() {
  if (destroyedCount_ == 0) return;
  batch_.clear();
  for (std::size_t index = 0; index < destroyedCount_; ++index) batch_.close(destroyedFds_[index]);
  batch_.run();
  batch_.clear();
  if (slots_ != nullptr) slots_->giveBack(destroyedCount_);
  destroyedCount_ = 0;
}

// Called when the loop has nothing to do after a burst: what the burst freed
// goes back to the system rather than stay with the process for its life.
void EventLoop::returnFreedMemory() {
  returnFreeMemory();
  // The pages a burst of reads touched; the next read finds them zeroed.
  madvise(readBuffer_, readChunk, MADV_DONTNEED);
  core_.memoryReturned();
}

void EventLoop::releaseRoundStorage(std::size_t roundSize) {
  bool largeAnswers = false;
  for (std::size_t place = 0; place < roundSize; ++place) {
    std::string& output = output_[place];
    if (output.capacity() <= keptOutputBytes) continue;
    largeAnswers = true;
    core_.churn() += output.capacity();
    std::string().swap(output);
  }
  // A redirect to a target of a megabyte grows the answer to as much; an
  // answer cannot grow large without large output.
  if (largeAnswers) core_.churn() += core_.scratch().trim();
}

}  // namespace mirabolte::server
