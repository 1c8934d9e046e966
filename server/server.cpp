#include "server/server.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/system_error.h"
#include "server/accept_retry.h"
#include "server/connection_options.h"
#include "server/connection_slots.h"
#include "server/cpu_limit.h"
#include "server/event_loop.h"
#include "server/memory_limit.h"
#include "server/ring_loop.h"

namespace mirabolte::server {

using http::HandlerFunction;
namespace {

using std::chrono::milliseconds;

constexpr int acceptsPerRound = 64;

// Serving through rings alone, when the kernel gives every loop one: each
// loop's ring serves only the thread that made it, so the other loops make
// theirs on their own threads and wait until all have answered. Returns
// nothing, having started nothing, when any loop got no ring.
std::optional<Error> serveOnRings(const net::Listener& listener, HandlerFunction handler,
                                  void (*started)(), FailureFunction workerFailed, MemoryPlan plan,
                                  ConnectionSlots* slots) {
  const unsigned loopCount = plan.loopCount;
  const std::size_t budget = plan.budgetPerLoop;
  std::unique_ptr<RingLoop> home = RingLoop::make(handler, budget);
  if (home == nullptr) return std::nullopt;
  home->countConnectionsIn(slots);

  struct Start {
    explicit Start(unsigned others) : made(others), ringFds(others, -1) {}
    std::latch made;
    std::vector<int> ringFds;  // -1 where a loop got no ring
    std::atomic<int> decision{0};
  };
  enum : int { undecided, go, giveUp };
  // Shared with threads that may outlive this call when giving up.
  auto start = std::make_shared<Start>(loopCount - 1);
  for (unsigned i = 1; i < loopCount; ++i) {
    std::thread([start, handler, workerFailed, budget, slots, slot = i - 1] {
      std::unique_ptr<RingLoop> loop = RingLoop::make(handler, budget);
      if (loop != nullptr) {
        loop->countConnectionsIn(slots);
        start->ringFds[slot] = loop->ringFd();
      }
      start->made.count_down();
      start->decision.wait(undecided);
      // Loops serve until the process ends, so they are never freed.
      if (start->decision.load() != go) return;
      const Error failure{loop.release()->run()};
      if (workerFailed != nullptr) workerFailed(failure);
      _exit(1);
    }).detach();
  }
  start->made.wait();
  const bool ready =
      std::find(start->ringFds.begin(), start->ringFds.end(), -1) == start->ringFds.end() &&
      home->acceptFor(listener.fd, listener.address, listener.backlog, start->ringFds);
  start->decision.store(ready ? go : giveUp);
  start->decision.notify_all();
  if (!ready) return std::nullopt;
  if (started != nullptr) started();
  return Error{home->run()};
}

}  // namespace

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned affinityCount = sched_getaffinity(0, sizeof set, &set) == 0
                                     ? static_cast<unsigned>(std::max(1, CPU_COUNT(&set)))
                                     : 1;
  return usableCpus(affinityCount, cgroupCpuLimit(readSystemFile));
}

std::uint64_t usableMemory() {
  // Without /proc/meminfo, as much as the address space could hold.
  const std::uint64_t physical = physicalMemory(readSystemFile).value_or(std::uint64_t{1} << 46);
  return server::usableMemory(physical, cgroupMemoryLimit(readSystemFile));
}

Error serve(net::Listener listener, MemoryPlan plan, HandlerFunction handler, void (*started)(),
            FailureFunction workerFailed) {
  plan.loopCount = std::max(1u, plan.loopCount);
  const unsigned loopCount = plan.loopCount;
  // Shared by every loop for the life of the process, like the loops.
  auto* slots = new ConnectionSlots(plan.connectionLimit);
  if (std::optional<Error> failure =
          serveOnRings(listener, handler, started, workerFailed, plan, slots)) {
    return std::move(*failure);
  }

  // Without rings: a poller per loop; this thread accepts and hands over.
  // The loops serve until the process ends, so they are never freed.
  std::vector<EventLoop*> loops;
  for (unsigned i = 0; i < loopCount; ++i) {
    loops.push_back(new EventLoop(handler, plan.budgetPerLoop));
    if (!loops.back()->ok()) return Error{"epoll_create1: " + net::systemErrorText(errno)};
    if (!loops.back()->countConnectionsIn(slots, i == 0)) {
      return Error{"epoll_ctl: " + net::systemErrorText(errno)};
    }
  }
  // This thread accepts and serves the first loop itself.
  EventLoop& home = *loops.front();
  if (!home.watchListener(listener.fd)) {
    return Error{"epoll_ctl: " + net::systemErrorText(errno)};
  }
  for (unsigned i = 1; i < loopCount; ++i) {
    std::thread([loop = loops[i]] { loop->run(); }).detach();
  }
  if (started != nullptr) started();

  std::size_t nextLoop = 0;
  AcceptDriver accepting(listener.address, slots);
  // Connections may already wait.
  accepting.listenerReady();
  for (;;) {
    milliseconds timeout{-1};
    if (const std::optional<Clock::time_point> pauseEnd = accepting.pauseEnd()) {
      timeout =
          std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(*pauseEnd - Clock::now()));
    } else if (accepting.due(Clock::now())) {
      timeout = milliseconds{0};
    }
    if (home.serveOnce(timeout)) accepting.listenerReady();
    if (!accepting.due(Clock::now())) continue;

    // Connections for this thread's own loop are served right after the
    // round, together; the others go to their loops at once.
    int ownAccepted[acceptsPerRound];
    std::size_t ownCount = 0;
    for (int round = 0; round < acceptsPerRound && !accepting.full(); ++round) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const AcceptAction action = accepting.after(fd >= 0 ? 0 : errno, Clock::now());
      if (action == AcceptAction::serve) {
        // This loop sets its own connections' options when they are due;
        // another loop hears of a connection only once its client sends,
        // so a connection handed to it carries them from the start.
        if (loops[nextLoop] == &home) {
          ownAccepted[ownCount++] = fd;
        } else {
          setConnectionOptions(fd);
          loops[nextLoop]->adopt(fd);
        }
        nextLoop = (nextLoop + 1) % loops.size();
        continue;
      }
      if (action == AcceptAction::acceptAgain) continue;
      if (action == AcceptAction::stop) return Error{accepting.error()};
      break;
    }
    home.serveAccepted({ownAccepted, ownCount});
  }
}

}  // namespace mirabolte::server
