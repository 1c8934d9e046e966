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

void configureAccepted(int fd) {
  const int on = 1;
  const int keepAliveSeconds = 15;
  const int keepAliveProbes = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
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

Error serve(net::Listener listener, HandlerFunction handler) {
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

    for (int round = 0; round < acceptsPerRound; ++round) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        retryDelay = milliseconds{0};
        configureAccepted(fd);
        loops[nextLoop]->adopt(fd);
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
  }
}

}  // namespace mirabolte::http
