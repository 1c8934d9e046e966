#include "http/event_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "http/byte_buffer.h"

namespace mirabolte::http {
namespace {

constexpr std::size_t readChunk = 64 * 1024;
// A request that fills its slice is read on from the socket after the batch.
constexpr std::size_t batchSlice = readChunk / SocketBatch::capacity;
constexpr auto pauseBeforeClose = std::chrono::milliseconds(500);
constexpr int maxEventsPerWait = 256;

}  // namespace

struct EventLoop::Connection {
  explicit Connection(int socket) : fd(socket) {}

  // Bytes that arrived but were not consumed, and answers not yet sent. Both
  // are rare (a request split across reads, a client slow to read), so they
  // live apart and only while in use.
  struct Buffers {
    ByteBuffer inbox;
    std::string outbox;
  };

  Buffers& buffers() {
    if (!spill) spill = std::make_unique<Buffers>();
    return *spill;
  }
  bool hasInbox() const { return spill && !spill->inbox.empty(); }
  bool hasOutbox() const { return spill && !spill->outbox.empty(); }

  int fd;
  // The socket may hold bytes not yet read: set by every readable event,
  // cleared when a read comes back short or would block.
  bool socketReadable = true;
  // The peer has shut down its side: a short read may leave the end of input
  // unread, and no further edge would announce it.
  bool peerClosed = false;
  // In the epoll set; a connection served at once on accepting is not, until
  // it turns out to stay open.
  bool registered = true;
  // Complete requests wait in the inbox because output had piled up.
  bool stalled = false;
  bool pausing = false;
  // The last answer waits in the socket for the close to join it.
  bool corked = false;
  // Set by the accepting thread before the socket joins this loop's epoll
  // set, read here before the first use, so the hand-over is ordered.
  std::atomic<bool> handedOver{false};
  Session session;
  std::unique_ptr<Buffers> spill;
};

EventLoop::EventLoop(HandlerFunction handler)
    : handler_(handler),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      readBuffer_(std::make_unique_for_overwrite<char[]>(readChunk)) {}

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) close(epollFd_);
}

