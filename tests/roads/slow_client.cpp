/*
 * Plays a conversation over one non-blocking loopback connection and writes what happened into a
 * Transcript. converse is driven by poll: it sends all it can, waits once for the service to
 * settle, then reads in small pieces. converseWhileSending is driven by a clock instead, sending
 * and reading at each tick. The helpers above them look at the socket queues without reading from
 * them, since a read would reopen the window. Failures and time limits end up as text in the
 * course, so a caller compares strings.
 */
#include "tests/roads/slow_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int receiveBuffer = 4096;
// An eighth of the 4096 asked for as receive buffer, so the client drains what has arrived in
// steps and its window reopens gradually.
constexpr std::size_t readPiece = 512;
// The most the client waits for the service to settle before it reads on.
constexpr auto settleLimit = 2s;

// A request whose answer names it: a redirect that echoes its path.
constexpr std::string_view followUp = "GET //follow-up HTTP/1.1\r\nHost: f\r\n\r\n";
// converse recognises the follow-up's answer by these last bytes, without parsing lengths. That
// works only while the body ends the answer: a chunked one would end in its closing chunk and
// never match.
constexpr std::string_view followUpAnswerEnd = "<a href=\"/follow-up\">Moved Permanently</a>.\n\n";

// Bytes that have arrived and are not yet read. A failed query counts as none, so serviceSettled
// goes on waiting, up to its limit, rather than settling early.
int waitingBytes(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

// Sees the end even behind unread bytes, where recv would have to read them first. POLLRDHUP must
// be asked for; POLLHUP and POLLERR are reported unasked.
bool peerEndedOutput(int fd) {
  pollfd ready{fd, POLLRDHUP, 0};
  return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the service has done what it will until the client reads: its end
// of the connection is gone, or it has answers waiting that the client's
// full window holds up, or it has read all the client sent and everything it
// wrote has arrived (or it ended its output).
bool serviceSettled(int fd, int servicePort, int clientPort) {
  const ServiceQueues queues = serviceQueues(servicePort, clientPort);
  if (queues.unsent < 0) return true;
  const int waiting = waitingBytes(fd);
  // Unsent bytes with nothing waiting here mean the first of them are still on their way, not that
  // the window is full.
  if (queues.unsent > 0) return waiting > 0;
  // An empty input queue is not enough: the service may have read the request and still be working
  // on its answer.
  return queues.unread == 0 && (waiting > 0 || peerEndedOutput(fd));
}

// Polls for it with a bounded wait; the client reads on either way.
void waitUntilSettled(int fd, int servicePort, int clientPort) {
  const auto deadline = Clock::now() + settleLimit;
  while (!serviceSettled(fd, servicePort, clientPort) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// Never negative, because poll takes a negative timeout as no timeout and would wait past the
// deadline.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

std::string errorText(int error) {
  return std::strerror(error);
}

}  // namespace

// These texts must match, to the letter, what converse builds by joining its steps with "; ".
std::string_view intendedCourse(Ending ending) {
  return ending == Ending::kept ? "follow-up answered; closed" : "closed";
}

Transcript converse(int port, const Conversation& conversation, std::chrono::milliseconds limit) {
  Transcript transcript;
  const int fd = connectTo(port, 5s, receiveBuffer);
  if (fd < 0) {
    transcript.course = "could not connect: " + errorText(errno);
    return transcript;
  }
  const int on = 1;
  // Without this, small pieces could be held back and merged while earlier ones await
  // acknowledgement, and the service would not see the cuts the conversation makes.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A blocking send of a long piece could wait for a service that is itself waiting for this
  // client to read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int clientPort = localPortOf(fd);

  std::vector<std::string_view> pieces(conversation.pieces.begin(), conversation.pieces.end());
  if (conversation.ending == Ending::kept) pieces.push_back(followUp);
  std::size_t piece = 0;
  std::size_t offset = 0;
  bool sending = true;
  bool settled = false;
  std::vector<std::string> course;
  // With serverCloses the output stays open, so that the end seen is the service's own doing. With
  // kept the shutdown waits until the follow-up is answered.
  const auto endOutputIfMeant = [&] {
    sending = false;
    if (conversation.ending == Ending::clientShuts) shutdown(fd, SHUT_WR);
  };
  while (piece < pieces.size() && pieces[piece].empty()) ++piece;
  if (piece == pieces.size()) endOutputIfMeant();

  const auto deadline = Clock::now() + limit;
  char buffer[readPiece];
  for (;;) {
    if (Clock::now() >= deadline) {
      course.emplace_back("still open at the limit");
      break;
    }
    // Done once, before the first read after sending. Later reads follow each other without
    // waiting for the service again.
    if (!sending && !settled) {
      waitUntilSettled(fd, port, clientPort);
      settled = true;
    }
    // POLLOUT is asked for only while there is something to send; an idle writable socket would
    // otherwise wake poll on every turn.
    pollfd ready{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&ready, 1, millisecondsUntil(deadline)) <= 0) continue;

    // Sending goes first: waiting input is left alone as long as the socket takes more output.
    if (sending && (ready.revents & POLLOUT) != 0) {
      const std::string_view rest = pieces[piece].substr(offset);
      const ssize_t sent = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        offset += static_cast<std::size_t>(sent);
        if (offset == pieces[piece].size()) {
          offset = 0;
          // Empty pieces are passed over, as sending zero bytes would never advance the offset and
          // the loop would run to its limit.
          while (++piece < pieces.size() && pieces[piece].empty()) {
          }
          if (piece == pieces.size()) endOutputIfMeant();
        }
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        // The client stops sending but keeps reading, so answers that arrived before the failure
        // still reach the transcript.
        transcript.sendingStopped = errorText(errno);
        sending = false;
      }
      continue;
    }

    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      transcript.received.append(buffer, static_cast<std::size_t>(got));
      // The follow-up has gone out only if sending finished without an error. The whole of
      // received is checked, so an answer split over several reads still matches, and the empty
      // course keeps this step from happening twice.
      if (conversation.ending == Ending::kept && !sending && transcript.sendingStopped.empty() &&
          course.empty() && transcript.received.ends_with(followUpAnswerEnd)) {
        course.emplace_back("follow-up answered");
        shutdown(fd, SHUT_WR);
      }
    } else if (got == 0) {
      course.emplace_back("closed");
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      course.push_back("reset: " + errorText(errno));
      break;
    }
  }
  close(fd);
  for (const std::string& step : course) {
    transcript.course += (transcript.course.empty() ? "" : "; ") + step;
  }
  return transcript;
}

