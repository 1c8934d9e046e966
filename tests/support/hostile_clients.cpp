#include "tests/support/hostile_clients.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A slow reader takes this much of its answer each time it reads, through a
// receive buffer this small, so that the server must keep the rest.
constexpr std::size_t slowReadBytes = 4096;
constexpr auto slowReadInterval = 50ms;
constexpr int redirectedReceiveBuffer = 8192;
// One send takes at most this much, so that no client holds the others back.
constexpr std::size_t sendSlice = 256 * 1024;

enum class Reading { never, slowly };

struct Client {
  int fd = -1;
  const std::string* bytes = nullptr;
  std::size_t sent = 0;
  Reading reading = Reading::never;
  Clock::time_point nextRead{};
  bool cutOff = false;
};

// The first `size` bytes of a request head that never ends.
std::string unfinishedHead(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  head.resize(std::max(size, head.size()), 'a');
  return head;
}

// A request for a path of about `size` bytes that is not in its clean form:
// long segments joined by runs of slashes, which the server answers with a
// redirect carrying the path with single slashes, in its Location and its body.
std::string redirectedRequest(std::size_t size) {
  std::string path = "/";
  while (path.size() + 64 <= size) path += std::string(62, 'p') + "//";
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

std::string pipeline(int requests) {
  std::string bytes;
  for (int i = 0; i < requests; ++i) bytes += healthRequest;
  return bytes;
}

}  // namespace

HostileClients::HostileClients(int port, HostileMix mix, std::chrono::seconds longest)
    : thread_([=, this] { run(port, mix, longest); }) {}

HostileClients::~HostileClients() {
  stop();
}

HostileTally HostileClients::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  return tally_;
}

void HostileClients::run(int port, const HostileMix& mix, std::chrono::seconds longest) {
  const Clock::time_point deadline = Clock::now() + longest;
  const std::string head = unfinishedHead(mix.headBytes);
  const std::string pipelined = pipeline(mix.pipelinedRequests);
  const std::string redirected = redirectedRequest(mix.pathBytes);

  // The kinds take turns, so that each is among the first to arrive.
  std::vector<Client> clients;
  int heads = 0, pipeliners = 0, redirects = 0;
  while (heads < mix.unfinishedHeads || pipeliners < mix.pipeliners || redirects < mix.redirected) {
    if (heads < mix.unfinishedHeads) {
      clients.push_back({.bytes = &head});
      ++heads;
    }
    if (pipeliners < mix.pipeliners) {
      clients.push_back({.bytes = &pipelined});
      ++pipeliners;
    }
    if (redirects < mix.redirected) {
      clients.push_back(
          {.bytes = &redirected, .reading = redirects % 2 == 0 ? Reading::slowly : Reading::never});
      ++redirects;
    }
  }
  for (Client& client : clients) {
    if (stopping_ || Clock::now() >= deadline) break;
    const bool redirect = client.bytes == &redirected;
    client.fd = connectTo(port, 5s, redirect ? redirectedReceiveBuffer : 0);
    if (client.fd < 0) {
      ++tally_.notConnected;
      continue;
    }
    ++tally_.connected;
    client.nextRead = Clock::now();
  }

  std::vector<pollfd> watched;
  std::vector<Client*> sending;
  while (!stopping_ && Clock::now() < deadline) {
    watched.clear();
    sending.clear();
    for (Client& client : clients) {
      if (client.fd < 0 || client.cutOff || client.sent == client.bytes->size()) continue;
      watched.push_back({client.fd, POLLOUT, 0});
      sending.push_back(&client);
    }
    poll(watched.data(), watched.size(), 20);
    for (std::size_t i = 0; i < sending.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Client& client = *sending[i];
      const std::size_t size = std::min(sendSlice, client.bytes->size() - client.sent);
      const ssize_t count =
          send(client.fd, client.bytes->data() + client.sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        client.sent += static_cast<std::size_t>(count);
        tally_.bytesSent += count;
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        client.cutOff = true;
      }
    }
    const Clock::time_point now = Clock::now();
    for (Client& client : clients) {
      if (client.fd < 0 || client.cutOff || client.reading != Reading::slowly ||
          now < client.nextRead) {
        continue;
      }
      client.nextRead = now + slowReadInterval;
      char buffer[slowReadBytes];
      const ssize_t count = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) {
        tally_.bytesRead += count;
      } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        client.cutOff = true;
      }
    }
  }

  for (Client& client : clients) {
    if (client.fd < 0) continue;
    if (client.cutOff) ++tally_.cutOff;
    if (client.sent == client.bytes->size()) ++tally_.sentAll;
    close(client.fd);
  }
}

}  // namespace mirabolte::testing
