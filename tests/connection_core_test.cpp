// ConnectionCore without sockets. A fake back end reports what its kernel did
// (bytes arrived, bytes taken, the client's input ended or was seen ending, a
// linger check or a pause came due) at made-up time points, in the order the
// epoll and ring loops report them, and checks what the core says each
// connection wants next and what the loop's budget counts. The real router and
// health handler answer.
#include "server/connection_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mirabolte/health.h"
#include "http/router.h"
#include "server/system_memory.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace mirabolte::server {

// Steps by name in failure messages; a step added to the core and not
// named here fails the build (-Wswitch).
static void PrintTo(Step step, std::ostream* out) {
  switch (step) {
    case Step::wait:
      *out << "wait";
      return;
    case Step::read:
      *out << "read";
      return;
    case Step::answer:
      *out << "answer";
      return;
    case Step::sendOutbox:
      *out << "sendOutbox";
      return;
    case Step::endInput:
      *out << "endInput";
      return;
    case Step::waitForMemory:
      *out << "waitForMemory";
      return;
    case Step::askAcknowledged:
      *out << "askAcknowledged";
      return;
    case Step::shutDownThenLinger:
      *out << "shutDownThenLinger";
      return;
    case Step::shutDownThenClose:
      *out << "shutDownThenClose";
      return;
    case Step::discard:
      *out << "discard";
      return;
    case Step::close:
      *out << "close";
      return;
  }
}