namespace {

bool registerConnection(int epollFd, int fd, void* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

void EventLoop::adopt(int fd) {
  auto* connection = new Connection(fd);
  connection->handedOver.store(true, std::memory_order_release);
  if (!registerConnection(epollFd_, fd, connection)) destroy(*connection);
}

void EventLoop::serveAccepted(std::span<const int> fds) {
  std::array<Connection*, SocketBatch::capacity> ready;
  std::size_t count = 0;
  for (const int fd : fds) {
    auto* connection = new Connection(fd);
    connection->registered = false;
    ready[count++] = connection;
    if (count == ready.size()) {
      serveBatch(ready);
      count = 0;
    }
  }
  if (count > 0) serveBatch({ready.data(), count});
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

  epoll_event events[maxEventsPerWait];
  const int count = epoll_wait(epollFd_, events, maxEventsPerWait, waitMilliseconds);
  bool listenerReady = false;
  std::array<Connection*, SocketBatch::capacity> ready;
  std::size_t readyCount = 0;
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
    // The batch takes the common case: a request or more to read, nothing
    // left over from before. The rest is served on its own.
    const bool plain = connection.socketReadable && !connection.stalled && !connection.hasInbox() &&
                       !connection.hasOutbox() && connection.session.next() == Session::Next::read;
    if (!plain) {
      serve(connection);
      continue;
    }
    ready[readyCount++] = &connection;
    if (readyCount == ready.size()) {
      serveBatch(ready);
      readyCount = 0;
    }
  }
  if (readyCount > 0) serveBatch({ready.data(), readyCount});

  const auto now = std::chrono::steady_clock::now();
  while (!pauses_.empty() && pauses_.front().until <= now) {
    destroy(*pauses_.front().connection);
    pauses_.pop_front();
  }
  return listenerReady;
}

void EventLoop::run() {
  for (;;) serveOnce(std::chrono::milliseconds(-1));
}

void EventLoop::serveBatch(std::span<Connection* const> ready) {
  batch_.clear();
  for (std::size_t slot = 0; slot < ready.size(); ++slot) {
    batch_.receive(ready[slot]->fd, readBuffer_.get() + slot * batchSlice, batchSlice);
  }
  batch_.run();

  std::array<bool, SocketBatch::capacity> alive;
  for (std::size_t slot = 0; slot < ready.size(); ++slot) {
    Connection& connection = *ready[slot];
    std::string& output = batchOutput_[slot];
    output.clear();
    alive[slot] = true;
    const long received = batch_.result(slot);
    if (received == -EAGAIN || received == -EWOULDBLOCK) {
      connection.socketReadable = false;
    } else if (received == -EINTR) {
      // Still readable: the read is made again below.
    } else if (received < 0) {
      // A read that fails mid-conversation ends it without an answer.
      destroy(connection);
      alive[slot] = false;
    } else if (received == 0) {
      connection.socketReadable = false;
      connection.session.endOfInput(output, scratch_);
    } else {
      const auto size = static_cast<std::size_t>(received);
      if (size < batchSlice && !connection.peerClosed) connection.socketReadable = false;
      const std::string_view input(readBuffer_.get() + slot * batchSlice, size);
      const std::size_t consumed = connection.session.receive(input, output, handler_, scratch_);
      connection.stalled = consumed < size && connection.session.waitingForOutput(output);
      if (consumed < size && connection.session.next() == Session::Next::read) {
        connection.buffers().inbox.append(input.substr(consumed));
      }
    }
  }

  // Answers that arrived together leave together.
  batch_.clear();
  std::array<std::size_t, SocketBatch::capacity> sendIndex;
  for (std::size_t slot = 0; slot < ready.size(); ++slot) {
    const std::string& output = batchOutput_[slot];
    if (!alive[slot] || output.empty()) continue;
    // The last answer before a close leaves with the close: one segment
    // for the client to take in, not two.
    const bool closing = ready[slot]->session.next() != Session::Next::read;
    ready[slot]->corked = closing;
    sendIndex[slot] = batch_.send(ready[slot]->fd, output.data(), output.size(), closing);
  }
  if (batch_.size() > 0) batch_.run();
  for (std::size_t slot = 0; slot < ready.size(); ++slot) {
    const std::string& output = batchOutput_[slot];
    if (!alive[slot] || output.empty()) continue;
    Connection& connection = *ready[slot];
    long sent = batch_.result(sendIndex[slot]);
    if (sent == -EAGAIN || sent == -EWOULDBLOCK || sent == -EINTR) sent = 0;
    if (sent < 0) {
      // The client went away: only this connection ends.
      destroy(connection);
      alive[slot] = false;
      continue;
    }
    if (static_cast<std::size_t>(sent) < output.size()) {
      connection.buffers().outbox.append(output, static_cast<std::size_t>(sent));
    }
  }

  for (std::size_t slot = 0; slot < ready.size(); ++slot) {
    if (!alive[slot]) continue;
    Connection& connection = *ready[slot];
    if (!serve(connection) || connection.registered || connection.pausing) continue;
    connection.registered = true;
    if (!registerConnection(epollFd_, connection.fd, &connection)) destroy(connection);
  }
}

bool EventLoop::serve(Connection& connection) {
  for (;;) {
    if (connection.hasOutbox()) {
      if (!flushOutbox(connection)) return false;
      if (connection.hasOutbox()) return true;
    }
    switch (connection.session.next()) {
      case Session::Next::read:
        break;
      case Session::Next::close:
        destroy(connection);
        return false;
      case Session::Next::closeAfterPause:
        startPause(connection);
        return true;
    }
    if (connection.stalled) {
      connection.stalled = false;
      if (!process(connection, connection.spill->inbox.view(), true)) return false;
      continue;
    }
    if (!connection.socketReadable) {
      releaseIdleBuffers(connection);
      return true;
    }

    const bool intoInbox = connection.hasInbox();
    char* space = intoInbox ? connection.spill->inbox.spaceFor(readChunk) : readBuffer_.get();
    const std::size_t room = intoInbox ? connection.spill->inbox.spaceLeft() : readChunk;
    const ssize_t received = recv(connection.fd, space, room, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        connection.socketReadable = false;
        continue;
      }
      // A read that fails mid-conversation ends it without an answer.
      destroy(connection);
      return false;
    }
    if (received == 0) {
      connection.socketReadable = false;
      connection.session.endOfInput(output_, scratch_);
      if (!sendOutput(connection)) return false;
      continue;
    }
    // On a stream socket a short read means the socket is drained for now;
    // the next arrival raises a new edge. A shutdown that came with the data
    // raises none, so then the end of input is read too.
    const auto count = static_cast<std::size_t>(received);
    if (count < room && !connection.peerClosed) connection.socketReadable = false;
    if (intoInbox) {
      connection.spill->inbox.commit(count);
      if (!process(connection, connection.spill->inbox.view(), true)) return false;
    } else if (!process(connection, {readBuffer_.get(), count}, false)) {
      return false;
    }
  }
}

