// The accept loop's decisions over runs of accept4 results: what comes next,
// how long the pause is, and the line logged for it.
#include "server/accept_retry.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace mirabolte::server {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view prefix = "http: Accept error: accept tcp [::]:8083: accept4: ";

struct Expected {
  AcceptAction action;
  milliseconds delay{0};
  std::string logLine;  // the whole line without its prefix; "" for none
};

struct Case {
  std::string name;
  std::vector<int> results;  // accept4 results in a row: 0 a connection, else errno
  Expected last;             // the step after the last of them
};

Expected next(AcceptAction action) {
  return {action, milliseconds{0}, ""};
}

Expected pause(milliseconds delay, std::string_view rest) {
  return {AcceptAction::pauseThenRetry, delay, std::string(rest)};
}

TEST(AcceptRetry, DecidesTheNextStepFromTheResultsInARow) {
  const Case cases[] = {
      {"a connection is served", {0}, next(AcceptAction::serve)},
      {"an empty queue waits for the listener", {EAGAIN}, next(AcceptAction::waitForReady)},
      {"descriptor exhaustion pauses 5ms",
       {EMFILE},
       pause(milliseconds{5}, "too many open files; retrying in 5ms")},
      {"the system table full likewise",
       {ENFILE},
       pause(milliseconds{5}, "too many open files in system; retrying in 5ms")},
      {"doubling with each failure in a row",
       {EMFILE, EMFILE, ETIMEDOUT},
       pause(milliseconds{20}, "connection timed out; retrying in 20ms")},
      {"640ms then 1s, and no longer",
       {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE},
       pause(milliseconds{1000}, "too many open files; retrying in 1s")},
      {"at most 1s",
       {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE},
       pause(milliseconds{1000}, "too many open files; retrying in 1s")},
      {"afresh after a connection",
       {EMFILE, EMFILE, 0, ECONNRESET},
       pause(milliseconds{5}, "connection reset by peer; retrying in 5ms")},
      // The queue found empty after a pause ends that pause: the loop then
      // waits for the listener instead of accepting again and again.
      {"an empty queue after a pause waits for the listener",
       {EMFILE, EAGAIN},
       next(AcceptAction::waitForReady)},
      {"but the run of failures goes on until a connection",
       {EMFILE, EAGAIN, EMFILE},
       pause(milliseconds{10}, "too many open files; retrying in 10ms")},
      {"buffers short pause like descriptors",
       {ENOBUFS},
       pause(milliseconds{5}, "no buffer space available; retrying in 5ms")},
      {"memory short pause like descriptors",
       {EMFILE, ENOMEM},
       pause(milliseconds{10}, "cannot allocate memory; retrying in 10ms")},
      {"interrupted: again at once", {EINTR}, next(AcceptAction::acceptAgain)},
      {"a failure of one connection leaves the delay as it was",
       {EMFILE, ECONNABORTED, EMFILE},
       pause(milliseconds{10}, "too many open files; retrying in 10ms")},
      {"a fault ends serving even amid pauses", {EMFILE, EFAULT}, next(AcceptAction::stop)},
      // A refusal right after a refusal: the call itself is refused (a
      // system-call filter), and accepting again at once would spin.
      {"a second refusal in a row pauses 5ms",
       {EPERM, EPERM},
       pause(milliseconds{5}, "operation not permitted; retrying in 5ms")},
      {"and each after it doubles",
       {EPERM, EPERM, EPERM, EPERM},
       pause(milliseconds{20}, "operation not permitted; retrying in 20ms")},
      {"refusals after a shortage double its delay",
       {EMFILE, EPERM, EPERM},
       pause(milliseconds{10}, "operation not permitted; retrying in 10ms")},
      {"refusals apart, each costing a connection, are retried at once",
       {EPERM, 0, EPERM},
       next(AcceptAction::acceptAgain)},
      {"as are refusals with an empty queue between them",
       {EPERM, EAGAIN, EPERM},
       next(AcceptAction::acceptAgain)},
      {"after a refused run, the first refusal past a connection is free again",
       {EPERM, EPERM, EPERM, 0, EPERM},
       next(AcceptAction::acceptAgain)},
  };
  for (const Case& row : cases) {
    AcceptRetry retry("[::]:8083");
    AcceptStep step;
    for (const int result : row.results) step = retry.after(result);
    EXPECT_EQ(step.action, row.last.action) << row.name;
    EXPECT_EQ(step.delay, row.last.delay) << row.name;
    EXPECT_EQ(step.logLine, row.last.logLine.empty() ? "" : std::string(prefix) + row.last.logLine)
        << row.name;
  }
}