namespace {

using namespace std::chrono_literals;

// As both loops read at most at a time.
constexpr std::size_t readBytes = 64 * 1024;

const std::string probe = "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string closingProbe = "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
// A body the handler leaves unread and that is too large to discard.
const std::string tooLargeBody =
    "POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n";

// A probe of exactly `size` bytes, padded by one header.
std::string paddedProbe(std::size_t size) {
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// A head of about a megabyte whose answer, a redirect carrying its path in
// Location and HTML-escaped in the body, takes several megabytes; it waits for
// a body of ten bytes that never comes.
std::string headAwaitingItsBody() {
  return "GET /./" + std::string(1'000'000, '"') +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
}

http::HandlerFunction serviceHandler() {
  static const bool registered = [] {
    http::defaultRouter().handle("/healthz", healthHandler);
    return true;
  }();
  (void)registered;
  return http::serveDefaultRouter;
}

std::size_t answersIn(std::string_view sent) {
  std::size_t count = 0;
  for (std::size_t at = sent.find("HTTP/1.1 "); at != std::string_view::npos;
       at = sent.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// Made up: the core takes its time points as arguments.
const Clock::time_point start = Clock::time_point{} + 1h;

// A back end's connection: the core's part, the answers the core made that
// have not been handed to the kernel yet, and all that the kernel took.
struct FakeConnection : CoreConnection {
  std::string output;
  std::string sent;
};

struct Backend {
  explicit Backend(std::size_t budgetBytes) : core(serviceHandler(), budgetBytes) {}

  Step settle(FakeConnection& connection, Clock::time_point now = start) {
    return core.settle(connection, now);
  }

  // One read of what the client sent, as a back end makes it once settle()
  // said read: no more than readLimit() allows, into readRoom() when it gives
  // one. Returns the bytes read; 0 when the connection must wait for memory.
  std::size_t readOnce(FakeConnection& connection, std::string_view bytes) {
    if (bytes.empty()) return 0;
    const std::size_t limit = core.readLimit(connection, readBytes);
    if (limit == 0) return 0;
    const std::span<char> room = core.readRoom(connection, limit, core.spareFor(connection));
    if (!room.empty()) {
      const std::size_t count = std::min(room.size(), bytes.size());
      std::memcpy(room.data(), bytes.data(), count);
      EXPECT_TRUE(core.arrivedInRoom(connection, count, connection.output));
      return count;
    }
    const std::size_t count = std::min(limit, bytes.size());
    EXPECT_TRUE(core.arrived(connection, bytes.substr(0, count), connection.output));
    return count;
  }

  // Reads what the client sent, read after read while the core says read,
  // each answer taken whole by the kernel. Returns the bytes read.
  std::size_t readAll(FakeConnection& connection, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && settle(connection) == Step::read) {
      const std::size_t count = readOnce(connection, bytes.substr(done));
      if (count == 0) break;
      done += count;
      send(connection);
    }
    return done;
  }

  // Hands the kernel what waits, the outbox when there is one and else the
  // new answers; it takes `count` bytes of it.
  void send(FakeConnection& connection, std::size_t count = std::string::npos) {
    if (connection.spill.hasOutbox()) {
      // A back end sends the outbox alone: answers made meanwhile would
      // overtake it, or be lost.
      EXPECT_TRUE(connection.output.empty()) << "answered while the outbox waits";
      const std::string handed(connection.spill.outbox().view());
      const std::size_t taken = std::min(count, handed.size());
      connection.sent.append(handed, 0, taken);
      EXPECT_TRUE(core.taken(connection, handed, taken));
      return;
    }
    if (connection.output.empty()) return;
    const std::size_t taken = std::min(count, connection.output.size());
    connection.sent.append(connection.output, 0, taken);
    EXPECT_TRUE(core.taken(connection, connection.output, taken));
    connection.output.clear();
  }

  // Brings `connection` into line for memory with a budget of 0: 3,500 bytes
  // of a head leave less than a read's room of its allowance.
  void waitInLine(FakeConnection& connection) {
    ASSERT_EQ(core.budget().room(), 0u);
    ASSERT_EQ(readAll(connection, paddedProbe(4993).substr(0, 3500)), 3500u);
    EXPECT_EQ(core.readLimit(connection, readBytes), 0u);
    EXPECT_EQ(settle(connection), Step::waitForMemory);
  }

  std::vector<CoreConnection*> resumeWaiting() {
    const std::span<CoreConnection* const> resumed = core.resumeWaiting();
    return {resumed.begin(), resumed.end()};
  }

  ConnectionCore core;
};

// One report a back end makes, or one question it asks (settle(),
// dueChecks() and lingerChecked()), at `at` after the start.
struct Report {
  enum Kind {
    arrive,
    send,
    inputEnds,
    clientLeaves,
    settle,
    acknowledged,
    shutDown,
    due,
    answerWaiting
  };
  Kind kind;
  std::string bytes;  // arrive
  // send: bytes taken; acknowledged, due: unacknowledged
  std::size_t count = 0;
  std::chrono::milliseconds at{0};  // settle, shutDown, due
};

Report arrive(std::string bytes) {
  return {Report::arrive, std::move(bytes)};
}
Report sendAll() {
  return {Report::send, {}, std::string::npos};
}
Report sendPart(std::size_t taken) {
  return {Report::send, {}, taken};
}
Report inputEnds() {
  return {Report::inputEnds, {}, 0, 0ms};
}
Report clientLeaves() {
  return {Report::clientLeaves, {}, 0, 0ms};
}
Report settleAt(std::chrono::milliseconds at = 0ms) {
  return {Report::settle, {}, 0, at};
}
// The answer to Step::askAcknowledged: `unacknowledged` bytes.
Report acknowledged(std::size_t unacknowledged) {
  return {Report::acknowledged, {}, unacknowledged, 0ms};
}
Report shutDown(std::chrono::milliseconds at = 0ms) {
  return {Report::shutDown, {}, 0, at};
}
// The back end's timer at `at`: the connection is checked if dueChecks()
// gives it, with `unacknowledged` bytes; one it does not give is left waiting.
Report dueAt(std::chrono::milliseconds at, std::size_t unacknowledged) {
  return {Report::due, {}, unacknowledged, at};
}
Report answerWaiting() {
  return {Report::answerWaiting, {}, 0, 0ms};
}

struct SequenceCase {
  std::string name;
  std::vector<Report> reports;
  std::vector<Step> steps;  // what settle() and the timer say, in order
  std::size_t answers;      // whole answers the kernel took
};

TEST(ConnectionCoreSteps, SayWhatEachConnectionWantsNext) {
  const std::vector<SequenceCase> cases = {
      // A core that closed or lingered after a keep-alive answer fails here.
      {"a probe is answered and the connection reads on",
       {arrive(probe), sendAll(), settleAt()},
       {Step::read},
       1},
      // Seen leaving is not yet read to its end: what it sent before is owed
      // its answers, and the read that finds the end says so.
      {"a client seen leaving is read on until its input ends",
       {clientLeaves(), arrive(probe), sendAll(), settleAt(), inputEnds(), settleAt()},
       {Step::read, Step::close},
       1},
      // A core that closed here could reset the answer's rest; one that
      // stopped reading could leave a client that sends with a full window.
      {"a closing answer not all acknowledged: shutdown, then a linger that reads for the "
       "client's end",
       {arrive(closingProbe), sendAll(), settleAt(), acknowledged(300), shutDown(), settleAt(),
        inputEnds(), settleAt()},
       {Step::askAcknowledged, Step::shutDownThenLinger, Step::discard, Step::close},
       1},
      // A reset can lose nothing the client has acknowledged; the shutdown
      // puts the end of output ahead of one.
      {"a closing answer all acknowledged is shut down and closed at once",
       {arrive(closingProbe), sendAll(), settleAt(), acknowledged(0)},
       {Step::askAcknowledged, Step::shutDownThenClose},
       1},
      // One that listed no check would keep a silent client's connection for
      // ever.
      {"unacknowledged bytes keep it lingering until a check finds none",
       {arrive(closingProbe), sendAll(), settleAt(), acknowledged(300), shutDown(), settleAt(1ms),
        dueAt(ConnectionCore::lingerCheckInterval - 1ms, 0),
        dueAt(ConnectionCore::lingerCheckInterval, 300),
        dueAt(2 * ConnectionCore::lingerCheckInterval - 1ms, 0),
        dueAt(2 * ConnectionCore::lingerCheckInterval, 0)},
       {Step::askAcknowledged, Step::shutDownThenLinger, Step::discard, Step::wait, Step::discard,
        Step::wait, Step::close},
       1},
      {"the client ending its input ends the linger, and its checks",
       {arrive(closingProbe), sendAll(), settleAt(), acknowledged(300), shutDown(), inputEnds(),
        settleAt(), dueAt(10s, 0)},
       {Step::askAcknowledged, Step::shutDownThenLinger, Step::close, Step::wait},
       1},
      {"a client that ended its input is closed without a linger",
       {arrive(closingProbe), inputEnds(), sendAll(), settleAt()},
       {Step::close},
       1},
      {"what arrives while it lingers is dropped",
       {arrive(closingProbe), sendAll(), settleAt(), acknowledged(300), shutDown(), arrive(probe),
        sendAll(), settleAt()},
       {Step::askAcknowledged, Step::shutDownThenLinger, Step::discard},
       1},
      {"a short send leaves the rest in the outbox until the kernel takes it",
       {arrive(probe), sendPart(20), settleAt(), sendPart(30), settleAt(), sendAll(), settleAt()},
       {Step::sendOutbox, Step::sendOutbox, Step::read},
       1},
      // Answered at once, the second answer would overtake the first's rest.
      {"a request arriving behind the outbox is answered once the outbox has gone",
       {arrive(probe), sendPart(20), arrive(probe), settleAt(), sendAll(), settleAt(),
        answerWaiting(), sendAll(), settleAt()},
       {Step::sendOutbox, Step::answer, Step::read},
       2},
      {"the end of input behind the outbox is told once the outbox has gone",
       {arrive(probe), sendPart(20), inputEnds(), settleAt(), sendAll(), settleAt(), inputEnds(),
        settleAt()},
       {Step::sendOutbox, Step::endInput, Step::close},
       1},
      {"a closing answer is asked about once its rest in the outbox has gone",
       {arrive(closingProbe), sendPart(20), settleAt(), sendAll(), settleAt(), acknowledged(300),
        shutDown(), dueAt(ConnectionCore::lingerCheckInterval, 0)},
       {Step::sendOutbox, Step::askAcknowledged, Step::shutDownThenLinger, Step::close},
       1},
      // The client may still be sending the body: closing before the pause
      // could reset the refusal under it, acknowledged or not.
      {"a body too large to read lingers out the pause though all is acknowledged",
       {arrive(tooLargeBody), sendAll(), settleAt(), shutDown(), settleAt(),
        dueAt(http::Session::pauseBeforeClose - 1ms, 0), dueAt(http::Session::pauseBeforeClose, 0)},
       {Step::shutDownThenLinger, Step::discard, Step::wait, Step::close},
       1},
      {"the end of input does not cut the pause short",
       {arrive(tooLargeBody), sendAll(), settleAt(), shutDown(), settleAt(), inputEnds(),
        settleAt(10ms), dueAt(http::Session::pauseBeforeClose, 0)},
       {Step::shutDownThenLinger, Step::discard, Step::wait, Step::close},
       1},
      {"after the pause, bytes not yet acknowledged are waited for",
       {arrive(tooLargeBody), sendAll(), settleAt(), shutDown(), settleAt(),
        dueAt(http::Session::pauseBeforeClose, 300),
        dueAt(http::Session::pauseBeforeClose + ConnectionCore::lingerCheckInterval - 1ms, 300),
        dueAt(http::Session::pauseBeforeClose + ConnectionCore::lingerCheckInterval, 0)},
       {Step::shutDownThenLinger, Step::discard, Step::discard, Step::wait, Step::close},
       1},
  };
  for (const SequenceCase& test : cases) {
    SCOPED_TRACE(test.name);
    Backend backend(1 << 20);
    FakeConnection connection;
    std::vector<Step> steps;
    for (const Report& report : test.reports) {
      const Clock::time_point now = start + report.at;
      switch (report.kind) {
        case Report::arrive:
          EXPECT_TRUE(backend.core.arrived(connection, report.bytes, connection.output));
          break;
        case Report::send:
          backend.send(connection, report.count);
          break;
        case Report::inputEnds:
          backend.core.inputEnded(connection, connection.output);
          break;
        case Report::clientLeaves:
          backend.core.clientLeft(connection);
          break;
        case Report::settle:
          steps.push_back(backend.settle(connection, now));
          break;
        case Report::acknowledged:
          steps.push_back(backend.core.acknowledged(connection, report.count));
          break;
        case Report::shutDown:
          backend.core.shutDown(connection, now);
          break;
        case Report::due: {
          const std::span<CoreConnection* const> due = backend.core.dueChecks(now);
          EXPECT_LE(due.size(), 1u);
          const bool listed = std::find(due.begin(), due.end(), &connection) != due.end();
          steps.push_back(listed ? backend.core.lingerChecked(connection, report.count, now)
                                 : Step::wait);
          break;
        }
        case Report::answerWaiting:
          EXPECT_TRUE(backend.core.answerWaiting(connection, connection.output));
          break;
      }
    }
    EXPECT_EQ(steps, test.steps);
    EXPECT_EQ(answersIn(connection.sent), test.answers);
    EXPECT_TRUE(connection.output.empty());
    if (!steps.empty() &&
        (steps.back() == Step::close || steps.back() == Step::shutDownThenClose)) {
      // Closed: nothing of it is left to check.
      EXPECT_EQ(backend.core.nextDeadline(), Clock::time_point::max()) << "a check is still listed";
      backend.core.forget(connection);
      EXPECT_EQ(backend.core.budget().used(), 0u);
    }
  }
}

// Options are due once, before the connection may wait or before an answer
// that keeps it open is sent; a connection answered and closed from its first
// read never needs them. Asked after the read, after the answer is taken,
// and after the shutdown where there is one.
TEST(ConnectionCoreSteps, OptionsAreDueOnceBeforeTheConnectionMayWait) {
  struct OptionsCase {
    std::string name;
    std::string bytes;
    std::vector<bool> due;
  };
  const std::vector<OptionsCase> cases = {
      {"answered and closed at once", closingProbe, {false, false, false}},
      {"an answer that keeps it open", probe, {true, false}},
      {"a first read without a whole request", "GET /healthz HTTP/1.1\r\n", {true, false}},
      {"a refusal that pauses before its close", tooLargeBody, {true, false, false}},
  };
  for (const OptionsCase& test : cases) {
    SCOPED_TRACE(test.name);
    Backend backend(1 << 20);
    FakeConnection connection;
    std::vector<bool> due;
    ASSERT_TRUE(backend.core.arrived(connection, test.bytes, connection.output));
    due.push_back(backend.core.optionsDue(connection));
    backend.send(connection);
    Step step = backend.settle(connection);
    due.push_back(backend.core.optionsDue(connection));
    if (step == Step::askAcknowledged) step = backend.core.acknowledged(connection, 300);
    if (step == Step::shutDownThenLinger) {
      backend.core.shutDown(connection, start);
      backend.settle(connection);
      due.push_back(backend.core.optionsDue(connection));
    }
    EXPECT_EQ(due, test.due);
  }
}

// A client that connects and sends nothing still gets keep-alive probes to
// find it gone; one whose request comes within the wait and is closed after
// its answer gets none, and leaves nothing listed.
TEST(ConnectionCoreSteps, AConnectionWaitingForItsFirstBytesGetsItsOptionsOnceItHasWaited) {
  Backend backend(1 << 20);
  FakeConnection silent;
  FakeConnection probed;
  FakeConnection kept;
  backend.core.optionsPending(silent, start);
  backend.core.optionsPending(probed, start + 1ms);
  backend.core.optionsPending(kept, start + 2ms);
  EXPECT_EQ(backend.core.nextDeadline(), start + ConnectionCore::optionsWait);

  ASSERT_TRUE(backend.core.arrived(probed, closingProbe, probed.output));
  EXPECT_FALSE(backend.core.optionsDue(probed));
  backend.send(probed);
  ASSERT_EQ(backend.settle(probed), Step::askAcknowledged);
  backend.core.forget(probed);
  ASSERT_TRUE(backend.core.arrived(kept, probe, kept.output));
  EXPECT_TRUE(backend.core.optionsDue(kept));

  EXPECT_TRUE(backend.core.dueOptions(start + ConnectionCore::optionsWait - 1ms).empty());
  const std::span<CoreConnection* const> due =
      backend.core.dueOptions(start + ConnectionCore::optionsWait + 5ms);
  EXPECT_EQ(std::vector<CoreConnection*>(due.begin(), due.end()),
            std::vector<CoreConnection*>{&silent});
  EXPECT_FALSE(backend.core.optionsDue(silent)) << "set twice";
  EXPECT_TRUE(backend.core.dueOptions(start + 1h).empty());
}

// The rest of a short send is the outbox's, byte for byte, and a request that
// arrives meanwhile is answered after it: the client gets whole answers in
// order.
TEST(ConnectionCoreSteps, ShortSendsKeepTheAnswersWholeAndInOrder) {
  Backend backend(1 << 20);
  FakeConnection connection;
  ASSERT_TRUE(backend.core.arrived(connection, probe, connection.output));
  const std::string answer = connection.output;
  ASSERT_FALSE(answer.empty());
  backend.send(connection, 25);
  ASSERT_TRUE(connection.spill.hasOutbox());
  EXPECT_EQ(connection.spill.outbox().view(), std::string_view(answer).substr(25));

  ASSERT_TRUE(backend.core.arrived(connection, probe + probe, connection.output));
  EXPECT_TRUE(connection.output.empty()) << "answered while the outbox waits";
  EXPECT_EQ(backend.settle(connection), Step::sendOutbox);
  backend.send(connection);
  ASSERT_EQ(backend.settle(connection), Step::answer);
  ASSERT_TRUE(backend.core.answerWaiting(connection, connection.output));
  backend.send(connection);
  EXPECT_EQ(backend.settle(connection), Step::read);
  const std::string health = testing::healthAnswer("HTTP/1.1");
  EXPECT_EQ(testing::maskDate(connection.sent), health + health + health);
}

// With nothing left of the budget, a head that outgrows its allowance waits;
// the first in line is given the overdraft and keeps it until it has read its
// whole request and been answered, and only then does the next get it. Taken
// back as soon as the holder was within its allowance (3,500 bytes are), the
// overdraft was handed to it and lost again before each read, for ever.
TEST(ConnectionCoreMemory, TheOverdraftStaysUntilItsHolderHasBeenAnswered) {
  Backend backend(0);
  const std::string request = paddedProbe(4993);
  ASSERT_EQ(request.size(), 4993u);
  FakeConnection holder;
  FakeConnection next;
  backend.waitInLine(holder);
  backend.waitInLine(next);
  EXPECT_EQ(backend.core.budget().used(), 0u);

  EXPECT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&holder});
  std::size_t done = 3500;
  for (const std::size_t piece : {1000u, 493u}) {
    ASSERT_EQ(backend.settle(holder), Step::read);
    ASSERT_GT(backend.core.readLimit(holder, readBytes), 0u);
    ASSERT_EQ(backend.readOnce(holder, std::string_view(request).substr(done, piece)), piece);
    done += piece;
    // One holder at a time.
    EXPECT_TRUE(backend.resumeWaiting().empty());
  }
  backend.send(holder);
  EXPECT_EQ(answersIn(holder.sent), 1u);
  EXPECT_EQ(backend.settle(holder), Step::read);
  EXPECT_EQ(backend.settle(next), Step::waitForMemory);

  // Answered and back within its allowance: the overdraft passes on.
  EXPECT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&next});
  EXPECT_EQ(backend.settle(next), Step::read);
  EXPECT_EQ(backend.readAll(next, std::string_view(request).substr(3500)), request.size() - 3500);
  EXPECT_EQ(answersIn(next.sent), 1u);
  backend.core.forget(holder);
  backend.core.forget(next);
  EXPECT_EQ(backend.core.budget().used(), 0u);
}

