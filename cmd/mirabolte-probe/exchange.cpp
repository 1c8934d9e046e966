/*
 * Runs one HTTP request over a non-blocking socket, so that each wait happens in waitFor and
 * counts against a single deadline fixed at the start. fetchHealth connects, sends the whole
 * request, then appends what it reads to the caller's buffer and gives all of it to readAnswer
 * after each read, until that returns an answer or an error. The returned body points into that
 * buffer, which must outlive it.
 */
#include "cmd/mirabolte-probe/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "net/system_error.h"

namespace mirabolte::probe {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// 2000 ms reads "2s", while 1500 ms stays "1500ms".
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

// Waits for `events` on `fd` until the deadline. False when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Rounded up, so that a last 0.4 ms is waited for as 1 ms instead of counting as expired. The
    // time left is worked out again on each pass, so signals cannot stretch the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

}  // namespace

Result<Answer> fetchHealth(int port, std::chrono::milliseconds timeLimit, std::span<char> buffer) {
  const Clock::time_point deadline = Clock::now() + timeLimit;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string timedOut = " within " + durationText(timeLimit);

  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return Error{"socket: " + net::systemErrorText(errno)};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Error{"connect " + where + ": " + net::systemErrorText(errno)};
    if (!waitFor(socket.fd, POLLOUT, deadline)) {
      return Error{"connect " + where + ": no connection" + timedOut};
    }
    // Writable only means the connection attempt has ended; SO_ERROR tells whether it succeeded.
    int failure = 0;
    socklen_t length = sizeof failure;
    getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    if (failure != 0) return Error{"connect " + where + ": " + net::systemErrorText(failure)};
  }

  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an error to report here, where SIGPIPE
    // would end the process without a message.
    const ssize_t n = send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(socket.fd, POLLOUT, deadline)) {
        return Error{"send to " + where + ": not sent" + timedOut};
      }
    } else {
      return Error{"send to " + where + ": " + net::systemErrorText(errno)};
    }
  }

  std::size_t received = 0;
  while (true) {
    // Tested before reading, since recv with no room left would return 0 and look like the peer's
    // close.
    if (received == buffer.size()) {
      return Error{"answer from " + where + " is larger than " + std::to_string(buffer.size()) +
                   " bytes"};
    }
    const ssize_t n = recv(socket.fd, buffer.data() + received, buffer.size() - received, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        return Error{"read from " + where + ": " + net::systemErrorText(errno)};
      }
      if (!waitFor(socket.fd, POLLIN, deadline)) {
        return Error{received == 0 ? "no answer from " + where + timedOut
                                   : "incomplete answer from " + where + timedOut};
      }
      continue;
    }
    received += static_cast<std::size_t>(n);
    // After the close readAnswer gives an answer or an error, never "not complete yet", so the
    // loop ends here.
    const bool peerClosed = n == 0;
    Result<std::optional<Answer>> answer =
        readAnswer(std::string_view(buffer.data(), received), peerClosed);
    if (!answer) return Error{where + ": " + answer.error()};
    if (*answer) return **answer;
  }
}

}  // namespace mirabolte::probe
