// RingLoop: one thread's connections served through its own submission ring
// (io_uring): no per-connection registration with a poller. The kernel
// receives, sends and closes; the loop reads what completed, answers, and
// hands the next operations over in the same call that waits for more, so a
// busy loop makes about one system call per wake-up.
//
// - The first loop accepts for all of them, once its ring tells it that the
//   listener has connections waiting: with one accept on the ring that takes
//   them all within the next enter (direct calls where the kernel cannot),
//   and passes every other connection to the next loop in turn, as a message
//   on that loop's ring.
// - Receives take a buffer from the loop's shared set only when data
//   arrives, so a connection that waits holds nothing but its small state.
//   A connection's first receive is made once; a kept connection's next one
//   goes out with its answer and stays armed (multishot) while the loop reads
//   the connection, cancelled when it stops.
// - What connections hold beyond their allowance counts against the loop's
//   budget (memory_budget.h): once it is spent, a connection that would grow
//   is not read and one whose answer may not fit is not answered; each waits
//   in turn, watching for its client leaving.
// - Answers leave with a send that does not wait, done within the enter()
//   that submits it; only one the socket did not take whole posts a
//   completion, so a kept connection's answer and its next receive cost one
//   wake-up, not two. What the socket did not take waits in the
//   connection's outbox for a send that does, and the connection reads
//   nothing more until it is gone.
// - A connection is closed only once its last answer is known to be taken
//   whole: a send may complete short, and nothing may name the descriptor
//   after its close was queued, since the number may belong to the next
//   client by then.
// - A ring that fails for good (the kernel refuses it, or lost completions)
//   ends the loop with an error rather than leave connections hanging.
//
// Where the kernel or a sandbox refuses the ring or any operation the loop
// needs, make() fails and the service serves with EventLoop instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/session.h"
#include "server/accept_retry.h"
#include "server/connection_core.h"
#include "server/ring.h"

namespace mirabolte::server {

class RingLoop {
 public:
  // A loop with its ring, or null (errno set) when the kernel cannot give one
  // with everything the loop needs. Call on the thread that will run it: the
  // ring serves one thread only.
  // `budgetBytes`: what clients may make this loop hold (MemoryPlan).
  static std::unique_ptr<RingLoop> make(http::HandlerFunction handler,
                                        std::size_t budgetBytes = std::size_t{1} << 62);
  ~RingLoop();
  RingLoop(const RingLoop&) = delete;
  RingLoop& operator=(const RingLoop&) = delete;

  int ringFd() const { return ring_->fd(); }

  // Gives each connection's slot back to `slots` once the loop is done with
  // it; the accepting loop counts what it accepts there too, and waits while
  // none is free. Before acceptFor, and before the loop runs.
  void countConnectionsIn(ConnectionSlots* slots) { slots_ = slots; }

  // Makes this loop the one that accepts on `listener` and passes every
  // other connection to `others` (their ring descriptors), in turn;
  // `backlog` is the queue the listener was opened with. False, with errno,
  // when the listener cannot be watched.
  bool acceptFor(int listener, std::string listenerAddress, int backlog, std::vector<int> others);

  // Serves until accepting fails for good; returns that error text. A loop
  // that does not accept serves for the life of the process.
  std::string run();

  // One pass: waits for completions (without limit unless work is pending or
  // `mayWait` is false), handles them, and queues what follows; what it
  // queued goes to the kernel with the next pass. Returns false once
  // accepting has failed for good (error()).
  bool serveOnce(bool mayWait = true);

  // Connections the loop holds, closing ones included until the kernel is
  // done with them.
  std::size_t connectionCount() const { return connectionCount_; }

  // Takes over a connection made elsewhere (a socket pair, in tests), its
  // options left as they are. Only from the loop's own thread.
  void adoptConnection(int fd);
  const std::string& error() const { return error_; }

  // Has the ring behave as under memory pressure (for tests).
  void bringAbout(const Ring::Pressure& pressure) { ring_->bringAbout(pressure); }

 private:
  struct Connection;
  struct OutputBatch;
  // A send that does not wait, of bytes in a batch's output. It completes
  // within the enter() that submits it, and posts a completion only when
  // the socket did not take it all; that completion names it by address, so
  // a batch's list of sends is not changed once they are queued.
  struct FreshSend {
    Connection* connection;
    OutputBatch* batch;
    std::size_t offset;
    std::size_t size;
    bool done = false;  // completed, or never submitted
  };
  // Answers a pass made, sent together once the batch is full or the pass
  // ends. The bytes stay put until every send of them has completed, however
  // many passes that takes.
  struct OutputBatch {
    std::string bytes;
    std::vector<FreshSend> sends;
    std::size_t unfinished = 0;
    // Its sends are taken by the kernel once the ring has taken this many
    // entries.
    std::uint64_t lastEntry = 0;
    // A send whose end leads somewhere (a close, answers waiting for room,
    // memory someone waits for): the loop must not wait for other news
    // before it hears that the batch is done.
    bool awaited = false;