// The redirect for a head of a megabyte is built at once and kept until its
// request's body has been discarded: megabytes a client can make the service
// hold by never sending the body. They count, so the next such client waits
// rather than make it hold as much again.
TEST(ConnectionCoreMemory, AnAnswerWaitingForItsBodyCountsAgainstTheBudget) {
  Backend backend(1 << 20);
  const std::string head = headAwaitingItsBody();
  FakeConnection first;
  ASSERT_EQ(backend.readAll(first, head), head.size());
  EXPECT_TRUE(first.sent.empty());
  ASSERT_GT(first.session.heldBytes(), 3'000'000u);
  backend.core.idle(first);
  EXPECT_EQ(backend.settle(first), Step::read);
  EXPECT_GE(backend.core.budget().used(), first.session.heldBytes() - connectionAllowance);

  FakeConnection second;
  FakeConnection third;
  for (FakeConnection* waiting : {&second, &third}) {
    EXPECT_LT(backend.readAll(*waiting, head), head.size());
    EXPECT_EQ(backend.settle(*waiting), Step::waitForMemory);
    EXPECT_EQ(waiting->session.heldBytes(), 0u);
  }
  // One at a time may go beyond the budget: the first in line.
  ASSERT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&second});
  const std::size_t secondRead = second.spill.inboxSize();
  ASSERT_EQ(backend.readAll(second, std::string_view(head).substr(secondRead)),
            head.size() - secondRead);
  ASSERT_GT(second.session.heldBytes(), 3'000'000u);
  EXPECT_TRUE(backend.resumeWaiting().empty());
  EXPECT_EQ(backend.settle(third), Step::waitForMemory);
  EXPECT_EQ(third.session.heldBytes(), 0u);

  const std::size_t thirdRead = third.spill.inboxSize();
  for (FakeConnection* answered : {&first, &second}) {
    const std::size_t used = backend.core.budget().used();
    const std::size_t charged = answered->charged;
    EXPECT_GE(charged, answered->session.heldBytes() - connectionAllowance);
    backend.core.forget(*answered);
    EXPECT_EQ(backend.core.budget().used(), used - charged);
  }
  // Memory freed: the one left in line goes on and is answered in turn.
  EXPECT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&third});
  EXPECT_EQ(backend.readAll(third, std::string_view(head).substr(thirdRead)),
            head.size() - thirdRead);
  EXPECT_GT(third.session.heldBytes(), 3'000'000u);
  backend.core.forget(third);
  EXPECT_EQ(backend.core.budget().used(), 0u);
}