Transcript converseWhileSending(int port, const InsistentConversation& conversation,
                                std::chrono::milliseconds limit) {
  constexpr auto pace = 10ms;
  // At 2048 bytes every 10 ms, an answer of 500000 bytes takes 245 reads, about 2.4 seconds, which
  // leaves the service holding unsent output for most of that time.
  constexpr std::size_t readEachTime = 2048;
  Transcript transcript;
  const int fd = connectTo(port, 5s, receiveBuffer);
  if (fd < 0) {
    transcript.course = "could not connect: " + errorText(errno);
    return transcript;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string pending = conversation.request;
  std::size_t offset = 0;
  std::size_t piecesSent = 0;
  bool sending = true;
  const auto deadline = Clock::now() + limit;
  char buffer[readEachTime];
  // Ticks are counted from the one before, not from the present, so a late turn is followed by
  // quicker ones and the average pace holds.
  for (auto tick = Clock::now();; tick += pace) {
    if (Clock::now() >= deadline) {
      transcript.course = "still open at the limit";
      break;
    }
    // The client's own pace: it sends and reads once a tick.
    std::this_thread::sleep_until(tick);
    // A new piece is taken only when the last has left entirely, so a full socket does not pile
    // them up. With a piece of 1000 bytes and pieceBytes 2500, the client queues 1000, 1000 and
    // 500, then only reads.
    if (sending && offset == pending.size() && !conversation.piece.empty() &&
        (conversation.pieceBytes == 0 || piecesSent < conversation.pieceBytes)) {
      const std::size_t size =
          conversation.pieceBytes == 0
              ? conversation.piece.size()
              : std::min(conversation.piece.size(), conversation.pieceBytes - piecesSent);
      pending.assign(conversation.piece, 0, size);
      offset = 0;
      piecesSent += size;
    }
    while (sending && offset < pending.size()) {
      const ssize_t sent = send(fd, pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL);
      if (sent > 0) {
        offset += static_cast<std::size_t>(sent);
      } else {
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          transcript.sendingStopped = errorText(errno);
          sending = false;
        }
        break;
      }
    }
    // Other send failures, such as EPIPE, fall through to the paced reads below, which find the
    // end for themselves.
    if (transcript.sendingStopped == errorText(ECONNRESET)) {
      // The reset is reported once, here: reads after it find what had
      // arrived, then the end.
      ssize_t got = 0;
      while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        transcript.received.append(buffer, static_cast<std::size_t>(got));
      }
      transcript.course = "reset: " + transcript.sendingStopped;
      break;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      transcript.received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      transcript.course = "closed";
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      transcript.course = "reset: " + errorText(errno);
      break;
    }
  }
  close(fd);
  return transcript;
}

}  // namespace mirabolte::testing
