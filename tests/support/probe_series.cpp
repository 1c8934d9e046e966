/*
 * Sends health requests to a loopback port at a fixed pace from one background thread, and records
 * whether the expected answer came and how long it took. run() drives the open connections through
 * a single poll loop: connect, send, read until whole() holds, then finish() fills the probe's own
 * slot in outcomes_. That vector has no lock, so outcomes() joins the thread before copying it;
 * latencyPercentile() works on such a copy.
 */
#include "tests/support/probe_series.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One probe on its way: connecting, sending its request, reading the answer.
struct Probe {
  int fd = -1;
  std::size_t index = 0;
  Clock::time_point opened{};
  std::size_t sent = 0;
  std::string answer{};
};

// A non-blocking connection to loopback `port` on its way; -1 with the reason
// in `failure` when it failed at once.
int startConnecting(int port, std::string& failure) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually reports EINPROGRESS; poll shows the socket ready once the
  // connection is made or has failed.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    failure = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Whether `answer` holds a whole answer: its head and a body of its
// Content-Length (none without one).
bool whole(std::string_view answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::size_t length = 0;
  constexpr std::string_view name = "\r\nContent-Length: ";
  if (const std::size_t at = answer.substr(0, headEnd).find(name); at != std::string_view::npos) {
    // strtoul stops at the end of the line. With the head ending at 120 and a length of 19, the
    // answer is whole from 120 + 4 + 19 = 143 bytes on.
    length = std::strtoul(answer.data() + at + name.size(), nullptr, 10);
  }
  return answer.size() >= headEnd + 4 + length;
}

}  // namespace

// Members are initialised in declaration order, so outcomes_ must be declared before thread_:
// run() may write to its slots at once.
ProbeSeries::ProbeSeries(int port, int count, std::chrono::milliseconds interval,
                         std::chrono::milliseconds patience)
    : outcomes_(static_cast<std::size_t>(count)),
      thread_([=, this] { run(port, count, interval, patience); }) {}

ProbeSeries::~ProbeSeries() {
  if (thread_.joinable()) thread_.join();
}

std::vector<ProbeOutcome> ProbeSeries::outcomes() {
  if (thread_.joinable()) thread_.join();
  return outcomes_;
}

void ProbeSeries::run(int port, int count, std::chrono::milliseconds interval,
                      std::chrono::milliseconds patience) {
  const std::string expected = maskedHealthAnswer();
  std::vector<Probe> onTheirWay;
  // Closes and marks the probe but does not erase it: that would shift onTheirWay while the loop
  // below still pairs it with `watched` by index.
  const auto finish = [&](Probe& probe, std::string failure) {
    ProbeOutcome& outcome = outcomes_[probe.index];
    outcome.latency =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - probe.opened);
    if (failure.empty() && maskDate(probe.answer) == expected) {
      outcome.answered = true;
    } else {
      outcome.failure =
          failure.empty()
              ? "answered " + probe.answer.substr(0, 200)
              : failure + " after " + std::to_string(probe.answer.size()) + " bytes of answer";
    }
    close(probe.fd);
    probe.fd = -1;
  };

  const Clock::time_point start = Clock::now();
  int launched = 0;
  while (launched < count || !onTheirWay.empty()) {
    Clock::time_point now = Clock::now();
    // Paced by the clock: a probe is due every interval from the start,
    // whatever the earlier ones still wait for.
    while (launched < count && now >= start + launched * interval) {
      // A late round catches up: with a 10 ms interval, probe 0 already open and the clock at 35
      // ms, probes 1 to 3 all start in this round.
      Probe probe{.index = static_cast<std::size_t>(launched++), .opened = now};
      std::string failure;
      probe.fd = startConnecting(port, failure);
      if (probe.fd < 0) {
        outcomes_[probe.index].failure = failure;
      } else {
        onTheirWay.push_back(std::move(probe));
      }
    }

    std::vector<pollfd> watched;
    for (const Probe& probe : onTheirWay) {
      const bool sending = probe.sent < healthRequest.size();
      watched.push_back({probe.fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
    }
    // The cap keeps the patience check running even when no socket stirs.
    auto wait = std::chrono::milliseconds(50);
    if (launched < count) {
      // Rounded up because poll counts whole milliseconds: 2.3 ms left becomes 3, where 2 would
      // wake the loop before the probe is due.
      wait = std::min(
          wait, std::chrono::ceil<std::chrono::milliseconds>(start + launched * interval - now));
    }
    poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(wait.count(), 0)));

    now = Clock::now();
    for (std::size_t i = 0; i < onTheirWay.size(); ++i) {
      Probe& probe = onTheirWay[i];
      const short events = watched[i].revents;
      // Errors go through send as well, since its errno gives the reason for a failed connection.
      if (probe.sent < healthRequest.size() && (events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t written = send(probe.fd, healthRequest.data() + probe.sent,
                                     healthRequest.size() - probe.sent, MSG_NOSIGNAL);
        if (written > 0) {
          probe.sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
          finish(probe, std::string("sending: ") + std::strerror(errno));
        }
      } else if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) {
        char buffer[4096];
        const ssize_t got = recv(probe.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          probe.answer.append(buffer, static_cast<std::size_t>(got));
          // Ends on the answer's own length, so a connection the server keeps open does not run
          // into the patience limit.
          if (whole(probe.answer)) finish(probe, "");
        } else if (got == 0) {
          finish(probe, "closed");
        } else if (errno != EAGAIN && errno != EINTR) {
          finish(probe, std::string("reading: ") + std::strerror(errno));
        }
      }
      // A probe finished above has fd -1 and keeps the outcome it got there.
      if (probe.fd >= 0 && now - probe.opened >= patience) {
        finish(probe, "no answer within " + std::to_string(patience.count()) + " ms");
      }
    }
    std::erase_if(onTheirWay, [](const Probe& probe) { return probe.fd < 0; });
  }
}

std::chrono::microseconds latencyPercentile(const std::vector<ProbeOutcome>& outcomes,
                                            double share) {
  std::vector<std::chrono::microseconds> latencies;
  for (const ProbeOutcome& outcome : outcomes) {
    if (outcome.answered) latencies.push_back(outcome.latency);
  }
  if (latencies.empty()) return std::chrono::microseconds(0);
  std::sort(latencies.begin(), latencies.end());
  // Truncated to the lower rank: a share of 0.5 over 4 latencies gives 0.5 * 3 = 1.5, so index 1.
  // `share` must lie between 0 and 1, or the index leaves the vector.
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(latencies.size() - 1));
  return latencies[rank];
}

}  // namespace mirabolte::testing