// While one holds the overdraft, a connection waiting to read whose client
// has left could only ever be completed beyond the budget: it is closed, and
// its descriptor freed. One whose requests are complete is owed its answers
// and stays in line.
TEST(ConnectionCoreMemory, WaitingReadersWhoseClientsLeftAreClosed) {
  Backend backend(0);
  const std::string request = paddedProbe(4993);
  FakeConnection holder;
  backend.waitInLine(holder);
  ASSERT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&holder});
  ASSERT_EQ(backend.settle(holder), Step::read);
  ASSERT_EQ(backend.readOnce(holder, std::string_view(request).substr(3500, 1000)), 1000u);
  ASSERT_GT(holder.charged, 0u);

  FakeConnection reader;
  FakeConnection leaver;
  FakeConnection leftBeforeWaiting;
  backend.waitInLine(reader);
  backend.waitInLine(leaver);
  // Complete, but its answer's bound (2 x 1,600 + 1,024) exceeds what the
  // allowance leaves: it waits with the request in its inbox.
  FakeConnection stalled;
  ASSERT_EQ(backend.readAll(stalled, paddedProbe(1600)), 1600u);
  EXPECT_EQ(backend.settle(stalled), Step::waitForMemory);
  EXPECT_TRUE(stalled.sent.empty());

  backend.core.clientLeft(leaver);
  EXPECT_EQ(backend.settle(leaver), Step::close);
  backend.core.clientLeft(leftBeforeWaiting);
  ASSERT_EQ(backend.readAll(leftBeforeWaiting, request), 4096u);
  EXPECT_EQ(backend.settle(leftBeforeWaiting), Step::close);
  backend.core.clientLeft(stalled);
  EXPECT_EQ(backend.settle(stalled), Step::waitForMemory);
  EXPECT_EQ(backend.settle(reader), Step::waitForMemory);
  EXPECT_TRUE(backend.resumeWaiting().empty());
  backend.core.forget(leaver);
  backend.core.forget(leftBeforeWaiting);

  // The holder ends: the stalled one, whose client left, goes first and is
  // answered; the reader stays in line.
  backend.core.forget(holder);
  EXPECT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&stalled});
  ASSERT_EQ(backend.settle(stalled), Step::answer);
  ASSERT_TRUE(backend.core.answerWaiting(stalled, stalled.output));
  backend.send(stalled);
  EXPECT_EQ(answersIn(stalled.sent), 1u);
  EXPECT_EQ(backend.settle(reader), Step::waitForMemory);

  backend.core.forget(stalled);
  backend.core.forget(reader);
  EXPECT_EQ(backend.core.budget().used(), 0u);
}