    // Empty, to be filled again; its storage stays.
    void clear() {
      bytes.clear();
      sends.clear();
      unfinished = 0;
      awaited = false;
    }
  };

  RingLoop(http::HandlerFunction handler, std::unique_ptr<Ring> ring, std::size_t budgetBytes);

  void handle(const io_uring_cqe& completion);
  void watchListener();
  void watchSlots();
  void acceptWaiting();
  void accepted(int result, std::uint32_t flags);
  // One accept's result (a descriptor, or -errno) through the accept loop's
  // steps; whether to accept again at once.
  bool acceptedOne(int result);
  void serveAccepted(int fd);
  void cancel(std::uint64_t userData, std::uint8_t linkFlags = 0);
  void adopt(int fd, bool optionsWanted);
  void setOptions(Connection& connection);
  void queueReceive(Connection& connection, std::span<char> room = {}, bool socketEmpty = false,
                    bool multishot = true);
  void stopReceiving(Connection& connection);
  void received(Connection& connection, int result, std::uint32_t flags);
  void answered(Connection& connection, bool kept);
  void addOutput(Connection& connection, std::string_view output);
  void sentFresh(Connection& connection, int result, const FreshSend& send);
  void concludeFreshSends(std::uint64_t entriesTaken);
  void sentOutbox(Connection& connection, int result);
  void retire(OutputBatch& batch);
  std::unique_ptr<OutputBatch> takeBatch();
  void rearmWaitingForBuffers();
  void touch(Connection& connection);
  void settleTouched();
  void settle(Connection& connection);
  bool readOn(Connection& connection);
  void queueOutboxSend(Connection& connection);
  void queueFreshSends();
  void queueClose(Connection& connection);
  void finish(Connection& connection);
  void forgetIfDone(Connection& connection);
  void queueAcknowledgedCheck(Connection& connection);
  void acknowledgedChecked(Connection& connection, int result);
  Step askedAcknowledged(Connection& connection);
  void linger(Connection& connection);
  void checkLingering();
  void serveReady();
  void returnFreedMemory();
  void watchForLeave(Connection& connection);
  bool resumeWaiting();

  ConnectionCore core_;
  std::unique_ptr<Ring> ring_;

  // Accepting (the first loop only).
  int listener_ = -1;
  int listenerWatch_ = -1;  // a poller with the listener alone in it
  std::vector<int> others_;
  std::size_t nextLoop_ = 0;
  std::unique_ptr<AcceptDriver> accepting_;
  bool acceptsOnRing_ = true;  // until the kernel refuses such an accept
  bool acceptQueued_ = false;  // an accept on the ring whose last completion is to come
  // What one accept on the ring may take at most: the listener's backlog.
  std::size_t listenBacklog_ = 0;
  ConnectionSlots* slots_ = nullptr;
  std::string error_;

  // The batch being filled; batches sent whose completions are still to
  // come; batches done with, kept for reuse.
  std::unique_ptr<OutputBatch> building_;
  std::vector<std::unique_ptr<OutputBatch>> inFlight_;
  std::vector<std::unique_ptr<OutputBatch>> spare_;
  std::vector<io_uring_cqe> completed_;  // one enter's completions
  std::string answerScratch_;            // one connection's answers, before they join the batch
  // Connections whose receive found no free buffer: armed again once buffers
  // have gone back to the kernel since, not every pass. Receives that end in
  // a pass ran after the provisions submitted with its enter.
  std::vector<Connection*> waitingForBuffers_;
  std::uint64_t provisionsAtEnter_ = 0;
  std::uint64_t provisionsBeforeWait_ = 0;
  std::vector<Connection*> touched_;  // to settle at the end of the pass
  bool ringSetsOptions_ = true;
  bool ringChecksAcknowledged_ = true;  // until the kernel refuses the socket command
  bool multishotReceives_ = true;       // until the kernel refuses one
  std::vector<Connection*> ready_;      // have requests waiting in their inbox
  std::vector<Connection*> passing_;
  bool outputGrown_ = false;  // output storage is past its usual size
  std::size_t connectionCount_ = 0;
};

}  // namespace mirabolte::server