bool EventLoop::process(Connection& connection, std::string_view input, bool fromInbox) {
  const std::size_t consumed = connection.session.receive(input, output_, handler_, scratch_);
  connection.stalled = consumed < input.size() && connection.session.waitingForOutput(output_);
  if (fromInbox) {
    connection.spill->inbox.consume(consumed);
  } else if (consumed < input.size() && connection.session.next() == Session::Next::read) {
    connection.buffers().inbox.append(input.substr(consumed));
  }
  return sendOutput(connection);
}

bool EventLoop::sendOutput(Connection& connection) {
  std::size_t sent = 0;
  while (sent < output_.size()) {
    const ssize_t written =
        send(connection.fd, output_.data() + sent, output_.size() - sent, MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // The client went away: only this connection ends.
    output_.clear();
    destroy(connection);
    return false;
  }
  if (sent < output_.size()) {
    connection.buffers().outbox.append(output_, sent, std::string::npos);
  }
  output_.clear();
  return true;
}

bool EventLoop::flushOutbox(Connection& connection) {
  std::string& outbox = connection.spill->outbox;
  std::size_t sent = 0;
  while (sent < outbox.size()) {
    const ssize_t written =
        send(connection.fd, outbox.data() + sent, outbox.size() - sent, MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Wait for the socket to drain; its writable edge brings us back.
      outbox.erase(0, sent);
      return true;
    }
    destroy(connection);
    return false;
  }
  std::string().swap(outbox);
  return true;
}

void EventLoop::startPause(Connection& connection) {
  // Shutting down our side first lets the client read the answer before the
  // close; closing at once could reset the connection under it.
  shutdown(connection.fd, SHUT_WR);
  connection.corked = false;
  connection.pausing = true;
  connection.spill.reset();
  pauses_.push_back({std::chrono::steady_clock::now() + pauseBeforeClose, &connection});
}

void EventLoop::destroy(Connection& connection) {
  // Shutting down sends what waits, with the end of output, before the close:
  // closing with unread input would reset the connection and drop the answer.
  if (connection.corked) shutdown(connection.fd, SHUT_WR);
  close(connection.fd);
  delete &connection;
}

void EventLoop::releaseIdleBuffers(Connection& connection) {
  if (!connection.spill) return;
  if (connection.spill->outbox.empty() && connection.spill->inbox.empty()) {
    connection.spill.reset();
  } else if (connection.spill->inbox.empty()) {
    connection.spill->inbox.release();
  }
}

}  // namespace mirabolte::http