// When the overdraft is next given, one whose client has left goes first (it
// is read to its end and freed), and the others in line whose clients left
// are let go at once rather than hold their descriptors meanwhile.
TEST(ConnectionCoreMemory, TheOverdraftGoesFirstToOneWhoseClientLeft) {
  Backend backend(0);
  FakeConnection staying;
  FakeConnection firstToLeave;
  FakeConnection secondToLeave;
  for (FakeConnection* waiting : {&staying, &firstToLeave, &secondToLeave}) {
    backend.waitInLine(*waiting);
  }
  backend.core.clientLeft(firstToLeave);
  backend.core.clientLeft(secondToLeave);
  // No holder yet: the overdraft may still serve them.
  EXPECT_EQ(backend.settle(firstToLeave), Step::waitForMemory);
  EXPECT_EQ(backend.settle(secondToLeave), Step::waitForMemory);

  const std::vector<CoreConnection*> resumed = backend.resumeWaiting();
  EXPECT_EQ(resumed, (std::vector<CoreConnection*>{&firstToLeave, &secondToLeave}));
  EXPECT_EQ(backend.settle(firstToLeave), Step::read);
  EXPECT_GT(backend.core.readLimit(firstToLeave, readBytes), 0u);
  EXPECT_EQ(backend.settle(secondToLeave), Step::close);
  EXPECT_EQ(backend.settle(staying), Step::waitForMemory);
  for (FakeConnection* connection : {&staying, &firstToLeave, &secondToLeave}) {
    backend.core.forget(*connection);
  }
  EXPECT_EQ(backend.core.budget().used(), 0u);
}

