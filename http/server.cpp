#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/event_loop.h"
#include "log/logger.h"
#include "net/system_error.h"

namespace mirabolte::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds firstRetryDelay{5};
constexpr milliseconds longestRetryDelay{1000};
constexpr int acceptsPerRound = 64;

// One loop per CPU this process may run on, not per CPU in the machine: a
// service pinned to one CPU then hands nothing between threads.
unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The options every accepted connection carries: no delay, and keep-alive
// probes after 15 s idle, every 15 s, 9 of them.
struct ConnectionOption {
  int level;
  int name;
  int value;
};
constexpr ConnectionOption connectionOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},   {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, 15}, {IPPROTO_TCP, TCP_KEEPINTVL, 15},
    {IPPROTO_TCP, TCP_KEEPCNT, 9},
};

// Set on each accepted connection rather than once on the listener, which
// carries address reuse and nothing else. Failures are ignored: a connection
// without them is still served.
void setConnectionOptions(int fd) {
  for (const ConnectionOption& option : connectionOptions) {
    setsockopt(fd, option.level, option.name, &option.value, sizeof option.value);
  }
}

bool isPassingAcceptFailure(int error) {
  return error == EMFILE || error == ENFILE || error == ETIMEDOUT || error == ECONNRESET;
}

std::string durationText(milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

Error serve(net::Listener listener, HandlerFunction handler, void (*started)()) {
  // The loops serve until the process ends, so they are never freed.
  const unsigned loopCount = usableCpuCount();
  std::vector<EventLoop*> loops;
  for (unsigned i = 0; i < loopCount; ++i) {
    loops.push_back(new EventLoop(handler));
    if (!loops.back()->ok()) return Error{"epoll_create1: " + net::systemErrorText(errno)};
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
  bool acceptPending = true;
  milliseconds retryDelay{0};
  Clock::time_point resumeAt{};
  for (;;) {
    milliseconds timeout{-1};
    if (retryDelay.count() > 0) {
      timeout = std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(resumeAt - Clock::now()));
    } else if (acceptPending) {
      timeout = milliseconds{0};
    }
    if (home.serveOnce(timeout)) acceptPending = true;
    if (retryDelay.count() > 0) {
      if (Clock::now() < resumeAt) continue;
      // Try again after the pause, whether or not a new edge came.
      acceptPending = true;
    }
    if (!acceptPending) continue;

    // Connections for this thread's own loop are served right after the
    // round, together; the others go to their loops at once.
    int ownAccepted[acceptsPerRound];
    std::size_t ownCount = 0;
    for (int round = 0; round < acceptsPerRound; ++round) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        retryDelay = milliseconds{0};
        setConnectionOptions(fd);
        if (loops[nextLoop] == &home) {
          ownAccepted[ownCount++] = fd;
        } else {
          loops[nextLoop]->adopt(fd);
        }
        nextLoop = (nextLoop + 1) % loops.size();
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        acceptPending = false;
        break;
      }
      if (error == EINTR || error == ECONNABORTED) continue;
      const std::string failure =
          "accept tcp " + listener.address + ": accept4: " + net::systemErrorText(error);
      if (!isPassingAcceptFailure(error)) return Error{failure};
      retryDelay =
          retryDelay.count() == 0 ? firstRetryDelay : std::min(retryDelay * 2, longestRetryDelay);
      logger::logLine("http: Accept error: " + failure + "; retrying in " +
                      durationText(retryDelay));
      resumeAt = Clock::now() + retryDelay;
      break;
    }
    home.serveAccepted({ownAccepted, ownCount});
  }
}

}  // namespace mirabolte::http