TEST(AcceptRetry, FailuresOfOnePendingConnectionAreRetriedAtOnceAndSilently) {
  // Linux passes a network error of the new connection on as accept4's own;
  // a packet filter refuses with EPERM.
  for (const int error : {ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
                          EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM}) {
    AcceptRetry retry("[::]:8083");
    const AcceptStep step = retry.after(error);
    EXPECT_EQ(step.action, AcceptAction::acceptAgain) << error;
    EXPECT_EQ(step.logLine, "") << error;
  }
}

TEST(AcceptRetry, OtherFailuresEndServingWithTheErrorText) {
  const struct {
    int error;
    std::string_view text;
  } cases[] = {
      {EBADF, "bad file descriptor"},
      {EINVAL, "invalid argument"},
      {ENOTSOCK, "socket operation on non-socket"},
      {EFAULT, "bad address"},
  };
  for (const auto& row : cases) {
    AcceptRetry retry("0.0.0.0:80");
    const AcceptStep step = retry.after(row.error);
    EXPECT_EQ(step.action, AcceptAction::stop) << row.text;
    EXPECT_EQ(step.error, "accept tcp 0.0.0.0:80: accept4: " + std::string(row.text));
    EXPECT_EQ(step.logLine, "") << row.text;
  }
}

// At the cap the driver accepts nothing more, logs nothing and needs no
// word from the listener to take up again: the connections left waiting in
// the queue are what it goes on with once a slot is given back.
TEST(AcceptDriver, WaitsAtTheConnectionCapAndGoesOnOnceOneEnds) {
  const AcceptDriver::Clock::time_point now{};
  ConnectionSlots slots(2);
  AcceptDriver driver("[::]:8083", &slots);
  driver.listenerReady();
  ASSERT_TRUE(driver.due(now));
  EXPECT_EQ(driver.after(0, now), AcceptAction::serve);
  EXPECT_TRUE(driver.due(now));
  EXPECT_EQ(driver.after(0, now), AcceptAction::serve);
  EXPECT_EQ(slots.open(), 2u);
  EXPECT_TRUE(driver.full());
  EXPECT_FALSE(driver.due(now));
  EXPECT_FALSE(driver.pauseEnd()) << "a full count is not a failure to back off from";

  slots.giveBack();
  EXPECT_FALSE(driver.full());
  EXPECT_TRUE(driver.due(now)) << "the queue was never found empty, so accepting goes on";

  // A pause that runs at the cap still runs its course once a slot frees.
  EXPECT_EQ(driver.after(EMFILE, now), AcceptAction::pauseThenRetry);
  EXPECT_EQ(driver.after(0, now), AcceptAction::serve);
  EXPECT_FALSE(driver.due(now + std::chrono::seconds(1)));
  slots.giveBack();
  EXPECT_TRUE(driver.due(now + std::chrono::seconds(1)));
}

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1;
}

// The wake-up the accepting thread waits on comes once per crossing from
// full to not full, from whichever thread closes, and not while slots are
// free (serving below the cap writes nothing).
TEST(ConnectionSlots, WakeTheAcceptingThreadOnlyWhenAFullCountFrees) {
  ConnectionSlots slots(3);
  ASSERT_GE(slots.wakeFd(), 0);
  slots.take();
  slots.take();
  slots.giveBack();
  EXPECT_FALSE(readable(slots.wakeFd())) << "a give-back below the cap woke";

  slots.take();
  slots.take();
  ASSERT_TRUE(slots.full());
  std::thread([&] { slots.giveBack(); }).join();
  EXPECT_TRUE(readable(slots.wakeFd()));
  slots.woken();
  EXPECT_FALSE(readable(slots.wakeFd()));

  // Accepting ran two past the cap: the give-back that brings it under wakes,
  // within a batch of closes or alone.
  slots.take();
  slots.take();
  slots.take();
  ASSERT_EQ(slots.open(), 5u);
  slots.giveBack();
  slots.giveBack();
  EXPECT_FALSE(readable(slots.wakeFd())) << "woke while still full";
  slots.take();
  slots.take();
  slots.giveBack(3);
  EXPECT_TRUE(readable(slots.wakeFd()));
  EXPECT_EQ(slots.open(), 2u);
}

TEST(AcceptRetry, DurationText) {
  EXPECT_EQ(durationText(milliseconds{5}), "5ms");
  EXPECT_EQ(durationText(milliseconds{640}), "640ms");
  EXPECT_EQ(durationText(milliseconds{1000}), "1s");
}

}  // namespace
}  // namespace mirabolte::server