// A connection the back end has closed is gone from the core: nothing of it
// is counted, listed, in line or holding the overdraft. A fresh connection
// that then waits is the one, and the only one, resumeWaiting() gives.
TEST(ConnectionCoreForget, LeavesNoTrace) {
  struct ForgetCase {
    std::string name;
    std::function<void(Backend&, FakeConnection&)> bringAbout;
  };
  const std::vector<ForgetCase> cases = {
      {"waiting for memory",
       [](Backend& backend, FakeConnection& connection) { backend.waitInLine(connection); }},
      {"stalled in line",
       [](Backend& backend, FakeConnection& connection) {
         ASSERT_EQ(backend.readAll(connection, paddedProbe(1600)), 1600u);
         EXPECT_EQ(backend.settle(connection), Step::waitForMemory);
       }},
      {"holding the overdraft mid-head",
       [](Backend& backend, FakeConnection& connection) {
         backend.waitInLine(connection);
         ASSERT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&connection});
         ASSERT_EQ(backend.settle(connection), Step::read);
         ASSERT_EQ(backend.readOnce(connection, std::string(1000, 'p')), 1000u);
         EXPECT_GT(backend.core.budget().used(), 0u);
       }},
      {"holding an answer that waits for its body",
       [](Backend& backend, FakeConnection& connection) {
         const std::string head = headAwaitingItsBody();
         ASSERT_EQ(backend.readAll(connection, head), head.size());
         EXPECT_GT(backend.core.budget().used(), 3'000'000u);
       }},
      {"lingering",
       [](Backend& backend, FakeConnection& connection) {
         ASSERT_EQ(backend.readAll(connection, closingProbe), closingProbe.size());
         ASSERT_EQ(backend.settle(connection), Step::askAcknowledged);
         ASSERT_EQ(backend.core.acknowledged(connection, 300), Step::shutDownThenLinger);
         backend.core.shutDown(connection, start);
         EXPECT_NE(backend.core.nextDeadline(), Clock::time_point::max());
       }},
      {"lingering with bytes unacknowledged after a check",
       [](Backend& backend, FakeConnection& connection) {
         ASSERT_EQ(backend.readAll(connection, closingProbe), closingProbe.size());
         ASSERT_EQ(backend.settle(connection), Step::askAcknowledged);
         ASSERT_EQ(backend.core.acknowledged(connection, 300), Step::shutDownThenLinger);
         backend.core.shutDown(connection, start);
         const Clock::time_point checked = start + ConnectionCore::lingerCheckInterval;
         ASSERT_EQ(backend.core.dueChecks(checked).size(), 1u);
         ASSERT_EQ(backend.core.lingerChecked(connection, 300, checked), Step::discard);
         EXPECT_NE(backend.core.nextDeadline(), Clock::time_point::max());
       }},
      {"pausing before its close",
       [](Backend& backend, FakeConnection& connection) {
         ASSERT_EQ(backend.readAll(connection, tooLargeBody), tooLargeBody.size());
         ASSERT_EQ(backend.settle(connection), Step::shutDownThenLinger);
         backend.core.shutDown(connection, start);
         EXPECT_NE(backend.core.nextDeadline(), Clock::time_point::max());
       }},
      {"lingering after its pause",
       [](Backend& backend, FakeConnection& connection) {
         ASSERT_EQ(backend.readAll(connection, tooLargeBody), tooLargeBody.size());
         ASSERT_EQ(backend.settle(connection), Step::shutDownThenLinger);
         backend.core.shutDown(connection, start);
         const Clock::time_point paused = start + http::Session::pauseBeforeClose;
         ASSERT_EQ(backend.core.dueChecks(paused).size(), 1u);
         ASSERT_EQ(backend.core.lingerChecked(connection, 300, paused), Step::discard);
         EXPECT_NE(backend.core.nextDeadline(), Clock::time_point::max());
       }},
  };
  for (const ForgetCase& test : cases) {
    SCOPED_TRACE(test.name);
    Backend backend(0);
    FakeConnection forgotten;
    test.bringAbout(backend, forgotten);
    if (::testing::Test::HasFatalFailure()) continue;
    backend.core.forget(forgotten);
    EXPECT_EQ(backend.core.budget().used(), 0u);
    EXPECT_EQ(backend.core.nextDeadline(), Clock::time_point::max()) << "a check is still listed";
    EXPECT_TRUE(backend.core.dueChecks(start + 1h).empty());
    EXPECT_FALSE(backend.core.anyWaitingForMemory());

    FakeConnection fresh;
    backend.waitInLine(fresh);
    EXPECT_EQ(backend.resumeWaiting(), std::vector<CoreConnection*>{&fresh});
    EXPECT_EQ(backend.settle(fresh), Step::read);
    EXPECT_GT(backend.core.readLimit(fresh, readBytes), 0u);
    backend.core.forget(fresh);
  }
}

// A large head's rest is read straight into its inbox. The room a read is
// given counts against the budget until the bytes are in (or the read ended
// without any), and no more than the back end asked for is given.
TEST(ConnectionCoreReadRoom, IsBoundedAndCountedUntilTheBytesArrive) {
  struct RoomCase {
    std::string name;
    std::size_t headBytes;  // of an open head, in the inbox before the read
    std::size_t least;
    std::size_t most;
    std::string arriving;  // into the room; none: the read ended without bytes
    std::size_t answers;
  };
  const std::vector<RoomCase> cases = {
      {"a small head is read elsewhere", 1000, 1024, readBytes, {}, 0},
      {"a large head's room is at most what was asked", 40 * 1024, 1024, 4096, {}, 0},
      {"a large head's room, left unused", 40 * 1024, 1024, readBytes, {}, 0},
      {"bytes that arrive in the room: only they stay counted", 40 * 1024, 1024, readBytes,
       std::string(100, 'p'), 0},
      {"a head ended in the room is answered", 40 * 1024, 1024, readBytes, "\r\n\r\n", 1},
  };
  const std::string head = paddedProbe(50 * 1024);
  for (const RoomCase& test : cases) {
    SCOPED_TRACE(test.name);
    Backend backend(1 << 20);
    FakeConnection connection;
    ASSERT_EQ(backend.readAll(connection, std::string_view(head).substr(0, test.headBytes)),
              test.headBytes);
    ASSERT_EQ(connection.spill.inboxSize(), test.headBytes);
    const std::size_t usedBefore = backend.core.budget().used();

    const std::span<char> room = backend.core.readRoom(connection, test.least, test.most);
    if (test.headBytes < largeBufferBytes) {
      EXPECT_TRUE(room.empty());
      EXPECT_EQ(backend.core.budget().used(), usedBefore);
      continue;
    }
    ASSERT_GE(room.size(), test.least);
    EXPECT_LE(room.size(), test.most);
    EXPECT_EQ(backend.core.budget().used(), usedBefore + room.size());

    if (test.arriving.empty()) {
      backend.core.roomUnused(connection);
      EXPECT_EQ(backend.core.budget().used(), usedBefore);
      continue;
    }
    ASSERT_LE(test.arriving.size(), room.size());
    std::memcpy(room.data(), test.arriving.data(), test.arriving.size());
    ASSERT_TRUE(backend.core.arrivedInRoom(connection, test.arriving.size(), connection.output));
    backend.send(connection);
    EXPECT_EQ(answersIn(connection.sent), test.answers);
    // What arrived is held (a page of it at most newly written); the room's
    // rest is no longer counted.
    EXPECT_LT(backend.core.budget().used(), usedBefore + test.arriving.size() + 4096);
    EXPECT_EQ(connection.spill.inboxSize(),
              test.answers == 0 ? test.headBytes + test.arriving.size() : 0u);
  }
}

}  // namespace
}  // namespace mirabolte::server
